// number_read is the one reader of numbers from option values and other
// command-line texts: C-library parsing rules, with values that do not fit
// reported instead of wrapped.
#ifndef ORVAN4_NUMBER_READ_H
#define ORVAN4_NUMBER_READ_H

#include <cstdint>
#include <limits>
#include <type_traits>

// Result of reading a number from the start of an option value.
enum class NumberRead {
  kOk,
  kUnreadable,  // no digits where the number should start
  kTooLarge,    // digits that do not fit the target; the value is clamped
};

// Reads a number the way the C library's formatted input does ("%u", "%d",
// "%llu", "%x", ...): leading white space and a sign are accepted, a 0x
// prefix too in base 16, reading stops at the first character that is not a
// digit, and a negative number wraps for an unsigned target. Unlike the C
// library it reports a value that does not fit the target of `bits` bits:
// kTooLarge with the value clamped to the target's nearest bound.
NumberRead read_unsigned(const char* text, unsigned bits, int base,
                         uint64_t* value);
NumberRead read_signed(const char* text, unsigned bits, int base,
                       int64_t* value);

// The same for any integer target: read_number(optarg, &secs).
template <typename T>
NumberRead read_number(const char* text, T* value, int base = 10) {
  static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "integer");
  constexpr unsigned kBits = std::numeric_limits<T>::digits +
                             (std::is_signed<T>::value ? 1 : 0);
  NumberRead result;
  if (std::is_signed<T>::value) {
    int64_t v = 0;
    result = read_signed(text, kBits, base, &v);
    if (result != NumberRead::kUnreadable) *value = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    result = read_unsigned(text, kBits, base, &v);
    if (result != NumberRead::kUnreadable) *value = static_cast<T>(v);
  }
  return result;
}

#endif  // ORVAN4_NUMBER_READ_H
