/*
 * Runs the built command-line tools and compares their output, exit code and RPCs with what a test
 * expects. Every run goes through runTool(); runOnBoard() first puts the address of the fixture's
 * board before the arguments. Both table checks share expectCases() and differ only in the runner
 * they pass. The board's call record covers all runs since it was last cleared, so
 * callsAfterIdentity() suits a record that holds a single run.
 */
#include "tools_harness.h"

#include "loopback_testing.h"
#include "options.h"
#include "temp_dir_testing.h"

// options.cpp calls the program's usage(); the tests have none.
void usage() {}

namespace toolstest {

namespace {

// Runs each case through run() and checks what it printed and returned.
void expectCases(
    const std::function<ProgramRun(const std::vector<std::string>&)>& run,
    const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun result = run(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitCode, c.exitCode);
  }
}

}  // namespace

ProgramRun runTool(const std::string& tool, const std::vector<std::string>& args) {
  // Lives until the program has ended and its result is returned.
  const orvan4test::TempDir dir;
  return orvan4test::runProgram(std::string(O4_BIN_DIR) + "/src/" + tool, args, dir.path());
}

std::string closedLoopbackAddress() {
  return "127.0.0.1:" + std::to_string(orvan4test::freePort(SOCK_STREAM));
}

void expectToolCases(const std::string& tool, const std::vector<ToolCase>& cases) {
  expectCases([&](const std::vector<std::string>& args) { return runTool(tool, args); },
              cases);
}

// The order matters, as callsAfterIdentity() compares position by position. The trailing blanks
// come from calls(), which adds one even when the summary is empty.
std::vector<std::string> identityCalls() {
  return {"GetVersion ",
          "GetFirmwareVersion ",
          "GetSerial ",
          "RegMapAccess READ 0x43C00000",
          "RegMapAccess READ 0x43C0007C",
          "GetPixelChipInfo "};
}

ProgramRun BoardToolTest::runOnBoard(const std::string& tool,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", board_.address()};
  all.insert(all.end(), args.begin(), args.end());
  return runTool(tool, all);
}

void BoardToolTest::expectCasesOnBoard(const std::string& tool,
                                       const std::vector<ToolCase>& cases) {
  expectCases(
      [&](const std::vector<std::string>& args) { return runOnBoard(tool, args); },
      cases);
}

std::vector<std::string> BoardToolTest::calls() {
  std::vector<std::string> texts;
  for (const orvan4sim::CallRecord& c : board_.calls().calls())
    texts.push_back(c.method + " " + c.summary);
  return texts;
}

std::vector<std::string> BoardToolTest::callsAfterIdentity() {
  std::vector<std::string> all = calls();
  const std::vector<std::string> identity = identityCalls();
  EXPECT_GE(all.size(), identity.size());
  // EXPECT_GE records the failure but carries on, and the iterators below would run past the end
  // of a shorter record.
  if (all.size() < identity.size()) return all;
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + identity.size()),
            identity);
  return std::vector<std::string>(all.begin() + identity.size(), all.end());
}

}  // namespace toolstest
