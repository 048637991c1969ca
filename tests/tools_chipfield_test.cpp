// chipfield run as a program, without a board and against the simulated one:
// output, exit code and the RPCs each invocation makes.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tpx4Connection.h"
#include "tools_harness.h"

namespace toolstest {
namespace {

using orvan4::Tpx4Connection;
using orvan4sim::Fault;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The verbose info line the board client gives for a register or field.
std::string regInfo(const char* name) {
  // Takes the text from the client code itself, so these tests check that chipfield prints this
  // line for the right item, not how the line is worded.
  return "->Info: " +
         Tpx4Connection::regInfoString(Tpx4Connection::selectRegister(name),
                                       true, true, 0) +
         "\n";
}
// The counterpart of regInfo() for bitfields. The name given is the full field name, even where a
// test types a shorter one.
std::string fieldInfo(const char* name) {
  return "->Info: " +
         Tpx4Connection::fieldInfoString(Tpx4Connection::selectField(name),
                                         true, true, 0) +
         "\n";
}

// Keeps the order given: the caller lists the most significant byte first, and element 0 becomes
// the first character.
std::string bytesMsbFirst(const std::vector<int>& bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// ---- without a board ----

TEST(ChipfieldCommandLine, HelpExamplesVersionAndOptionErrors) {
  const ProgramRun help = runTool("chipfield", {"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out,
              StartsWith("chipfield version 22111500\n"
                         "Usage: chipfield [-h|E|v] [-c<addr>] [-r<index>|-R] "
                         "[-S<stride>]\n"
                         "                [-s<size> -i<index>] [-I<stride>] "
                         "<item_name>|<addr>|list [val]\n"));
  // The known addresses follow the two lines of -c.
  EXPECT_THAT(help.out,
              HasSubstr("  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
                        "               or select by number from this "
                        "predefined list:\n" +
                        ctrlAddrLines() + "  -r <index> : Register index"));
  EXPECT_THAT(help.out,
              EndsWith("               only meta-info about the item is "
                       "displayed.\n"));
  // Counts the lines of the description between the usage lines and the options. The 6 skips
  // "[val]" and its newline, so counting starts on the line after.
  const size_t paragraph = help.out.find("[val]\n") + 6;
  // Finds the newline that ends the description's last line; the + 1 in the count below takes that
  // newline in.
  const size_t options = help.out.find("\n\nOptions:\n");
  EXPECT_EQ(std::count(help.out.begin() + paragraph,
                       help.out.begin() + options + 1, '\n'),
            33);
  // Kept because many of the error cases below end with the same text.
  const std::string usage = help.out;

  const ProgramRun examples = runTool("chipfield", {"-E"});
  EXPECT_EQ(examples.exitCode, 0);
  EXPECT_THAT(examples.out, StartsWith("<<Examples:>>\n"));
  EXPECT_THAT(examples.out, EndsWith("<<End of Examples>>\n"));

  // Options must come before the item name: in "reg-chip-id -r" the -r is taken as the value to
  // write. Likewise -v ends the run before the bad -c 99 is examined. Text that is no number gives
  // an error plus the usage, while a number outside the range gives one line without it. A lone
  // -r, lacking its argument, just shows the usage with code 0.
  expectToolCases("chipfield", {
      {{}, "Provide at least a bitfield or register name\n" + usage, 0},
      {{"-v", "-c", "99"}, "Version 22111500\n", 0},
      {{"-x", "reg-chip-id"}, usage, 0},
      {{"reg-chip-id", "-r"}, "### Value to write is invalid\n", 1},
      {{"-r"}, usage, 0},
      {{"-r", "abc", "reg-chip-id"}, "### -r: error in argument\n" + usage, 1},
      {{"-i", "q", "reg-chip-id"}, "### -i: error in argument\n" + usage, 1},
      {{"-m", "xyz", "reg-chip-id"}, "### -m: error in argument\n" + usage, 1},
      {{"-c", "board", "x"}, "### -c: error in argument\n" + usage, 1},
      {{"-s", "0", "x"}, "### -s: argument not in range (1..64)\n", 1},
      {{"-s", "65", "x"}, "### -s: argument not in range (1..64)\n", 1},
      {{"-s", "99999999999", "x"}, "### -s: argument not in range (1..64)\n",
       1},
      {{"-S", "257", "x"}, "### -S: argument not in range (1..256)\n", 1},
      {{"-I", "0", "x"}, "### -I: argument not in range (1..256)\n", 1},
  });
}

TEST(ChipfieldCommandLine, InformationOnly) {
  // The same line is expected for several spellings of the register below, by name and by address.
  const std::string pixelGroup = regInfo("REG_PIXEL_GR_BOT");
  const std::string colMask = regInfo("REG_COL_MASK_BOT");
  // Comes first in the output wherever one of these options is used without -c, ahead of more
  // specific warnings, errors and the info line.
  const std::string noBoard =
      "### WARNING: without controller address, options -r/R/s/i/I do not "
      "apply\n";
  // Names ignore case, take hyphens for underscores and may be shortened, as Reg-Pixel-Gr-B shows.
  // Addresses are hexadecimal with or without 0x, and 0x6EFF still belongs to the register
  // starting at 0x6100, but 0x6F00 does not. 0x100006100 would become 0x6100 if cut to 32 bits, so
  // it must be refused whole. Index limits follow from the sizes: 32 bytes in 8-bit pieces give
  // 0..31, and a 16-bit register in 64-bit pieces gives 0..0. A value given without a board is not
  // written.
  expectToolCases("chipfield", {
      {{"reg-pixel-gr-bot"}, pixelGroup, 0},
      {{"REG_PIXEL_GR_BOT"}, pixelGroup, 0},
      {{"Reg-Pixel-Gr-B"}, pixelGroup, 0},
      {{"6100"}, pixelGroup, 0},
      {{"0x6EFF"}, pixelGroup, 0},
      {{"pixel-gr-bot"}, fieldInfo("PIXEL_GR_BOT_PIXEL_GROUP_CONFIG"), 0},
      {{"reg-pc24b", "5"}, regInfo("REG_PC24B"), 0},
      {{"-r", "13", "reg-col-mask-bot"}, noBoard + colMask, 0},
      {{"-r", "5", "4D00"},
       noBoard + "### WARNING: -r not valid now\n" + colMask, 0},
      {{"-S", "4", "reg-col-mask-bot"},
       "### WARNING: '-S' register stride in combination with -R only "
       "(ignored)\n" + colMask,
       0},
      {{"-m", "0xff", "reg-col-mask-bot"},
       "### WARNING: '-m' bitmask applies to write operations only "
       "(ignored)\n" + colMask,
       0},
      {{"-i", "3", "reg-col-mask-bot"},
       noBoard + "### WARNING: options -i/I not valid without option -s\n" +
           colMask,
       0},
      // Names and addresses that select nothing.
      {{"regx"}, "### Register \"REGX\" not found\n", 1},
      {{"nosuch-field"}, "### Bitfield \"NOSUCH_FIELD\" not found\n", 1},
      {{"6F00"}, "### Register 0x6F00 not found\n", 1},
      {{"100006100"}, "### Register 0x100006100 not found\n", 1},
      {{"chip-id-high"},
       "->Item not found, suggested options are:\n"
       "CHIP_ID_BOT_CHIP_ID_HIGH\nCHIP_ID_TOP_CHIP_ID_HIGH\n"
       "CHIP_ID_CHIP_ID_HIGH\n",
       1},
      // Option combinations and indexes that are refused.
      {{"-R", "-r", "3", "reg-col-mask-bot"},
       noBoard + "### Use either -r or -R, not both\n", 1},
      {{"-r", "14", "reg-col-mask-bot"},
       noBoard + "### Register index (-r) out of range: 0..13\n", 1},
      {{"-r", "-1", "reg-col-mask-bot"},
       noBoard + "### Register index (-r) out of range: 0..13\n", 1},
      {{"-s", "8", "-i", "32", "pixel-gr-bot"},
       noBoard + "### Subfield index out of range: 0..31\n", 1},
      {{"-s", "64", "-i", "-1", "reg-pc24b"},
       noBoard + "### Subfield index out of range: 0..0\n", 1},
  });
}

TEST(ChipfieldCommandLine, ListWithoutBoard) {
  const ProgramRun run = runTool("chipfield", {"list"});
  // Checks the first entry under each heading, while the line count below guards the rest of the
  // list.
  EXPECT_THAT(run.out, StartsWith("-> Registers:\nREG_ROUTER_BOT "));
  EXPECT_THAT(run.out, HasSubstr("\n\n-> Bitfields:\nROUTER_BOT_CHAN_ENABLE "));
  // 125 registers, 328 bitfields, two headings and the empty line.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 125 + 328 + 3);
  EXPECT_EQ(run.exitCode, 0);
  // Every option but -c and -r, and any value, is ignored by the list.
  const ProgramRun ignoring = runTool("chipfield", {"-s8", "-R", "LIST", "zz"});
  // Besides the ignored options, this shows that "list" is matched in upper case too and that an
  // option's value may be attached, as in -s8.
  EXPECT_EQ(ignoring.out, run.out);
  EXPECT_EQ(ignoring.exitCode, 0);
}

TEST(ChipfieldCommandLine, UnreachableBoard) {
  // A single address for both cases; neither prints an info line or heading before the connection
  // has failed.
  const std::string address = closedLoopbackAddress();
  const std::string failed =
      "### Failed to connect to ORVAN4 Controller @ " + address + "\n";
  expectToolCases("chipfield", {{{"-c", address, "reg-chip-id"}, failed, 1},
                                {{"-c", address, "list"}, failed, 1}});
}

// ---- against the simulated board ----

class Chipfield : public BoardToolTest {
 protected:
  // Runs before each test of this fixture, so every test starts from these register values and not
  // from what another one wrote.
  void SetUp() override {
    BoardToolTest::SetUp();
    // REG_PIXEL_GR_BOT instance 0 holds the bytes 0..31, byte k = k.
    std::vector<int> bytes;
    // Counts down because bytesMsbFirst() wants the highest byte first. Byte 31 is then the first
    // character and byte 0 the last.
    for (int k = 31; k >= 0; --k) bytes.push_back(k);
    board_.state().setChipRegister(0, 0x6100, bytesMsbFirst(bytes));
    // Fills the 14 instances at 0x4D00 to 0x4D0D with 0x1200 to 0x120D, so the value read tells
    // which instance was accessed: index 5 gives 0x1205.
    for (uint32_t i = 0; i < 14; ++i)
      board_.state().setChipRegisterValue(0, 0x4D00 + i, 0x1200 + i);
  }

  struct BoardCase {
    std::vector<std::string> args;
    // The complete output, compared exactly.
    std::string out;
    int exitCode;
    std::vector<std::string> calls;  // after the identity reads
  };

  // Runs the cases in order on one board. The recorded calls are cleared between cases but the
  // registers are not, so a value written by one case is what the next one finds.
  void runBoardCases(const std::vector<BoardCase>& cases) {
    for (const BoardCase& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      board_.calls().clearCalls();
      const ProgramRun run = runOnBoard("chipfield", c.args);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.exitCode, c.exitCode);
      // An empty list means no contact at all, so even the identity reads are ruled out. A test
      // that expects identity reads and nothing after them, such as BoardWithoutChips, has to
      // check its calls itself.
      if (c.calls.empty())
        EXPECT_EQ(calls(), std::vector<std::string>{});
      else
        EXPECT_EQ(callsAfterIdentity(), c.calls);
    }
  }
};

// The recorder's text for reading one register on chip 0. Count and stride are fixed at 1 because
// chipfield reads several instances as one call each.
std::string readCall(const char* addr) {
  return std::string("ReadReg idx=0 addr=") + addr + " count=1 stride=1";
}
// The data is given in hexadecimal, most significant byte first, with two digits for each byte of
// the register.
std::string writeCall(const char* addr, const std::string& data) {
  return std::string("WriteReg idx=0 addr=") + addr +
         " count=1 stride=1 data=" + data;
}

TEST_F(Chipfield, Reads) {
  const std::string chipId = regInfo("REG_CHIP_ID");
  const std::string group = fieldInfo("PIXEL_GR_BOT_PIXEL_GROUP_CONFIG");
  // Becomes " 1F 1E ... 02", the bytes left when reading starts at byte 2. The whole-register case
  // reuses it: substr(6) drops " 1F 1E", which that case spells out itself.
  std::string bytes31to2;
  for (int k = 31; k >= 2; --k) {
    // Room for a space, two digits and the terminating zero.
    char b[4];
    snprintf(b, sizeof b, " %02X", k);
    bytes31to2 += b;
  }
  // One line for each instance, with the value in decimal and hexadecimal: instance 5 gives
  // "4D05:4613 (0x1205)".
  std::string maskLines;
  for (int i = 0; i < 14; ++i) {
    char line[64];
    snprintf(line, sizeof line, "\n4D%02X:%d (0x%04X)", i, 0x1200 + i,
             0x1200 + i);
    maskLines += line;
  }
  // The matching calls, one ReadReg for each of the 14 instances in rising order.
  std::vector<std::string> maskReads;
  for (int i = 0; i < 14; ++i) {
    char addr[8];
    snprintf(addr, sizeof addr, "0x4D%02X", i);
    maskReads.push_back(readCall(addr));
  }
  // An item can be named or addressed, and both ways must give the same output and the same single
  // read. The upper half of chip ID 0x54500000 is 0x5450, or 21584. A sub-field without -I is one
  // piece; with -I1 it is every piece from the index up, printed from byte 31 down to byte 2. Any
  // other stride is replaced by 1 with a warning. Except for -R with a field, each case makes one
  // register read, whatever part is shown.
  runBoardCases({
      {{"reg-chip-id"},
       chipId + "Register 0x9000: \n 54 50 00 00\n", 0, {readCall("0x9000")}},
      {{"9000"},
       chipId + "Register 0x9000: \n 54 50 00 00\n", 0, {readCall("0x9000")}},
      {{"chip-id-chip-id-high"},
       fieldInfo("CHIP_ID_CHIP_ID_HIGH") +
           "Bitfield in Register 0x9000: 21584 (0x5450)\n",
       0, {readCall("0x9000")}},
      // The sixth instance, by index and by address.
      {{"-r", "5", "reg-col-mask-bot"},
       regInfo("REG_COL_MASK_BOT") + "Register 0x4D05: \n 12 05\n", 0,
       {readCall("0x4D05")}},
      {{"4D05"},
       regInfo("REG_COL_MASK_BOT") + "Register 0x4D05: \n 12 05\n", 0,
       {readCall("0x4D05")}},
      {{"-R", "4d05"},
       "### WARNING: -R not valid now\n" + regInfo("REG_COL_MASK_BOT") +
           "Register 0x4D05: \n 12 05\n",
       0, {readCall("0x4D05")}},
      // Every instance of a field of at most 64 bits.
      {{"-R", "col-mask-bot"},
       fieldInfo("COL_MASK_BOT_COLUMN_MASK") +
           "Bitfield in Register 0x4D00-4D0D: " + maskLines + "\n",
       0, maskReads},
      // Sub-fields: one byte, then all bytes from byte 2 on.
      {{"-s", "8", "-i", "2", "pixel-gr-bot"},
       group + "Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=0)"
               ": \n 02\n",
       0, {readCall("0x6100")}},
      {{"-s8", "-i2", "-I1", "pixel-gr-bot"},
       group + "Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=1)"
               ": \n" + bytes31to2 + "\n",
       0, {readCall("0x6100")}},
      {{"-s8", "-i2", "-I5", "pixel-gr-bot"},
       "### WARNING: only option '-I 1' valid when reading; using -I 1\n" +
           group +
           "Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=1)"
           ": \n" + bytes31to2 + "\n",
       0, {readCall("0x6100")}},
      // A register wider than 8 bytes is shown as bytes, 32 per line.
      {{"reg-pixel-gr-bot"},
       regInfo("REG_PIXEL_GR_BOT") + "Register 0x6100: \n 1F 1E" +
           bytes31to2.substr(6) + " 01 00\n",
       0, {readCall("0x6100")}},
  });
}

TEST_F(Chipfield, Writes) {
  const std::string colMask = regInfo("REG_COL_MASK_BOT");
  // With all bits set, the field write shows what it leaves alone: setting the two lowest bits
  // from 11 to 10 turns FFFF into FFFE.
  board_.state().setChipRegisterValue(0, 0x4204, 0xFFFF);
  // The start value for the masked write: the upper byte AB is kept, the lower byte comes from
  // 0x1234, and the result is AB34.
  board_.state().setChipRegisterValue(0, 0x8001, 0xABCD);
  // A whole register is written without a read first. A field, a mask or a sub-field needs the
  // read, since the bits outside it have to be written back unchanged. With -R -S 4, indexes 0, 4,
  // 8 and 12 are written. The 64-bit sub-field at index 1 covers bytes 8 to 15, so in the data the
  // FF bytes stand between 10 and 07.
  runBoardCases({
      {{"-r", "3", "reg-col-mask-bot", "0x1234"},
       colMask + "Register 0x4D03: \nWrite 0x1234 OKAY\n", 0,
       {writeCall("0x4D03", "1234")}},
      // A bitfield is read, changed and written back.
      {{"ro-ctrl-bot-readout-mode", "2"},
       fieldInfo("RO_CTRL_BOT_READOUT_MODE") +
           "Bitfield in Register 0x4204: \nWrite 0x2 OKAY\n",
       0, {readCall("0x4204"), writeCall("0x4204", "FFFE")}},
      // A mask keeps the bits outside it; a mask of 0 is no mask.
      {{"-m", "0x00FF", "reg-pc24b", "0x1234"},
       regInfo("REG_PC24B") + "Register 0x8001: \nWrite 0x1234 OKAY\n", 0,
       {readCall("0x8001"), writeCall("0x8001", "AB34")}},
      {{"-m", "0", "-r", "5", "reg-col-mask-bot", "0x5678"},
       colMask + "Register 0x4D05: \nWrite 0x5678 OKAY\n", 0,
       {writeCall("0x4D05", "5678")}},
      // Every 4th instance.
      {{"-R", "-S", "4", "reg-col-mask-bot", "7"},
       colMask + "Register 0x4D00-4D0D: \nWrite 0x7\n4D00: OKAY\n4D04: OKAY"
                 "\n4D08: OKAY\n4D0C: OKAY\n",
       0,
       {writeCall("0x4D00", "0007"), writeCall("0x4D04", "0007"),
        writeCall("0x4D08", "0007"), writeCall("0x4D0C", "0007")}},
      // -1 and its decimal spelling fill a 64-bit sub-field.
      {{"-s64", "-i1", "pixel-gr-bot", "-1"},
       fieldInfo("PIXEL_GR_BOT_PIXEL_GROUP_CONFIG") +
           "Bitfield in Register 0x6100 (subfield=64bits,index=1,stride=0): "
           "\nWrite 0xFFFFFFFFFFFFFFFF OKAY\n",
       0,
       {readCall("0x6100"),
        writeCall("0x6100",
                  "1F1E1D1C1B1A19181716151413121110"
                  "FFFFFFFFFFFFFFFF0706050403020100")}},
      {{"-s64", "-i1", "pixel-gr-bot", "18446744073709551615"},
       fieldInfo("PIXEL_GR_BOT_PIXEL_GROUP_CONFIG") +
           "Bitfield in Register 0x6100 (subfield=64bits,index=1,stride=0): "
           "\nWrite 0xFFFFFFFFFFFFFFFF OKAY\n",
       0,
       {readCall("0x6100"),
        writeCall("0x6100",
                  "1F1E1D1C1B1A19181716151413121110"
                  "FFFFFFFFFFFFFFFF0706050403020100")}},
  });
  // Reads the board's registers after all the cases, so the calls are checked by their effect as
  // well as by their text.
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4D03), 0x1234u);
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4D0C), 7u);
  // The last instance, index 13, is not a multiple of 4 and keeps its value from SetUp().
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4D0D), 0x120Du);
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4204), 0xFFFEu);
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x8001), 0xAB34u);
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4D05), 0x5678u);
}

// Bytes 10 to 31 all become 0x33, which is 22 bytes or 44 digits of 3, and bytes 9 to 0 stay as
// they were. The 22 sub-fields are changed in one read and one write, not in a write each.
TEST_F(Chipfield, SubfieldWriteFromAnIndexOn) {
  runBoardCases({{{"-s8", "-I1", "-i10", "pixel-gr-bot", "0x33"},
                  fieldInfo("PIXEL_GR_BOT_PIXEL_GROUP_CONFIG") +
                      "Bitfield in Register 0x6100 (subfield=8bits,index=10,"
                      "stride=1): \nWrite 0x33 OKAY\n",
                  0,
                  {readCall("0x6100"),
                   writeCall("0x6100", std::string(44, '3') +
                                           "09080706050403020100")}}});
}

// Refused before any connection: nothing reaches the board.
TEST_F(Chipfield, RefusedWrites) {
  // The end of the message for 64-bit limits; the upper bound is the largest unsigned 64-bit
  // number.
  const std::string noFit = "[0..0xffffffffffffffff]\n";
  // Taken from the tool itself, because a malformed option prints the whole usage after its error
  // line.
  const std::string usage = runTool("chipfield", {"-h"}).out;
  auto optionError = [&usage](char option) {
    return std::string("### -") + option + ": error in argument\n" + usage;
  };
  // Known values in the registers that a wrongly accepted case would hit. Reading "3x" as 3, for
  // example, would put 1 into 0x4D03, and reading "12abc" as a number would change 0x4D00. The
  // checks at the end would show either.
  board_.state().setChipRegisterValue(0, 0x4D00, 0x00FF);
  board_.state().setChipRegisterValue(0, 0x4D03, 0x00FF);
  board_.state().setChipRegisterValue(0, 0x8001, 0x00FF);
  // The empty call lists make runBoardCases() insist that not even an identity read was made.
  // Limits depend on the target: -1 is refused for a 16-bit register, though Writes accepts it for
  // a 64-bit sub-field. 0x100 is the first value too large for an 8-bit field, and 0x10 for a
  // 4-bit sub-field. 18446744073709551616 is 2 to the power 64, which would become 0 if cut to 64
  // bits. In the same way 0x10000A000 would turn into 0xA000 if cut to 32 bits.
  runBoardCases({
      // Numbers are read whole: text after a number, an empty text, a bare
      // 0x, or a number beyond its option's type never becomes a write.
      {{"reg-col-mask-bot", "12abc"}, "### Value to write is invalid\n", 1, {}},
      {{"reg-col-mask-bot", "0x"}, "### Value to write is invalid\n", 1, {}},
      {{"reg-col-mask-bot", ""}, "### Value to write is invalid\n", 1, {}},
      {{"reg-col-mask-bot", "0x12g"}, "### Value to write is invalid\n", 1,
       {}},
      {{"reg-col-mask-bot", "-0x1"}, "### Value to write is invalid\n", 1,
       {}},
      {{"-m", "0xzz", "reg-col-mask-bot", "0xFFFF"}, optionError('m'), 1, {}},
      {{"-m", "0x", "reg-col-mask-bot", "0xFFFF"}, optionError('m'), 1, {}},
      {{"-m", "", "reg-col-mask-bot", "0xFFFF"}, optionError('m'), 1, {}},
      {{"-m", "ff00k", "reg-col-mask-bot", "0xFFFF"}, optionError('m'), 1, {}},
      {{"-m", "-1", "reg-pc24b", "0xFFFF"},
       "### Mask value not within range: [0..0xffff]\n", 1, {}},
      {{"-r", "0x3", "reg-col-mask-bot", "1"}, optionError('r'), 1, {}},
      {{"-r", "3x", "reg-col-mask-bot", "1"}, optionError('r'), 1, {}},
      {{"-r", "", "reg-col-mask-bot", "1"}, optionError('r'), 1, {}},
      {{"-r", "99999999999", "reg-col-mask-bot", "1"}, optionError('r'), 1,
       {}},
      {{"-s", "8x", "pixel-gr-bot", "1"}, optionError('s'), 1, {}},
      {{"-i", "1.5", "-s", "8", "pixel-gr-bot", "1"}, optionError('i'), 1, {}},
      {{"-i", "-99999999999", "-s", "8", "pixel-gr-bot", "1"},
       optionError('i'), 1, {}},
      {{"-I", "1 ", "-s", "8", "pixel-gr-bot", "1"}, optionError('I'), 1, {}},
      {{"-R", "-S", "4k", "reg-col-mask-bot", "1"}, optionError('S'), 1, {}},
      {{"reg-pixel-gr-bot", "0"},
       "### Writing registers >8 bytes directly not supported:\n"
       "    use options -s plus -i/I\n",
       1, {}},
      {{"dac-vbiasadc", "0x100"},
       "### Bitfield value out-of-range: [0..0xff]\n", 1, {}},
      {{"-s4", "dac-vbiasadc", "0x10"},
       "### Bitfield subfield value out-of-range: [0..0xf]\n", 1, {}},
      {{"reg-pc24b", "-1"},
       "### Register value out-of-range: [0..0xffff]\n", 1, {}},
      {{"-m", "1FFFF", "reg-pc24b", "1"},
       "### Mask value not within range: [0..0xffff]\n", 1, {}},
      {{"reg-pc24b", "zz"}, "### Value to write is invalid\n", 1, {}},
      // Values and masks beyond 64 bits are refused, never cut.
      {{"-s64", "pixel-gr-bot", "0x10000000000000000"},
       "### Bitfield subfield value out-of-range: " + noFit, 1, {}},
      {{"-s64", "pixel-gr-bot", "18446744073709551616"},
       "### Bitfield subfield value out-of-range: " + noFit, 1, {}},
      {{"-s64", "pixel-gr-bot", "-9223372036854775809"},
       "### Bitfield subfield value out-of-range: " + noFit, 1, {}},
      {{"-m", "10000000000000000", "-s64", "pixel-gr-bot", "1"},
       "### Mask value not within range: " + noFit, 1, {}},
      {{"10000A000", "1"}, "### Register 0x10000A000 not found\n", 1, {}},
      {{"-r", "14", "reg-col-mask-bot", "1"},
       "### Register index (-r) out of range: 0..13\n", 1, {}},
  });
  // The values set before the cases must have survived all of them.
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4D00), 0x00FFu);
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4D03), 0x00FFu);
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x8001), 0x00FFu);
}

TEST_F(Chipfield, BoardWithoutChips) {
  board_.state().setNumChips(0);
  const ProgramRun run = runOnBoard("chipfield", {"reg-chip-id"});
  // The range is 0 to the number of chips less one, so with no chips it reads 0..-1.
  EXPECT_EQ(run.out, "### Device number not in range: [0..-1]\n");
  EXPECT_EQ(run.exitCode, 1);
  // The tool learns the number of chips from the identity reads, so it does connect, but it stops
  // before any register access.
  EXPECT_EQ(callsAfterIdentity(), std::vector<std::string>{});
}

TEST_F(Chipfield, FailedRegisterAccess) {
  // Both faults stay set for all three cases, so the error that appears tells which call the tool
  // made first.
  board_.calls().setFault("ReadReg",
                          Fault::status(grpc::StatusCode::INTERNAL, "boom"));
  board_.calls().setFault("WriteReg",
                          Fault::status(grpc::StatusCode::INTERNAL, "bang"));
  // The error text continues the line already begun, because "Write 0x1" is printed before the
  // outcome is known. The plain write goes straight to WriteReg. The sub-field write has to read
  // first, and when that fails it makes no WriteReg, so the register is not overwritten with data
  // built on a failed read.
  runBoardCases({
      {{"reg-chip-id"},
       regInfo("REG_CHIP_ID") + "Register 0x9000: "
           "### Timepix4::ReadReg(addr=0x9000: boom\n###Error in readItem()\n",
       1, {readCall("0x9000")}},
      {{"reg-pc24b", "1"},
       regInfo("REG_PC24B") + "Register 0x8001: \nWrite 0x1"
           "### Timepix4::WriteReg(addr=0x8001: bang\n"
           "###Error in writeField()\n",
       1, {writeCall("0x8001", "0001")}},
      {{"-s4", "reg-pc24b", "1"},
       regInfo("REG_PC24B") +
           "Register 0x8001 (subfield=4bits,index=0,stride=0): \nWrite 0x1"
           "### Timepix4::ReadReg(addr=0x8001: boom\n"
           "###Error in writeItemSubField()\n",
       1, {readCall("0x8001")}},
  });
}

TEST_F(Chipfield, ListWithBoardShowsInstanceValues) {
  const ProgramRun run = runOnBoard("chipfield", {"-r", "5", "list"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, StartsWith("-> Registers:\nREG_ROUTER_BOT "));
  EXPECT_THAT(run.out, HasSubstr("\n\n-> Bitfields:\n"));
  // Register 0x4D05 has 14 instances, so -r 5 picks the sixth, which holds 0x1205.
  EXPECT_THAT(run.out, HasSubstr(" 0x4D05   2B (14x)   0x1205\n"));
  // A register with a single instance has no sixth one and is shown at its own address despite -r
  // 5.
  EXPECT_THAT(run.out, HasSubstr(" 0x9000   4B         0x54500000\n"));
  // The field list shows the same value with its bit range and adds it in decimal.
  EXPECT_THAT(run.out, HasSubstr(" 0x4D05 RW   16b    [15:0] (14x)  0x1205 "
                                 "(4613)\n"));
  // One instance of every register but the pixel groups and packet reads.
  const std::vector<std::string> reads = callsAfterIdentity();
  // The list has 125 registers, so six are left out of the reading. The 328 bitfields cause no
  // reads of their own: their values come from the registers already read.
  EXPECT_EQ(reads.size(), 119u);
  EXPECT_NE(std::find(reads.begin(), reads.end(), readCall("0x4D05")),
            reads.end());
}

// For a single item -r -1 is refused as out of range, but the list takes it as 0, so both listings
// must be identical.
TEST_F(Chipfield, NegativeIndexInTheListShowsInstanceZero) {
  const ProgramRun zero = runOnBoard("chipfield", {"-r", "0", "list"});
  // Without this the second count of reads would include those of the first listing.
  board_.calls().clearCalls();
  const ProgramRun negative = runOnBoard("chipfield", {"-r", "-1", "list"});
  EXPECT_EQ(negative.exitCode, 0);
  EXPECT_EQ(negative.out, zero.out);
  EXPECT_THAT(negative.out, HasSubstr(" 0x4D00   2B (14x)   0x1200\n"));
  const std::vector<std::string> reads = callsAfterIdentity();
  EXPECT_EQ(reads.size(), 119u);
  // 0x4CFF is the address that would result from adding -1 to 0x4D00, so it must not be among the
  // reads.
  EXPECT_EQ(std::find(reads.begin(), reads.end(), readCall("0x4CFF")),
            reads.end());
}

}  // namespace
}  // namespace toolstest
