// Running the real programs with the simulated PCIe card: the preload
// library's settings and the card's word stream.
#ifndef ORVAN4_TESTS_CARD_PROGRAMS_TEST_H
#define ORVAN4_TESTS_CARD_PROGRAMS_TEST_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SimVelnorCard.h"

namespace cardtest {

// The LD_PRELOAD list: the preload library, behind a sanitizer's runtime
// where the build has one that must load first.
const std::string kPreload = O4_PRELOAD;

// argv that runs program under env with the simulated card (settings are
// the preload library's O4SIM_* variables, e.g. "O4SIM_VELNOR_WORDS=4096").
inline std::vector<std::string> withSimulatedCard(const std::vector<std::string>& settings,
                                                  const std::vector<std::string>& program) {
  std::vector<std::string> argv{"/usr/bin/env", "LD_PRELOAD=" + kPreload};
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// The first words of the card's stream, as bytes.
inline std::string streamBytes(uint64_t words) {
  std::string bytes(words * 8, '\0');
  for (uint64_t k = 0; k < words; ++k) {
    uint64_t word = orvan4::SimVelnorCard::streamWord(k);
    std::memcpy(&bytes[k * 8], &word, 8);
  }
  return bytes;
}

}  // namespace cardtest

#endif  // ORVAN4_TESTS_CARD_PROGRAMS_TEST_H
