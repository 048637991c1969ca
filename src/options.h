// options.h is the command-line option handling shared by every program but
// the server: fatal reporters for bad option values, the list of known board
// addresses selectable by index, and a checked reader of numbers.
//
// Each program that links it supplies its own usage() and VERSION_ID.
#ifndef ORVAN4_OPTIONS_H
#define ORVAN4_OPTIONS_H

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

// Known board addresses, selected with "-c <index>". Fixed at build time.
extern const std::vector<std::string> CtrlAddr;

// Supplied by each program: writes its help text to standard output.
void usage();

// "### -<option>: error in argument", the help text, exit code 1.
[[noreturn]] void arg_error(char option);
// "### -<option>: argument not in range (<lo>..<hi>)", exit code 1.
[[noreturn]] void arg_range(char option, int lo, int hi);
// The CtrlAddr entry that the index in arg selects; ends the process through
// arg_error('c') or arg_range('c', ...) when it selects none.
std::string arg_index_to_ctrladdr(const char* arg);
// The value of a "-c" option: an address holding a '.' is taken as it stands;
// anything else is an index into CtrlAddr, and the address it selects is
// announced with "ORVAN4 Controller @ <address>".
std::string arg_ctrladdr(const char* arg);
// The CtrlAddr lines of a help text: 15 blanks, the index, " = ", the address.
void usage_ctrladdr();
// The version option's line: "Version <version_id in hexadecimal>".
void show_version(uint32_t version_id);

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

#endif  // ORVAN4_OPTIONS_H
