// ctlpeek run as a program, without a board and against the simulated one:
// output, exit code and the RPCs each invocation makes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools_harness.h"

namespace toolstest {
namespace {

using orvan4sim::Fault;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Built once, on the first call, and handed out by reference, so the case tables can append it
// cheaply. ctrlAddrLines() supplies the numbered address list, which keeps the expected text in
// step with that list instead of repeating it here.
const std::string& help() {
  static const std::string text =
      "Usage: ctlpeek [-h|v] [-c <addr>] [-R] <reg_name>|<address>|list "
      "[val]\n"
      "  -h         : Show this help text.\n"
      "  -v         : Show the version number.\n"
      "  -c <addr>  : If provided, (IP) address of the ORVAN4 Controller to "
      "connect to,\n"
      "               or select by number from this predefined list:\n" +
      ctrlAddrLines() +
      "  -R         : Reads and displays all registers.\n"
      "  <reg_name> : A name such as Trigger-Control or TRIGGER_C\n"
      "               (case-insensitive, use 'list' to see all known names).\n"
      "  <address>  : A register address (hexadecimal).\n"
      "  list       : (as literal string) Display meta-info on all known "
      "registers,\n"
      "               one line per register, in a column-wise fashion.\n"
      "  <val>      : If provided the value is written to the register,\n"
      "               if no value is given the item value is read out and "
      "displayed.\n"
      "               If *no* ORVAN4 controller address is provided,\n"
      "               only meta-info about the register is displayed.\n";
  return text;
}

// The info line shows the offset within the register block, not the bus address: offset 0x0004 is
// bus address 0x43C00000 + 4 = 0x43C00004 in the board tests below. As a plain char array it can
// only be joined with + when the other operand is a std::string.
const char kTriggerInfo[] =
    "->Info: name=TRIGGER_CONTROL address=0x0004 "
    "\"Trigger mode, reset, start/stop auto, etc\"\n";
const char kDateInfo[] =
    "->Info: name=FPGA_BITFILE_DATE address=0x007C \"Firmware build date\"\n";

// Everything decided before a board is contacted.
TEST(CtlPeekCommandLine, WithoutBoard) {
  // Offsets are read as hexadecimal with or without 0x, so "7c" and "0x7C" select the same
  // register. The limits come from 32-bit arithmetic: 0x43C00000 + 0xBC3FFFFF = 0xFFFFFFFF is the
  // last bus address that fits, and BC400000 would give 0x100000000. Likewise 100000004 cut to 32
  // bits would be 4 and silently select TRIGGER_CONTROL. A valid value without -c is ignored and
  // only the info line appears, while an invalid one is still refused.
  expectToolCases("ctlpeek", {
      {{}, "Provide a register address or name\n" + help(), 0},
      {{"-h"}, help(), 0},
      {{"-q", "trigger"}, help(), 0},
      {{"-v", "trigger"}, "Version 21052500\n", 0},
      {{"-c", "board", "4"}, "### -c: error in argument\n" + help(), 1},
      // Information only: by name, unique beginning or offset.
      {{"trigger-control"}, kTriggerInfo, 0},
      {{"TRIGGER_CONTROL"}, kTriggerInfo, 0},
      {{"Trigger_C"}, kTriggerInfo, 0},
      {{"4"}, kTriggerInfo, 0},
      {{"7c"}, kDateInfo, 0},
      {{"0x7C"}, kDateInfo, 0},
      {{"2"}, "->Info: name=<undefined> address=0x0002 \"<no descr>\"\n", 0},
      {{"trigger-control", "5"}, kTriggerInfo, 0},
      // Names that select nothing.
      {{"SHUTTER_C"}, "Available options:\nSHUTTER_COUNTER\nSHUTTER_CONTROL\n",
       1},
      {{"nosuch"}, "### Register \"NOSUCH\" not found\n", 1},
      // -R takes no register and needs a board.
      {{"-R", "trigger"},
       "### Option -R does not take additional parameters (apart from -c)\n",
       1},
      {{"-R"}, "### Option -R requires option -c (controller address)\n", 1},
      // Values and offsets that do not fit are refused, never cut.
      {{"4", "zz"}, "### Value to write is invalid\n", 1},
      {{"4", "4294967296"}, "### Value to write is invalid\n", 1},
      {{"4", "-2147483649"}, "### Value to write is invalid\n", 1},
      {{"4", "0x100000000"}, "### Value to write is invalid\n", 1},
      {{"100000004"}, "### Register 0x100000004 not found\n", 1},
      {{"0x100000004", "1"}, "### Register 0x100000004 not found\n", 1},
      {{"BC400000"}, "### Register 0xBC400000 not found\n", 1},
      {{"BC3FFFFF"},
       "->Info: name=<undefined> address=0xBC3FFFFF \"<no descr>\"\n", 0},
  });
}

TEST(CtlPeekCommandLine, ListShowsTheTable) {
  const ProgramRun run = runTool("ctlpeek", {"list"});
  // Names are padded to 25 columns, so the blanks in these expected rows are significant.
  EXPECT_THAT(run.out, StartsWith("-> ORVAN4 Registers (offset=0x43c00000):\n"
                                  "FIRMWARE_VERSION         0x0000 \"Firmware "
                                  "version register\"\n"));
  // The leading newline ties the match to the start of a row.
  EXPECT_THAT(run.out, HasSubstr("\nFAN_CONTROL              0x0018 "
                                 "\"Fan speed control\"\n"));
  // One heading line plus 43 registers, the same 43 that -R expects from the board.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 44);
  EXPECT_EQ(run.exitCode, 0);
}

TEST(CtlPeekCommandLine, UnreachableBoard) {
  // Kept in a variable because the error message must repeat exactly the address passed to -c.
  const std::string address = closedLoopbackAddress();
  const ProgramRun run = runTool("ctlpeek", {"-c", address, "4"});
  EXPECT_EQ(run.out, "### Failed to connect to ORVAN4-CTRL @ " + address + "\n");
  EXPECT_EQ(run.exitCode, 1);
}

// Matches the eight padded digits a register read prints. Written values are echoed without
// padding, as in "Write 0x10", so this does not fit them. Eight digits and the terminator fit
// easily in the buffer.
std::string hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

using CtlPeek = BoardToolTest;

TEST_F(CtlPeek, ReadsAndWritesOneRegister) {
  struct BoardCase {
    std::vector<std::string> args;
    std::string out;
    std::string call;      // the one RPC after the identity reads
    uint32_t offset;       // register looked at afterwards
    uint32_t valueAfter;
  };
  // The date expected in the simulated board's register 0x7C. Nothing in this test sets it, so it
  // has to agree with what the simulator starts with.
  const uint32_t date = orvan4sim::packBitfileDate(2022, 8, 19, 10, 31, 30);
  // A read prints the info line first, a write does not. The value may be signed or unsigned as
  // long as it fits 32 bits: "-1" and "4294967295" both arrive as 0xFFFFFFFF. Offset 2 shows that
  // a register without a name can be written too.
  const std::vector<BoardCase> cases = {
      {{"trigger-control"},
       kTriggerInfo + std::string("Register 0x43C00004: 0x0000BEEF\n"),
       "RegMapAccess READ 0x43C00004", 4, 0xBEEF},
      {{"7c"}, std::string(kDateInfo) + "Register 0x43C0007C: 0x" + hex8(date) + "\n",
       "RegMapAccess READ 0x43C0007C", 0x7C, date},
      {{"4", "0x10"}, "Register 0x43C00004: Write 0x10 OKAY\n",
       "RegMapAccess WRITE 0x43C00004=0x10", 4, 0x10},
      {{"TRIGGER_C", "-1"}, "Register 0x43C00004: Write 0xFFFFFFFF OKAY\n",
       "RegMapAccess WRITE 0x43C00004=0xFFFFFFFF", 4, 0xFFFFFFFF},
      {{"fan-control", "4294967295"},
       "Register 0x43C00018: Write 0xFFFFFFFF OKAY\n",
       "RegMapAccess WRITE 0x43C00018=0xFFFFFFFF", 0x18, 0xFFFFFFFF},
      {{"2", "7"}, "Register 0x43C00002: Write 0x7 OKAY\n",
       "RegMapAccess WRITE 0x43C00002=0x7", 2, 7},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // All cases share one board, so each starts from the same value. 0xBEEF differs from the
    // values written to register 4, so a write that had no effect would show in the last check.
    board_.state().setBoardRegister(4, 0xBEEF);
    // callsAfterIdentity() expects the identity reads at the front of the record, so calls of the
    // previous case must be gone before the tool runs.
    board_.calls().clearCalls();
    const ProgramRun run = runOnBoard("ctlpeek", c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, 0);
    // Comparing the whole vector also fails on a second RPC, for example a read back after a
    // write.
    EXPECT_EQ(callsAfterIdentity(), std::vector<std::string>{c.call});
    // Looks at the simulator's own state, which confirms the effect independently of the tool's
    // output.
    EXPECT_EQ(board_.state().boardRegister(c.offset), c.valueAfter);
  }
}

// A value is the whole argument: text after a number, an empty text, a
// bare 0x or a number beyond 32 bits is refused and nothing is written.
TEST_F(CtlPeek, RefusedInputNeverReachesTheBoard) {
  const std::string invalid = "### Value to write is invalid\n";
  // "-1" and "0x10" are accepted elsewhere, but the combination "-0x1" is not. C0000000 is refused
  // as an offset because 0x43C00000 + 0xC0000000 = 0x103C00000 needs more than 32 bits.
  const std::vector<ToolCase> cases = {
      {{"4", "12abc"}, invalid, 1},
      {{"4", "0x"}, invalid, 1},
      {{"4", ""}, invalid, 1},
      {{"4", "0xzz"}, invalid, 1},
      {{"4", "12 "}, invalid, 1},
      {{"4", "-0x1"}, invalid, 1},
      {{"4", "4294967296"}, invalid, 1},
      {{"4", "-2147483649"}, invalid, 1},
      {{"fan-control", "1e3"}, invalid, 1},
      {{"C0000000", "1"}, "### Register 0xC0000000 not found\n", 1},
      {{"-R", "4"},
       "### Option -R does not take additional parameters (apart from -c)\n",
       1},
      {{"SHUTTER_C", "1"},
       "Available options:\nSHUTTER_COUNTER\nSHUTTER_CONTROL\n", 1},
  };
  // Marks the two registers the write cases name. No case tries to write 0xBEEF, so any write that
  // got through would be visible at the end.
  board_.state().setBoardRegister(4, 0xBEEF);
  board_.state().setBoardRegister(0x18, 0xBEEF);
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = runOnBoard("ctlpeek", c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // Not even the identity reads may appear, which means the arguments are judged before the tool
    // makes any RPC. The record is never cleared here, so one stray call also fails the cases
    // after it.
    EXPECT_TRUE(calls().empty());
  }
  runOnBoard("ctlpeek", {"list"});
  EXPECT_TRUE(calls().empty()) << "the list is the table's, not the board's";
  EXPECT_EQ(board_.state().boardRegister(4), 0xBEEFu);
  EXPECT_EQ(board_.state().boardRegister(0x18), 0xBEEFu);
}

TEST_F(CtlPeek, ReadAllShowsEveryRegisterByBusAddress) {
  // A value with eight different digits shows that digit order and the pairing of value and name
  // are right.
  board_.state().setBoardRegister(0x9C, 0x12345678);
  const ProgramRun run = runOnBoard("ctlpeek", {"-R"});
  EXPECT_THAT(run.out, StartsWith("0x43C00000: 00001A2B  FIRMWARE_VERSION\n"
                                  "0x43C00004: 00000000  TRIGGER_CONTROL\n"));
  EXPECT_THAT(run.out, HasSubstr("\n0x43C0009C: 12345678  SHUTTER_CONTROL\n"));
  EXPECT_THAT(run.out, EndsWith("\n0x43C000A8: 00000000  SHUTTER_NUMBER\n"));
  // Offsets run from 0 to 0xA8 in steps of 4: 168 / 4 + 1 = 43 rows. Unlike "list" there is no
  // heading line.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 43);
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> after = callsAfterIdentity();
  // Stops the test here if the count is wrong, since after[0] below must exist. All 43 reads
  // travel in one RPC, whose summary joins them with "; ".
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0], StartsWith("RegMapAccess READ 0x43C00000; "
                                   "READ 0x43C00004; READ 0x43C00008;"));
  EXPECT_THAT(after[0], EndsWith("; READ 0x43C000A8"));
}

TEST_F(CtlPeek, ShortReplyOfReadAllIsShownAsItCame) {
  board_.calls().setFault("RegMapAccess", Fault::length(42));
  const ProgramRun run = runOnBoard("ctlpeek", {"-R"});
  EXPECT_THAT(run.out, StartsWith("### readOrvanRegAll(): received 42 values, "
                                  "expected 43\n0x43C00000: "));
  // One message line and 42 register rows. The sum equals the line count of a complete read, so
  // the count alone does not tell the two apart; the message checked above does.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 43);
  // A short reply still delivers values and counts as success, whereas a reply with none ends with
  // exit code 1 in the next test.
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(CtlPeek, FailedRegisterAccess) {
  // Set once and in force for all three cases. It also hits the identity reads, which use
  // RegMapAccess as well.
  board_.calls().setFault(
      "RegMapAccess", Fault::status(grpc::StatusCode::INTERNAL, "bus error"));
  const std::string failed = "### ControlInfo::RegMapAccess(): bus error\n";
  // The first message in each case comes from connecting, the second from the access that was
  // asked for. The tool prints "Register ...: " or "Write 0x1" before it knows the result, so the
  // second message continues that line without a newline in between.
  expectCasesOnBoard("ctlpeek", {
      {{"4"},
       failed + kTriggerInfo + "Register 0x43C00004: " + failed +
           "###Error in readReg()\n",
       1},
      {{"4", "1"},
       failed + "Register 0x43C00004: Write 0x1" + failed +
           "###Error in writeReg()\n",
       1},
      // A failed read of all registers is a failure, not an empty success.
      {{"-R"},
       failed + failed +
           "### readOrvanRegAll(): received 0 values, expected 43\n"
           "###Error in readOrvanRegAll()\n",
       1},
  });
}

}  // namespace
}  // namespace toolstest
