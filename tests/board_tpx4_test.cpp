// Tpx4Connection register access against the simulated board on 127.0.0.1:
// byte orders, items by name, read-modify-write, subfields, failure lines.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimBoard.h"
#include "Tpx4Connection.h"
#include "tpx4_connection_test.h"

namespace orvan4 {
namespace {

using orvan4sim::Fault;

// The base fixture supplies the board, the connection and the log. The helpers here look at the
// board's side, so a test can compare what arrived there with what the connection reports.
class Tpx4Access : public orvan4test::Tpx4ConnectionTest {
 protected:
  // The data bytes of the board's WriteReg requests, in wire order.
  std::vector<std::string> writtenData() {
    std::vector<std::string> data;
    for (const auto& call : board_.calls().calls("WriteReg")) {
      rpc::WriteRegRequest request;
      request.ParseFromString(call.request);
      data.push_back(request.data());
    }
    return data;
  }

  // Reads a register of chip 0 as a number, taking the first wire byte as the most significant.
  uint64_t boardValue(uint32_t address) { return board_.state().chipRegisterValue(0, address); }
};

// Builds the string byte by byte, so a zero byte is kept where a plain literal would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST_F(Tpx4Access, ReadRegReversesTheWireOrder) {
  Tpx4Connection& c = *connection_;
  board_.state().setChipRegister(0, 0x9000, bytes({0x12, 0x34, 0x56, 0x78}));
  uint8_t buffer[8] = {};
  int size = 0;
  ASSERT_TRUE(c.readReg(0x9000, buffer, &size));
  EXPECT_EQ(4, size);
  EXPECT_EQ((std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}), std::vector<uint8_t>(buffer, buffer + 4));
  int value = 0;
  EXPECT_TRUE(c.readReg32(0x9000, &value));
  EXPECT_EQ(0x12345678, value);
  // The fixed-size reads check the length of the reply and fail on a mismatch instead of cutting
  // the value.
  EXPECT_FALSE(c.readReg16(0x9000, &value));  // the reply has 4 bytes, not 2

  // A board answering with 3 bytes: all three land least significant first.
  board_.state().setChipRegister(0, 0x8001, bytes({0x01, 0x02, 0x03}));
  ASSERT_TRUE(c.readReg(0x8001, buffer, &size));
  EXPECT_EQ(3, size);
  EXPECT_EQ((std::vector<uint8_t>{0x03, 0x02, 0x01}), std::vector<uint8_t>(buffer, buffer + 3));

  const auto calls = board_.calls().calls("ReadReg");
  ASSERT_FALSE(calls.empty());
  rpc::ReadRegRequest request;
  // The first recorded call is the plain readReg of 0x9000 above. It asks for one register and
  // leaves the length at 0, so the size comes from the reply.
  request.ParseFromString(calls[0].request);
  EXPECT_EQ(0u, request.idx());
  EXPECT_EQ(0x9000, request.addr());
  EXPECT_EQ(1, request.count());
  EXPECT_EQ(1, request.stride());
  EXPECT_EQ(0, request.length());
}

TEST_F(Tpx4Access, ReadRegStoresNoMoreThanTheCapacity) {
  std::string wide(512, '\0');
  for (int k = 0; k < 512; ++k) wide[k] = static_cast<char>(k);  // byte k: k mod 256
  board_.state().setChipRegister(0, 0x6000, wide);
  uint8_t buffer[6];
  // The filler shows which bytes were written: with a capacity of 4, the last two must keep 0xEE.
  std::fill(buffer, buffer + 6, 0xEE);
  int size = 0;
  ASSERT_TRUE(connection_->readReg(0x6000, buffer, &size, 4));
  // The reported size can exceed what was stored, so a caller must not use it as the number of
  // valid bytes in the buffer.
  EXPECT_EQ(512, size);  // the reply's length
  // The four least significant bytes, i.e. the last four on the wire.
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFE, 0xFD, 0xFC, 0xEE, 0xEE}),
            std::vector<uint8_t>(buffer, buffer + 6));
}

TEST_F(Tpx4Access, WriteRegSendsMostSignificantFirst) {
  Tpx4Connection& c = *connection_;
  uint8_t buffer[4] = {0x78, 0x56, 0x34, 0x12};
  ASSERT_TRUE(c.writeReg(0x9000, buffer, 4));
  EXPECT_EQ(bytes({0x12, 0x34, 0x56, 0x78}), writtenData().at(0));
  // The bytes are reversed in the caller's own buffer, which stays in wire order afterwards. Code
  // that wants to send the same value again has to refill it.
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}), std::vector<uint8_t>(buffer, buffer + 4));
  EXPECT_EQ(0x12345678u, boardValue(0x9000));

  EXPECT_TRUE(c.writeReg32(0x9000, 0x0A0B0C0D));
  EXPECT_EQ(0x0A0B0C0Du, boardValue(0x9000));
  EXPECT_TRUE(c.writeReg16(0x8001, 0xBEEF));
  EXPECT_EQ(0xBEEFu, boardValue(0x8001));
  int value = 0;
  EXPECT_TRUE(c.readReg16(0x8001, &value));
  EXPECT_EQ(0xBEEF, value);
}

TEST_F(Tpx4Access, ReadItemRegistersAndFields) {
  Tpx4Connection& c = *connection_;
  board_.state().setChipRegisterValue(0, 0x9000, 0xCAFE1234);
  // The lower bits are set as well, so the reserved field reads as 3 only if they are cut off:
  // 0xC123 >> 14 = 3.
  board_.state().setChipRegisterValue(0, 0x8000, 0xC000 | 0x0123);
  int bits = 0;
  uint64_t value = 0;
  ASSERT_TRUE(c.readItem("REG_CHIP_ID", 0, &bits, &value));
  EXPECT_EQ(32, bits);
  EXPECT_EQ(0xCAFE1234u, value);
  ASSERT_TRUE(c.readItem("CHIP_ID_CHIP_ID_HIGH", 0, &bits, &value));
  EXPECT_EQ(16, bits);
  EXPECT_EQ(0xCAFEu, value);
  ASSERT_TRUE(c.readItem("MATRIX_CONF_RESERVED", 0, &bits, &value));  // first row: bits 15..14
  EXPECT_EQ(2, bits);
  EXPECT_EQ(3u, value);
  int small = 0;
  ASSERT_TRUE(c.readItem("CHIP_ID_CHIP_ID_LOW", &small));
  EXPECT_EQ(0x1234, small);
  uint8_t data[4] = {};
  // With a data buffer the raw bytes come too, least significant first. The int receives the same
  // 32 bits, which makes this value negative, hence the cast in the check.
  ASSERT_TRUE(c.readItem("REG_CHIP_ID", 0, nullptr, &small, data));
  EXPECT_EQ(static_cast<int>(0xCAFE1234u), small);
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0xFE, 0xCA}), std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ("", log_.str());
}

TEST_F(Tpx4Access, BitfieldStraddlingTwoBytes) {
  Tpx4Connection& c = *connection_;
  // DLL_BYPASS_COARSE_BITS: bits 8..5 of 0x8003, across bytes 0 and 1.
  board_.state().setChipRegisterValue(0, 0x8003, 0x0215);
  uint64_t value = 0;
  ASSERT_TRUE(c.readItem("DLL_BYPASS_COARSE_BITS", 0, nullptr, &value));
  // Gives 0, since 0x0215 has bits 9 and 4 set, the direct neighbours of the field. A range one
  // bit too wide on either side would show up.
  EXPECT_EQ(0x0215u >> 5 & 0xF, value);
  ASSERT_TRUE(c.writeItem("DLL_BYPASS_COARSE_BITS", 0, 0xA, 0));
  // The neighbours must survive the write: 0x0215 with 0xA << 5 = 0x140 added gives 0x0355.
  EXPECT_EQ((0x0215u & ~0x1E0u) | 0xA << 5, boardValue(0x8003));
}

TEST_F(Tpx4Access, ItemsNeedExactNamesAndValidInstances) {
  Tpx4Connection& c = *connection_;
  uint64_t value = 0;
  // Unlike the selection calls, item access doesn't accept a prefix, even one that could be
  // completed.
  EXPECT_FALSE(c.readItem("REG_CHIP", 0, nullptr, &value));
  // The register has 14 instances, so 0 to 13 are valid and 14 is the first one refused.
  EXPECT_FALSE(c.readItem("REG_COL_MASK_BOT", 14, nullptr, &value));
  EXPECT_FALSE(c.readItem("REG_COL_MASK_BOT", -1, nullptr, &value));
  EXPECT_FALSE(c.writeItem("REG_COL_MASK_BOT", -1, 1, 0));
  EXPECT_FALSE(c.writeItemSubfield("REG_COL_MASK_BOT", -1, 1, 0, 1, 0, 1));
  EXPECT_FALSE(c.writeItemSubfield("REG_COL_MASK_BOT", 0, 1, 0, 0, 0, 1));   // size 0
  EXPECT_FALSE(c.writeItemSubfield("REG_COL_MASK_BOT", 0, 1, 0, -3, 0, 1));  // size < 0
  EXPECT_FALSE(c.writeItemSubfield("REG_COL_MASK_BOT", 0, 1, 0, 4, -1, 1));  // index < 0
  // Bad arguments are turned down before any request is sent, and without a log line. The caller
  // learns of them only from the return value.
  EXPECT_EQ(0u, board_.calls().calls().size());
  EXPECT_EQ("", log_.str());

  board_.state().setChipRegisterValue(0, 0x4D0D, 0x5A5A);
  // The last valid instance: 0x4D00 + 13 = 0x4D0D.
  ASSERT_TRUE(c.readItem("REG_COL_MASK_BOT", 13, nullptr, &value));
  EXPECT_EQ(0x5A5Au, value);
  EXPECT_EQ("idx=0 addr=0x4D0D count=1 stride=1", board_.calls().calls("ReadReg").at(0).summary);
}

TEST_F(Tpx4Access, WideItemsNeedADataBuffer) {
  Tpx4Connection& c = *connection_;
  std::string wide(512, '\0');
  for (int k = 0; k < 512; ++k) wide[k] = static_cast<char>(k * 7);
  board_.state().setChipRegister(0, 0x6003, wide);
  uint64_t value = 1;
  // 4096 bits can't fit into the 64-bit value, so the read fails unless a data buffer is given.
  EXPECT_FALSE(c.readItem("PIXEL_BOT_PIXEL_COLUMN_CONFIG", 3, nullptr, &value));
  std::vector<uint8_t> data(512, 0xEE);
  int bits = 0;
  ASSERT_TRUE(c.readItem("PIXEL_BOT_PIXEL_COLUMN_CONFIG", 3, &bits, &value, data.data()));
  EXPECT_EQ(4096, bits);
  // The value started at 1, so this shows that a wide read sets it to 0 and delivers the contents
  // through data alone.
  EXPECT_EQ(0u, value);
  for (int k = 0; k < 512; ++k) ASSERT_EQ(static_cast<uint8_t>(wide[511 - k]), data[k]) << k;
}

TEST_F(Tpx4Access, WriteItemReadModifyWrite) {
  Tpx4Connection& c = *connection_;
  // A bitfield: read first, change only its bits.
  board_.state().setChipRegisterValue(0, 0x4204, 0xFFFD);
  // The two lowest bits change from 01 to 10, so 0xFFFD becomes 0xFFFE. The read is needed because
  // the other 14 bits share the register and must be sent back unchanged.
  ASSERT_TRUE(c.writeItem("RO_CTRL_BOT_READOUT_MODE", 0, 2, 0));
  EXPECT_EQ(0xFFFEu, boardValue(0x4204));
  EXPECT_EQ(1u, board_.calls().count("ReadReg"));
  EXPECT_EQ(bytes({0xFF, 0xFE}), writtenData().back());

  // A whole register with mask 0: no read.
  board_.calls().clearCalls();
  ASSERT_TRUE(c.writeItem("REG_PC24B", 0, 0x1234, 0));
  EXPECT_EQ(0u, board_.calls().count("ReadReg"));
  EXPECT_EQ(0x1234u, boardValue(0x8001));
  // With a mask: read, then only the masked bits change.
  ASSERT_TRUE(c.writeItem("REG_PC24B", 0xABCD, 0x00FF));
  EXPECT_EQ(1u, board_.calls().count("ReadReg"));
  // The high byte 0x12 stays and only 0xCD is taken from the new value; its 0xAB lies outside the
  // mask.
  EXPECT_EQ(0x12CDu, boardValue(0x8001));
  EXPECT_EQ("", log_.str());
}

TEST_F(Tpx4Access, SubfieldsWithStride) {
  Tpx4Connection& c = *connection_;
  // The stride is the step from one written subfield to the next: 1 fills every subfield, 2 every
  // second one, and 0 writes a single one.
  struct Case { int stride; std::vector<int> changedBytes; };
  const Case cases[] = {
      {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
           24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
           46, 47}},
      {2, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46}},
      {0, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stride);
    // Starts each case from zeros, so bytes set by the previous stride can't pass for new ones.
    board_.state().setChipRegister(0, 0x7002, std::string(48, '\0'));
    // Arguments after the instance are value, mask, subfield size in bits, first index and stride.
    // Only the low 8 bits of 0x3C5A fit the size, so each changed byte is 0x5A.
    ASSERT_TRUE(c.writeItemSubfield("SP_BOT_SP_CONFIG", 2, 0x3C5A, 0, 8, 0, k.stride));
    const std::string wire = board_.state().chipRegister(0, 0x7002);
    ASSERT_EQ(48u, wire.size());
    for (int b = 0; b < 48; ++b) {
      const bool changed = std::count(k.changedBytes.begin(), k.changedBytes.end(), b) > 0;
      EXPECT_EQ(changed ? 0x5A : 0, static_cast<uint8_t>(wire[47 - b])) << "byte " << b;
    }
  }
}

TEST_F(Tpx4Access, SubfieldsOfABitfieldRunToItsLastBitOnly) {
  Tpx4Connection& c = *connection_;
  // GWT_CONF_BOT_GWT_EN: bits 15..8. Subfields of 3 bits from index 1:
  // bits 11..13, then 14..16 (the last one reaching one bit past the field).
  board_.state().setChipRegisterValue(0, 0x4207, 0);
  ASSERT_TRUE(c.writeItemSubfield("GWT_CONF_BOT_GWT_EN", 0, 0x7, 0, 3, 1, 1));
  // 0x7 << 11 | 0x7 << 14 = 0x1F800. The next subfield would start at bit 17, beyond the field's
  // last bit 15, so the run stops there.
  EXPECT_EQ(0x1F800u, boardValue(0x4207));
  // A mask limits each subfield to its set bits.
  board_.state().setChipRegisterValue(0, 0x4207, 0);
  ASSERT_TRUE(c.writeItemSubfield("GWT_CONF_BOT_GWT_EN", 0, 0x7, 0x5, 3, 0, 1));
  EXPECT_EQ(0x5u << 8 | 0x5u << 11 | 0x5u << 14, boardValue(0x4207));
  // Nothing is written past the register's last bit.
  board_.state().setChipRegisterValue(0, 0x9000, 0);
  // A 40-bit subfield starting at bit 16 would reach bit 55, but the register ends at bit 31, so
  // only 16 ones arrive.
  ASSERT_TRUE(c.writeItemSubfield("CHIP_ID_CHIP_ID_HIGH", 0, 0xFFFFFFFFFF, 0, 40, 0, 1));
  EXPECT_EQ(0xFFFF0000u, boardValue(0x9000));
}

TEST_F(Tpx4Access, WritesNeverSendMoreThanTheBuffer) {
  Tpx4Connection& c = *connection_;
  // The board holds 600 bytes here, more than the 512 of the table's width. Both kinds of write
  // must still send 512.
  board_.state().setChipRegister(0, 0xE000, std::string(600, '\x11'));
  EXPECT_TRUE(c.writeItemSubfield("PIXEL_TOP_PIXEL_COLUMN_CONFIG", 0, 0xFF, 0, 8, 0, 0));
  EXPECT_TRUE(c.writeItem("PIXEL_TOP_PIXEL_COLUMN_CONFIG", 0, 0xFF, 0));
  const auto data = writtenData();
  ASSERT_EQ(2u, data.size());
  EXPECT_EQ(512u, data[0].size());
  EXPECT_EQ(512u, data[1].size());
}

TEST_F(Tpx4Access, FailureLinesCarryTheAddress) {
  Tpx4Connection& c = *connection_;
  board_.calls().setFault("ReadReg", Fault::status(grpc::StatusCode::INTERNAL, "injected"));
  uint64_t value = 0;
  EXPECT_FALSE(c.readItem("REG_CHIP_ID", 0, nullptr, &value));
  EXPECT_EQ(0u, log_.str().find("### Timepix4::ReadReg(addr=0x9000: "));
  // The next check expects its line at position 0, so the earlier one has to be cleared.
  log_.str("");
  EXPECT_FALSE(c.writeItem("RO_CTRL_BOT_READOUT_MODE", 0, 1, 0));  // its read fails
  EXPECT_EQ(0u, log_.str().find("### Timepix4::ReadReg(addr=0x4204: "));
  // A failed read stops the operation before the write, so the register's other bits are never
  // overwritten with unknown contents.
  EXPECT_EQ(0u, board_.calls().count("WriteReg"));
  board_.calls().clearFaults();

  log_.str("");
  board_.calls().setFault("WriteReg", Fault::status(grpc::StatusCode::INTERNAL, "injected"));
  // A whole register with mask 0 needs no read, so the first request is the write, which meets the
  // fault.
  EXPECT_FALSE(c.writeItem("REG_PC24B", 0, 1, 0));
  const std::string line = log_.str();
  EXPECT_EQ(0u, line.find("### Timepix4::WriteReg(addr=0x8001: "));
  // The address is followed by the error text with no closing bracket, and the whole message takes
  // exactly one line.
  EXPECT_EQ(std::string::npos, line.find(')'));
  EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
}

}  // namespace
}  // namespace orvan4
