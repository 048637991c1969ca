// Runs the board command-line tools as programs against a simulated board on
// 127.0.0.1 and collects what they print, their exit code and the RPCs the
// board received.
#ifndef ORVAN4_TESTS_TOOLS_HARNESS_H
#define ORVAN4_TESTS_TOOLS_HARNESS_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimBoard.h"
#include "options_testing.h"
#include "program_testing.h"

namespace toolstest {

using orvan4test::ctrlAddrLines;
using orvan4test::ProgramRun;

// Runs the built program `tool` with `args` in a directory of its own and
// waits for it to end.
ProgramRun runTool(const std::string& tool, const std::vector<std::string>& args);

// One invocation and what it must print and return.
struct ToolCase {
  std::vector<std::string> args;
  std::string out;
  int exitCode;
};

// Runs `tool` with each case's arguments and checks its output and exit code.
void expectToolCases(const std::string& tool, const std::vector<ToolCase>& cases);

// A loopback address on which nothing listens.
std::string closedLoopbackAddress();

// The RPCs a connected construction makes to read the board's identity.
std::vector<std::string> identityCalls();

// A simulated board with one chip, started on 127.0.0.1 with a free port.
class BoardToolTest : public ::testing::Test {
 protected:
  BoardToolTest() : board_(1) {}
  void SetUp() override { board_.start(); }

  // Runs the tool with "-c <board address>" before `args`.
  ProgramRun runOnBoard(const std::string& tool,
                     const std::vector<std::string>& args);
  // expectToolCases() with "-c <board address>" before each case's arguments.
  void expectCasesOnBoard(const std::string& tool,
                          const std::vector<ToolCase>& cases);
  // Every call the board received, as "Method summary".
  std::vector<std::string> calls();
  // The calls after the identity reads of the connection.
  std::vector<std::string> callsAfterIdentity();

  orvan4sim::SimBoard board_;
};

}  // namespace toolstest

#endif  // ORVAN4_TESTS_TOOLS_HARNESS_H
