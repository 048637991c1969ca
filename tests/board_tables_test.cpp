// Register description tables and the lookups, selections and info lines
// built on them. No board is involved.
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "SimBoardTpx4Registers.h"
#include "Tpx4Connection.h"

namespace orvan4 {
namespace {

// The count stops at the first row whose name is empty, so the result is also the index of the end
// row. A table without such a row would be read past its end. The template lets one loop serve the
// three tables, whose row types differ but all have a name.
template <typename Row>
int rowCount(const Row* table) {
  int n = 0;
  while (table[n].name[0] != '\0') ++n;
  return n;
}

// Counts newline characters, not pieces of text: "a\nb\n" gives 2, but "a\nb" gives 1. The
// candidate lists and printed listings close every entry with a newline, so the count equals the
// number of entries.
int lineCount(const std::string& text) {
  int n = 0;
  // The comparison yields 0 or 1, which is added directly.
  for (char c : text) n += c == '\n';
  return n;
}

// The counts are fixed numbers on purpose, so adding or dropping a row shows up here. Each table's
// end row sits at the index equal to its count, and its other fields must be zero or empty as well
// as its name.
TEST(BoardTables, RowCountsAndEndRows) {
  EXPECT_EQ(43, rowCount(ORVAN4_REG));
  EXPECT_EQ(125, rowCount(TPX4_REG));
  EXPECT_EQ(328, rowCount(TPX4_FIELD));
  EXPECT_EQ(0u, ORVAN4_REG[43].offset);
  EXPECT_STREQ("", ORVAN4_REG[43].description);
  EXPECT_EQ(0u, TPX4_REG[125].address);
  EXPECT_EQ(0, TPX4_REG[125].count);
  EXPECT_EQ(0, TPX4_REG[125].width);
  EXPECT_EQ(0u, TPX4_FIELD[328].address);
  EXPECT_EQ(0, TPX4_FIELD[328].bitCount);
  EXPECT_FALSE(TPX4_FIELD[328].readOnly);
}

TEST(BoardTables, OrvanRowsAtBothEnds) {
  // Here pos is the index in the table, while offset is the register's own offset. Inserting a row
  // ahead of a listed one moves its pos.
  struct Row { int pos; uint32_t offset; const char* name; const char* description; };
  const Row rows[] = {
      {0, 0x00, "FIRMWARE_VERSION", "Firmware version register"},
      {1, 0x04, "TRIGGER_CONTROL", "Trigger mode, reset, start/stop auto, etc"},
      {5, 0x14, "EXTERNAL_SHUTTER_COUNTER", "Frequency register"},
      {9, 0x24, "MAC_SRC1_LSB", "LSB bits (15 downto 16) of MAC address of first SFP (J33)"},
      {31, 0x7C, "FPGA_BITFILE_DATE", "Firmware build date"},
      {41, 0xA4, "SHUTTER_PERIOD", "Shutter period in 25ns increments"},
      {42, 0xA8, "SHUTTER_NUMBER", "Number of shutter pulses"},
  };
  for (const Row& r : rows) {
    // All rows share the same expectation lines, so the trace puts the register name into a
    // failure message.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.offset, ORVAN4_REG[r.pos].offset);
    EXPECT_STREQ(r.name, ORVAN4_REG[r.pos].name);
    EXPECT_STREQ(r.description, ORVAN4_REG[r.pos].description);
  }
  // The offsets run without gaps in steps of 4, in table order. Row 31, for example, must hold 4 *
  // 31 = 124 = 0x7C.
  for (int i = 0; i < 43; ++i) EXPECT_EQ(uint32_t(4 * i), ORVAN4_REG[i].offset) << i;
}

TEST(BoardTables, Tpx4RegisterRowsAtBothEnds) {
  // The width is in bytes and count is the number of instances at consecutive addresses.
  // REG_PIXEL_TOP has width 512, which matches the 4096 bits of its field in the field table.
  struct Row { int pos; uint32_t address; const char* name; int count; int width; };
  const Row rows[] = {
      {0, 0x4000, "REG_ROUTER_BOT", 4, 2},
      {1, 0xC000, "REG_ROUTER_TOP", 4, 2},
      {2, 0x4202, "REG_FRAME_WAIT_TIME_BOT", 1, 4},
      {3, 0x4203, "REG_PACKETREADBOTTOM", 1, 32},
      {35, 0xC300, "REG_PLL_TOP_CONF", 1, 4},
      {36, 0xC207, "REG_GWT_CONF_TOP", 1, 4},
      {59, 0x6100, "REG_PIXEL_GR_BOT", 3584, 32},
      {121, 0xAFFF, "REG_PIXEL_BROADCAST", 1, 32},
      {122, 0xE000, "REG_PIXEL_TOP", 224, 512},
      {123, 0xE100, "REG_PIXEL_GR_TOP", 3584, 32},
      {124, 0xF000, "REG_SP_TOP", 224, 48},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.address, TPX4_REG[r.pos].address);
    EXPECT_STREQ(r.name, TPX4_REG[r.pos].name);
    EXPECT_EQ(r.count, TPX4_REG[r.pos].count);
    EXPECT_EQ(r.width, TPX4_REG[r.pos].width);
  }
  EXPECT_STREQ("Packet readout bottom", TPX4_REG[3].description);
  EXPECT_STREQ("PixelGroupBottom", TPX4_REG[59].description);
  EXPECT_STREQ("Pixel broadcast write register", TPX4_REG[121].description);
  // DAC rows are looked up by exact name instead of position, so this check doesn't depend on
  // where they stand in the table.
  EXPECT_STREQ("DAC Register", Tpx4Connection::selectRegister("REG_VTHRESHOLD")->description);
  EXPECT_STREQ("DAC Register", Tpx4Connection::selectRegister("REG_VBIASADC")->description);
}

TEST(BoardTables, Tpx4FieldRowsAtBothEnds) {
  struct Row {
    // The offset counts bits from the register's least significant bit, and count repeats the
    // instance count of the register at that address. PACKETREADBOTTOM_PACKET3 starts at bit 192
    // and has 64 bits, so it ends exactly at the 256 bits of its 32-byte register.
    int pos; uint32_t address; const char* name; int count; int offset; int bits; bool ro;
  };
  const Row rows[] = {
      {0, 0x4000, "ROUTER_BOT_CHAN_ENABLE", 4, 0, 16, false},
      {1, 0xC000, "ROUTER_TOP_CHAN_ENABLE", 4, 0, 16, false},
      {2, 0x4202, "FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE", 1, 0, 32, false},
      {3, 0x4203, "PACKETREADBOTTOM_PACKET3", 1, 192, 64, true},
      {6, 0x4203, "PACKETREADBOTTOM_PACKET0", 1, 0, 64, true},
      {14, 0x4204, "RO_CTRL_BOT_READOUT_MODE", 1, 0, 2, false},
      {323, 0xAFFE, "SP_BROADCAST_SP_CONFIG_DATA", 1, 0, 384, false},
      {324, 0xAFFF, "PIXEL_BROADCAST_PIXEL_CONFIG_DATA", 1, 0, 256, false},
      {325, 0xE000, "PIXEL_TOP_PIXEL_COLUMN_CONFIG", 224, 0, 4096, false},
      {326, 0xE100, "PIXEL_GR_TOP_PIXEL_GROUP_CONFIG", 3584, 0, 256, false},
      {327, 0xF000, "SP_TOP_SP_CONFIG", 224, 0, 384, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const tpx4field_s& f = TPX4_FIELD[r.pos];
    EXPECT_EQ(r.address, f.address);
    EXPECT_STREQ(r.name, f.name);
    EXPECT_EQ(r.count, f.count);
    EXPECT_EQ(r.offset, f.bitOffset);
    EXPECT_EQ(r.bits, f.bitCount);
    EXPECT_EQ(r.ro, f.readOnly);
  }
  // Texts are compared character for character, so an edit to a description in the table must be
  // repeated here.
  EXPECT_STREQ("Selects readout mode:. 00: Off. 01: Data-driven 10: 8b-frame 11: 16b-frame",
               TPX4_FIELD[14].description);
  EXPECT_STREQ("Determines period for sending the heartbat packet (1 << period)",
               Tpx4Connection::selectField("STATUS_MON_BOT_HEARTBEAT_PERIOD_SHIFT")->description);
  // The pointer is dereferenced below, so a failed lookup has to end the test at the assertion.
  const tpx4field_s* reserved = Tpx4Connection::selectField("MATRIX_CONF_RESERVED");
  ASSERT_NE(nullptr, reserved);
  EXPECT_EQ(14, reserved->bitOffset);
  EXPECT_EQ(2, reserved->bitCount);
  EXPECT_STREQ("Not used", reserved->description);
}

// Walks both tables and checks the rules that tie them together. The field loop must run first,
// because it fills withField, which the register loop then reads.
TEST(BoardTables, Invariants) {
  // These are closed sets: a register with a new width or instance count needs its value added
  // here.
  const std::set<int> widths = {2, 4, 32, 48, 512};
  const std::set<int> counts = {1, 2, 4, 14, 224, 3584};
  std::set<uint32_t> withField;
  int readOnly = 0;
  for (const tpx4field_s* f = TPX4_FIELD; f->name[0] != '\0'; ++f) {
    SCOPED_TRACE(f->name);
    // Finds the register through the field's address. The assertion that follows stops the test if
    // there is none, since reg is dereferenced after it.
    const tpx4reg_s* reg = Tpx4Connection::selectRegister(static_cast<int>(f->address));
    ASSERT_NE(nullptr, reg);
    // The address lookup also accepts addresses of later instances, so finding a row isn't enough.
    // Equality proves that the field stores the base address.
    EXPECT_EQ(f->address, reg->address);
    EXPECT_EQ(reg->count, f->count);
    EXPECT_GE(f->bitOffset, 0);
    EXPECT_GE(f->bitCount, 1);
    // The field's last bit must lie inside the register. A 64-bit field at offset 192 in a 32-byte
    // register just fits: 192 + 64 = 8 * 32.
    EXPECT_LE(f->bitOffset + f->bitCount, 8 * reg->width);
    // Adds 1 for a read-only field and 0 otherwise; the total is checked after the loop.
    readOnly += f->readOnly;
    withField.insert(f->address);
  }
  EXPECT_EQ(17, readOnly);
  uint32_t previous = 0;
  bool ascendingFromRowToRow = true;
  for (const tpx4reg_s* r = TPX4_REG; r->name[0] != '\0'; ++r) {
    SCOPED_TRACE(r->name);
    EXPECT_EQ(0, std::strncmp(r->name, "REG_", 4));
    EXPECT_TRUE(widths.count(r->width));
    EXPECT_TRUE(counts.count(r->count));
    // No register may be left without a field at its base address.
    EXPECT_TRUE(withField.count(r->address));
    // Each instance address belongs to this row alone.
    EXPECT_EQ(r, Tpx4Connection::selectRegister(static_cast<int>(r->address)));
    // Checks the last instance too. REG_PIXEL_GR_BOT has 3584 instances from 0x6100, so its last
    // address is 0x6100 + 3584 - 1 = 0x6EFF. Comparing pointers rather than names shows that the
    // lookup returns this very row, so an overlap with an earlier match would fail.
    EXPECT_EQ(r, Tpx4Connection::selectRegister(static_cast<int>(r->address) + r->count - 1));
    // One step down makes this false for good. It happens already at the third row, where 0xC000
    // is followed by 0x4202.
    ascendingFromRowToRow &= r->address >= previous;
    previous = r->address;
  }
  // A search by address must not rely on sorted rows; a binary search over this table would miss
  // registers.
  EXPECT_FALSE(ascendingFromRowToRow);  // table order is not address order
  // Descriptions are plain one-line texts.
  for (const tpx4reg_s* r = TPX4_REG; r->name[0] != '\0'; ++r) {
    EXPECT_GT(std::strlen(r->description), 0u) << r->name;
    // Info lines put the description between double quotes and listings give each register one
    // line. A quote or newline inside the text would break both forms.
    EXPECT_EQ(nullptr, std::strpbrk(r->description, "\"\n")) << r->name;
  }
  for (const tpx4field_s* f = TPX4_FIELD; f->name[0] != '\0'; ++f) {
    EXPECT_GT(std::strlen(f->description), 0u) << f->name;
    EXPECT_EQ(nullptr, std::strpbrk(f->description, "\"\n")) << f->name;
  }
}

// The simulated board keeps its own register map; the two must agree.
TEST(BoardTables, AgreesWithTheSimulatedBoardsMap) {
  const auto& spans = orvan4sim::tpx4Registers();
  // The size must be asserted before the loop, because the index runs over spans but also reads
  // TPX4_REG.
  ASSERT_EQ(125u, spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    // Rows are compared by index, so both maps must hold the same registers in the same order.
    SCOPED_TRACE(TPX4_REG[i].name);
    EXPECT_STREQ(spans[i].name, TPX4_REG[i].name);
    EXPECT_EQ(spans[i].address, TPX4_REG[i].address);
    EXPECT_EQ(spans[i].count, TPX4_REG[i].count);
    EXPECT_EQ(spans[i].width, TPX4_REG[i].width);
  }
}

// The selection is static state shared by all calls: a successful call sets it and a failed one
// clears it. On success info receives the info line, otherwise the names that would fit, one per
// line in table order.
TEST(OrvanRegisterSelection, ByNameExactPrefixAndCandidates) {
  std::string info;
  EXPECT_TRUE(Orvan4Connection::selectOrvanRegister("SHUTTER_COUNTER", info));
  EXPECT_EQ("SHUTTER_COUNTER", Orvan4Connection::orvanRegName());
  EXPECT_EQ(0x94, Orvan4Connection::orvanRegAddress());
  EXPECT_EQ("name=SHUTTER_COUNTER address=0x0094 \"Number of shutters (also external)\"", info);

  EXPECT_TRUE(Orvan4Connection::selectOrvanRegister("FPGA", info));
  EXPECT_EQ("FPGA_BITFILE_DATE", Orvan4Connection::orvanRegName());

  // Two names start with this text, so nothing is chosen. The FPGA_BITFILE_DATE selection made
  // just before is dropped too, leaving an empty name and address -1.
  EXPECT_FALSE(Orvan4Connection::selectOrvanRegister("SHUTTER_C", info));
  EXPECT_EQ("SHUTTER_COUNTER\nSHUTTER_CONTROL\n", info);
  EXPECT_EQ("", Orvan4Connection::orvanRegName());
  EXPECT_EQ(-1, Orvan4Connection::orvanRegAddress());

  // An empty text is a prefix of every name, so all 43 registers become candidates.
  EXPECT_FALSE(Orvan4Connection::selectOrvanRegister("", info));
  EXPECT_EQ(43, lineCount(info));

  // Makes a valid selection first. Without it the name would still be empty from the failure
  // above, and the last check in this group would prove nothing.
  Orvan4Connection::selectOrvanRegister("FAN_READ", info);
  EXPECT_FALSE(Orvan4Connection::selectOrvanRegister("NO_SUCH", info));
  EXPECT_EQ("", info);
  EXPECT_EQ("", Orvan4Connection::orvanRegName());

  EXPECT_EQ(nullptr, Orvan4Connection::selectOrvanRegister("FPGA"));  // plain form: exact only
  // The result points into the table itself, not to a copy.
  EXPECT_EQ(&ORVAN4_REG[31], Orvan4Connection::selectOrvanRegister("FPGA_BITFILE_DATE"));
}

TEST(OrvanRegisterSelection, ByOffsetAndUndefined) {
  std::string info;
  EXPECT_TRUE(Orvan4Connection::selectOrvanRegister(0x7C, info));
  EXPECT_EQ("FPGA_BITFILE_DATE", Orvan4Connection::orvanRegName());
  EXPECT_EQ("name=FPGA_BITFILE_DATE address=0x007C \"Firmware build date\"", info);
  // Offset 0x02 lies between the rows at 0x00 and 0x04. This form still accepts it and keeps the
  // number with placeholder texts, whereas the plain form at the end of the test returns null. A
  // true result therefore doesn't mean that the table has such a register.
  EXPECT_TRUE(Orvan4Connection::selectOrvanRegister(0x02, info));
  EXPECT_EQ("<undefined>", Orvan4Connection::orvanRegName());
  EXPECT_EQ(2, Orvan4Connection::orvanRegAddress());
  EXPECT_EQ("name=<undefined> address=0x0002 \"<no descr>\"", info);
  EXPECT_EQ(nullptr, Orvan4Connection::selectOrvanRegister(0x02));
}

TEST(OrvanRegisterSelection, InfoLinesAndList) {
  // The name is padded to 24 columns and followed by one space. The next case has a name of 29
  // characters, which isn't cut but pushes the address to the right.
  EXPECT_EQ("FAN_CONTROL              0x0018 \"Fan speed control\"",
            Orvan4Connection::orvanRegInfoString(&ORVAN4_REG[6], false));
  EXPECT_EQ("CH1_TRANSCEIVER_CONTROL_WRITE 0x0088 \"Chan-1 Transceiver Control (write)\"",
            Orvan4Connection::orvanRegInfoString(&ORVAN4_REG[34], false));
  EXPECT_EQ("", Orvan4Connection::orvanRegInfoString(nullptr, true));
  // The base is kept apart from the table, whose offsets only reach 0xA8.
  EXPECT_EQ(0x43C00000u, Orvan4Connection::orvanRegOffset());
  // Output goes to the capture until GetCapturedStdout ends it, so the listing call has to stand
  // between the two.
  testing::internal::CaptureStdout();
  Orvan4Connection::listAllOrvanRegisters();
  const std::string listed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(43, lineCount(listed));
  // Position 0 means that the listing opens with this row, with no heading before it.
  EXPECT_EQ(0u, listed.find("FIRMWARE_VERSION         0x0000 \"Firmware version register\"\n"));
}

TEST(Tpx4Selection, RegisterByNameAndPrefix) {
  std::string info = "untouched";
  // REG_CHIP_ID is also the start of REG_CHIP_ID_BOT. The exact name must win, or this would count
  // as ambiguous.
  EXPECT_TRUE(Tpx4Connection::selectRegister("REG_CHIP_ID", info));
  EXPECT_EQ("REG_CHIP_ID", Tpx4Connection::regName());
  EXPECT_EQ(0x9000, Tpx4Connection::regAddress());
  EXPECT_EQ(4, Tpx4Connection::regBytes());
  EXPECT_EQ(1, Tpx4Connection::regCount());
  EXPECT_EQ("name=REG_CHIP_ID address=0x9000 bytes=4 \"ChipIDRegister\"", info);

  EXPECT_TRUE(Tpx4Connection::selectRegister("REG_CHIP_ID_B", info));
  EXPECT_EQ("REG_CHIP_ID_BOT", Tpx4Connection::regName());

  EXPECT_FALSE(Tpx4Connection::selectRegister("REG_GWT_CONF_BOT_", info));
  EXPECT_EQ("REG_GWT_CONF_BOT_PLL\nREG_GWT_CONF_BOT_DLL\n", info);
  EXPECT_EQ("", Tpx4Connection::regName());
  EXPECT_EQ(-1, Tpx4Connection::regAddress());

  // A single letter is refused before any search and leaves info as it was, while an unknown name
  // of normal length empties it. After a failure, info may therefore still hold older text.
  info = "kept";
  EXPECT_FALSE(Tpx4Connection::selectRegister("R", info));
  EXPECT_EQ("kept", info);
  EXPECT_FALSE(Tpx4Connection::selectRegister("REG_NOTHING", info));
  EXPECT_EQ("", info);
  EXPECT_EQ(0, Tpx4Connection::regBytes());
  EXPECT_EQ(0, Tpx4Connection::regCount());
}

// Any address inside an instance range selects the whole row. 0x6EFF is the last instance of
// REG_PIXEL_GR_BOT and 0x6F00 is one past it. The info line shows the base address 0x6100, not the
// address that was asked for.
TEST(Tpx4Selection, RegisterByAddress) {
  std::string info = "kept";
  EXPECT_FALSE(Tpx4Connection::selectRegister(0x6F00, info));
  EXPECT_EQ("kept", info);
  EXPECT_TRUE(Tpx4Connection::selectRegister(0x6EFF, info));
  EXPECT_EQ("REG_PIXEL_GR_BOT", Tpx4Connection::regName());
  EXPECT_EQ("name=REG_PIXEL_GR_BOT (base)address=0x6100 bytes=32 (3584x) \"PixelGroupBottom\"",
            info);
  // -1 is what regAddress() returns with nothing selected, so passing that on must fail as well.
  EXPECT_FALSE(Tpx4Connection::selectRegister(-1, info));
}

TEST(Tpx4Selection, FieldByNameWithCandidates) {
  std::string info;
  // No field name starts with this text, but three contain it, and those are offered instead. The
  // failure clears the register selection together with the field.
  EXPECT_FALSE(Tpx4Connection::selectField("CHIP_ID_HIGH", info));
  EXPECT_EQ("CHIP_ID_BOT_CHIP_ID_HIGH\nCHIP_ID_TOP_CHIP_ID_HIGH\nCHIP_ID_CHIP_ID_HIGH\n", info);
  EXPECT_EQ("", Tpx4Connection::fieldName());
  EXPECT_EQ("", Tpx4Connection::regName());

  // Prefix matches come first, then names that hold the text further in.
  EXPECT_FALSE(Tpx4Connection::selectField("TP_", info));
  EXPECT_EQ(0u, info.find("TP_CONF_TP_PHASE\n"));
  EXPECT_LT(info.find("TP_OFF_TP_PERIOD_OFF\n"), info.find("PRTP_DATA_BOT_PRTP_TEST_DATA\n"));
  // The text is matched literally with its underscore: CTPR_BOT_ENABLE contains "TPR_" but not
  // "TP_".
  EXPECT_EQ(std::string::npos, info.find("CTPR_BOT_ENABLE"));
  EXPECT_FALSE(Tpx4Connection::selectField("CHIP_ID_", info));
  // Each of these names both starts with the text and holds it again further in, yet is listed
  // only once.
  EXPECT_EQ("CHIP_ID_BOT_CHIP_ID_HIGH\nCHIP_ID_BOT_CHIP_ID_LOW\nCHIP_ID_TOP_CHIP_ID_HIGH\n"
            "CHIP_ID_TOP_CHIP_ID_LOW\nCHIP_ID_CHIP_ID_HIGH\nCHIP_ID_CHIP_ID_LOW\n", info);

  // A unique prefix is enough. Selecting a field also selects the register that holds it, so
  // regName() changes along with fieldName().
  EXPECT_TRUE(Tpx4Connection::selectField("RO_CTRL_BOT_READOUT_M", info));
  EXPECT_EQ("RO_CTRL_BOT_READOUT_MODE", Tpx4Connection::fieldName());
  EXPECT_EQ(2, Tpx4Connection::fieldBits());
  EXPECT_EQ("REG_RO_CTRL_BOT", Tpx4Connection::regName());
  EXPECT_EQ("name=RO_CTRL_BOT_READOUT_MODE address=0x4204 RW bits=2 [1:0]\n       "
            "\"Selects readout mode:. 00: Off. 01: Data-driven 10: 8b-frame 11: 16b-frame\"",
            info);

  // A register selection clears the field.
  EXPECT_TRUE(Tpx4Connection::selectRegister("REG_PC24B", info));
  EXPECT_EQ("", Tpx4Connection::fieldName());
  EXPECT_EQ(0, Tpx4Connection::fieldBits());

  info = "kept";
  EXPECT_FALSE(Tpx4Connection::selectField("X", info));
  EXPECT_EQ("kept", info);
  // Even the refused one-letter text drops the earlier selection of REG_PC24B, although info stays
  // untouched.
  EXPECT_EQ("", Tpx4Connection::regName());
}

TEST(Tpx4Selection, InfoLines) {
  const tpx4reg_s* pixelGroups = Tpx4Connection::selectRegister("REG_PIXEL_GR_BOT");
  // The last argument is an instance number added to the base address: 0x6100 + 5 = 0x6105.
  EXPECT_EQ("REG_PIXEL_GR_BOT         0x6105  32B (3584x) \"PixelGroupBottom\"",
            Tpx4Connection::regInfoString(pixelGroups, false, true, 5));
  // A register with one instance leaves the count column blank, and the padding stays even when no
  // description follows.
  EXPECT_EQ("REG_CHIP_ID              0x9000   4B        ",
            Tpx4Connection::regInfoString(Tpx4Connection::selectRegister("REG_CHIP_ID"), false,
                                          false, 0));
  EXPECT_EQ("REG_ROUTER_BOT           0x4001   2B (4x)    \"Readout router channel enables, bottom\"",
            Tpx4Connection::regInfoString(&TPX4_REG[0], false, true, 1));

  const tpx4field_s* mode = Tpx4Connection::selectField("RO_CTRL_BOT_READOUT_MODE");
  EXPECT_EQ(std::string("RO_CTRL_BOT_READOUT_MODE") + std::string(16, ' ') +
                " 0x4204 RW    2b     [1:0]",
            Tpx4Connection::fieldInfoString(mode, false, false, 0));
  const tpx4field_s* locked = Tpx4Connection::selectField("EOC_MON_BOT_DLL_IS_LOCKED");
  // A field of one bit shows its range as [0], not [0:0]. The name is padded to 40 columns, here
  // 25 characters plus 15 spaces.
  EXPECT_EQ(std::string("EOC_MON_BOT_DLL_IS_LOCKED") + std::string(15, ' ') +
                " 0x8102 R     1b       [0] (224x) \"DLL lock status from the controller\"",
            Tpx4Connection::fieldInfoString(locked, false, true, 2));
  // The long form names the base address and ignores the instance number 7. It also prints the
  // description although that flag is false.
  EXPECT_EQ("name=EOC_MON_BOT_DLL_IS_LOCKED (base)address=0x8100 (224x) R bits=1 [0]\n"
            "       \"DLL lock status from the controller\"",
            Tpx4Connection::fieldInfoString(locked, true, false, 7));
  // A name longer than 40 characters leaves the range unpadded.
  const tpx4field_s* longer =
      Tpx4Connection::selectField("FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE");
  EXPECT_EQ("FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE 0x4202 RW   32b [31:0]",
            Tpx4Connection::fieldInfoString(longer, false, false, 0));
  // Null gives an empty line, so the result of a failed lookup can be passed straight in.
  EXPECT_EQ("", Tpx4Connection::fieldInfoString(nullptr, true, true, 0));
  EXPECT_EQ("", Tpx4Connection::regInfoString(nullptr, true, true, 0));
}

TEST(Tpx4Selection, ListsWriteOneLinePerRow) {
  testing::internal::CaptureStdout();
  Tpx4Connection::listAllRegisters();
  const std::string regs = testing::internal::GetCapturedStdout();
  // The first capture has ended by now; two captures of the same stream can't overlap.
  testing::internal::CaptureStdout();
  Tpx4Connection::listAllBitfields();
  const std::string fields = testing::internal::GetCapturedStdout();
  EXPECT_EQ(125, lineCount(regs));
  EXPECT_EQ(328, lineCount(fields));
  EXPECT_NE(std::string::npos, regs.find("REG_SP_TOP               0xF000  48B (224x)  \"SPConfigTop\"\n"));
}

}  // namespace
}  // namespace orvan4
