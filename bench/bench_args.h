// Checked command-line values for the benchmarks. A value that is not a
// number, carries trailing text or lies outside its range ends the program
// with "### <what>: <value> ..." and the bench's usage line (exit code 2),
// so no run starts on a mistyped argument. Each bench supplies usage().
#ifndef ORVAN4_BENCH_BENCH_ARGS_H
#define ORVAN4_BENCH_BENCH_ARGS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"

namespace orvan4bench {

[[noreturn]] inline void refuseArgument(const char* what, const char* text,
                                        const char* why) {
  std::fprintf(stderr, "### %s: \"%s\" %s\n", what, text, why);
  std::fflush(stdout);
  usage();
  std::fflush(stdout);
  std::exit(2);
}

// A whole decimal number in [lo, hi].
inline uint64_t countArgument(const char* what, const char* text, uint64_t lo,
                              uint64_t hi) {
  uint64_t value = 0;
  const size_t digits = std::strspn(text, "0123456789");
  if (digits == 0 || text[digits] != '\0') {
    refuseArgument(what, text, "is not a whole number");
  }
  if (read_number(text, &value) != NumberRead::kOk || value < lo ||
      value > hi) {
    refuseArgument(what, text, "is out of range");
  }
  return value;
}

// A decimal number with an optional fraction, such as 1.25, in [lo, hi]:
// the whole part and the fraction are each read as a count.
inline double realArgument(const char* what, const char* text, double lo,
                           double hi) {
  const size_t whole = std::strspn(text, "0123456789");
  const char* fraction = text[whole] == '.' ? text + whole + 1 : text + whole;
  const size_t fractionDigits = std::strspn(fraction, "0123456789");
  if (whole + fractionDigits == 0 || fraction[fractionDigits] != '\0' ||
      whole > 12 || fractionDigits > 9) {
    refuseArgument(what, text, "is not a number such as 1.25");
  }
  uint64_t wholeValue = 0;
  uint64_t fractionValue = 0;
  read_number(text, &wholeValue, 10, NumberExtent::kLeading);  // up to '.'
  read_number(fraction, &fractionValue);
  const double value =
      wholeValue + fractionValue / std::pow(10.0, double(fractionDigits));
  if (!(value >= lo && value <= hi)) refuseArgument(what, text, "is out of range");
  return value;
}

// A leading "-r <repetitions>": its count (else `fallback`), and argc and
// argv moved past it.
inline uint64_t repetitionsOption(int& argc, char**& argv, uint64_t fallback) {
  if (argc < 3 || std::strcmp(argv[1], "-r") != 0) return fallback;
  const uint64_t repetitions = countArgument("repetitions", argv[2], 1, 1000);
  argc -= 2;
  argv += 2;
  return repetitions;
}

}  // namespace orvan4bench

#endif  // ORVAN4_BENCH_BENCH_ARGS_H
