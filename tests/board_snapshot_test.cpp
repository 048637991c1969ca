// Tpx4Connection's register snapshot and its displays, the readout mode and
// the slow-control packet stream, against the simulated board on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SimBoard.h"
#include "Tpx4Connection.h"
#include "tpx4_connection_test.h"
#include "wait_testing.h"

namespace orvan4 {
namespace {

using orvan4sim::Fault;
using orvan4test::waitFor;

using Tpx4Board = orvan4test::Tpx4ConnectionTest;

struct Record {
  uint32_t address;
  uint32_t count;
  std::vector<uint8_t> value;
};

// Walks the register-contents block by its own headers.
std::vector<Record> parseBlock(const uint8_t* data, uint64_t size) {
  std::vector<Record> records;
  uint64_t pos = 0;
  while (pos + 8 <= size) {
    Record r;
    std::memcpy(&r.address, data + pos, 4);
    std::memcpy(&r.count, data + pos + 4, 4);
    r.value.assign(data + pos + 8, data + pos + 8 + r.count);
    for (uint64_t k = pos + 8 + r.count; k < pos + 8 + (r.count + 7) / 8 * 8; ++k) {
      EXPECT_EQ(0, data[k]) << "padding at " << k;
    }
    pos += 8 + (r.count + 7) / 8 * 8;
    records.push_back(std::move(r));
  }
  EXPECT_EQ(size, pos);
  return records;
}

TEST_F(Tpx4Board, SnapshotSizesAndOrder) {
  Tpx4Connection& c = *connection_;
  struct Case { bool skipGroups; int index; size_t records; uint64_t bytes; };
  const Case cases[] = {
      {true, -1, 1575, 268912},
      {false, -1, 8743, 555632},
      {true, 0, 119, 2992},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.records);
    board_.calls().clearCalls();
    ASSERT_TRUE(c.readRegs(k.skipGroups, k.index));
    EXPECT_EQ(k.bytes, c.regContentsDataSize());
    EXPECT_EQ(k.records, board_.calls().count("ReadReg"));
    const std::vector<Record> records = parseBlock(c.regContentsData(), c.regContentsDataSize());
    ASSERT_EQ(k.records, records.size());
    // Table order, every instance once, packet-readout and broadcast rows left out.
    size_t next = 0;
    for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
      const std::string name = reg->name;
      if (name == "REG_PACKETREADBOTTOM" || name == "REG_PACKETREADTOP" ||
          name == "REG_SP_BROADCAST" || name == "REG_PIXEL_BROADCAST" ||
          (k.skipGroups && (name == "REG_PIXEL_GR_BOT" || name == "REG_PIXEL_GR_TOP"))) {
        continue;
      }
      const int instances = k.index == -1 ? reg->count : 1;
      for (int i = 0; i < instances; ++i, ++next) {
        ASSERT_LT(next, records.size());
        ASSERT_EQ(reg->address + i, records[next].address) << name;
        ASSERT_EQ(static_cast<uint32_t>(reg->width), records[next].count) << name;
      }
    }
    EXPECT_EQ(records.size(), next);
  }
  EXPECT_EQ("", log_.str());
}

TEST_F(Tpx4Board, SnapshotRecordLayout) {
  Tpx4Connection& c = *connection_;
  board_.state().setChipRegisterValue(0, 0x4000, 0xBEEF);
  std::string wide(512, '\0');
  for (int k = 0; k < 512; ++k) wide[k] = static_cast<char>(k);
  board_.state().setChipRegister(0, 0x6000, wide);
  ASSERT_TRUE(c.readRegs(true, 0));
  const uint8_t* block = c.regContentsData();
  const uint8_t first[16] = {0x00, 0x40, 0, 0, 0x02, 0, 0, 0, 0xEF, 0xBE, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(first, block, 16));
  const std::vector<Record> records = parseBlock(block, c.regContentsDataSize());
  for (const Record& r : records) {
    if (r.address != 0x6000) continue;
    ASSERT_EQ(512u, r.count);
    for (int k = 0; k < 512; ++k) ASSERT_EQ(static_cast<uint8_t>(wide[511 - k]), r.value[k]);
  }
}

TEST_F(Tpx4Board, SnapshotOfOneInstanceIndex) {
  Tpx4Connection& c = *connection_;
  struct Case { int index; uint32_t routerBot; uint32_t colMaskBot; };
  const Case cases[] = {{5, 0x4000, 0x4D05}, {13, 0x4000, 0x4D0D}, {-7, 0x4000, 0x4D00}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    ASSERT_TRUE(c.readRegs(true, k.index));
    const std::vector<Record> records = parseBlock(c.regContentsData(), c.regContentsDataSize());
    ASSERT_EQ(119u, records.size());
    EXPECT_EQ(k.routerBot, records[0].address);
    bool found = false;
    for (const Record& r : records) found |= r.address == k.colMaskBot;
    EXPECT_TRUE(found);
  }
}

TEST_F(Tpx4Board, SnapshotSizeMismatchKeepsTheLayout) {
  Tpx4Connection& c = *connection_;
  board_.state().setChipRegister(0, 0x9000, std::string("\x12\x34", 2));
  EXPECT_TRUE(c.readRegs(true, 0));
  EXPECT_EQ("### readRegs(): size mismatch, got 2 expected 4, register: REG_CHIP_ID\n", log_.str());
  EXPECT_EQ(2992u, c.regContentsDataSize());
  for (const Record& r : parseBlock(c.regContentsData(), c.regContentsDataSize())) {
    if (r.address == 0x9000) {
      EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0, 0}), r.value);
    }
  }
}

TEST_F(Tpx4Board, FailedReadsLeaveZeroedRecords) {
  Tpx4Connection& c = *connection_;
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    if (reg->width <= 8) board_.state().setChipRegisterValue(0, reg->address, 0xA5A5A5A5);
  }
  // A snapshot with values, then one where every read fails.
  ASSERT_TRUE(c.readRegs(true, 0));
  board_.calls().clearCalls();
  Fault fault = Fault::status(grpc::StatusCode::INTERNAL, "injected");
  board_.calls().setFault("ReadReg", fault);
  EXPECT_FALSE(c.readRegs(true, 0));
  EXPECT_EQ(119u, board_.calls().count("ReadReg"));
  EXPECT_EQ(2992u, c.regContentsDataSize());
  for (const Record& r : parseBlock(c.regContentsData(), c.regContentsDataSize())) {
    for (uint8_t b : r.value) ASSERT_EQ(0, b) << std::hex << r.address;
  }
  std::istringstream lines(log_.str());
  std::string line;
  int failures = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(0u, line.find("### Timepix4::ReadReg(addr=0x")) << line;
    ++failures;
  }
  EXPECT_EQ(119, failures);
}

TEST_F(Tpx4Board, DisplaysOfTheSnapshot) {
  Tpx4Connection& c = *connection_;
  board_.state().setChipRegisterValue(0, 0x9000, 0xCAFE1234);
  ASSERT_TRUE(c.readRegs(true, 0));
  log_.str("");
  c.displayAllRegs(0);
  const std::string regs = log_.str();
  EXPECT_NE(std::string::npos, regs.find("\nREG_CHIP_ID              0x9000   4B         0xCAFE1234\n"));
  EXPECT_NE(std::string::npos,
            regs.find("\nREG_PACKETREADBOTTOM     0x4203  32B         <<not read>>\n"));
  // A 48-byte register: its bytes on the next lines, 32 per line.
  const size_t sp = regs.find("REG_SP_BOT               0x7000  48B (224x) \n");
  ASSERT_NE(std::string::npos, sp);
  const std::string next = regs.substr(sp, regs.find("REG_MATRIX_CONF", sp) - sp);
  EXPECT_EQ(3, std::count(next.begin(), next.end(), '\n'));

  log_.str("");
  c.displayAllFields(0);
  const std::string fields = log_.str();
  EXPECT_NE(std::string::npos,
            fields.find("CHIP_ID_CHIP_ID_HIGH                     0x9000 RW   16b   [31:16]  0xCAFE (51966)\n"));
  EXPECT_NE(std::string::npos, fields.find("PACKETREADBOTTOM_PACKET0"));
  EXPECT_NE(std::string::npos, fields.find("[63:0]  <<not read>>\n"));

  log_.str("");
  c.displayRegContents(2, 1);
  EXPECT_EQ("Reg Contents (size=119)\n4000: 00\nC000: 00\n", log_.str());
  // The caller's stream keeps its number base.
  log_.str("");
  log_ << 255;
  EXPECT_EQ("255", log_.str());
}

TEST_F(Tpx4Board, ReadoutModeCachedAndFresh) {
  Tpx4Connection& c = *connection_;
  board_.state().setReadoutMode(0, rpc::TPX4_READOUT_PC24);
  EXPECT_EQ(1, c.readoutMode());
  EXPECT_EQ(1, c.readoutMode());
  EXPECT_EQ(1u, board_.calls().count("ReadoutGetConfig"));

  board_.state().setReadoutMode(0, rpc::TPX4_READOUT_FRAME16);
  EXPECT_EQ(1, c.readoutMode());  // kept
  EXPECT_EQ(3, c.readoutModeFresh());
  EXPECT_EQ(3, c.readoutModeFresh());
  EXPECT_EQ(3u, board_.calls().count("ReadoutGetConfig"));
  EXPECT_EQ(3, c.readoutMode());  // the fresh answer is kept too
  EXPECT_EQ(3u, board_.calls().count("ReadoutGetConfig"));
  EXPECT_EQ("", log_.str());
}

TEST_F(Tpx4Board, ReadoutModeFailuresAndForeignReplies) {
  Tpx4Connection& c = *connection_;
  board_.calls().setFault("ReadoutGetConfig", Fault::status(grpc::StatusCode::INTERNAL, "x"));
  EXPECT_EQ(99, c.readoutMode());
  EXPECT_EQ(99, c.readoutMode());
  EXPECT_EQ(2u, board_.calls().count("ReadoutGetConfig"));
  EXPECT_EQ("### Timepix4::ReadoutGetConfig(): x\n### Timepix4::ReadoutGetConfig(): x\n", log_.str());
  board_.calls().clearFaults();

  // A reply for another chip is returned but not kept.
  rpc::Tpx4ReadoutConfig config;
  config.set_idx(5);
  config.set_mode(rpc::TPX4_READOUT_FRAME8);
  ASSERT_TRUE(board_.state().setReadoutConfig(0, config).ok());
  EXPECT_EQ(2, c.readoutMode());
  EXPECT_EQ(2, c.readoutMode());
  EXPECT_EQ(4u, board_.calls().count("ReadoutGetConfig"));
}

// The question of a caller that must not wait on the board: answered in
// time by a board that answers; a board that holds it costs the caller its
// bound only, one question is out at a time, and its answer serves a later
// caller; a failure answers 99 with its line.
TEST_F(Tpx4Board, ReadoutModeWithinABound) {
  Tpx4Connection& c = *connection_;
  const std::chrono::milliseconds generous(60000);
  int mode = -1;
  board_.state().setReadoutMode(0, rpc::TPX4_READOUT_FRAME8);
  ASSERT_TRUE(c.readoutModeWithin(generous, &mode));
  EXPECT_EQ(2, mode);

  board_.calls().setFault("ReadoutGetConfig", Fault::delayed(std::chrono::hours(1)));
  EXPECT_FALSE(c.readoutModeWithin(std::chrono::milliseconds(100), &mode));
  EXPECT_EQ(99, mode);
  ASSERT_TRUE(waitFor([&] { return board_.calls().count("ReadoutGetConfig") == 2; }));
  EXPECT_FALSE(c.readoutModeWithin(std::chrono::milliseconds(0), &mode));
  board_.state().setReadoutMode(0, rpc::TPX4_READOUT_FRAME16);
  board_.calls().setDelaysInterrupted(true);  // the board answers again
  // A slow board is not waited for: the late answer serves a later caller,
  // which asks anew without waiting; once answers come in time again, a
  // caller waits for its own.
  const std::chrono::milliseconds bound(100);
  ASSERT_TRUE(waitFor([&] { return c.readoutModeWithin(bound, &mode); }));
  EXPECT_EQ(3, mode);
  ASSERT_TRUE(waitFor([&] { return c.readoutModeWithin(generous, &mode); }));
  EXPECT_EQ(3, mode);
  EXPECT_LE(board_.calls().count("ReadoutGetConfig"), 4u);

  board_.calls().setFault("ReadoutGetConfig", Fault::status(grpc::StatusCode::INTERNAL, "x"));
  ASSERT_TRUE(c.readoutModeWithin(generous, &mode));
  EXPECT_EQ(99, mode);
  EXPECT_EQ("### Timepix4::ReadoutGetConfig(): x\n", log_.str());
}

// A connection that goes while the board holds its question leaves no thread
// behind (the sanitizers and the process's exit would show one).
TEST_F(Tpx4Board, DestroyedWhileTheBoardHoldsTheReadoutModeQuestion) {
  board_.calls().setFault("ReadoutGetConfig", Fault::delayed(std::chrono::hours(1)));
  int mode = -1;
  EXPECT_FALSE(connection_->readoutModeWithin(std::chrono::milliseconds(0), &mode));
  ASSERT_TRUE(waitFor([&] { return board_.calls().count("ReadoutGetConfig") == 1; }));
  connection_.reset();
  EXPECT_EQ("", log_.str());
}

TEST_F(Tpx4Board, MatrixReset) {
  Tpx4Connection& c = *connection_;
  EXPECT_TRUE(c.resetMatrix());
  EXPECT_EQ("idx=0", board_.calls().calls("PixelMatrixReset").at(0).summary);
  board_.calls().setFault("PixelMatrixReset", Fault::status(grpc::StatusCode::INTERNAL, "x"));
  EXPECT_FALSE(c.resetMatrix());
  EXPECT_EQ(0u, log_.str().find("### Timepix4::PixelResetMatrix(): "));
}

TEST_F(Tpx4Board, PacketStreamDeliversScriptedWords) {
  Tpx4Connection& c = *connection_;
  orvan4sim::PacketStreamScript script;
  script.messages = {{0x1111, 0x2222, 0x3333}, {}, {0x4444, 0x5555, 0x6666}};
  board_.state().setPacketStream(script);
  uint64_t words[4] = {};
  EXPECT_EQ(0, c.readScPackets(reinterpret_cast<uint8_t*>(words), sizeof words));  // not open

  c.openScPacketStream();
  c.openScPacketStream();  // already open: nothing happens
  EXPECT_EQ(24, c.readScPackets(reinterpret_cast<uint8_t*>(words), sizeof words));
  EXPECT_EQ(0x1111u, words[0]);
  EXPECT_EQ(0x3333u, words[2]);
  EXPECT_EQ(0, c.readScPackets(reinterpret_cast<uint8_t*>(words), sizeof words));  // empty message
  // Room for two words and a half: two whole words stored.
  std::fill(words, words + 4, 0);
  size_t messageBytes = 0;
  EXPECT_EQ(16, c.readScPackets(reinterpret_cast<uint8_t*>(words), 20, &messageBytes));
  EXPECT_EQ(24u, messageBytes);
  EXPECT_EQ(0x5555u, words[1]);
  EXPECT_EQ(0u, words[2]);
  EXPECT_EQ(0, c.readScPackets(reinterpret_cast<uint8_t*>(words), sizeof words));  // ended
  c.closeScPacketStream();
  EXPECT_EQ(1u, board_.calls().count("PacketReadout"));
  EXPECT_EQ("idx=0", board_.calls().calls("PacketReadout").at(0).summary);

  // Opened again after closing, the stream starts over.
  c.openScPacketStream();
  EXPECT_EQ(24, c.readScPackets(reinterpret_cast<uint8_t*>(words), sizeof words));
  EXPECT_EQ(0x1111u, words[0]);
  c.closeScPacketStream();
  EXPECT_EQ(0, c.readScPackets(reinterpret_cast<uint8_t*>(words), sizeof words));
  EXPECT_EQ(2u, board_.calls().count("PacketReadout"));
  EXPECT_EQ("", log_.str());
}

TEST_F(Tpx4Board, ClosingFromAnotherThreadReleasesABlockedRead) {
  Tpx4Connection& c = *connection_;
  orvan4sim::PacketStreamScript script;
  script.messages = {{0x1}};
  script.holdOpen = true;
  board_.state().setPacketStream(script);
  c.openScPacketStream();
  uint64_t word = 0;
  ASSERT_EQ(8, c.readScPackets(reinterpret_cast<uint8_t*>(&word), 8));

  std::atomic<int> result{-1};
  std::thread reader([&] { result = c.readScPackets(reinterpret_cast<uint8_t*>(&word), 8); });
  // Give the reader time to block inside the stream; no message is coming.
  // (Should the close come first, the read returns 0 all the same.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.closeScPacketStream();
  reader.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(waitFor([&] { return board_.cancelledPacketStreams() == 1; }));

  // Reopen, and let the destructor close a stream that is still open.
  c.openScPacketStream();
  ASSERT_EQ(8, c.readScPackets(reinterpret_cast<uint8_t*>(&word), 8));
  connection_.reset();
  EXPECT_TRUE(waitFor(
      [&] { return board_.cancelledPacketStreams() == 2 && board_.openPacketStreams() == 0; }));
}

}  // namespace
}  // namespace orvan4
