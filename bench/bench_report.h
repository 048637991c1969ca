// What every benchmark prints beside its figures: the machine's load when
// they were taken (the machine is shared, so a figure alone says little),
// and min / median / max over repetitions.
#ifndef ORVAN4_BENCH_BENCH_REPORT_H
#define ORVAN4_BENCH_BENCH_REPORT_H

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace orvan4bench {

// The 1-, 5- and 15-minute load averages, as /proc/loadavg gives them.
inline std::string machineLoad() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

inline void printLoad(const char* when) {
  std::printf("%s: %s\n", when, machineLoad().c_str());
  std::fflush(stdout);
}

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.min = values.front();
  s.max = values.back();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// "min / median / max" with the given printf format for each value.
inline std::string spreadText(const std::vector<double>& values,
                              const char* format = "%.2f") {
  const Spread s = spreadOf(values);
  char text[96];
  const std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, f.c_str(), s.min, s.median, s.max);
  return text;
}

}  // namespace orvan4bench

#endif  // ORVAN4_BENCH_BENCH_REPORT_H
