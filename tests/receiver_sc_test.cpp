// OrvanScReceiver against the simulated board: register polling of the
// bottom and top packet-readout registers, and the packet stream.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>

#include "OrvanScReceiver.h"
#include "SimBoard.h"
#include "SimDeviceAccess.h"
#include "receiver_test_util.h"

// gRPC, protobuf and Abseil come from the system without ThreadSanitizer
// instrumentation, so it cannot see their synchronisation: races reported
// with their code on the stack are not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc\nrace:libgpr\nrace:libprotobuf\nrace:libabsl\nrace:libupb\n"
         "race:grpcpp/\nrace:google/protobuf/\n";
}

namespace orvan4 {
namespace {

using orvan4sim::kEmptyPacket;
using testing::waitFor;

constexpr uint32_t kBottom = 0x4203;
constexpr uint32_t kTop = 0xC203;

class ScReceiverTest : public testing::ReceiverTest {
 protected:
  void SetUp() override {
    ReceiverTest::SetUp();
    board_.start();
  }

  // Everything available, as 64-bit words, given back to the ring.
  std::vector<uint64_t> drainWords(OrvanReceiver& receiver) {
    std::vector<uint64_t> words;
    while (receiver.hasData()) {
      const uint64_t n = receiver.bytesAvailable();
      for (uint64_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, receiver.data() + i, 8);
        words.push_back(word);
      }
      receiver.updateBytesConsumed(n);
    }
    return words;
  }

  void queue(uint32_t reg, std::array<uint64_t, 4> packets) {
    board_.state().queuePacketRead(0, reg, packets);
  }

  orvan4sim::SimBoard board_;
};

struct RegisterMode {
  int port;
  uint32_t reg;
  const char* name;
};

class ScReceiverRegisterMode : public ScReceiverTest,
                       public ::testing::WithParamInterface<RegisterMode> {};

// Packets are stored PACKET3 first; empty packets are skipped.
TEST_P(ScReceiverRegisterMode, StoresPacketsHighestFirstSkippingEmptyOnes) {
  const RegisterMode& mode = GetParam();
  const uint32_t other = mode.reg == kBottom ? kTop : kBottom;
  queue(other, {0x99, 0x98, 0x97, 0x96});  // never read in this mode
  queue(mode.reg, {0x10, kEmptyPacket, 0x12, kEmptyPacket});
  queue(mode.reg, {kEmptyPacket, kEmptyPacket, kEmptyPacket, kEmptyPacket});
  queue(mode.reg, {0x20, 0x21, 0x22, 0x23});

  OrvanScReceiver receiver(board_.address(), mode.port, 1 << 20, log_);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  EXPECT_NE(log_.str().find(std::string(mode.name) + " @ " + board_.address() + ":" +
                            std::to_string(mode.port) + "\n"),
            std::string::npos)
      << log_.str();
  receiver.start();
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 48; }));
  receiver.stop();
  EXPECT_NE(log_.str().find("STOP\n"), std::string::npos);
  EXPECT_EQ(drainWords(receiver),
            (std::vector<uint64_t>{0x12, 0x10, 0x23, 0x22, 0x21, 0x20}));
  EXPECT_EQ(board_.state().queuedPacketReads(0, other), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ports, ScReceiverRegisterMode,
                         ::testing::Values(RegisterMode{0, kBottom, "OrvanScReceiver-BOT"},
                                           RegisterMode{1, kTop, "OrvanScReceiver-TOP"}),
                         [](const auto& info) { return std::to_string(info.param.port); });

// Words that do not fit before the ring's end continue at its start.
TEST_F(ScReceiverTest, RegisterReadAcrossTheEndStoredWhole) {
  OrvanScReceiver receiver(board_.address(), 0, 1024, log_);
  receiver.start();
  // 1016 bytes in steps that never fill the ring, leaving 8 before the end.
  for (int i = 0; i < 28; ++i) queue(kBottom, {1, 2, 3, 4});
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 896; }));
  drainWords(receiver);
  for (int i = 0; i < 3; ++i) queue(kBottom, {1, 2, 3, 4});
  queue(kBottom, {1, 2, kEmptyPacket, kEmptyPacket});
  queue(kBottom, {1, kEmptyPacket, kEmptyPacket, kEmptyPacket});
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 1016; }));
  drainWords(receiver);
  EXPECT_EQ(receiver.bufferWrapCount(), 0);

  queue(kBottom, {0x30, kEmptyPacket, 0x32, 0x33});
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 1040; }));
  receiver.stop();
  EXPECT_EQ(receiver.bufferWrapCount(), 1);
  EXPECT_EQ(drainWords(receiver), (std::vector<uint64_t>{0x33, 0x32, 0x30}));
  EXPECT_FALSE(receiver.bufferFullOccurred());
}

TEST_F(ScReceiverTest, FailedRegisterReadsAreRetried) {
  board_.calls().setFault("ReadReg", orvan4sim::Fault::status(grpc::StatusCode::INTERNAL, "boom"));
  OrvanScReceiver receiver(board_.address(), 1, 1 << 20, log_);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  queue(kTop, {0x40, kEmptyPacket, kEmptyPacket, kEmptyPacket});
  receiver.start();
  // The log is the receiver thread's while it runs: count calls instead.
  ASSERT_TRUE(waitFor([&] { return board_.calls().count("ReadReg") >= 50; }));
  board_.calls().clearFault("ReadReg");
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 8; }));
  receiver.stop();
  EXPECT_EQ(drainWords(receiver), std::vector<uint64_t>{0x40});
  // The failures in a row are one episode: a line when it starts and one
  // with the count when a read succeeds again, not a line per poll.
  const std::string text = log_.str();
  size_t lines = 0;
  for (size_t at = text.find("### Timepix4::ReadReg("); at != std::string::npos;
       at = text.find("### Timepix4::ReadReg(", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("### Timepix4::ReadReg(addr=0xC203: boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" times in a row (\"boom\")\n"), std::string::npos) << text;
}

TEST_F(ScReceiverTest, StreamStoresMessagesAndStopCancelsIt) {
  orvan4sim::PacketStreamScript script;
  script.messages = {{0x1, 0x2, 0x3}, {}, {0x4}};
  script.holdOpen = true;  // only the client's cancel ends it
  board_.state().setPacketStream(script);

  OrvanScReceiver receiver(board_.address(), 2, 1 << 20, log_);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  EXPECT_NE(log_.str().find("OrvanScReceiver-STREAM @ "), std::string::npos);
  receiver.start();
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 32; }));
  ASSERT_EQ(board_.openPacketStreams(), 1);
  receiver.stop();  // must release the blocked stream read
  EXPECT_NE(log_.str().find("STOP\n"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return board_.cancelledPacketStreams() == 1; }));
  EXPECT_EQ(drainWords(receiver), (std::vector<uint64_t>{0x1, 0x2, 0x3, 0x4}));
}

// A stream that the board ends with a failure (as when it goes away) says
// so once, instead of leaving the run silent at 0 MB/s.
TEST_F(ScReceiverTest, StreamThatFailsSaysSo) {
  orvan4sim::PacketStreamScript script;
  script.messages = {{0x1}};
  script.endStatus = grpc::Status(grpc::StatusCode::UNAVAILABLE, "board gone");
  board_.state().setPacketStream(script);
  OrvanScReceiver receiver(board_.address(), 2, 1 << 20, log_);
  receiver.start();
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 8; }));
  ASSERT_TRUE(waitFor([&] { return receiver.hasError(); }));
  EXPECT_EQ(receiver.errorString(),
            "OrvanScReceiver-STREAM: the packet stream ended with a failure");
  receiver.stop();
  const std::string text = log_.str();
  const std::string line = "### Timepix4::PacketReadout(): the packet stream ended: board gone\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

TEST_F(ScReceiverTest, StreamMessageBoundedByFreeSpace) {
  orvan4sim::PacketStreamScript script;
  std::vector<uint64_t> big(200);
  for (size_t i = 0; i < big.size(); ++i) big[i] = i;
  script.messages = {big, {0x77}};
  script.holdOpen = true;
  board_.state().setPacketStream(script);

  // 1024 bytes hold 128 words: the 200-word message is cut to the free
  // space, which runs the ring full; the later message is dropped.
  OrvanScReceiver receiver(board_.address(), 2, 1024, log_);
  receiver.start();
  ASSERT_TRUE(waitFor([&] { return receiver.bufferFull(); }));
  receiver.stop();
  EXPECT_EQ(receiver.bytesReceived(), 0u);
  EXPECT_FALSE(receiver.hasData());
  EXPECT_EQ(receiver.bufferWrapCount(), 1);
}

TEST_F(ScReceiverTest, UnreachableBoardGivesErrorAndDoesNotRun) {
  const int port = testing::freePort();  // nothing listens there on TCP either
  const std::string address = "127.0.0.1:" + std::to_string(port);
  OrvanScReceiver receiver(address, 0, 1 << 20, log_);
  EXPECT_EQ(receiver.errorString(),
            "OrvanScReceiver-BOT: failed to connect to ORVAN4 Controller @ " + address);
  receiver.start();
  receiver.stop();
  EXPECT_EQ(receiver.bytesReceived(), 0u);
}

TEST_F(ScReceiverTest, PortsOtherThanZeroToTwoRefused) {
  for (int port : {-1, 3, 8192}) {
    OrvanScReceiver receiver(board_.address(), port, 4096, log_);
    EXPECT_EQ(receiver.errorString(),
              "OrvanScReceiver-STREAM: Invalid slow-control port " + std::to_string(port) +
                  " (0: bottom, 1: top, 2: stream)");
  }
  EXPECT_EQ(board_.calls().count("GetVersion"), 0u);
}

}  // namespace
}  // namespace orvan4
