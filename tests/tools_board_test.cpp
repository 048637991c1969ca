// ctlabout, ctlcommand and ctlprobe run as programs against the simulated
// board: their output, exit codes and the RPCs each invocation makes; and
// every board tool against a board that never answers.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_testing.h"
#include "options.h"
#include "temp_dir_testing.h"
#include "tools_harness.h"
#include "wait_testing.h"

namespace toolstest {
namespace {

using orvan4sim::Fault;
namespace rpc = orvan4::rpc;

// The three help texts stop just before the list of known addresses, which helpOf() appends from
// ctrlAddrLines(). Output is compared exactly, so a changed space in a tool's usage text fails the
// tests here.
const char kAboutHelp[] =
    "Usage: ctlabout [-h|v] -c <addr>\n"
    "Read and display the ORVAN4 version information\n"
    "  -h         : Show this help text.\n"
    "  -v         : Show the version number.\n"
    "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
    "               or select by number from this predefined list:\n";

const char kCommandHelp[] =
    "Usage: ctlcommand [-h|v] -c <addr> [<action>]\n"
    "Stop, restart, power off or reset a ORVAN4.\n"
    "  -h         : Show this help text.\n"
    "  -v         : Show the version number.\n"
    "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
    "               or select by number from this predefined list:\n";

// Follows the address lines in ctlcommand's help. The text ends in a lone full stop without a
// newline, and the exact comparison expects it that way.
const char kCommandActions[] =
    " <action>    : String to select action to take (default: restart); "
    "one of:\n"
    "               \"stop\"     (Stop RPC service),\n"
    "               \"restart\"  (Restart RPC service),\n"
    "               \"shutdown\" (Power off ORVAN4),\n"
    "               \"reboot\"   (Reboots ORVAN4).\n"
    ".";

// Kept apart from the other two because the last line says "this list", not "this predefined
// list".
const char kProbeHelp[] =
    "Usage: ctlprobe [-h|v] -c <addr>\n"
    "Test something on the ORVAN4/Timepix4...\n"
    "  -h         : Show this help text.\n"
    "  -v         : Show the version number.\n"
    "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
    "               or select by number from this list:\n";

// Puts a tool's full help together in printing order. A name other than ctlabout or ctlcommand
// gets ctlprobe's text, so a new tool needs a branch of its own.
std::string helpOf(const std::string& tool) {
  if (tool == "ctlabout") return kAboutHelp + ctrlAddrLines();
  if (tool == "ctlcommand")
    return kCommandHelp + ctrlAddrLines() + kCommandActions;
  return kProbeHelp + ctrlAddrLines();
}

// The command line the three tools share, without any board.
struct CommandLineCase {
  std::vector<std::string> args;
  std::string out;  // "<help>" stands for the tool's help text
  int exitCode;
};

// The parameter is the tool's program name; each TEST_P below runs once for each name in the
// instantiation.
class SharedCommandLine : public ::testing::TestWithParam<std::string> {};

TEST_P(SharedCommandLine, HelpVersionAndMissingAddress) {
  const std::string tool = GetParam();
  // Falls through to ctlprobe's number for an unlisted name, as helpOf() does.
  const std::string version = tool == "ctlabout"     ? "22102000"
                              : tool == "ctlcommand" ? "22102400"
                                                     : "20032500";
  // An unknown option, a missing option argument and a missing address end with code 0; a
  // malformed address gives 1. The pair -v -x shows that -v ends the run before -x is looked at.
  const std::vector<CommandLineCase> cases = {
      {{"-h"}, "<help>", 0},
      {{"-x"}, "<help>", 0},          // unknown option
      {{"-c"}, "<help>", 0},          // missing option argument
      {{"-v"}, "Version " + version + "\n", 0},
      {{"-v", "-x"}, "Version " + version + "\n", 0},
      {{}, "### Provide a ORVAN4 controller address\n<help>", 0},
      {{"-c", "board"}, "### -c: error in argument\n<help>", 1},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = runTool(tool, c.args);
    std::string expected = c.out;
    // The version lines hold no placeholder, and replace() at npos would throw, hence the test
    // before it. The 6 is the length of "<help>"; text in front of it, such as the "### Provide"
    // line, stays.
    const size_t at = expected.find("<help>");
    if (at != std::string::npos) expected.replace(at, 6, helpOf(tool));
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

TEST_P(SharedCommandLine, IndexBeyondTheAddressListContactsNothing) {
  // 99 has to lie beyond the end of CtrlAddr, so this case relies on the list having fewer than
  // 100 entries.
  const ProgramRun run = runTool(GetParam(), {"-c", "99"});
  std::string expected = "Select one of:\n";
  for (size_t i = 0; i < CtrlAddr.size(); ++i)
    expected += "  " + std::to_string(i) + " = " + CtrlAddr[i] + "\n";
  // The upper bound is the last valid index, one less than the number of addresses listed above
  // it.
  expected += "### -c: argument not in range (0.." +
              std::to_string(CtrlAddr.size() - 1) + ")\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.exitCode, 1);
}

TEST_P(SharedCommandLine, UnreachableBoard) {
  // Kept in a variable because the same address must go to the tool and into the expected failure
  // line.
  const std::string address = closedLoopbackAddress();
  const ProgramRun run = runTool(GetParam(), {"-c", address});
  EXPECT_EQ(run.out, "### Failed to connect to ORVAN4-CTRL @ " + address + "\n");
  EXPECT_EQ(run.exitCode, 1);
}

// These names also steer helpOf() and the version choice above, so a tool added here needs its
// texts there too.
INSTANTIATE_TEST_SUITE_P(Tools, SharedCommandLine,
                         ::testing::Values("ctlabout", "ctlcommand",
                                           "ctlprobe"));

// Every board tool against boards that never answer: one that takes the
// TCP connection and never speaks, and one that speaks but answers no call.
// Each tool gives up with its failure line and exit code 1 (all run at
// once, each within a generous 30 s).
TEST(HungBoard, EveryToolGivesUp) {
  // Declared ahead of the processes, so both boards are still there when the processes are
  // destroyed: locals go in reverse order.
  const orvan4test::SilentListener silent;
  orvan4sim::SimBoard wedged;
  wedged.start();
  // An hour is far longer than the 30 s wait below, so no delayed answer can arrive while a tool
  // is still being waited for.
  wedged.calls().setFault(orvan4sim::CallRecorder::kAnyMethod,
                          Fault::delayed(std::chrono::hours(1)));
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string failure;  // the line before the board's address
  };
  const std::string ctrl = "### Failed to connect to ORVAN4-CTRL @ ";
  // chipfield words its failure line differently from the other four, which share ctrl. Some tools
  // get arguments so that they pass their command line checks and reach the connection.
  const std::vector<Case> cases = {
      {"chipfield", {"REG_CHIP_ID"}, "### Failed to connect to ORVAN4 Controller @ "},
      {"ctlpeek", {"FIRMWARE_VERSION"}, ctrl},
      {"ctlabout", {}, ctrl},
      {"ctlcommand", {"reboot"}, ctrl},
      {"ctlprobe", {}, ctrl},
  };
  // Declared before runs so that the processes are destroyed before the directory they work in is
  // removed.
  const orvan4test::TempDir dir;
  struct Run {
    std::string address;
    // Points into cases, which is const and declared before runs, so the pointer stays valid for
    // as long as a Run exists.
    const Case* c;
    std::unique_ptr<orvan4test::Process> process;
  };
  std::vector<Run> runs;
  // Two boards times five tools makes ten processes. They are all started here before the first
  // wait, so the slow deadlines overlap instead of adding up.
  for (const std::string& address : {silent.address(), wedged.address()}) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {std::string(O4_BIN_DIR) + "/src/" + c.tool, "-c",
                                       address};
      // The tool's own arguments follow -c and the address, since they are item names or actions
      // and not options.
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      // Taking the address of c is right only because the loop variable is a reference to the
      // element in cases; a copy would leave the pointer dangling.
      runs.push_back({address, &c, std::make_unique<orvan4test::Process>(argv, dir.path())});
    }
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.c->tool + " -c " + run.address);
    // Waits in starting order. While one tool is waited for the others keep running, so later
    // waits often find their process already finished.
    EXPECT_EQ(run.process->wait(30), 1);
    EXPECT_EQ(run.process->out(), run.c->failure + run.address + "\n");
  }
}

// ---- ctlabout ----// A board that stops answering while ctlprobe reads its packet stream (the
// stream open, one message read, the board process stopped): ctlprobe
// notices within a few seconds beyond the call deadline, says so and ends
// with exit code 1 (a generous 30 s bound here).
TEST(HungBoard, CtlProbeGivesUpOnAStreamThatFallsSilent) {
  // Outlives both processes below, which are destroyed first, so the directory is removed after
  // they are gone.
  const orvan4test::TempDir dir;
  orvan4test::Process board({std::string(O4_BIN_DIR) + "/sim/boardsim", "-p", "1", "-k"},
                            dir.path());
  const std::string prefix = "boardsim listening on ";
  // Waits for the newline and not just for some output: a line read half-way would give a cut
  // address.
  ASSERT_TRUE(orvan4test::waitFor([&] { return board.out().find('\n') != std::string::npos; }));
  const std::string out = board.out();
  // Skips the 22 characters of the prefix. If the line starts the output, the address runs from
  // position 22 up to the newline.
  const size_t at = out.find(prefix) + prefix.size();
  const std::string address = out.substr(at, out.find('\n', at) - at);
  orvan4test::Process probe({std::string(O4_BIN_DIR) + "/src/ctlprobe", "-c", address},
                            dir.path());
  // The board may be stopped only once ctlprobe has announced the stream; stopped earlier, it
  // would make the connection fail instead, which the test above covers.
  ASSERT_TRUE(orvan4test::waitFor(
      [&] { return probe.out().find("Call openScPacketStream()") != std::string::npos; }));
  // A stopped process keeps its sockets open, so ctlprobe meets silence and not a closed
  // connection.
  board.signal(SIGSTOP);
  // The code is stored and checked after SIGCONT, so the board is running again before any
  // expectation is evaluated.
  const int exitCode = probe.wait(30);
  board.signal(SIGCONT);
  EXPECT_EQ(exitCode, 1);
  EXPECT_NE(probe.out().find("### Timepix4::PacketReadout(): the board stopped answering; "
                             "the packet stream is closed\n"),
            std::string::npos)
      << probe.out();
  // The board must have been continued by now, because a stopped process does not handle SIGTERM.
  // Exit code 0 shows that it ends in an orderly way.
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(), 0);
}

// ---- ctlabout ----

using CtlAbout = BoardToolTest;

TEST_F(CtlAbout, ShowsVersionsSerialAndChips) {
  const ProgramRun run = runOnBoard("ctlabout", {});
  EXPECT_EQ(run.out,
            "Controller: 'orvan4-ctrl-sim' Version 1.4.2, Build: 2024-05-17 "
            "09:30:00, Commit: sim-controller-0001\n"
            "Firmware  : 'orvan4-fw-sim' Version -.-.-, Build: 2024-05-17 "
            "09:30:00, Commit: sim-firmware-0001\n"
            "Gateware  : 0x1A2B  Date: 2022-08-19 10:31:30\n"
            "Serial    : 0123456789ABCDEF\n"
            "TPX4 connected: 1\n"
            "  0: index=0 ID=54500000 Rev=2\n");
  EXPECT_EQ(run.exitCode, 0);
  // The report needs no calls beyond the identity reads made on connecting.
  EXPECT_EQ(calls(), identityCalls());
}

// Counts and indexes are single hexadecimal digits: twelve chips appear as C, and the last two as
// A and B.
TEST_F(CtlAbout, TwelveChipsAndNoCommitTextsAreShownInHexadecimal) {
  board_.state().setNumChips(12);
  // Works on a copy, which setVersion() puts back; the firmware version below is handled the same
  // way. With no commit text the tool drops the whole ", Commit: ..." part.
  rpc::Version v = board_.state().version();
  v.clear_commit_info();
  board_.state().setVersion(v);
  v = board_.state().firmwareVersion();
  v.clear_commit_info();
  board_.state().setFirmwareVersion(v);
  // A short serial shows the padding: 0x2A is printed as 16 digits, 000000000000002A.
  board_.state().setSerial(0x2A);

  const ProgramRun run = runOnBoard("ctlabout", {});
  std::string chips;
  const char* digits = "0123456789AB";
  // For i = 10 this gives "  A: index=A ID=5450000A Rev=2". The leading std::string makes each +
  // append a character rather than do pointer arithmetic.
  for (int i = 0; i < 12; ++i)
    chips += std::string("  ") + digits[i] + ": index=" + digits[i] +
             " ID=5450000" + digits[i] + " Rev=2\n";
  EXPECT_EQ(run.out,
            "Controller: 'orvan4-ctrl-sim' Version 1.4.2, Build: 2024-05-17 "
            "09:30:00\n"
            "Firmware  : 'orvan4-fw-sim' Version -.-.-, Build: 2024-05-17 "
            "09:30:00\n"
            "Gateware  : 0x1A2B  Date: 2022-08-19 10:31:30\n"
            "Serial    : 000000000000002A\n"
            "TPX4 connected: C\n" + chips);
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(CtlAbout, FailedRegisterReadLeavesTheGatewareEmpty) {
  // Fails just the register access; the other identity reads still answer, so the report goes on
  // and the exit code stays 0.
  board_.calls().setFault(
      "RegMapAccess", Fault::status(grpc::StatusCode::INTERNAL, "bus error"));
  const ProgramRun run = runOnBoard("ctlabout", {});
  // Matching both lines together checks that the error is printed directly before the report
  // begins.
  EXPECT_NE(run.out.find("### ControlInfo::RegMapAccess(): bus error\n"
                         "Controller: "),
            std::string::npos)
      << run.out;
  // The Gateware line keeps its label with nothing after it, and the serial still follows.
  EXPECT_NE(run.out.find("\nGateware  : \nSerial    : 0123456789ABCDEF\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.exitCode, 0);
  // The date register is only read after the version register.
  EXPECT_EQ(board_.calls().count("RegMapAccess"), 1u);
}

// A board that answers every call slowly, each call within its deadline:
// the identity reads together get one deadline, so the tool gives up after
// it (at most three calls at 2 s) rather than waiting out every answer.
TEST_F(CtlAbout, SlowBoardHoldsTheToolOneDeadline) {
  board_.calls().setFault(orvan4sim::CallRecorder::kAnyMethod,
                          Fault::delayed(std::chrono::milliseconds(2000)));
  const ProgramRun run = runOnBoard("ctlabout", {});
  EXPECT_EQ(run.out, "### Failed to connect to ORVAN4-CTRL @ " + board_.address() + "\n");
  EXPECT_EQ(run.exitCode, 1);
  // An upper bound, because how many calls start before the deadline depends on timing.
  EXPECT_LE(board_.calls().calls().size(), 3u);
}

// ---- ctlcommand ----

class CtlCommand : public BoardToolTest {};

TEST_F(CtlCommand, ActionsReachTheBoard) {
  struct Case {
    std::vector<std::string> args;
    std::string sent;  // summary of the Shutdown call
    std::string out;
  };
  // No action means restart, upper and lower case are alike, and a second word such as "later" is
  // ignored. The output names the action in lower case whatever was typed.
  const std::vector<Case> cases = {
      {{}, "action=RESTART_SERVICE", "Action \"restart\" OKAY\n"},
      {{"stop"}, "action=STOP_SERVICE", "Action \"stop\" OKAY\n"},
      {{"Restart"}, "action=RESTART_SERVICE", "Action \"restart\" OKAY\n"},
      {{"shutdown"}, "action=SHUTDOWN", "Action \"shutdown\" OKAY\n"},
      {{"REBOOT", "later"}, "action=REBOOT", "Action \"reboot\" OKAY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The cases share one board, so calls left from the previous case would spoil the comparison
    // below.
    board_.calls().clearCalls();
    const ProgramRun run = runOnBoard("ctlcommand", c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(callsAfterIdentity(),
              std::vector<std::string>{"Shutdown " + c.sent});
  }
}

TEST_F(CtlCommand, UnknownActionIsRefusedBeforeAnyConnection) {
  const ProgramRun run = runOnBoard("ctlcommand", {"halt"});
  EXPECT_EQ(run.out,
            "### Invalid 'action' argument, select one of:\n"
            "    stop, restart, shutdown or reboot\n");
  EXPECT_EQ(run.exitCode, 1);
  // Uses calls() and not callsAfterIdentity(), so even an identity read would fail the test.
  EXPECT_TRUE(calls().empty());
}

TEST_F(CtlCommand, FailedShutdownCall) {
  board_.calls().setFault(
      "Shutdown", Fault::status(grpc::StatusCode::UNAVAILABLE, "busy"));
  const ProgramRun run = runOnBoard("ctlcommand", {"reboot"});
  EXPECT_EQ(run.out,
            "### ControlInfo::Shutdown(reboot): busy\n"
            "###Error in shutdownAction()\n");
  EXPECT_EQ(run.exitCode, 1);
  // The recorder lists the call although it failed, while the board's state below holds no action:
  // the request arrived but was not carried out.
  EXPECT_EQ(callsAfterIdentity(),
            std::vector<std::string>{"Shutdown action=REBOOT"});
  EXPECT_TRUE(board_.state().shutdownActions().empty());
}

// The board answers the connection but not the action: the call gives up
// after its deadline and takes the tool's failure path.
TEST_F(CtlCommand, ActionTheBoardNeverAnswers) {
  // Only Shutdown is delayed. The identity reads answer as usual, so the tool gets past connecting
  // and fails in the action itself.
  board_.calls().setFault("Shutdown", Fault::delayed(std::chrono::hours(1)));
  const ProgramRun run = runOnBoard("ctlcommand", {"stop"});
  EXPECT_EQ(run.out,
            "### ControlInfo::Shutdown(stop): Deadline Exceeded\n"
            "###Error in shutdownAction()\n");
  EXPECT_EQ(run.exitCode, 1);
}

// ---- ctlprobe ----

class CtlProbe : public BoardToolTest {
 protected:
  // Replaces the board's packet script; each inner vector is one message of 64-bit words. Call it
  // before running the tool, which opens the stream at once.
  void script(const std::vector<std::vector<uint64_t>>& messages) {
    orvan4sim::PacketStreamScript s;
    s.messages = messages;
    board_.state().setPacketStream(s);
  }
};

// The fixed lines around the words. The closing ones are printed even when the stream fails, as
// FailedStreamShowsNoWords expects.
const char kProbeOpen[] =
    "Call openScPacketStream() and a couple of readScPackets()\n";
const char kProbeClose[] = "Call closeScPacketStream()\nDONE\n";

// The empty second message prints nothing but counts as one of the five, so 0x99 is left out. Word
// numbers restart at 0 for each message, and values are lower-case hexadecimal without leading
// zeros.
TEST_F(CtlProbe, ShowsTheWordsOfTheFirstFiveMessages) {
  script({{0x1, 0xABCDEF0123456789},
          {},
          {0x8000000000000000},
          {0x42},
          {0x7, 0x8},
          {0x99}});  // a sixth message is never read
  const ProgramRun run = runOnBoard("ctlprobe", {});
  EXPECT_EQ(run.out, std::string(kProbeOpen) +
                         "0: 1\n1: abcdef0123456789\n"
                         "0: 8000000000000000\n"
                         "0: 42\n"
                         "0: 7\n1: 8\n" +
                         kProbeClose);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(callsAfterIdentity(),
            std::vector<std::string>{"PacketReadout idx=0"});
}

TEST_F(CtlProbe, StreamThatEndsAtOnce) {
  // No messages at all: a stream that ends normally is no error, hence code 0.
  script({});
  const ProgramRun run = runOnBoard("ctlprobe", {});
  EXPECT_EQ(run.out, std::string(kProbeOpen) + kProbeClose);
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(CtlProbe, FailedStreamShowsNoWords) {
  // One word is scripted so that its absence from the output means something.
  script({{0x1}});
  board_.calls().setFault(
      "PacketReadout", Fault::status(grpc::StatusCode::INTERNAL, "no stream"));
  const ProgramRun run = runOnBoard("ctlprobe", {});
  EXPECT_EQ(run.out, std::string(kProbeOpen) +
                         "### Timepix4::PacketReadout(): the packet stream ended: "
                         "no stream\n" +
                         kProbeClose);
  // The closing lines, DONE included, still appear, so the exit code and the error line are what
  // tell this run from a good one.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(callsAfterIdentity(),
            std::vector<std::string>{"PacketReadout idx=0"});
}

TEST_F(CtlProbe, MessageLargerThanTheBufferIsCutWithOneLine) {
  // 300 words against the 256 the tool takes leave 44 dropped. The short second message checks
  // that the rest is not carried over and that numbering starts again at 0.
  std::vector<uint64_t> big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = 0x100 + i;
  script({big, {0x5}});
  const ProgramRun run = runOnBoard("ctlprobe", {});
  std::string words;
  // Builds the 256 words kept, from "0: 100" to "255: 1ff".
  for (int i = 0; i < 256; ++i) {
    char line[64];
    snprintf(line, sizeof line, "%d: %x\n", i, 0x100 + i);
    words += line;
  }
  EXPECT_EQ(run.out, std::string(kProbeOpen) + words +
                         "### Message of 300 words: 44 words dropped\n"
                         "0: 5\n" +
                         kProbeClose);
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
}  // namespace toolstest
