// The PCIe DMA receiver on the simulated card: counter streams through a
// small ring across several wraps, flow control, interrupts, stopping and
// card errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvanDmaReceiver.h"
#include "SimCmemDriver.h"
#include "SimDeviceAccess.h"
#include "SimVelnorDriver.h"
#include "Velnor.h"
#include "sim_card_world.h"
#include "wait_testing.h"

namespace orvan4 {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using orvan4test::waitFor;

class DmaWorld : public orvan4test::SimCardWorld<> {
 public:
  explicit DmaWorld(int tlpCode = 2, bool withCmem = true, bool withCard = true)
      : SimCardWorld(config(tlpCode), 2, withCmem, withCard) {}

  static SimVelnorCard::Config config(int tlpCode) {
    SimVelnorCard::Config c;
    c.tlpCode = tlpCode;
    return c;
  }
  SimVelnorCard& card() { return driver.card(0); }
  uint64_t ringPhysical() { return cmem.lastBuffer().physical; }
};

std::string hex(uint64_t v) { return (std::stringstream() << std::hex << v).str(); }

// Drains a receiver in pieces of varying size and checks that the words
// are the card's stream, in order, none lost or repeated.
class CheckingConsumer {
 public:
  explicit CheckingConsumer(OrvanReceiver& receiver) : receiver_(receiver) {
    thread_ = std::thread([this] { run(); });
  }
  ~CheckingConsumer() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t words() const { return next_.load(); }
  uint64_t errors() const { return errors_.load(); }

 private:
  void run() {
    uint64_t piece = 8;
    while (!stop_.load()) {
      uint64_t available = receiver_.bytesAvailable();
      if (available < 8) {
        std::this_thread::yield();
        continue;
      }
      uint64_t n = std::min(available - available % 8, piece);
      piece = piece * 3 % 12000 + 8;  // vary the sizes
      const uint8_t* bytes = receiver_.data();
      for (uint64_t i = 0; i < n; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word != SimVelnorCard::streamWord(next_)) errors_++;
        next_++;
      }
      receiver_.updateBytesConsumed(n);
    }
  }

  OrvanReceiver& receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> errors_{0};
  std::thread thread_;
};

TEST(DmaReceiverSetupTest, RefusesHeapMemoryAndReportsCardErrors) {
  struct Case {
    bool cmem, card;
    int device;
    const char* error;
  };
  const Case cases[] = {
      {false, true, 0, "OrvanDmaReceiver0: cmem_rcc memory required for PCIe DMA!"},
      {true, false, 1, "OrvanDmaReceiver1: Velnor open: Failed to open /dev/velnor."},
      {true, true, 7, "OrvanDmaReceiver7: Velnor open: Error from ioctl(SETCARD)"},
  };
  for (const Case& c : cases) {
    DmaWorld world(2, c.cmem, c.card);
    std::ostringstream log;
    {
      OrvanDmaReceiver receiver(c.device, 1 << 20, log, 0, true);
      EXPECT_TRUE(receiver.hasError());
      EXPECT_EQ(receiver.errorString(), c.error);
      EXPECT_EQ(receiver.id(), c.device);
      receiver.start();  // harmless: the thread ends at once
      receiver.setUseInterrupt(true);
      receiver.stop();
      EXPECT_EQ(receiver.bytesReceived(), 0u);
    }
    EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("@ Dev#")));
    EXPECT_EQ(world.driver.openHandles(), 0u) << c.error;
    EXPECT_EQ(world.cmem.buffersHeld(), 0u);
  }
}

TEST(DmaReceiverSetupTest, ProgramsAndStopsTheCard) {
  DmaWorld world;
  world.card().pauseEngine(true);
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  EXPECT_THAT(log.str(), HasSubstr("OrvanDmaReceiver0 @ Dev#0:DMA#0\n"));
  world.driver.clearTrace();
  receiver.start();
  const uint64_t ring = world.ringPhysical();
  std::vector<std::string> trace = world.trace();
  ASSERT_GE(trace.size(), 28u);
  EXPECT_THAT(
      std::vector<std::string>(trace.begin(), trace.begin() + 10),
      ElementsAre("R32 BAR0+0x400", "W32 BAR0+0x400 0x0", "W32 BAR0+0x420 0x1",
                  "W32 BAR0+0x410 0x1", "W32 BAR0+0x430 0x1", "R32 BAR1+0x100",
                  "W32 BAR1+0x100 0x4", "ioctl ENABLE_IRQ 2", "ioctl GET_TLP 0", "R32 BAR0+0x400"));
  EXPECT_EQ(trace[11], "W64 BAR0+0x0 0x" + hex(ring));
  EXPECT_EQ(trace[12], "W64 BAR0+0x8 0x" + hex(ring + (1 << 16)));
  EXPECT_EQ(trace[18], "W64 BAR0+0x10 0x1080");              // 512-byte TLPs, wrap-around
  EXPECT_EQ(trace[22], "W64 BAR0+0x18 0x" + hex(ring - 1));  // the nudge
  EXPECT_EQ(trace[26], "W32 BAR0+0x400 0x1");
  EXPECT_EQ(trace[27], "R64 BAR0+0x18");  // the read pointer as the card holds it

  world.driver.clearTrace();
  receiver.stop();
  trace = world.trace();
  std::vector<std::string> requests;
  for (const auto& line : trace) {
    if (line.rfind("ioctl", 0) == 0 || line.rfind("W", 0) == 0) requests.push_back(line);
  }
  EXPECT_THAT(requests, ElementsAre("W32 BAR0+0x400 0x0", "W32 BAR1+0x100 0x0",
                                    "ioctl DISABLE_IRQ 2", "ioctl CANCEL_IRQ_WAIT 2"));
}

class DmaStreamTest : public ::testing::TestWithParam<bool> {};

TEST_P(DmaStreamTest, CounterStreamAcrossWrapsArrivesWhole) {
  const bool interrupts = GetParam();
  DmaWorld world;
  const uint64_t ring = 1 << 20;
  const uint64_t words = 3 * ring / 8 + 1000;  // three wraps and a bit
  // The card sends a sixteenth of the ring at a time, once the consumer has
  // taken the last: however late the consumer runs, the ring never fills.
  const uint64_t step = ring / 16 / 8;
  world.card().setStreamLimit(step);
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, ring, log, 0, true);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  CheckingConsumer consumer(receiver);
  receiver.start();
  receiver.setUseInterrupt(interrupts);
  receiver.start();  // once started, a second start changes nothing
  for (uint64_t sent = step;; sent = std::min(sent + step, words)) {
    world.card().setStreamLimit(sent);
    ASSERT_TRUE(waitFor([&] { return consumer.words() == sent; })) << consumer.words();
    if (sent == words) break;
  }
  receiver.stop();
  consumer.finish();
  EXPECT_EQ(consumer.errors(), 0u);
  EXPECT_EQ(receiver.bytesReceived(), words * 8);
  EXPECT_EQ(receiver.bufferWrapCount(), 3);
  EXPECT_FALSE(receiver.bufferFullOccurred());
  EXPECT_FALSE(receiver.hasError()) << receiver.errorString();
  if (interrupts) {
    EXPECT_GT(world.driver.interruptCount(0, 2), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(PollingAndInterrupts, DmaStreamTest, ::testing::Values(false, true));

TEST(DmaFlowControlTest, CardStallsAtTheReadPointerAndKeepsUnreadData) {
  DmaWorld world;
  const uint64_t ring = 1 << 16;
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, ring, log, 0, true);
  ASSERT_FALSE(receiver.hasError());
  receiver.start();
  // Nobody consumes: the card fills the ring up to one TLP before the read
  // pointer and stalls; the receiver books it all and enters the full state.
  ASSERT_TRUE(waitFor(
      [&] { return world.card().stalls() > 0 && receiver.bytesReceived() == ring - 512; }));
  EXPECT_TRUE(receiver.bufferFull());
  EXPECT_TRUE(receiver.bufferFullOccurred());
  const uint64_t readPointer = world.card().peek(0, VELNOR_DMA_DESC_READ_PTR);
  EXPECT_EQ(readPointer, world.ringPhysical());

  // Consuming after the full transition gives the card no space.
  CheckingConsumer consumer(receiver);
  ASSERT_TRUE(waitFor([&] { return consumer.words() == (ring - 512) / 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(world.card().peek(0, VELNOR_DMA_DESC_READ_PTR), readPointer);
  EXPECT_EQ(world.card().wordsWritten(), (ring - 512) / 8);
  receiver.stop();
  consumer.finish();
  EXPECT_EQ(consumer.errors(), 0u);
  EXPECT_EQ(receiver.bytesReceived(), ring - 512);
}

TEST(DmaFlowControlTest, ReadPointerIsHandedBackInWholeTlps) {
  DmaWorld world(/*tlpCode=*/1);  // 256-byte TLPs
  world.card().setStreamLimit(2048 / 8);
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
  receiver.start();
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 2048; }));
  world.driver.clearTrace();
  receiver.updateBytesConsumed(1000);
  std::vector<std::string> trace = world.trace();
  ASSERT_FALSE(trace.empty());
  std::stringstream expected;
  expected << "W64 BAR0+0x18 0x" << std::hex << world.ringPhysical() + 768;
  EXPECT_THAT(trace, Contains(expected.str()));
  receiver.stop();
}

TEST(DmaProgressTest, BooksTheCardsPositionAcrossTheRingEnd) {
  DmaWorld world;
  world.card().pauseEngine(true);
  const uint64_t ring = 1 << 16;
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, ring, log, 0, true);
  receiver.start();
  const uint64_t start = world.ringPhysical();
  auto moveCard = [&](uint64_t position) {
    world.card().poke(0, VELNOR_DMA_STATUS_BASE, position);
  };
  moveCard(start + 4096);
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 4096; }));
  receiver.updateBytesConsumed(4096);
  moveCard(start + ring - 1024);
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == ring - 1024; }));
  EXPECT_EQ(receiver.bufferWrapCount(), 0);
  receiver.updateBytesConsumed(ring - 1024 - 4096);
  moveCard(start + 2048);
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == ring - 1024 + 3072; }));
  EXPECT_EQ(receiver.bufferWrapCount(), 1);
  receiver.stop();
}

// A card that was reset is a card fault, not data: a position that moved
// back other than by wrapping into the space the card was given, or the
// card's reset state once the transfer was taken up, books nothing stale
// and ends the source with the card named.
TEST(DmaProgressTest, CardResetIsAFaultAndBooksNothingStale) {
  const uint64_t ring = 1 << 16;
  for (const uint64_t back : {uint64_t{1024}, uint64_t{0}}) {
    DmaWorld world;
    world.card().pauseEngine(true);
    std::ostringstream log;
    OrvanDmaReceiver receiver(0, ring, log, 0, true);
    receiver.start();
    const uint64_t start = world.ringPhysical();
    world.card().poke(0, VELNOR_DMA_STATUS_BASE, start + 4096);
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 4096; }));
    // Unconsumed, so the card may not have wrapped: 1024 is behind it.
    world.card().poke(0, VELNOR_DMA_STATUS_BASE, back == 0 ? 0 : start + back);
    ASSERT_TRUE(waitFor([&] { return receiver.sourceFailed(); })) << back;
    world.card().poke(0, VELNOR_DMA_STATUS_BASE, start + 8192);
    receiver.stop();
    EXPECT_EQ(receiver.bytesReceived(), 4096u);
    EXPECT_THAT(receiver.errorString(),
                HasSubstr("OrvanDmaReceiver0: Velnor card 0 DMA channel 0: its position went "
                          "from 0x" + hex(start + 4096) + " to 0x" +
                          hex(back == 0 ? 0 : start + back) +
                          ", which no write into the ring explains (was the card reset?)"));
  }
}

// The first stop ends the card work for good and books the card's final
// position, so every word the card wrote reaches the consumer; later stops
// and space given back touch the card no more, so a receiver opened on the
// channel afterwards keeps its DMA when the old one goes.
TEST(DmaStopTest, CardWorkEndsOnceWithTheFinalPositionBooked) {
  DmaWorld world;
  world.card().setRate(40000000);
  std::ostringstream log;
  auto old = std::make_unique<OrvanDmaReceiver>(0, 1 << 20, log, 0, true);
  const uint64_t oldRing = world.ringPhysical();
  old->start();
  ASSERT_TRUE(waitFor([&] { return old->bytesReceived() > (64 << 10); }));
  old->stop();
  EXPECT_EQ(old->bytesReceived(), world.card().wordsWritten() * 8);

  OrvanDmaReceiver next(0, 1 << 20, log, 0, true);
  next.start();
  CheckingConsumer consumer(next);
  ASSERT_TRUE(waitFor([&] { return next.bytesReceived() > (64 << 10); }));
  world.driver.clearTrace();
  old->updateBytesConsumed(old->bytesAvailable());
  old->stop();
  old.reset();
  // Only the new receiver's read pointer, in its own ring, is written.
  const std::string readPointer = "W64 BAR0+0x18 0x";
  for (const std::string& line : world.trace()) {
    EXPECT_TRUE(line.rfind("W", 0) != 0 || line.rfind(readPointer, 0) == 0) << line;
    if (line.rfind(readPointer, 0) == 0) {
      EXPECT_GE(std::stoull(line.substr(readPointer.size()), nullptr, 16), oldRing + (1 << 20))
          << line;
    }
  }
  EXPECT_THAT(world.trace(), ::testing::Not(Contains("ioctl DISABLE_IRQ 2")));
  const uint64_t before = next.bytesReceived();
  EXPECT_TRUE(waitFor([&] { return next.bytesReceived() > before + (64 << 10); }));
  next.stop();
  consumer.finish();
}

TEST(DmaInterruptTest, StopReleasesTheInterruptWait) {
  DmaWorld world;
  world.card().pauseEngine(true);
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
  receiver.start();
  world.card().poke(0, VELNOR_DMA_STATUS_BASE, world.ringPhysical());  // taken up, no data
  receiver.setUseInterrupt(true);
  ASSERT_TRUE(waitFor([&] { return world.driver.waiters(0, 2) == 1; }));
  receiver.stop();
  EXPECT_EQ(world.driver.waiters(0, 2), 0);
  EXPECT_FALSE(receiver.hasError()) << receiver.errorString();
}

TEST(DmaInterruptTest, StopRightAfterStartNeverLosesTheWakeUp) {
  DmaWorld world;
  for (int i = 0; i < 40; ++i) {
    std::ostringstream log;
    OrvanDmaReceiver receiver(0, 1 << 16, log, 0, i % 2 == 0);
    world.card().pauseEngine(true);
    receiver.start();
    world.card().poke(0, VELNOR_DMA_STATUS_BASE, world.ringPhysical());
    receiver.setUseInterrupt(true);
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    receiver.stop();  // would hang on a cancel that came too early
  }
  EXPECT_EQ(world.driver.openHandles(), 0u);
}

// A cancel that fails cannot hold stop(): the thread is left in the wait
// with what it uses, the card staying open until the wait ends after all.
TEST(DmaInterruptTest, StopLeavesAWaitThatCannotBeCancelledBehind) {
  DmaWorld world;
  world.card().pauseEngine(true);
  std::ostringstream log;
  auto receiver = std::make_unique<OrvanDmaReceiver>(0, 1 << 16, log, 0, true);
  receiver->start();
  world.card().poke(0, VELNOR_DMA_STATUS_BASE, world.ringPhysical());  // taken up, no data
  receiver->setUseInterrupt(true);
  ASSERT_TRUE(waitFor([&] { return world.driver.waiters(0, 2) == 1; }));
  world.driver.failRequestTimes(VELNOR_CANCEL_IRQ_WAIT, 1, EIO);
  receiver->stop();
  EXPECT_EQ(receiver->errorString(),
            "OrvanDmaReceiver0: Error from ioctl(CANCEL_IRQ_WAIT); the receive thread could not "
            "be released from the driver's interrupt wait; the receiver stopped without it");
  receiver.reset();
  EXPECT_EQ(world.driver.waiters(0, 2), 1);
  EXPECT_EQ(world.driver.openHandles(), 1u);

  VelnorCard card;
  card.card_open(0);
  card.irq_cancel(2);
  card.card_close();
  EXPECT_TRUE(waitFor([&] { return world.driver.openHandles() == 0; }));
  EXPECT_EQ(world.driver.waiters(0, 2), 0);
}

TEST(DmaInterruptTest, SwitchingInterruptsOffReleasesTheWaitAndPolls) {
  DmaWorld world;
  world.card().pauseEngine(true);
  world.card().setStreamLimit(1024);
  std::ostringstream log;
  OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
  receiver.start();
  world.card().poke(0, VELNOR_DMA_STATUS_BASE, world.ringPhysical());
  receiver.setUseInterrupt(true);
  ASSERT_TRUE(waitFor([&] { return world.driver.waiters(0, 2) == 1; }));
  receiver.setUseInterrupt(false);
  EXPECT_EQ(world.driver.waiters(0, 2), 0);
  EXPECT_FALSE(world.driver.interruptEnabled(0, 2));
  world.card().pauseEngine(false);  // data without interrupts is still found
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 8192; }));
  receiver.stop();
}

TEST(DmaErrorTest, CardErrorsAreRecordedOrPassedOnAtStart) {
  {
    DmaWorld world;
    world.driver.failRequest(VELNOR_GET_TLP);
    std::ostringstream log;
    OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
    try {
      receiver.start();
      ADD_FAILURE() << "start() passed no card error on";
    } catch (const VelnorException& e) {
      EXPECT_STREQ(e.what(), "Error from ioctl(GET_TLP)");
    }
    receiver.stop();
  }
  {
    DmaWorld world;
    world.card().pauseEngine(true);
    world.driver.failRequest(VELNOR_WAIT_IRQ);
    world.driver.failRequest(VELNOR_DISABLE_IRQ);
    std::ostringstream log;
    OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
    receiver.start();
    world.card().poke(0, VELNOR_DMA_STATUS_BASE, world.ringPhysical());
    receiver.setUseInterrupt(true);
    // The failed wait is recorded and the thread goes on polling.
    ASSERT_TRUE(waitFor([&] { return receiver.hasError(); }));
    // The limit first: a running engine would otherwise fill the ring.
    world.card().setStreamLimit(64);
    world.card().pauseEngine(false);
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 512; }))
        << "received " << receiver.bytesReceived() << ", words written "
        << world.card().wordsWritten();
    receiver.stop();
    EXPECT_EQ(receiver.errorString(),
              "OrvanDmaReceiver0: Error from ioctl(WAIT_IRQ); Error from ioctl(DISABLE_IRQ)");
  }
  {
    DmaWorld world;
    world.card().setStreamLimit(64);
    std::ostringstream log;
    OrvanDmaReceiver receiver(0, 1 << 16, log, 0, true);
    receiver.start();
    world.driver.failRequest(VELNOR_ENABLE_IRQ);
    receiver.setUseInterrupt(true);
    EXPECT_EQ(receiver.errorString(), "OrvanDmaReceiver0: Error from ioctl(ENABLE_IRQ)");
    // The data is still found by polling.
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 512; }));
    receiver.stop();
  }
}

}  // namespace
}  // namespace orvan4
