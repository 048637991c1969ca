// Producer and consumer on separate threads (run under ThreadSanitizer too):
// every byte arrives once and in order, through the ring alone and through
// a UDP receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "OrvanIpReceiver.h"
#include "SimDeviceAccess.h"
#include "receiver_test_util.h"

namespace orvan4 {
namespace {

using testing::HandDrivenReceiver;

// The stream's byte at position i: a prime period, so that a byte taken
// twice, lost or out of place shows up across any ring size.
uint8_t streamByte(uint64_t i) { return static_cast<uint8_t>(i % 251); }

std::vector<uint8_t> streamBytes(uint64_t from, uint64_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint64_t i = 0; i < n; ++i) bytes[i] = streamByte(from + i);
  return bytes;
}

// Drains the receiver on its own thread until total bytes came, in uneven
// bites, and reports the first position that differs (total when none).
class CheckingConsumer {
 public:
  CheckingConsumer(OrvanReceiver& receiver, uint64_t total)
      : thread_([this, &receiver, total] { run(receiver, total); }) {}
  ~CheckingConsumer() { join(); }
  uint64_t join() {
    if (thread_.joinable()) thread_.join();
    return firstBad_;
  }
  uint64_t taken() const { return taken_.load(); }

 private:
  void run(OrvanReceiver& receiver, uint64_t total) {
    uint64_t bite = 1;
    while (taken_ < total && std::chrono::steady_clock::now() < deadline_) {
      if (!receiver.hasData()) {
        std::this_thread::yield();
        continue;
      }
      const uint64_t n = std::min(receiver.bytesAvailable(), bite);
      const uint8_t* bytes = receiver.data();
      for (uint64_t i = 0; i < n; ++i) {
        if (bytes[i] != streamByte(taken_ + i)) {
          firstBad_ = taken_ + i;
          return;
        }
      }
      receiver.updateBytesConsumed(n);
      taken_ += n;
      bite = bite * 7 % 9001 + 1;
    }
    firstBad_ = taken_.load();
  }

  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<uint64_t> taken_{0};
  uint64_t firstBad_ = 0;
  std::thread thread_;
};

using ReceiverStressTest = testing::ReceiverTest;

TEST_F(ReceiverStressTest, RingPassesEveryByteOnceInOrder) {
  constexpr uint64_t kSize = 10007;  // odd, so blocks cross the end anywhere
  constexpr uint64_t kTotal = 4 << 20;
  HandDrivenReceiver ring(kSize, 1, log_);
  CheckingConsumer consumer(ring, kTotal);
  uint64_t sent = 0, block = 1;
  while (sent < kTotal) {
    const uint64_t n = std::min(block, kTotal - sent);
    // Keep clear of the full state: it would end the taking of data.
    while (ring.free() < n + kSize / 8 + 1) std::this_thread::yield();
    ASSERT_EQ(ring.deliver(streamBytes(sent, n)), n);
    sent += n;
    block = block * 13 % 1201 + 1;
  }
  EXPECT_EQ(consumer.join(), kTotal);
  EXPECT_EQ(ring.bytesReceived(), kTotal);
  EXPECT_FALSE(ring.bufferFullOccurred());
  EXPECT_FALSE(ring.hasData());
  EXPECT_GT(ring.bufferWrapCount(), 400);
}

TEST_F(ReceiverStressTest, UdpReceiverPassesEveryByteOnceInOrder) {
  constexpr uint64_t kSize = 256 * 1024;
  constexpr uint64_t kTotal = 8 << 20;
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, kSize, log_);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  receiver.start();
  CheckingConsumer consumer(receiver, kTotal);
  testing::LoopbackSender sender(port);
  uint64_t sent = 0, length = 1;
  while (sent < kTotal) {
    const uint64_t n = std::min(length, kTotal - sent);
    // Paced so that neither the socket nor the ring overflows.
    while (sent - consumer.taken() > kSize / 2) std::this_thread::yield();
    ASSERT_TRUE(sender.send(streamBytes(sent, n)));
    sent += n;
    length = length * 31 % 16001 + 1;
  }
  EXPECT_EQ(consumer.join(), kTotal);
  receiver.stop();
  EXPECT_EQ(receiver.bytesReceived(), kTotal);
  EXPECT_FALSE(receiver.bufferFullOccurred());
}

}  // namespace
}  // namespace orvan4
