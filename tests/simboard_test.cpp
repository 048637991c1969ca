// The simulated board as its clients meet it: through the generated stubs
// over a real channel, as the boardsim program, and as a UDP data stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimBoard.h"
#include "SimBoardTpx4Registers.h"
#include "SimBoardUdpStream.h"
#include "loopback_testing.h"
#include "wait_testing.h"

// Drives a simulated detector board through its public surfaces and compares the answers with
// fixed expectations. The fixture tests start a SimBoard in this process, make calls through gRPC
// stubs, and set up or inspect the board directly through its state and call log. The UDP tests
// check the generated word pattern by itself, then send it over loopback into a collecting socket
// and verify the received bytes. The last group spawns the boardsim program, learns its port from
// the first output line, and judges it by its replies, output and exit code. Readiness comes from
// that printed line or from polling with waitFor.
extern char** environ;

namespace rpc = orvan4::rpc;
using grpc::StatusCode;
using orvan4sim::Fault;
using orvan4sim::SimBoard;
using orvan4test::waitFor;

namespace {

// Builds the string from a range, not from a C string, so zero bytes inside a register value are
// kept: {0x54, 0x50, 0x00, 0x0B} gives four characters.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// A board with two chips and a client channel to it.
class SimBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board has to be started before the channel is created, because the channel is built from
    // the address of the running board.
    board_.start();
    channel_ = grpc::CreateChannel(board_.address(), grpc::InsecureChannelCredentials());
    control_ = rpc::ControlInfo::NewStub(channel_);
    tpx4_ = rpc::Timepix4::NewStub(channel_);
    dataStream_ = rpc::DataStream::NewStub(channel_);
    peripheral_ = rpc::Peripheral::NewStub(channel_);
  }

  // Reads a chip register through the stub. The reply's data is copied out whatever the status is,
  // so a caller can also check that a failed call delivered nothing. A count other than 1 is there
  // for the refusal test.
  grpc::Status readReg(uint32_t chip, int32_t addr, std::string* data, int32_t count = 1) {
    // A ClientContext serves one call and must not be reused, which is why the helpers make their
    // own and the tests open a small scope around each direct call.
    grpc::ClientContext ctx;
    rpc::ReadRegRequest req;
    req.set_idx(chip);
    req.set_addr(addr);
    req.set_count(count);
    req.set_stride(1);
    rpc::ReadRegReply reply;
    grpc::Status s = tpx4_->ReadReg(&ctx, req, &reply);
    *data = reply.data();
    return s;
  }

  // Writes one register instance. The bytes go out as given, most significant first, and a length
  // that differs from the register's width is expected to be refused, not padded.
  grpc::Status writeReg(uint32_t chip, int32_t addr, const std::string& data) {
    grpc::ClientContext ctx;
    rpc::WriteRegRequest req;
    req.set_idx(chip);
    req.set_addr(addr);
    req.set_count(1);
    req.set_stride(1);
    req.set_data(data);
    rpc::WriteRegReply reply;
    return tpx4_->WriteReg(&ctx, req, &reply);
  }

  // Sends the actions as one request in the order listed. The server is expected to treat them as
  // a unit: one bad action refuses the lot.
  grpc::Status regMap(std::initializer_list<rpc::RegMapAction> actions, rpc::RegMapValueList* values) {
    grpc::ClientContext ctx;
    rpc::RegMapActionList req;
    for (const rpc::RegMapAction& a : actions) *req.add_items() = a;
    return control_->RegMapAccess(&ctx, req, values);
  }

  // Turns a register offset into the full bus address that RegMapAccess takes, so offset 0x7C
  // becomes 0x43C0007C. The single-register calls FpgaRegRead and FpgaRegWrite take the bare
  // offset instead.
  static rpc::RegMapAction action(rpc::RegMapOp op, uint32_t offset, uint32_t value = 0, uint32_t mask = 0) {
    rpc::RegMapAction a;
    a.set_oper(op);
    a.set_addr(orvan4sim::kBoardRegisterBase + offset);
    a.set_value(value);
    a.set_mask(mask);
    return a;
  }

  // Declared before the channel and the stubs so that it is destroyed after them: members go in
  // reverse order, and the client side is gone before its server is torn down.
  SimBoard board_{2};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rpc::ControlInfo::Stub> control_;
  std::unique_ptr<rpc::Timepix4::Stub> tpx4_;
  std::unique_ptr<rpc::DataStream::Stub> dataStream_;
  std::unique_ptr<rpc::Peripheral::Stub> peripheral_;
};

TEST_F(SimBoardTest, AnswersIdentityAndChipList) {
  EXPECT_EQ(board_.address(), "127.0.0.1:" + std::to_string(board_.port()));
  rpc::Empty empty;
  rpc::Version v;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(control_->GetVersion(&ctx, empty, &v).ok());
  }
  EXPECT_FALSE(v.product().empty());
  EXPECT_FALSE(v.commit_info().empty());
  EXPECT_FALSE(v.build_date().empty());
  rpc::Int64Value serial;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(control_->GetSerial(&ctx, empty, &serial).ok());
  }
  EXPECT_EQ(serial.value(), orvan4sim::kDefaultSerial);

  // The chip count is changed while the server is running, and the next call must already list
  // twelve chips. Index 11 is then the last valid one.
  board_.state().setNumChips(12);
  rpc::PixelChipList chips;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(control_->GetPixelChipInfo(&ctx, empty, &chips).ok());
  }
  ASSERT_EQ(chips.items_size(), 12);
  EXPECT_EQ(chips.items(11).idx(), 11u);
  EXPECT_EQ(chips.items(11).chip_id(), orvan4sim::kDefaultChipIdBase + 11);
  EXPECT_EQ(chips.items(11).type(), rpc::TIMEPIX4);
  // Each chip's REG_CHIP_ID holds its listed id.
  std::string id;
  ASSERT_TRUE(readReg(11, 0x9000, &id).ok());
  EXPECT_EQ(id, bytes({0x54, 0x50, 0x00, 0x0B}));
}

TEST_F(SimBoardTest, BoardRegistersFollowTheOperations) {
  rpc::RegMapValueList values;
  ASSERT_TRUE(regMap({action(rpc::READ, 0x00), action(rpc::READ, 0x7C)}, &values).ok());
  ASSERT_EQ(values.items_size(), 2);
  EXPECT_EQ(values.items(0).addr(), 0x43C00000u);
  EXPECT_EQ(values.items(0).value(), orvan4sim::kDefaultFirmwareRegister);
  // The value expected next packs a build time into 32 bits: day in bits 31-27, month 26-23, year
  // 22-17, hour 16-12, minute 11-6 and second 5-0. Day 19 is 10011 and month 8 is 1000, which
  // gives the leading hex digits 9C.
  EXPECT_EQ(values.items(1).addr(), 0x43C0007Cu);
  // 2022-08-19 10:31:30: day 19, month 8, year field 22, hour 10, minute 31, second 30.
  EXPECT_EQ(values.items(1).value(), 0x9C2CA7DEu);

  // The cases form a chain, each starting from the value the one before left in 0x9C, so their
  // order matters. MODIFY replaces just the bits set in the mask: 0x12345678 with value 0xABCD and
  // mask 0x00FF becomes 0x123456CD. Later 0x11 with value 0xF0F0 and mask 0xFF00 becomes 0xF011.
  struct Case {
    rpc::RegMapAction act;
    int items;         // items in the reply
    uint32_t after;    // register 0x9C afterwards
  } cases[] = {
      {action(rpc::WRITE, 0x9C, 0x12345678), 0, 0x12345678},
      {action(rpc::MODIFY, 0x9C, 0xABCD, 0x00FF), 0, 0x123456CD},
      {action(rpc::WRITE_READ, 0x9C, 0x11), 1, 0x11},
      {action(rpc::MODIFY_READ, 0x9C, 0xF0F0, 0xFF00), 1, 0xF011},
      {action(rpc::READ, 0x9C), 1, 0xF011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rpc::RegMapOp_Name(c.act.oper()));
    values.Clear();
    ASSERT_TRUE(regMap({c.act}, &values).ok());
    // Plain WRITE and MODIFY add nothing to the reply, so reply items match the reading actions
    // and not the action list by position.
    ASSERT_EQ(values.items_size(), c.items);
    if (c.items == 1) {
      EXPECT_EQ(values.items(0).value(), c.after);
    }
    EXPECT_EQ(board_.state().boardRegister(0x9C), c.after);
  }

  // A bad address refuses the whole request; the write before it is not done.
  values.Clear();
  rpc::RegMapAction outside = action(rpc::READ, 0);
  // This address lies 0x100000 above the register base, the same offset that the single-register
  // test expects to be refused.
  outside.set_addr(0x43D00000);
  // The valid write comes first on purpose. If actions were carried out while being checked, 0x9C
  // would hold 1 afterwards instead of keeping 0xF011.
  grpc::Status s = regMap({action(rpc::WRITE, 0x9C, 1), outside}, &values);
  EXPECT_EQ(s.error_code(), StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(board_.state().boardRegister(0x9C), 0xF011u);
  // The cast puts an operation number into the message that the enum does not name, to show that
  // the server rejects it instead of treating it as some other operation.
  rpc::RegMapAction badOp = action(static_cast<rpc::RegMapOp>(7), 0x9C, 1);
  EXPECT_EQ(regMap({badOp}, &values).error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(SimBoardTest, SingleBoardRegisterCallsAnswerOffsetAndValue) {
  rpc::FpgaRegRpl reply;
  {
    grpc::ClientContext ctx;
    // The mask is left unset here and the whole word is replaced. The next block sets a mask and
    // gets the same merge as MODIFY.
    rpc::FpgaRegWriteReq write;
    write.set_offset(0x9C);
    write.set_value(0x12345678);
    ASSERT_TRUE(control_->FpgaRegWrite(&ctx, write, &reply).ok());
    EXPECT_EQ(reply.offset(), 0x9Cu);
    EXPECT_EQ(reply.value(), 0x12345678u);
  }
  {
    grpc::ClientContext ctx;
    rpc::FpgaRegWriteReq modify;
    modify.set_offset(0x9C);
    modify.set_value(0xABCD);
    modify.set_mask(0x00FF);
    ASSERT_TRUE(control_->FpgaRegWrite(&ctx, modify, &reply).ok());
    EXPECT_EQ(reply.value(), 0x123456CDu);
  }
  {
    grpc::ClientContext ctx;
    rpc::FpgaRegReadReq read;
    read.set_offset(0x9C);
    ASSERT_TRUE(control_->FpgaRegRead(&ctx, read, &reply).ok());
    EXPECT_EQ(reply.offset(), 0x9Cu);
    EXPECT_EQ(reply.value(), 0x123456CDu);
  }
  EXPECT_EQ(board_.state().boardRegister(0x9C), 0x123456CDu);
  {
    grpc::ClientContext ctx;
    rpc::FpgaRegReadReq outside;
    outside.set_offset(0x100000);
    EXPECT_EQ(control_->FpgaRegRead(&ctx, outside, &reply).error_code(),
              StatusCode::OUT_OF_RANGE);
  }
}

TEST_F(SimBoardTest, ChipRegistersTravelMostSignificantByteFirst) {
  // Setting the value through the state and reading it through the stub fixes the byte order
  // independently. A write followed by a read would also pass if both sides had the bytes
  // reversed.
  board_.state().setChipRegisterValue(0, 0x9000, 0x12345678);
  std::string data;
  ASSERT_TRUE(readReg(0, 0x9000, &data).ok());
  EXPECT_EQ(data, bytes({0x12, 0x34, 0x56, 0x78}));

  ASSERT_TRUE(writeReg(0, 0x4204, bytes({0x01, 0x02})).ok());
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x4204), 0x0102u);
  ASSERT_TRUE(readReg(0, 0x4204, &data).ok());
  EXPECT_EQ(data, bytes({0x01, 0x02}));
  // The other chip has registers of its own.
  EXPECT_EQ(board_.state().chipRegisterValue(1, 0x4204), 0u);

  // A pixel column register is 512 bytes wide, too wide for an integer, so it is compared as raw
  // bytes. Marking both ends with different values catches a reversed or shifted copy.
  std::string wide(512, '\0');
  wide[0] = 0x7F;  // most significant byte of a pixel column
  wide[511] = 0x01;
  ASSERT_TRUE(writeReg(1, 0xE000 + 223, wide).ok());
  ASSERT_TRUE(readReg(1, 0xE000 + 223, &data).ok());
  EXPECT_EQ(data, wide);
}

TEST_F(SimBoardTest, ChipRegisterWidthsAndRefusals) {
  // Nothing has been written to these registers, yet a read must return the full width, leading
  // zeros included. Clients can therefore take the reply length as the register's width.
  struct Case {
    int32_t addr;
    size_t width;
  } widths[] = {{0x4000, 2},  {0x4003, 2},   {0x4203, 32}, {0x4207, 4},  {0x6000, 512},
                {0x6EFF, 32}, {0x7000, 48},  {0x9000, 4},  {0xA034, 4},  {0xAFFE, 48},
                {0xAFFF, 32}, {0xC300, 4},   {0xF0DF, 48}, {0x4D0D, 2}};
  for (const Case& c : widths) {
    SCOPED_TRACE(c.addr);
    std::string data;
    ASSERT_TRUE(readReg(0, c.addr, &data).ok());
    EXPECT_EQ(data.size(), c.width);
  }

  struct Refusal {
    const char* what;
    uint32_t chip;
    int32_t addr;
    // An empty string selects readReg in the loop below, so a write of zero bytes cannot be
    // expressed in this table. The count applies to reads alone, as writeReg sends 1.
    std::string write;  // empty: a read
    int32_t count;
    StatusCode code;
  } refusals[] = {
      {"gap between registers", 0, 0x6F00, "", 1, StatusCode::INVALID_ARGUMENT},
      {"past the last column mask", 0, 0x4D0E, "", 1, StatusCode::INVALID_ARGUMENT},
      {"negative address", 0, -1, "", 1, StatusCode::INVALID_ARGUMENT},
      {"no such chip", 2, 0x9000, "", 1, StatusCode::NOT_FOUND},
      {"several instances", 0, 0x4000, "", 2, StatusCode::UNIMPLEMENTED},
      {"short value", 0, 0x9000, bytes({1, 2}), 1, StatusCode::INVALID_ARGUMENT},
      {"long value", 0, 0x4204, bytes({1, 2, 3}), 1, StatusCode::INVALID_ARGUMENT},
      {"write to no such chip", 5, 0x4204, bytes({1, 2}), 1, StatusCode::NOT_FOUND},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    std::string data;
    grpc::Status s = r.write.empty() ? readReg(r.chip, r.addr, &data, r.count) : writeReg(r.chip, r.addr, r.write);
    EXPECT_EQ(s.error_code(), r.code);
    EXPECT_FALSE(s.error_message().empty());
  }
  // The refused two-byte write was aimed at this register, so its unchanged value shows that a
  // refusal leaves no partial write behind.
  EXPECT_EQ(board_.state().chipRegisterValue(0, 0x9000), orvan4sim::kDefaultChipIdBase);
}

// The board's register list, checked against the counts its clients rely on:
// a snapshot without pixel groups reads 1575 instances (8743 with them, 119
// registers for one instance each) and serialises to 268,912 bytes.
TEST(SimBoardRegisterList, AgreesWithTheSnapshotCounts) {
  const auto& regs = orvan4sim::tpx4Registers();
  ASSERT_EQ(regs.size(), 125u);
  // These four names are left out of every sum. With the two pixel group registers they account
  // for the difference between the 125 listed registers and the 119 counted rows.
  auto skippedAlways = [](const std::string& n) {
    return n == "REG_PACKETREADBOTTOM" || n == "REG_PACKETREADTOP" || n == "REG_SP_BROADCAST" ||
           n == "REG_PIXEL_BROADCAST";
  };
  auto pixelGroup = [](const std::string& n) { return n == "REG_PIXEL_GR_TOP" || n == "REG_PIXEL_GR_BOT"; };
  long instances = 0, withGroups = 0, rows = 0, block = 0;
  for (const auto& r : regs) {
    if (skippedAlways(r.name)) continue;
    // Added before the pixel group check, so this sum includes the groups. They make up 8743 -
    // 1575 = 7168 instances.
    withGroups += r.count;
    if (pixelGroup(r.name)) continue;
    ++rows;
    instances += r.count;
    // Each instance costs 8 bytes plus its value rounded up to a multiple of 8. A 2-byte register
    // takes 8 + 8 = 16 bytes and a 48-byte one takes 8 + 48 = 56. The cast makes the product a
    // long before it is summed.
    block += static_cast<long>(r.count) * (8 + (r.width + 7) / 8 * 8);
  }
  EXPECT_EQ(instances, 1575);
  EXPECT_EQ(withGroups, 8743);
  EXPECT_EQ(rows, 119);
  EXPECT_EQ(block, 268912);
  // 0x6EFF is the last address of its register and 0x6F00 falls into the gap after it, so the pair
  // checks the upper bound of the lookup.
  EXPECT_EQ(orvan4sim::findTpx4Register(0x6F00), nullptr);
  EXPECT_STREQ(orvan4sim::findTpx4Register(0x6EFF)->name, "REG_PIXEL_GR_BOT");
  EXPECT_STREQ(orvan4sim::findTpx4Register(0xC300)->name, "REG_PLL_TOP_CONF");
}

TEST_F(SimBoardTest, PacketRegistersPopQueuedPackets) {
  using orvan4sim::kEmptyPacket;
  // One read takes four queued packets and returns them in reverse: the first queued fills the
  // last 8 bytes and the fourth fills the first 8. The second entry is an empty packet, which must
  // keep its place and not be skipped.
  board_.state().queuePacketRead(0, 0x4203, {0x1111111111111111ULL, kEmptyPacket, 0x3333333333333333ULL, 0x0102030405060708ULL});
  std::string data;
  ASSERT_TRUE(readReg(0, 0x4203, &data).ok());
  ASSERT_EQ(data.size(), 32u);
  // PACKET3 leads on the wire, most significant byte first.
  EXPECT_EQ(data.substr(0, 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(data.substr(8, 8), std::string(8, '\x33'));
  EXPECT_EQ(data.substr(16, 8), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(data.substr(24, 8), std::string(8, '\x11'));
  // Nothing queued: four empty packets; the top half has its own queue.
  const std::string empty4 = data.substr(16, 8) + data.substr(16, 8) + data.substr(16, 8) + data.substr(16, 8);
  ASSERT_TRUE(readReg(0, 0x4203, &data).ok());
  EXPECT_EQ(data, empty4);
  // Queued at 0xC203 and then read at 0x4203 first: a queue shared between the two addresses would
  // hand the packets to the wrong read.
  board_.state().queuePacketRead(0, 0xC203, {1, 2, 3, 4});
  ASSERT_TRUE(readReg(0, 0x4203, &data).ok());
  EXPECT_EQ(data, empty4);
  ASSERT_TRUE(readReg(0, 0xC203, &data).ok());
  EXPECT_EQ(data.substr(24, 8), bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  // Writes to the packet registers are ignored.
  ASSERT_TRUE(writeReg(0, 0x4203, std::string(32, '\x55')).ok());
  ASSERT_TRUE(readReg(0, 0x4203, &data).ok());
  EXPECT_EQ(data, empty4);
}

TEST_F(SimBoardTest, ReadoutConfigurationPerChip) {
  // Set on chip 1 alone, so the loop sees the default on chip 0 and the changed mode on chip 1. A
  // single mode for the whole board would fail one of the two.
  board_.state().setReadoutMode(1, rpc::TPX4_READOUT_FRAME8);
  for (uint32_t chip : {0u, 1u}) {
    grpc::ClientContext ctx;
    rpc::ChipIndex req;
    req.set_idx(chip);
    rpc::Tpx4ReadoutConfig config;
    ASSERT_TRUE(tpx4_->ReadoutGetConfig(&ctx, req, &config).ok());
    EXPECT_EQ(config.idx(), static_cast<int32_t>(chip));
    EXPECT_EQ(config.mode(), chip == 0 ? rpc::TPX4_READOUT_TOA_TOT : rpc::TPX4_READOUT_FRAME8);
  }
  {
    grpc::ClientContext ctx;
    rpc::Tpx4ReadoutConfig set;
    set.set_idx(0);
    set.set_mode(rpc::TPX4_READOUT_PC24);
    rpc::Empty none;
    ASSERT_TRUE(tpx4_->ReadoutSetConfig(&ctx, set, &none).ok());
  }
  rpc::Tpx4ReadoutConfig config;
  // Read from the state and not through ReadoutGetConfig, so the set call is checked without
  // relying on the matching get call.
  ASSERT_TRUE(board_.state().readoutConfig(0, &config).ok());
  EXPECT_EQ(config.mode(), rpc::TPX4_READOUT_PC24);
  grpc::ClientContext ctx;
  rpc::ChipIndex missing;
  missing.set_idx(9);
  EXPECT_EQ(tpx4_->ReadoutGetConfig(&ctx, missing, &config).error_code(), StatusCode::NOT_FOUND);
}

TEST_F(SimBoardTest, InjectedFaults) {
  board_.calls().setFault("ReadReg", Fault::status(StatusCode::INTERNAL, "chip on fire"));
  std::string data;
  grpc::Status s = readReg(0, 0x9000, &data);
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "chip on fire");
  EXPECT_TRUE(data.empty());
  board_.calls().clearFault("ReadReg");
  EXPECT_TRUE(readReg(0, 0x9000, &data).ok());

  // A fault for a number of calls wears off.
  Fault once = Fault::status(StatusCode::UNAVAILABLE, "busy");
  // With times at 1 the fault hits the first WriteReg and the second goes through without a
  // clearFault. The ReadReg fault above had no such limit and had to be cleared.
  once.times = 1;
  board_.calls().setFault("WriteReg", once);
  EXPECT_EQ(writeReg(0, 0x4204, bytes({0, 1})).error_code(), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(writeReg(0, 0x4204, bytes({0, 1})).ok());

  // Replies of the wrong length: cut or zero-filled on the most significant side.
  board_.state().setChipRegisterValue(0, 0x9000, 0x12345678);
  // A length fault leaves the status OK and changes the size of the reply. From 0x12345678, length
  // 2 keeps the low bytes 56 78, while length 6 puts two zero bytes in front. Setting a second
  // fault for a method replaces the first.
  board_.calls().setFault("ReadReg", Fault::length(2));
  ASSERT_TRUE(readReg(0, 0x9000, &data).ok());
  EXPECT_EQ(data, bytes({0x56, 0x78}));
  board_.calls().setFault("ReadReg", Fault::length(6));
  ASSERT_TRUE(readReg(0, 0x9000, &data).ok());
  EXPECT_EQ(data, bytes({0, 0, 0x12, 0x34, 0x56, 0x78}));

  // For replies that are lists, the length counts items and not bytes: three reads are answered by
  // one value, and a length of 0 empties the chip and sensor lists below.
  board_.calls().setFault("RegMapAccess", Fault::length(1));
  rpc::RegMapValueList values;
  ASSERT_TRUE(regMap({action(rpc::READ, 0), action(rpc::READ, 4), action(rpc::READ, 8)}, &values).ok());
  EXPECT_EQ(values.items_size(), 1);

  board_.calls().setFault("GetPixelChipInfo", Fault::length(0));
  board_.calls().setFault("SenseNow", Fault::length(0));
  {
    grpc::ClientContext ctx;
    rpc::PixelChipList chips;
    ASSERT_TRUE(control_->GetPixelChipInfo(&ctx, rpc::Empty(), &chips).ok());
    EXPECT_EQ(chips.items_size(), 0);
  }
  {
    grpc::ClientContext ctx;
    rpc::StringList ids;
    ids.add_items(orvan4sim::kAdcVoltageId);
    rpc::DataPointList points;
    ASSERT_TRUE(peripheral_->SenseNow(&ctx, ids, &points).ok());
    EXPECT_EQ(points.items_size(), 0);
  }

  // A delay longer than the client waits.
  board_.calls().clearFaults();
  board_.calls().setFault("GetSerial", Fault::delayed(std::chrono::seconds(3)));
  grpc::ClientContext ctx;
  // The deadline of 100 ms is far shorter than the injected delay of 3 s, so the client gives up
  // first and the status is made on its own side.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  rpc::Int64Value serial;
  EXPECT_EQ(control_->GetSerial(&ctx, rpc::Empty(), &serial).error_code(), StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(SimBoardTest, CallLogKeepsOrderSummaryAndRequest) {
  std::string data;
  ASSERT_TRUE(readReg(1, 0x9000, &data).ok());
  ASSERT_TRUE(writeReg(0, 0x4204, bytes({0x00, 0x02})).ok());
  rpc::RegMapValueList values;
  ASSERT_TRUE(regMap({action(rpc::WRITE, 0x9C, 0x10), action(rpc::MODIFY, 0x9C, 1, 0xFF), action(rpc::READ, 0x7C)},
                     &values)
                  .ok());
  {
    grpc::ClientContext ctx;
    rpc::ShutdownRequest req;
    req.set_action(rpc::REBOOT);
    rpc::Empty none;
    ASSERT_TRUE(control_->Shutdown(&ctx, req, &none).ok());
  }
  // The fault is set after the successful read, so the log ends up with two ReadReg entries, one
  // that succeeded and one that failed, among five calls in total.
  board_.calls().setFault("ReadReg", Fault::status(StatusCode::INTERNAL, "x"));
  EXPECT_FALSE(readReg(0, 0x4000, &data).ok());  // failed calls are logged too

  std::vector<orvan4sim::CallRecord> calls = board_.calls().calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "ReadReg");
  EXPECT_EQ(calls[0].summary, "idx=1 addr=0x9000 count=1 stride=1");
  EXPECT_EQ(calls[1].method, "WriteReg");
  EXPECT_EQ(calls[1].summary, "idx=0 addr=0x4204 count=1 stride=1 data=0002");
  EXPECT_EQ(calls[2].method, "RegMapAccess");
  EXPECT_EQ(calls[2].summary, "WRITE 0x43C0009C=0x10; MODIFY 0x43C0009C=0x1/0xFF; READ 0x43C0007C");
  EXPECT_EQ(calls[3].summary, "action=REBOOT");
  EXPECT_EQ(calls[4].summary, "idx=0 addr=0x4000 count=1 stride=1");
  rpc::WriteRegRequest sent;
  // The log keeps the request in serialised form next to the readable summary, so a test can parse
  // it back and check fields exactly.
  ASSERT_TRUE(sent.ParseFromString(calls[1].request));
  EXPECT_EQ(sent.data(), bytes({0x00, 0x02}));
  EXPECT_EQ(board_.calls().count("ReadReg"), 2u);
  EXPECT_EQ(board_.state().shutdownActions(), std::vector<rpc::ShutdownAction>{rpc::REBOOT});

  board_.calls().clearCalls();
  EXPECT_TRUE(board_.calls().calls().empty());
}

TEST_F(SimBoardTest, CallLogTakesConcurrentCalls) {
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has a register of its own, 0x4D00 to 0x4D07, spread over both chips, so the
    // calls overlap without disputing a value. What is at stake is the log: 8 threads with 25
    // calls each must leave exactly 200 entries per method. The index t is captured by value
    // because the loop variable changes.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string data;
        EXPECT_TRUE(writeReg(t % 2, 0x4D00 + (t % 14), bytes({static_cast<uint8_t>(t), static_cast<uint8_t>(i)})).ok());
        EXPECT_TRUE(readReg(t % 2, 0x4D00 + (t % 14), &data).ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(board_.calls().count("WriteReg"), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(board_.calls().count("ReadReg"), static_cast<size_t>(kThreads * kCalls));
}

TEST_F(SimBoardTest, PlainOperationsAnswerOk) {
  rpc::Empty none;
  {
    grpc::ClientContext ctx;
    EXPECT_TRUE(control_->ResetPixelChips(&ctx, rpc::Empty(), &none).ok());
  }
  {
    grpc::ClientContext ctx;
    rpc::ChipIndex chip;
    EXPECT_TRUE(tpx4_->PixelMatrixReset(&ctx, chip, &none).ok());
  }
  {
    grpc::ClientContext ctx;
    rpc::XGbeConfig config;
    config.set_idx(1);
    config.mutable_primary()->set_source_ip("127.0.0.1");
    config.mutable_primary()->set_dest_ip("127.0.0.1");
    config.mutable_primary()->set_port(8192);
    EXPECT_TRUE(dataStream_->ConfigXGbe(&ctx, config, &none).ok());
    ASSERT_EQ(board_.state().xgbeConfigs().size(), 1u);
    EXPECT_EQ(board_.state().xgbeConfigs()[0].primary().port(), 8192u);
  }
  {
    grpc::ClientContext ctx;
    rpc::LinkConfigList links;
    EXPECT_TRUE(dataStream_->GetConfig(&ctx, rpc::Empty(), &links).ok());
  }
  {
    grpc::ClientContext ctx;
    rpc::StringList ids;
    ids.add_items(orvan4sim::kAdcVoltageId);
    // An id the board does not know still gets a data point, marked invalid, so the reply has as
    // many points as the request has ids.
    ids.add_items("carrier/unknown");
    rpc::DataPointList points;
    ASSERT_TRUE(peripheral_->SenseNow(&ctx, ids, &points).ok());
    ASSERT_EQ(points.items_size(), 2);
    EXPECT_EQ(points.items(0).value().float_value(), orvan4sim::kDefaultAdcVoltage);
    EXPECT_TRUE(points.items(0).valid());
    EXPECT_FALSE(points.items(1).valid());
  }
}

class PacketStreamTest : public SimBoardTest {
 protected:
  // Collects the stream message by message, so tests can compare the grouping as well as the
  // words. Finish is called after Read has returned false, and it delivers the server's final
  // status. The caller owns the context, which has to outlive the reader.
  std::vector<std::vector<uint64_t>> readAll(grpc::ClientContext* ctx, grpc::Status* end) {
    rpc::ChipIndex chip;
    auto reader = tpx4_->PacketReadout(ctx, chip);
    std::vector<std::vector<uint64_t>> got;
    rpc::Tpx4Packets msg;
    while (reader->Read(&msg)) got.emplace_back(msg.packets().begin(), msg.packets().end());
    *end = reader->Finish();
    return got;
  }
};

TEST_F(PacketStreamTest, StreamsTheScriptThenEnds) {
  orvan4sim::PacketStreamScript script;
  // The empty message in the middle must arrive as a message of its own. The last word has its
  // high bits set, to show that the full 64 bits survive.
  script.messages = {{1, 2, 3}, {}, {0xFFFFFFFF00000000ULL}};
  script.interval = std::chrono::milliseconds(1);
  board_.state().setPacketStream(script);
  for (int run = 0; run < 2; ++run) {  // every call gets the whole script
    grpc::ClientContext ctx;
    grpc::Status end;
    EXPECT_EQ(readAll(&ctx, &end), script.messages);
    EXPECT_TRUE(end.ok());
  }
  script.endStatus = grpc::Status(StatusCode::ABORTED, "link lost");
  board_.state().setPacketStream(script);
  grpc::ClientContext ctx;
  grpc::Status end;
  readAll(&ctx, &end);
  EXPECT_EQ(end.error_code(), StatusCode::ABORTED);
}

TEST_F(PacketStreamTest, ClientCancellationEndsAnOpenStream) {
  orvan4sim::PacketStreamScript script;
  script.messages = {{7}};
  // Keeps the stream open after the last message, so the second Read below has something to block
  // on until the cancellation.
  script.holdOpen = true;
  board_.state().setPacketStream(script);
  grpc::ClientContext ctx;
  rpc::ChipIndex chip;
  auto reader = tpx4_->PacketReadout(&ctx, chip);
  rpc::Tpx4Packets msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.packets(0), 7u);
  // The server counts its open streams on another thread, so the number may lag behind what the
  // client has seen and is polled instead of compared once.
  EXPECT_TRUE(waitFor([&] { return board_.openPacketStreams() == 1; }));

  // The cancel has to come from a second thread because this one is about to block in Read. The
  // short sleep gives Read time to start waiting. The thread borrows ctx by reference and is
  // joined before ctx goes away.
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.TryCancel();
  });
  EXPECT_FALSE(reader->Read(&msg));  // blocked until the cancel
  cancel.join();
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  EXPECT_TRUE(waitFor([&] { return board_.openPacketStreams() == 0; }));
  EXPECT_EQ(board_.cancelledPacketStreams(), 1);
}

TEST_F(PacketStreamTest, StoppingTheBoardEndsAnOpenStream) {
  orvan4sim::PacketStreamScript script;
  // No messages are scripted, so the handler is merely waiting when stop is called. The wait for
  // an open stream makes sure the call has reached the server first.
  script.holdOpen = true;
  board_.state().setPacketStream(script);
  grpc::ClientContext ctx;
  rpc::ChipIndex chip;
  auto reader = tpx4_->PacketReadout(&ctx, chip);
  ASSERT_TRUE(waitFor([&] { return board_.openPacketStreams() == 1; }));
  // Stop must wake the waiting handler. A handler that watched for client cancellation alone would
  // keep the stream open, and the Read below would not return.
  board_.stop();
  rpc::Tpx4Packets msg;
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_FALSE(reader->Finish().ok());
}

TEST(SimBoardStart, RefusesAnAddressInUse) {
  SimBoard first(1), second(1);
  first.start();
  // The port comes from the first board, which is already listening, so the clash does not depend
  // on a fixed port being free.
  EXPECT_THROW(second.start("127.0.0.1:" + std::to_string(first.port())), std::runtime_error);
}

// --- the UDP data stream ---

TEST(UdpStreamPattern, WordsAreHeartbeatsAndPixelHits) {
  using orvan4sim::streamWord;
  EXPECT_EQ(streamWord(0), 224ULL << 55);                       // heartbeat, value 0, bottom
  EXPECT_EQ(streamWord(16), (1ULL << 63) | (224ULL << 55) | 16);  // heartbeat, top
  EXPECT_EQ(streamWord(1), (1ULL << 55) | (1ULL << 1));           // EoC 1, ToT 1
  // The index splits into EoC = i % 224, pixnr = i / 224 % 512 and ToA = i / 114688, where 114688
  // is 224 * 512. Here i is 345191. ToT carries the low 11 bits of the index, 1127, and bit 4 of
  // the index selects the half, here 0 for bottom.
  const uint64_t i = 114688ULL * 3 + 224 * 5 + 7;                 // ToA 3, pixnr 5, EoC 7
  EXPECT_EQ(streamWord(i), ((i >> 4 & 1) << 63) | (7ULL << 55) | (5ULL << 46) | (3ULL << 30) | ((i & 0x7FF) << 1));
  for (uint64_t k = 0; k < 4096; ++k) {
    // A hit has an EoC of 0 to 223, so 224 marks a heartbeat without doubt. One falls on each
    // index divisible by 16.
    const uint64_t eoc = (streamWord(k) >> 55) & 0xFF;
    EXPECT_EQ(k % 16 == 0, eoc == 224);
    EXPECT_LE(eoc, 224u);
  }
}

TEST(UdpStreamPattern, WordIndexIsRecoverable) {
  // The values sit at the edges of the fields: 223 is the last EoC, 114687 the last pixel before
  // ToA steps, and 7516192767 is 114688 * 65536 - 1, the last index whose ToA fits in 16 bits.
  for (uint64_t i : {0ULL, 1ULL, 15ULL, 16ULL, 223ULL, 114687ULL, 114688ULL, 123456789ULL, 7516192767ULL}) {
    uint64_t back = ~0ULL;
    ASSERT_TRUE(orvan4sim::streamWordIndex(orvan4sim::streamWord(i), &back)) << i;
    EXPECT_EQ(back, i);
  }
  uint64_t index;
  EXPECT_FALSE(orvan4sim::streamWordIndex(0x1E, &index));  // idle word
  EXPECT_FALSE(orvan4sim::streamWordIndex(orvan4sim::kEmptyPacket, &index));
  // Flipping this bit turns ToT from 5 into 4 while EoC still says 5. ToT repeats the low bits of
  // the index, so no index yields this word and it must be refused.
  EXPECT_FALSE(orvan4sim::streamWordIndex(orvan4sim::streamWord(5) ^ 0x2, &index));
}

TEST(UdpStreamPattern, VerifierFindsTheFirstWrongByteAtAnyOffset) {
  std::vector<uint8_t> buf(1000);
  orvan4sim::fillStreamBytes(buf.data(), buf.size(), 13);  // starts inside word 1
  uint64_t w1 = orvan4sim::streamWord(1);
  // Stream byte 13 is byte 5 of word 1, and shifting by 40 bits picks that byte: words are laid
  // out least significant byte first.
  EXPECT_EQ(buf[0], static_cast<uint8_t>(w1 >> 40));
  std::string error;
  EXPECT_TRUE(orvan4sim::verifyStreamBytes(buf.data(), buf.size(), 13, &error)) << error;
  // Offset 21 is exactly one word further on, so the position within a word is the same and just
  // the index differs. The verifier must notice that too.
  EXPECT_FALSE(orvan4sim::verifyStreamBytes(buf.data(), buf.size(), 21));
  buf[700] ^= 0x10;
  EXPECT_FALSE(orvan4sim::verifyStreamBytes(buf.data(), buf.size(), 13, &error));
  // The error names the position in the stream and not in the buffer: 13 + 700 = 713.
  EXPECT_NE(error.find("stream byte 713 "), std::string::npos) << error;
}

// A UDP socket on 127.0.0.1 that collects datagrams.
class UdpSink {
 public:
  // port_ is derived from fd_, which works because fd_ is declared before it: members are
  // initialised in declaration order, not in the order written here.
  UdpSink() : fd_(orvan4test::boundSocket(SOCK_DGRAM)), port_(orvan4test::localPort(fd_)) {
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);  // root only; else the default
  }
  ~UdpSink() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Receives until `total` bytes came or nothing arrives for 5 s.
  void receive(uint64_t total) {
    // Larger than the biggest UDP payload, so no datagram is truncated by recv and the recorded
    // sizes are the true ones.
    std::vector<uint8_t> buf(70000);
    while (data.size() < total) {
      pollfd p{fd_, POLLIN, 0};
      // The 5 s limit starts afresh for each datagram. On a timeout or an error the method just
      // returns, so callers have to compare the collected size with what they expected.
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return;
      sizes.push_back(static_cast<size_t>(n));
      data.insert(data.end(), buf.begin(), buf.begin() + n);
    }
  }

  std::vector<uint8_t> data;
  std::vector<size_t> sizes;

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(UdpStreamGenerator, SendsExactlyTheStreamInDatagramsOfTheGivenSize) {
  // 300001 bytes in datagrams of 1004 make 298 full ones and a last one of 809; since 1004 is not
  // a multiple of 8, words also straddle datagrams. 8192 * 40 divides evenly and must not add an
  // empty datagram. 100 bytes at size 9000 give a single short one.
  struct Case {
    size_t datagram;
    uint64_t total;
  } cases[] = {{1004, 300001}, {8192, 8192 * 40}, {9000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    UdpSink sink;
    orvan4sim::UdpStreamConfig config;
    config.port = sink.port();
    config.datagramSize = c.datagram;
    config.totalBytes = c.total;
    config.rateBytesPerSecond = 50 * 1000 * 1000;  // well within what the sink drains
    orvan4sim::UdpStreamGenerator gen(config);
    std::string error;
    ASSERT_TRUE(gen.start(&error)) << error;
    // The socket was bound when the sink was constructed, so datagrams that arrive before this
    // call wait in its buffer.
    sink.receive(c.total);
    gen.wait();
    EXPECT_TRUE(gen.finished());
    EXPECT_EQ(gen.error(), "");
    EXPECT_EQ(gen.bytesSent(), c.total);
    ASSERT_EQ(sink.data.size(), c.total);
    EXPECT_TRUE(orvan4sim::verifyStreamBytes(sink.data.data(), sink.data.size(), 0, &error)) << error;
    const size_t full = c.total / c.datagram, rest = c.total % c.datagram;
    ASSERT_EQ(sink.sizes.size(), full + (rest ? 1 : 0));
    EXPECT_EQ(gen.datagramsSent(), sink.sizes.size());
    for (size_t k = 0; k < full; ++k) EXPECT_EQ(sink.sizes[k], c.datagram);
    if (rest) {
      EXPECT_EQ(sink.sizes.back(), rest);
    }
  }
}

TEST(UdpStreamGenerator, EndlessStreamStopsOnRequest) {
  UdpSink sink;
  orvan4sim::UdpStreamConfig config;
  config.port = sink.port();
  config.datagramSize = 800;
  config.rateBytesPerSecond = 1000 * 1000;
  orvan4sim::UdpStreamGenerator gen(config);
  std::string error;
  ASSERT_TRUE(gen.start(&error)) << error;
  // Waiting for 8000 bytes, ten datagrams, proves the stream is running before it is stopped. The
  // generator may have sent more by then, hence the lower bound below.
  sink.receive(8000);
  gen.stop();
  EXPECT_TRUE(gen.finished());
  EXPECT_GE(gen.bytesSent(), 8000u);
  // A stop must take effect between datagrams, so the count remains a multiple of the datagram
  // size.
  EXPECT_EQ(gen.bytesSent() % 800, 0u);
}

TEST(UdpStreamGenerator, RefusesBadSettings) {
  struct Case {
    const char* host;
    uint16_t port;
    size_t datagram;
  } cases[] = {{"127.0.0.1", 0, 1000}, {"127.0.0.1", 9, 0}, {"127.0.0.1", 9, 65508}, {"board.invalid", 9, 1000}};
  // An IPv4 packet holds at most 65535 bytes, of which 20 go to the IP header and 8 to the UDP
  // header. That leaves 65507, so 65508 is one too many. The .invalid domain is reserved and does
  // not resolve.
  for (const Case& c : cases) {
    orvan4sim::UdpStreamConfig config;
    config.host = c.host;
    config.port = c.port;
    config.datagramSize = c.datagram;
    orvan4sim::UdpStreamGenerator gen(config);
    std::string error;
    EXPECT_FALSE(gen.start(&error)) << c.host << " " << c.port << " " << c.datagram;
    EXPECT_FALSE(error.empty());
  }
}

// --- the boardsim program ---

// boardsim run as a child process with its standard output on a pipe.
class BoardsimProcess {
 public:
  explicit BoardsimProcess(std::vector<std::string> args) {
    std::vector<std::string> argv = {std::string(O4_BIN_DIR) + "/sim/boardsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child writes to out[1], duplicated onto its standard output. The parent must give up its
    // own copy of out[1] after the spawn, or a read would not report the end of the output once
    // the child has exited.
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> cargv;
    // posix_spawn wants mutable char pointers into the strings. They are taken after argv is
    // complete, since a later insert could move the strings and leave the pointers dangling.
    for (std::string& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    // posix_spawn reports failure through its return value and may leave the pid unspecified, so
    // it is set back to -1 for the destructor's check.
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~BoardsimProcess() {
    // Skips a child that was not started or was already reaped. The check also matters because
    // kill with a pid of -1 addresses every process the caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of output ("" at the end or after 20 s).
  std::string line() {
    std::string s;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out_, &c, 1) != 1) return s;
      if (c == '\n') return s;
      s += c;
    }
  }

  // The port from the first line, "boardsim listening on 127.0.0.1:PORT"; 0 when absent.
  int listeningPort() {
    const std::string first = line();
    const std::string prefix = "boardsim listening on 127.0.0.1:";
    if (first.compare(0, prefix.size(), prefix) != 0) return 0;
    return std::stoi(first.substr(prefix.size()));
  }

  int signalAndWait(int sig) {
    ::kill(pid_, sig);
    return waitExit();
  }

  // Waits without a time limit, so the child has to end by itself or have been signalled. The
  // result follows the shell's convention: the exit code, or 128 plus the signal number, such as
  // 143 for SIGTERM.
  int waitExit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgets the pid once it has been reaped, because the system may reuse the number and the
    // destructor must not kill a stranger.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(Boardsim, ServesItsSettingsAndStopsOnSignals) {
  // An exit code of 0 for both signals means the program handles them and ends normally. Dying
  // from them would show as 143 or 130.
  for (int sig : {SIGTERM, SIGINT}) {
    BoardsimProcess sim({"-n", "3", "-m", "2", "-p", "2"});
    const int port = sim.listeningPort();
    ASSERT_GT(port, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    auto control = rpc::ControlInfo::NewStub(channel);
    auto tpx4 = rpc::Timepix4::NewStub(channel);
    {
      grpc::ClientContext ctx;
      rpc::PixelChipList chips;
      ASSERT_TRUE(control->GetPixelChipInfo(&ctx, rpc::Empty(), &chips).ok());
      EXPECT_EQ(chips.items_size(), 3);
    }
    {
      grpc::ClientContext ctx;
      rpc::ChipIndex chip;
      chip.set_idx(2);
      rpc::Tpx4ReadoutConfig config;
      ASSERT_TRUE(tpx4->ReadoutGetConfig(&ctx, chip, &config).ok());
      EXPECT_EQ(config.mode(), rpc::TPX4_READOUT_FRAME8);
    }
    {
      grpc::ClientContext ctx;
      auto reader = tpx4->PacketReadout(&ctx, rpc::ChipIndex());
      rpc::Tpx4Packets msg;
      std::vector<uint64_t> words;
      int messages = 0;
      while (reader->Read(&msg)) {
        ++messages;
        words.insert(words.end(), msg.packets().begin(), msg.packets().end());
      }
      EXPECT_TRUE(reader->Finish().ok());
      EXPECT_EQ(messages, 2);
      ASSERT_EQ(words.size(), 8u);
      // The word index runs on from one message to the next: the two messages hold words 0 to 7 of
      // the pattern and do not start over.
      for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(words[k], orvan4sim::streamWord(k));
    }
    EXPECT_EQ(sim.signalAndWait(sig), 0);
  }
}

TEST(Boardsim, StreamsToADestinationAndExits) {
  UdpSink sink;
  const uint64_t total = 123456;
  BoardsimProcess sim({"-d", "127.0.0.1:" + std::to_string(sink.port()), "-s", "1500", "-b", std::to_string(total),
                       "-r", "20000000", "-w", "100", "-x"});
  ASSERT_GT(sim.listeningPort(), 0);
  sink.receive(total);
  EXPECT_EQ(sim.line(), "boardsim streaming to 127.0.0.1:" + std::to_string(sink.port()));
  // At 1500 bytes each, 123456 bytes need 82 full datagrams, 123000 bytes, and one more with the
  // remaining 456.
  EXPECT_EQ(sim.line(), "boardsim stream done: 123456 bytes in 83 datagrams");
  // No signal is sent here: the program must exit by itself once its stream is done.
  EXPECT_EQ(sim.waitExit(), 0);
  ASSERT_EQ(sink.data.size(), total);
  std::string error;
  EXPECT_TRUE(orvan4sim::verifyStreamBytes(sink.data.data(), sink.data.size(), 0, &error)) << error;
}

TEST(Boardsim, RefusesBadOptions) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-n", "x"}, {"-m", "4"}, {"-s", "0"}, {"-d", "127.0.0.1"}, {"-d", "127.0.0.1:0"}, {"-x"}, {"-q"},
           // Numbers are read whole, and ports up to 65535 (a -t first
           // bounds a board that would serve after all).
           {"-n", "2x"}, {"-n", ""}, {"-n", "-1"}, {"-b", "1k"}, {"-t", "1s"}, {"-t", "5", "-w", "0x10"},
           {"-t", "5", "-l", "127.0.0.1:70000"}, {"-t", "5", "-l", "127.0.0.1:80x"},
           {"-t", "5", "-l", "127.0.0.1:"}, {"-t", "5", "-d", "127.0.0.1:9000x"}}) {
    BoardsimProcess sim(args);
    // Exit code 2 stands for bad options, as opposed to 1 when the options are fine but the
    // address is taken, as checked at the end.
    EXPECT_EQ(sim.waitExit(), 2) << testing::PrintToString(args);
  }
  // Port 0 lets the system choose a free port. The real number is read from the output and then
  // offered to the second program to provoke the clash.
  BoardsimProcess taken({"-l", "127.0.0.1:0", "-t", "30"});
  const int port = taken.listeningPort();
  ASSERT_GT(port, 0);
  BoardsimProcess clash({"-l", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(clash.waitExit(), 1);
}

// The board on the controller's standard port, inside a network namespace
// of the test's own (never on the host's port 50051): this binary runs
// itself there with the disabled test below switched on.
TEST(Boardsim, ListensOnTheControllerPortInsideANetworkNamespace) {
  std::string output;
  // The child run needs both flags: the filter picks the one test, and without the other
  // googletest would pass over it because of its DISABLED_ prefix.
  const int rc = orvan4test::runSelfInOwnNamespaces(
      "--gtest_also_run_disabled_tests --gtest_filter=BoardsimInNamespace.DISABLED_ServesOnPort50051", &output);
  // Some systems do not let the test create a namespace. That says nothing about the board, so the
  // test is skipped and not failed.
  if (rc == orvan4test::kNoNamespace) GTEST_SKIP() << "network namespaces not permitted";
  EXPECT_EQ(rc, 0) << output;
}

// Meant to be run by the test above inside a fresh namespace, where the fixed port cannot collide
// with a service on the host. The prefix keeps it out of ordinary runs.
TEST(BoardsimInNamespace, DISABLED_ServesOnPort50051) {
  BoardsimProcess sim({"-l", "127.0.0.1:50051", "-t", "60"});
  ASSERT_EQ(sim.listeningPort(), 50051);
  auto control = rpc::ControlInfo::NewStub(grpc::CreateChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  rpc::Int64Value serial;
  ASSERT_TRUE(control->GetSerial(&ctx, rpc::Empty(), &serial).ok());
  EXPECT_EQ(serial.value(), orvan4sim::kDefaultSerial);
  EXPECT_EQ(sim.signalAndWait(SIGTERM), 0);
}

}  // namespace
