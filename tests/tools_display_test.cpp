// chipfield's displays of register bytes and sub-fields: row layout, order
// and padding, for inputs chipfield itself never passes as well.
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "field_display.h"

namespace {

// What a display writes, in the stream state chipfield sets up.
std::string shown(const std::function<void()>& display) {
  // The displays write straight to std::cout, so its buffer is swapped for a string stream while
  // display() runs.
  std::ostringstream captured;
  std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
  const std::ios_base::fmtflags flags = std::cout.flags();
  // The fill character is not part of the format flags and has to be saved separately. Left at
  // '0', it would leak into the padding of later output.
  const char fill = std::cout.fill();
  std::cout << std::uppercase << std::hex << std::setfill('0');
  display();
  std::cout.flags(flags);
  std::cout.fill(fill);
  // Must happen before the function returns: captured is destroyed then, and std::cout would be
  // left pointing at a dead buffer.
  std::cout.rdbuf(saved);
  return captured.str();
}

// Byte k holds k + 1: byte order and sub-field positions are easy to read.
std::vector<uint8_t> counting(int n) {
  // With these bytes the 16-bit sub-field 0 reads 0201 and the 32-bit one 04030201, as the lower
  // byte is the less significant.
  std::vector<uint8_t> bytes(n);
  for (int k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(k + 1);
  return bytes;
}

// The bytes first..last of counting(), "XX" each joined by blanks.
std::string run(int first, int last, int step) {
  // Takes indexes, not byte values: run(39, 8, -1) gives " 28 27 ... 09", because index 39 holds
  // 40 = 0x28. A blank precedes each byte, including the first. step must not be 0.
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setfill('0');
  // The end test follows the sign of step, so last is included in either direction. setw() holds
  // for one output only and is therefore repeated.
  for (int k = first; step > 0 ? k <= last : k >= last; k += step)
    s << " " << std::setw(2) << k + 1;
  return s.str();
}

struct Case {
  const char* what;
  std::function<void(const uint8_t*)> display;
  std::string out;
};

TEST(FieldDisplay, RowsOrderAndPadding) {
  // 64 bytes cover the largest item below, 512 bits.
  const std::vector<uint8_t> data = counting(64);
  // Rows after the first are indented by the width of the label, five columns for "4D05:". Worked
  // sizes: 40 bytes give a row of 32 and one of 8; 320 bits hold ten 32-bit sub-fields, 8 + 2; of
  // 12 bits, the 8-bit sub-field 1 has only 4 bits left, the low half of byte 02. The
  // least-significant-first display writes its heading even when no sub-field follows.
  const std::vector<Case> cases = {
      {"bytes, most significant first, labelled",
       [](const uint8_t* d) { display_bytes(d, 3, 0x6100, true, true); },
       "\n6100: 03 02 01"},
      {"bytes in buffer order without label",
       [](const uint8_t* d) { display_bytes(d, 3, 0x6100, false, false); },
       "\n 01 02 03"},
      {"32 bytes a row, later rows indented",
       [](const uint8_t* d) { display_bytes(d, 40, 0x4D05, true, true); },
       "\n4D05:" + run(39, 8, -1) + "\n     " + run(7, 0, -1)},
      {"one byte sub-field",
       [](const uint8_t* d) { display_fields(d, 256, 0, false, 8, 2, 0, true); },
       "\n 03"},
      {"bytes 2 to 31 of 256 bits, highest first, one row",
       [](const uint8_t* d) { display_fields(d, 256, 0, false, 8, 2, 1, true); },
       "\n" + run(31, 2, -1)},
      {"16-bit sub-fields: 16 a row",
       [](const uint8_t* d) { display_fields(d, 512, 0x9000, true, 16, 0, 1, false); },
       "\n9000: 0201 0403 0605 0807 0A09 0C0B 0E0D 100F 1211 1413 1615 1817 "
       "1A19 1C1B 1E1D 201F\n      2221 2423 2625 2827 2A29 2C2B 2E2D 302F "
       "3231 3433 3635 3837 3A39 3C3B 3E3D 403F"},
      {"32-bit sub-fields: 8 a row",
       [](const uint8_t* d) { display_fields(d, 320, 0, false, 32, 0, 1, false); },
       "\n 04030201 08070605 0C0B0A09 100F0E0D 14131211 18171615 1C1B1A19 "
       "201F1E1D\n 24232221 28272625"},
      {"a 4-bit sub-field past the item's end reads as 0",
       [](const uint8_t* d) { display_fields(d, 8, 0, false, 4, 1, 0, true); },
       "\n 0"},
      {"a last sub-field cut by the item's end",
       [](const uint8_t* d) { display_fields(d, 12, 0, false, 8, 1, 1, false); },
       "\n 02"},
      {"least significant first, as taken",
       [](const uint8_t* d) { display_fields_lsb(d, 40, 0x6100, true, 8, 1, 1); },
       "(LSField first)\n6100: 02 03 04 05"},
      {"least significant first, one sub-field for stride 0",
       [](const uint8_t* d) { display_fields_lsb(d, 40, 0, false, 8, 1, 0); },
       "(LSField first)\n 02"},
      {"least significant first: 32-bit sub-fields 16 a row",
       [](const uint8_t* d) { display_fields_lsb(d, 512, 0x6000, true, 32, 0, 1); },
       "(LSField first)\n6000: 04030201 08070605 0C0B0A09 100F0E0D 14131211 "
       "18171615 1C1B1A19 201F1E1D 24232221 28272625 2C2B2A29 302F2E2D "
       "34333231 38373635 3C3B3A39 403F3E3D"},
      {"least significant first from beyond the item: no sub-field",
       [](const uint8_t* d) { display_fields_lsb(d, 16, 0, false, 8, 2, 1); },
       "(LSField first)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.out, shown([&] { c.display(data.data()); }));
  }
}

// Sizes that would never advance or would not fit a sub-field, and indexes
// before the item, show nothing instead of looping or reading before the data.
TEST(FieldDisplay, UnusableSubfieldsShowNothing) {
  const std::vector<uint8_t> data = counting(8);
  // The item is a valid 64 bits in each case, so only size or index can be the reason for refusal.
  // 65 is one bit more than the widest sub-field accepted.
  const struct {
    int size, index;
  } cases[] = {{0, 0}, {-8, 1}, {65, 0}, {8, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " index " << c.index);
    // The label is switched on, yet not even the address may appear.
    EXPECT_EQ("", shown([&] {
                display_fields(data.data(), 64, 0, true, c.size, c.index, 1, true);
              }));
    // Here the "(LSField first)" heading must be missing too, unlike for an index that merely lies
    // beyond the item.
    EXPECT_EQ("", shown([&] {
                display_fields_lsb(data.data(), 64, 0, true, c.size, c.index, 1);
              }));
  }
}

}  // namespace
