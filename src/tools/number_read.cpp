#include "number_read.h"

#include <cctype>

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number in a text, before it is fitted to a target.
struct Digits {
  bool found = false;
  bool negative = false;
  bool overflow = false;  // the magnitude exceeds 64 bits
  uint64_t magnitude = 0;
};

Digits scan_digits(const char* text, int base, NumberExtent extent) {
  Digits d;
  if (text == nullptr) return d;
  const bool whole = extent == NumberExtent::kWhole;
  const char* p = text;
  if (!whole) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  }
  if (*p == '+' || *p == '-') {
    d.negative = *p == '-';
    ++p;
  }
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    d.found = !whole;  // "0x" alone reads as 0, as the C library does
    p += 2;
  }
  const uint64_t limit = UINT64_MAX / static_cast<unsigned>(base);
  for (;; ++p) {
    const int digit = digit_value(*p);
    if (digit < 0 || digit >= base) break;
    d.found = true;
    if (d.magnitude > limit ||
        d.magnitude * base > UINT64_MAX - static_cast<unsigned>(digit)) {
      d.overflow = true;
    } else {
      d.magnitude = d.magnitude * base + digit;
    }
  }
  if (whole && *p != '\0') d.found = false;
  return d;
}

}  // namespace

NumberRead read_unsigned(const char* text, unsigned bits, int base,
                         uint64_t* value, NumberExtent extent) {
  const Digits d = scan_digits(text, base, extent);
  if (!d.found) return NumberRead::kUnreadable;
  if (d.negative && d.magnitude != 0 && extent == NumberExtent::kWhole) {
    *value = 0;
    return NumberRead::kOutOfRange;
  }
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  if (d.overflow || d.magnitude > max) {
    *value = max;
    return NumberRead::kOutOfRange;
  }
  *value = d.negative ? (0 - d.magnitude) & max : d.magnitude;
  return NumberRead::kOk;
}

NumberRead read_signed(const char* text, unsigned bits, int base,
                       int64_t* value, NumberExtent extent) {
  const Digits d = scan_digits(text, base, extent);
  if (!d.found) return NumberRead::kUnreadable;
  if (bits > 64) bits = 64;
  const uint64_t max = (uint64_t{1} << (bits - 1)) - 1;  // magnitude of hi
  if (d.negative) {
    if (d.overflow || d.magnitude > max + 1) {
      *value = -static_cast<int64_t>(max) - 1;
      return NumberRead::kOutOfRange;
    }
    *value = d.magnitude == max + 1 ? -static_cast<int64_t>(max) - 1
                                    : -static_cast<int64_t>(d.magnitude);
    return NumberRead::kOk;
  }
  if (d.overflow || d.magnitude > max) {
    *value = static_cast<int64_t>(max);
    return NumberRead::kOutOfRange;
  }
  *value = static_cast<int64_t>(d.magnitude);
  return NumberRead::kOk;
}
