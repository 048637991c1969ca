// number_read is the one reader of numbers from option values and other
// command-line texts: a number is the whole text unless a caller asks for
// the C library's reading of a leading number, and values that do not fit
// are reported instead of wrapped or cut.
#ifndef ORVAN4_NUMBER_READ_H
#define ORVAN4_NUMBER_READ_H

#include <cstdint>
#include <limits>
#include <type_traits>

// Result of reading a number from an option value.
enum class NumberRead {
  kOk,
  kUnreadable,  // not a number (or, read whole, not only a number)
  kOutOfRange,  // a number that does not fit the target; the value is
                // clamped to the target's nearest bound
};

// How much of the text is the number.
enum class NumberExtent {
  // The whole text: an optional sign, in base 16 an optional 0x prefix, and
  // at least one digit, nothing before or after. A minus sign on an unsigned
  // target is out of range (a negative size or mask is never wrapped).
  kWhole,
  // As the C library's formatted input reads ("%u", "%d", "%x"): leading
  // white space and a sign are accepted, a 0x prefix too in base 16 ("0x"
  // alone reads as 0), reading stops at the first character that is not a
  // digit, and a negative number wraps for an unsigned target. Only for the
  // few texts whose rules are those of the C library.
  kLeading,
};

// Reads a number into a target of `bits` bits. On kUnreadable *value is
// left alone.
NumberRead read_unsigned(const char* text, unsigned bits, int base,
                         uint64_t* value,
                         NumberExtent extent = NumberExtent::kWhole);
NumberRead read_signed(const char* text, unsigned bits, int base,
                       int64_t* value,
                       NumberExtent extent = NumberExtent::kWhole);

// The same for any integer target: read_number(optarg, &secs).
template <typename T>
NumberRead read_number(const char* text, T* value, int base = 10,
                       NumberExtent extent = NumberExtent::kWhole) {
  static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "integer");
  constexpr unsigned kBits = std::numeric_limits<T>::digits +
                             (std::is_signed<T>::value ? 1 : 0);
  NumberRead result;
  if (std::is_signed<T>::value) {
    int64_t v = 0;
    result = read_signed(text, kBits, base, &v, extent);
    if (result != NumberRead::kUnreadable) *value = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    result = read_unsigned(text, kBits, base, &v, extent);
    if (result != NumberRead::kUnreadable) *value = static_cast<T>(v);
  }
  return result;
}

#endif  // ORVAN4_NUMBER_READ_H
