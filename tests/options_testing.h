// What the shared option handling prints of the known board addresses.
#ifndef ORVAN4_TESTS_OPTIONS_TESTING_H
#define ORVAN4_TESTS_OPTIONS_TESTING_H

#include <string>

#include "options.h"

namespace orvan4test {

// The CtrlAddr lines, "<indent><index> = <address>"; the default indent is
// that of every help text.
inline std::string ctrlAddrLines(const std::string& indent = std::string(15, ' ')) {
  std::string lines;
  for (size_t i = 0; i < CtrlAddr.size(); ++i)
    lines += indent + std::to_string(i) + " = " + CtrlAddr[i] + "\n";
  return lines;
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_OPTIONS_TESTING_H
