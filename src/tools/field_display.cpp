// Bytes and sub-fields of a chip register item, as chipfield shows them.
#include "field_display.h"

#include <iomanip>
#include <iostream>
#include <vector>

namespace {

// Starts a row; the first row of a labelled display carries the address.
void start_line(bool first, int address, bool label) {
  std::cout << "\n";
  if (!label) return;
  if (first)
    std::cout << std::setw(4) << address << ":";
  else
    std::cout << "     ";
}

// Sub-fields hold 1 to 64 bits and are counted from the item's first bit;
// anything else would never advance, not fit or read before the data, so
// nothing is shown for it.
bool valid_fields(int size, int index) {
  return size >= 1 && size <= 64 && index >= 0;
}

// The sub-field of `size` bits from bit *p on (bits at or beyond the item's
// end read as 0); advances *p past the bits taken.
uint64_t take_field(const uint8_t* data, int bits, int size, int64_t* p) {
  uint64_t field = 0;
  for (int k = 0; k < size && *p < bits; ++k, ++*p)
    if ((data[*p / 8] >> (*p % 8)) & 1) field |= uint64_t{1} << k;
  return field;
}

void write_field(uint64_t field, int size) {
  std::cout << " " << std::setw((size + 3) / 4) << field;
}

}  // namespace

void display_bytes(const uint8_t* data, int count, int address, bool label,
                   bool msbFirst) {
  for (int j = 0; j < count; ++j) {
    if (j % 32 == 0) start_line(j == 0, address, label);
    const int byte = msbFirst ? data[count - 1 - j] : data[j];
    std::cout << " " << std::setw(2) << byte;
  }
}

void display_fields(const uint8_t* data, int bits, int address, bool label,
                    int size, int index, int stride, bool msbFirst) {
  if (!valid_fields(size, index)) return;
  std::vector<uint64_t> fields;
  int64_t p = int64_t{index} * size;
  do {
    fields.push_back(take_field(data, bits, size, &p));
  } while (stride != 0 && p < bits);

  const int n = static_cast<int>(fields.size());
  for (int t = 0; t < n; ++t) {
    if ((t % 8 == 0 && size > 16) || (t % 16 == 0 && size > 8) || t % 32 == 0)
      start_line(t == 0, address, label);
    write_field(fields[msbFirst ? n - 1 - t : t], size);
  }
}

void display_fields_lsb(const uint8_t* data, int bits, int address,
                        bool label, int size, int index, int stride) {
  if (!valid_fields(size, index)) return;
  std::cout << "(LSField first)";
  int64_t p = int64_t{index} * size;
  for (int t = 0; p < bits; ++t) {
    if ((t % 16 == 0 && size > 8) || t % 32 == 0)
      start_line(t == 0, address, label);
    write_field(take_field(data, bits, size, &p), size);
    if (stride == 0) break;
  }
}
