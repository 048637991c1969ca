// Orvan4Connection against the simulated board on 127.0.0.1: identity,
// board registers, service actions, failure lines, a board that cannot be
// reached (a closed local port) and one that does not answer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimBoard.h"
#include "Tpx4Connection.h"
#include "loopback_testing.h"

namespace orvan4 {
namespace {

using orvan4sim::Fault;
using orvan4sim::SimBoard;

// Each test gets a simulated two-chip board, already started, and a log stream that takes the
// connection's "### " failure lines. The connection is made only by connect(), since its
// constructor already reads the identity and so must find registers and faults in place. Members
// are destroyed in reverse order, so the connection goes before the log and the board it uses.
class BoardConnection : public testing::Test {
 protected:
  void SetUp() override { board_.start(); }

  // Board registers and identity must be set before this.
  Orvan4Connection& connect() {
    // On a second call the new connection is built before the old one is destroyed, so a reference
    // from an earlier connect() must not be used any more.
    connection_ = std::make_unique<Orvan4Connection>(board_.address(), log_);
    return *connection_;
  }

  // With two chips, positions 0 and 1 are valid and 2 is the first one out of range.
  SimBoard board_{2};
  std::ostringstream log_;
  // Null until connect() is called; tests that build their own Tpx4Connection leave it so.
  std::unique_ptr<Orvan4Connection> connection_;
};

// The RegMapAccess requests the board received.
std::vector<rpc::RegMapActionList> regMapRequests(SimBoard& board) {
  std::vector<rpc::RegMapActionList> requests;
  // The recorded bytes are parsed again, so a test checks the operation, address and mask that the
  // board was really sent, in the order of the calls.
  for (const auto& call : board.calls().calls("RegMapAccess")) {
    requests.emplace_back();
    requests.back().ParseFromString(call.request);
  }
  return requests;
}

TEST_F(BoardConnection, ReadsTheIdentityAtConnection) {
  board_.state().setBoardRegister(0x00, 0x1A2B);
  board_.state().setBoardRegister(0x7C, orvan4sim::packBitfileDate(2022, 8, 19, 10, 31, 30));
  Orvan4Connection& c = connect();
  ASSERT_TRUE(c.isConnected());
  EXPECT_EQ(board_.address(), c.controllerAddress());
  const rpc::Version v = board_.state().version();
  const rpc::Version fw = board_.state().firmwareVersion();
  // Product and build date come from the simulator's state, but the digits 1.4.2 are written out:
  // a new default version there needs a change here.
  EXPECT_EQ("'" + v.product() + "' Version 1.4.2, Build: " + v.build_date(), c.controllerVersion());
  EXPECT_EQ(v.commit_info(), c.controllerVersionCommitInfo());
  EXPECT_EQ("'" + fw.product() + "' Version -.-.-, Build: " + fw.build_date(), c.firmwareVersion());
  EXPECT_EQ(fw.commit_info(), c.firmwareVersionCommitInfo());
  // One text made from two registers: 0x00 gives the number, 0x7C the packed date.
  EXPECT_EQ("0x1A2B  Date: 2022-08-19 10:31:30", c.gatewareVersion());
  EXPECT_EQ(orvan4sim::kDefaultSerial, c.serialNumber());
  ASSERT_EQ(2, c.numberOfChips());
  EXPECT_EQ(1, c.chipIndex(1));
  EXPECT_EQ(orvan4sim::kDefaultChipIdBase + 1, c.chipId(1));
  EXPECT_EQ(orvan4sim::kDefaultChipRevision, c.chipRevision(1));
  EXPECT_EQ("", log_.str());
  // Identity calls in their order, then the two gateware registers.
  const auto calls = board_.calls().calls();
  // Stops the test before calls[5] is indexed in a shorter list. Calls after the sixth are allowed
  // and not looked at.
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ("GetVersion", calls[0].method);
  EXPECT_EQ("GetFirmwareVersion", calls[1].method);
  EXPECT_EQ("GetSerial", calls[2].method);
  EXPECT_EQ("RegMapAccess", calls[3].method);
  EXPECT_EQ("RegMapAccess", calls[4].method);
  EXPECT_EQ("GetPixelChipInfo", calls[5].method);
}

TEST_F(BoardConnection, OutOfRangeChipPositionsAreHarmless) {
  Orvan4Connection& c = connect();
  // One below the range, the first past the end, and one far beyond. The chip id is unsigned, so
  // its answer for "no such chip" is 0 where the other two give -1.
  for (int position : {-1, 2, 1000}) {
    EXPECT_EQ(-1, c.chipIndex(position));
    EXPECT_EQ(0u, c.chipId(position));
    EXPECT_EQ(-1, c.chipRevision(position));
  }
}

// No field is checked for being a real date. All ones gives the largest value of each field: year
// 2000 + 63 (6 bits), month 15 (4 bits), day and hour 31 (5 bits each), minute and second 63 (6
// bits each), together the 32 bits of the word.
TEST_F(BoardConnection, GatewareDateFieldsPrintedAsTheyAre) {
  struct Case { uint32_t word; const char* text; };
  const Case cases[] = {
      {0, "0x5  Date: 2000-00-00 00:00:00"},
      {0xFFFFFFFF, "0x5  Date: 2063-15-31 31:63:63"},
  };
  for (const Case& k : cases) {
    board_.state().setBoardRegister(0x00, 5);
    board_.state().setBoardRegister(0x7C, k.word);
    // The text is read at construction, so each case needs a connection of its own, made after its
    // registers are set.
    EXPECT_EQ(k.text, connect().gatewareVersion());
  }
}

TEST_F(BoardConnection, FailedGatewareReadLeavesItEmpty) {
  // Set before connect(), so that it hits the register reads made during construction. An error
  // status is an answer from the board, hence the connection still counts as connected below.
  board_.calls().setFault("RegMapAccess", Fault::status(grpc::StatusCode::INTERNAL, "bus error"));
  Orvan4Connection& c = connect();
  EXPECT_TRUE(c.isConnected());
  EXPECT_EQ("", c.gatewareVersion());
  // Only the first register was tried.
  EXPECT_EQ("### ControlInfo::RegMapAccess(): bus error\n", log_.str());
  EXPECT_EQ(1u, board_.calls().count("RegMapAccess"));
}

TEST_F(BoardConnection, CloseConnectionKeepsTheOtherTexts) {
  Orvan4Connection& c = connect();
  // Copied before closing, so the comparison below is with the text as it was while connected.
  const std::string firmware = c.firmwareVersion();
  c.closeConnection();
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ("<disconnected>", c.controllerVersion());
  EXPECT_EQ(firmware, c.firmwareVersion());
  EXPECT_EQ(orvan4sim::kDefaultSerial, c.serialNumber());
}

TEST_F(BoardConnection, BoardRegisterReadAndWrites) {
  Orvan4Connection& c = connect();
  // Drops the register reads made at connection, so that requests[0] below is the first one of
  // this test.
  board_.calls().clearCalls();
  board_.state().setBoardRegister(0x9C, 0x12345678);
  uint32_t value = 0;
  EXPECT_TRUE(c.readOrvanReg(0x9C, &value));
  EXPECT_EQ(0x12345678u, value);

  EXPECT_TRUE(c.writeOrvanReg(0x9C, 0xAABBCCDD, 0));
  EXPECT_EQ(0xAABBCCDDu, board_.state().boardRegister(0x9C));
  // A mask of 0 writes the whole word with WRITE; another mask sends MODIFY, which changes only
  // the bits set in it. Here 0xAABBCCDD keeps its upper 24 bits and the low byte becomes 0x11,
  // giving 0xAABBCC11.
  EXPECT_TRUE(c.writeOrvanReg(0x9C, 0x00000011, 0x00FF));
  EXPECT_EQ(0xAABBCC11u, board_.state().boardRegister(0x9C));

  const auto requests = regMapRequests(board_);
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(rpc::READ, requests[0].items(0).oper());
  // Callers pass an offset; the request carries the bus address, 0x43C00000 + 0x9C.
  EXPECT_EQ(0x43C0009Cu, requests[0].items(0).addr());
  EXPECT_EQ(rpc::WRITE, requests[1].items(0).oper());
  EXPECT_EQ(0x43C0009Cu, requests[1].items(0).addr());
  EXPECT_EQ(0u, requests[1].items(0).mask());
  EXPECT_EQ(rpc::MODIFY, requests[2].items(0).oper());
  EXPECT_EQ(0xFFu, requests[2].items(0).mask());
  EXPECT_EQ("", log_.str());
}

TEST_F(BoardConnection, ReadAllBoardRegistersInOneCall) {
  // The table ends at a row with an empty name. Each register gets a value made from its own
  // offset, so a value stored under the wrong address would show: offset 0xA8 holds 0x10A8.
  for (const orvan4reg_s* r = ORVAN4_REG; r->name[0] != '\0'; ++r) {
    board_.state().setBoardRegister(r->offset, 0x1000 + r->offset);
  }
  Orvan4Connection& c = connect();
  board_.calls().clearCalls();
  const auto values = c.readOrvanRegAll();
  ASSERT_EQ(43u, values.size());
  // The result is keyed by bus address, not by offset.
  EXPECT_EQ(0x10A8u, values.at(0x43C000A8));
  EXPECT_EQ(0x1000u, values.begin()->second);
  ASSERT_EQ(1u, board_.calls().count("RegMapAccess"));
  EXPECT_EQ(43, regMapRequests(board_)[0].items_size());

  // The reply now holds one value too few. The 42 that came are still returned, and the shortage
  // is logged.
  board_.calls().setFault("RegMapAccess", Fault::length(42));
  EXPECT_EQ(42u, c.readOrvanRegAll().size());
  EXPECT_EQ("### readOrvanRegAll(): received 42 values, expected 43\n", log_.str());
}

TEST_F(BoardConnection, ReplyWithoutValueIsAFailure) {
  Orvan4Connection& c = connect();
  board_.calls().setFault("RegMapAccess", Fault::length(0));
  // Starts away from 0 to show that a failed read overwrites the caller's variable with 0; volts
  // below does the same.
  uint32_t value = 7;
  EXPECT_FALSE(c.readOrvanReg(0, &value));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(0u, log_.str().find("### ControlInfo::RegMapAccess(): "));

  // Emptied so that the next failure line again starts at position 0.
  log_.str("");
  board_.calls().setFault("SenseNow", Fault::length(0));
  float volts = 3;
  EXPECT_FALSE(c.readChipboardAdc(&volts));
  EXPECT_EQ(0, volts);
  EXPECT_EQ(0u, log_.str().find("### Peripheral::SenseNow(): "));
}

TEST_F(BoardConnection, ServiceCalls) {
  Orvan4Connection& c = connect();
  float volts = 0;
  EXPECT_TRUE(c.readChipboardAdc(&volts));
  EXPECT_FLOAT_EQ(orvan4sim::kDefaultAdcVoltage, volts);
  EXPECT_TRUE(c.resetChips());
  EXPECT_EQ(1u, board_.calls().count("ResetPixelChips"));

  // The first address is the source and the second the destination, as the checks on the received
  // message show.
  EXPECT_TRUE(c.config10GbE(1, "192.168.1.2", "192.168.1.1", 8192));
  const auto configs = board_.state().xgbeConfigs();
  ASSERT_EQ(1u, configs.size());
  EXPECT_EQ(1u, configs[0].idx());
  EXPECT_FALSE(configs[0].ignorelockstate());
  EXPECT_EQ("192.168.1.2", configs[0].primary().source_ip());
  EXPECT_EQ("192.168.1.1", configs[0].primary().dest_ip());
  EXPECT_EQ(8192u, configs[0].primary().port());
  EXPECT_FALSE(configs[0].has_secondary());

  rpc::LinkConfigList links;
  links.add_items()->set_path(rpc::DSPATH_XGBE);
  board_.state().setLinkConfig(links);
  rpc::LinkConfigList got;
  EXPECT_TRUE(c.getStreamConfig(&got));
  ASSERT_EQ(1, got.items_size());
  EXPECT_EQ(rpc::DSPATH_XGBE, got.items(0).path());
  EXPECT_EQ("", log_.str());
}

TEST_F(BoardConnection, ShutdownActionsByExactName) {
  Orvan4Connection& c = connect();
  EXPECT_TRUE(c.shutdownAction("stop"));
  EXPECT_TRUE(c.shutdownAction("restart"));
  EXPECT_TRUE(c.shutdownAction("shutdown"));
  EXPECT_TRUE(c.shutdownAction("reboot"));
  // The board keeps the actions in the order received, so this also ties each name to its own
  // action.
  const std::vector<rpc::ShutdownAction> expected = {rpc::STOP_SERVICE, rpc::RESTART_SERVICE,
                                                     rpc::SHUTDOWN, rpc::REBOOT};
  EXPECT_EQ(expected, board_.state().shutdownActions());
  EXPECT_FALSE(c.shutdownAction("Stop"));
  EXPECT_EQ("### Unknown 'action' identifier: Stop\n", log_.str());
  // Still four: the unknown name "Stop" was refused before a request went out.
  EXPECT_EQ(4u, board_.calls().count("Shutdown"));
}

// Each operation's failure line for a failed RPC; the library's own message
// text is not compared.
TEST_F(BoardConnection, FailureLinesOfFailedCalls) {
  Orvan4Connection& c = connect();
  struct Case {
    const char* method;
    const char* prefix;
    std::function<bool()> call;
  };
  uint32_t value = 0;
  float volts = 0;
  rpc::LinkConfigList links;
  // The calls capture the local variables by reference and run only in the loop below. Methods
  // that share an RPC, such as register read and write, share its prefix too.
  const Case cases[] = {
      {"RegMapAccess", "### ControlInfo::RegMapAccess(): ", [&] { return c.readOrvanReg(4, &value); }},
      {"RegMapAccess", "### ControlInfo::RegMapAccess(): ", [&] { return c.writeOrvanReg(4, 1, 0); }},
      {"ResetPixelChips", "### ControlInfo::ResetPixelChips(): ", [&] { return c.resetChips(); }},
      {"SenseNow", "### Peripheral::SenseNow(): ", [&] { return c.readChipboardAdc(&volts); }},
      {"Shutdown", "### ControlInfo::Shutdown(reboot): ", [&] { return c.shutdownAction("reboot"); }},
      {"ConfigXGbe", "### DataStream::ConfigXGbe(): ", [&] { return c.config10GbE(0, "a", "b", 1); }},
      {"GetConfig", "### DataStream::GetConfig(): ", [&] { return c.getStreamConfig(&links); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    // Without this the line count below would include the lines of earlier cases.
    log_.str("");
    board_.calls().setFault(k.method, Fault::status(grpc::StatusCode::UNAVAILABLE, "injected"));
    EXPECT_FALSE(k.call());
    board_.calls().clearFaults();
    const std::string line = log_.str();
    EXPECT_EQ(0u, line.find(k.prefix)) << line;
    // One newline, and that at the end: the failure is one complete line.
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
    EXPECT_EQ('\n', line.back());
  }
  log_.str("");
  board_.calls().setFault("RegMapAccess", Fault::status(grpc::StatusCode::INTERNAL, "x"));
  EXPECT_TRUE(c.readOrvanRegAll().empty());
  // The injected text "x" shows that this call still went out: the failed calls before it did not
  // mark the board as not answering. A failed bulk read logs two lines, the RPC's own and the
  // count of values.
  EXPECT_EQ("### ControlInfo::RegMapAccess(): x\n"
            "### readOrvanRegAll(): received 0 values, expected 43\n",
            log_.str());
}

// A local TCP port that refuses connections for as long as the object lives.
class ClosedPort {
 public:
  // Bound, never listening.
  ClosedPort() : fd_(orvan4test::boundSocket(SOCK_STREAM)) {}
  ~ClosedPort() { close(fd_); }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(orvan4test::localPort(fd_));
  }

 private:
  // Owned by this object. While the socket stays bound, the port is not handed to another program
  // that might listen on it.
  const int fd_;
};

TEST(UnreachableBoard, ConstructionReturnsUnconnectedAndSilent) {
  ClosedPort port;
  std::ostringstream log;
  Orvan4Connection c(port.address(), log);
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ(port.address(), c.controllerAddress());
  EXPECT_EQ("<disconnected>", c.controllerVersion());
  EXPECT_EQ("", c.firmwareVersion());
  EXPECT_EQ("", c.gatewareVersion());
  EXPECT_EQ(0, c.serialNumber());
  EXPECT_EQ(0, c.numberOfChips());
  // A failed connection is not logged; isConnected() is how a caller learns of it.
  EXPECT_EQ("", log.str());

  // The ControlInfo stub exists: its calls fail like any failed RPC.
  uint32_t value = 1;
  EXPECT_FALSE(c.readOrvanReg(0, &value));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(0u, log.str().find("### ControlInfo::RegMapAccess(): "));
}

TEST(UnreachableBoard, OperationsWithoutTheirStubFailWithOneLine) {
  ClosedPort port;
  std::ostringstream log;
  Tpx4Connection c(port.address(), 0, log);
  ASSERT_FALSE(c.isConnected());
  // These start at values other than 0 where the checks after the loop expect a failed call to
  // have set them to 0: volts from 1, size from 5.
  float volts = 1;
  rpc::LinkConfigList links;
  uint64_t value = 0;
  uint8_t buffer[8] = {};
  int size = 5;
  struct Case {
    const char* prefix;
    std::function<bool()> call;
  };
  // Each lambda returns false when the operation failed as expected. A mode of 99 is the answer
  // for a failure, so the mode questions are turned into a comparison with it.
  const Case cases[] = {
      {"### Peripheral::SenseNow(): ", [&] { return c.readChipboardAdc(&volts); }},
      {"### DataStream::ConfigXGbe(): ", [&] { return c.config10GbE(0, "a", "b", 1); }},
      {"### DataStream::GetConfig(): ", [&] { return c.getStreamConfig(&links); }},
      {"### Timepix4::ReadReg(addr=0x9000: ", [&] { return c.readItem("REG_CHIP_ID", 0, nullptr, &value); }},
      {"### Timepix4::ReadReg(addr=0x4204: ", [&] { return c.readReg(0x4204, buffer, &size); }},
      {"### Timepix4::WriteReg(addr=0x8001: ", [&] { return c.writeItem("REG_PC24B", 0, 1, 0); }},
      {"### Timepix4::PixelResetMatrix(): ", [&] { return c.resetMatrix(); }},
      {"### readRegs(): ", [&] { return c.readRegs(true, -1); }},
      {"### Timepix4::ReadoutGetConfig(): ", [&] { return c.readoutMode() != 99; }},
      {"### Timepix4::ReadoutGetConfig(): ", [&] {
         int mode = 0;
         // Even with a bound of 0 ms this must return true with mode 99: without a stub the
         // failure is known at once and is not a question left unanswered.
         return !c.readoutModeWithin(std::chrono::milliseconds(0), &mode) || mode != 99;
       }},
      {"### Timepix4::PacketReadout(): ", [&] { c.openScPacketStream(); return false; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    log.str("");
    EXPECT_FALSE(k.call());
    const std::string line = log.str();
    EXPECT_EQ(0u, line.find(k.prefix)) << line;
    // This holds for readRegs() too: without a stub it gives up with one line, not one for each
    // register.
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
  }
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, volts);
  EXPECT_EQ(0u, c.regContentsDataSize());
  // A stream that never opened reads as ended, and closing it must be harmless.
  EXPECT_EQ(0, c.readScPackets(buffer, sizeof buffer));
  c.closeScPacketStream();
}

// ---- a board that does not answer ----

// A delay beyond any test: the board never answers (until it stops).
const Fault kNoAnswer = Fault::delayed(std::chrono::hours(1));

// Logged in place of the library's message by calls that are refused without going out. The tests
// compare it word for word, the 5 s included.
const char kNotAnswering[] = "board not answering (an earlier call timed out after 5 s)";

// A peer that takes the TCP connection and never speaks: the construction
// gives up after one deadline, silent and unconnected, and later calls fail
// at once with their line.
TEST(HungBoard, SilentPeerLeavesTheConnectionUnconnected) {
  orvan4test::SilentListener peer;
  std::ostringstream log;
  Tpx4Connection c(peer.address(), 0, log);
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ("<disconnected>", c.controllerVersion());
  EXPECT_EQ(0, c.numberOfChips());
  EXPECT_EQ("", log.str());
  uint32_t value = 1;
  EXPECT_FALSE(c.readOrvanReg(0, &value));
  // This text, and not the library's, shows that the timeout during construction already marked
  // the board.
  EXPECT_EQ(std::string("### ControlInfo::RegMapAccess(): ") + kNotAnswering + "\n", log.str());
}

// A board that speaks but lets the first identity call time out is not
// connected, and the other identity calls never go out.
TEST_F(BoardConnection, BoardThatNeverAnswersIsAskedOnce) {
  board_.calls().setFault("GetVersion", kNoAnswer);
  Orvan4Connection& c = connect();
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ("<disconnected>", c.controllerVersion());
  EXPECT_EQ("", log_.str());
  // Counts calls of every method, so no other identity call can have slipped out.
  ASSERT_EQ(1u, board_.calls().calls().size());
  EXPECT_EQ("GetVersion", board_.calls().calls()[0].method);
}

// A connected board that stops answering costs one deadline: the call that
// timed out fails with the library's message, every later one without going
// out, and the connection no longer counts as connected.
TEST_F(BoardConnection, BoardThatStopsAnsweringCostsOneDeadline) {
  Tpx4Connection c(board_.address(), 0, log_);
  ASSERT_TRUE(c.isConnected());
  board_.calls().clearCalls();
  // Only ReadReg hangs. The other methods would still be answered, yet they fail below, because
  // the mark belongs to the connection and not to one method.
  board_.calls().setFault("ReadReg", kNoAnswer);

  EXPECT_FALSE(c.readRegs(true, -1));
  std::vector<std::string> lines;
  std::istringstream in(log_.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line for each register of the snapshot, though only the first read waited. Were each to
  // wait its 5 s, the 1575 reads would take more than two hours.
  ASSERT_EQ(1575u, lines.size());
  EXPECT_EQ("### Timepix4::ReadReg(addr=0x4000: Deadline Exceeded", lines[0]);
  EXPECT_EQ(std::string("### Timepix4::ReadReg(addr=0x4001: ") + kNotAnswering, lines[1]);
  EXPECT_EQ(1u, board_.calls().calls().size());
  EXPECT_FALSE(c.isConnected());

  log_.str("");
  EXPECT_EQ(99, c.readoutMode());
  EXPECT_FALSE(c.shutdownAction("restart"));
  c.openScPacketStream();
  EXPECT_EQ(std::string("### Timepix4::ReadoutGetConfig(): ") + kNotAnswering + "\n" +
                "### ControlInfo::Shutdown(restart): " + kNotAnswering + "\n" +
                "### Timepix4::PacketReadout(): " + kNotAnswering + "\n",
            log_.str());
  // The mode question, the shutdown and the stream opening added no call to the one that timed
  // out.
  EXPECT_EQ(1u, board_.calls().calls().size());
  EXPECT_EQ(0, board_.openPacketStreams());
}

// The mark of a board that stopped answering lasts the retry interval:
// calls meanwhile fail at once, also once the board has recovered; after it
// one call goes out with the full deadline, and a board that answers it is
// used again, one that does not is marked anew.
TEST_F(BoardConnection, NotAnsweringMarkExpires) {
  Orvan4Connection& c = connect();
  ASSERT_TRUE(c.isConnected());
  board_.calls().clearCalls();
  board_.calls().setFault("RegMapAccess", kNoAnswer);
  uint32_t value = 0;
  EXPECT_FALSE(c.readOrvanReg(0, &value));
  EXPECT_FALSE(c.readOrvanReg(0, &value));
  EXPECT_EQ(1u, board_.calls().count("RegMapAccess"));

  // With no interval the mark has expired by the next call, so that call goes out again.
  c.setRetryInterval(std::chrono::milliseconds(0));
  EXPECT_FALSE(c.readOrvanReg(0, &value));  // still hung: one more deadline
  EXPECT_EQ(2u, board_.calls().count("RegMapAccess"));
  // The second timeout set a new mark. With the normal interval back, it holds even though the
  // board answers again from here on.
  c.setRetryInterval(Orvan4Connection::kRetryInterval);
  board_.calls().clearFaults();  // the board recovers
  EXPECT_FALSE(c.readOrvanReg(0, &value));
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ(2u, board_.calls().count("RegMapAccess"));
  // The first and third reads went out and timed out; the second and fourth were refused under the
  // mark.
  EXPECT_EQ("### ControlInfo::RegMapAccess(): Deadline Exceeded\n"
            "### ControlInfo::RegMapAccess(): " + std::string(kNotAnswering) + "\n"
            "### ControlInfo::RegMapAccess(): Deadline Exceeded\n"
            "### ControlInfo::RegMapAccess(): " + kNotAnswering + "\n",
            log_.str());

  c.setRetryInterval(std::chrono::milliseconds(0));
  board_.state().setBoardRegister(0x00, 0x1234);
  EXPECT_TRUE(c.readOrvanReg(0, &value));
  EXPECT_EQ(0x1234u, value);
  EXPECT_TRUE(c.isConnected());
  // The next read must go out under the normal interval, which shows that the good answer removed
  // the mark and that it did not merely expire.
  c.setRetryInterval(Orvan4Connection::kRetryInterval);
  EXPECT_TRUE(c.readOrvanReg(0, &value));
  // Two calls that timed out and two that were answered; refused calls never reach the board.
  EXPECT_EQ(4u, board_.calls().count("RegMapAccess"));
}

// A board that answers every call slowly, within the deadline of each: the
// identity reads together get one deadline, so fewer calls go out than the
// six of a full identity, and the connection is not connected.
TEST_F(BoardConnection, SlowBoardCostsOneDeadlineAtConnection) {
  // With one deadline for all reads, calls start at about 0, 2 and 4 s, and the third is cut off
  // at 5 s.
  const auto delay = std::chrono::milliseconds(2000);  // 5 s: at most 3 calls
  // Keeps the premise true if the constant changes: a single call must fit well within the
  // deadline, so that only the shared one can end the identity reads.
  ASSERT_LT(2 * delay, Orvan4Connection::kCallDeadline);
  board_.calls().setFault(orvan4sim::CallRecorder::kAnyMethod, Fault::delayed(delay));
  Tpx4Connection c(board_.address(), 0, log_);
  EXPECT_FALSE(c.isConnected());
  // An upper bound only, as connecting may use up part of the time.
  EXPECT_LE(board_.calls().calls().size(), 3u);
}

// Addresses without a port get the board's default one. Connecting to it
// happens inside a network namespace of our own, where nothing answers and
// no traffic leaves.
TEST(BoardAddress, DefaultPortAppendedOnlyWithoutColon) {
  // The first run starts this same program again in namespaces of its own; that second run passes
  // this check and goes on to the cases.
  if (!orvan4test::insideOwnNamespaces()) {
    std::string output;
    // The filter keeps the second run to this suite, so the other tests do not run twice.
    const int rc = orvan4test::runSelfInOwnNamespaces("--gtest_filter=BoardAddress.*", &output);
    // Missing permission is told apart from a failed second run: the first skips the test, the
    // second fails it with the run's output.
    if (rc == orvan4test::kNoNamespace) GTEST_SKIP() << "network namespaces are not permitted here";
    EXPECT_EQ(0, rc) << output;
    // The cases must not run out here, where something could be listening on the default port.
    return;
  }
  struct Case { const char* given; const char* kept; };
  // Any colon counts as a port being given, so "::1" is kept as it stands and gets no default
  // port.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:50051"},
      {"localhost", "localhost:50051"},
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"::1", "::1"},
  };
  for (const Case& k : cases) {
    std::ostringstream log;
    Orvan4Connection c(k.given, log);
    EXPECT_EQ(k.kept, c.controllerAddress());
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ("", log.str());
  }
}

}  // namespace
}  // namespace orvan4
