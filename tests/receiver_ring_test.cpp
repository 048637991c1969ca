// The ring buffer of OrvanReceiver: arithmetic, full state, receive limit,
// the driver allocation and its heap fallback.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "OrvanReceiver.h"
#include "SimCmemDriver.h"
#include "SimDeviceAccess.h"
#include "receiver_test_util.h"

namespace orvan4 {
namespace {

using testing::HandDrivenReceiver;
using testing::pattern;

// Base of the ring tests, with the simulated device files in devices_ and the receiver's log in
// log_. A ring built without a call to useCmemDriver() finds no driver and takes its memory from
// the heap, which is enough for the arithmetic. Tests of the driver path call it before they build
// the ring, because the memory is obtained during construction.
class ReceiverRingTest : public testing::ReceiverTest {
 protected:
  void useCmemDriver() { devices_.addDriver(SimCmemDriver::kPath, &cmem_); }

  // Registered by address, so it has to outlive every ring that uses it; rings are locals of the
  // test bodies and go first.
  SimCmemDriver cmem_;
};

// Producer and consumer steps, e.g. "D512 C512": D n delivers n bytes as
// the UDP and slow-control sources do, A n books n bytes as the PCIe source
// does, C n consumes n bytes, L n sets the receive limit.
void play(HandDrivenReceiver& ring, const std::string& script) {
  // Steps are split at blanks: the first letter selects the action, the rest is the byte count.
  std::istringstream steps(script);
  std::string step;
  while (steps >> step) {
    const uint64_t n = std::stoull(step.substr(1));
    switch (step[0]) {
      case 'D': ring.deliver(pattern(n)); break;
      case 'A': ring.book(n, HandDrivenReceiver::Booking::kAlways); break;
      case 'C': ring.updateBytesConsumed(n); break;
      case 'L': ring.setBytesToDaq(n); break;
      // FAIL returns from the enclosing function, which therefore has to be void. It leaves play()
      // only; the calling test goes on with its checks.
      default: FAIL() << "bad step " << step;
    }
  }
}

struct RingCase {
  const char* name;
  uint64_t size;
  const char* script;
  // Offsets into the ring. They are equal both when it is empty and when it is completely filled,
  // so the other fields are needed to tell the two apart.
  uint64_t write, read;
  // full is the present state and ends when data is consumed; fullOccurred stays set.
  bool full, fullOccurred;
  int wraps;
  // available counts only the bytes that can be read in one piece, up to the end of the ring,
  // while percent covers everything stored.
  uint64_t received, available, percent;
  bool hasData;
};

// A delivered block must leave an eighth of the ring free: of 1024 bytes 128 stay free, so 896 fit
// and 897 are dropped. Booked blocks count even beyond that and only set the full state. After
// "D800 C800 D400" the block lies as 224 bytes up to the end and 176 from the start, so 224 are
// available, but 400 of 1024 make 39 percent. Percentages are rounded to the nearest: 5 of 1000
// gives 1, 4 gives 0.
const RingCase kRingCases[] = {
    // name                      size  script                 wr   rd   full  occ    wr rcvd avail pct  has
    {"MarginIsSizeOverEight",    1000, "D875 D1",              875, 0,   true,  true,  0, 875, 875, 88,  true},
    {"Block896Of1024Booked",     1024, "D896",                 896, 0,   false, false, 0, 896, 896, 88,  true},
    {"Block897Of1024Dropped",    1024, "D897",                 0,   0,   true,  true,  0, 0,   0,   0,   false},
    {"LaterBlocksDropped",       1024, "D897 D8",              0,   0,   true,  true,  0, 0,   0,   0,   false},
    {"BlockEndingAtEndWraps",    1024, "D512 C512 D512",       0,   512, false, false, 1, 1024, 512, 50, true},
    {"ConsumeEndingAtEndWraps",  1024, "D512 C512 D512 C512",  0,   0,   false, false, 1, 1024, 0,  0,   false},
    {"PercentHalfRoundsUp",      1000, "D5",                   5,   0,   false, false, 0, 5,   5,   1,   true},
    {"PercentRoundsDown",        1000, "D4",                   4,   0,   false, false, 0, 4,   4,   0,   true},
    {"WrappedDataUpToEnd",       1024, "D800 C800 D400",       176, 800, false, false, 1, 1200, 224, 39, true},
    {"WrappedRestAfterWrap",     1024, "D800 C800 D400 C224",  176, 0,   false, false, 1, 1200, 176, 17, true},
    {"ConsumptionEndsFull",      1024, "D800 D100 C800",       800, 800, false, true,  0, 800, 0,   0,   false},
    {"NoStoringAfterFullEnds",   1024, "D800 D100 C800 D8",    800, 800, false, true,  0, 800, 0,   0,   false},
    {"CardBlockBookedWhenFull",  1024, "A900",                 900, 0,   true,  true,  0, 900, 900, 88,  true},
    {"CardFillsWholeRing",       1024, "A1024",                0,   0,   true,  true,  1, 1024, 1024, 100, true},
    {"CardFullEndsOnConsume",    1024, "A1024 C1024",          0,   0,   false, true,  1, 1024, 0,  0,   false},
    {"EmptyBlockIgnored",        1024, "D0",                   0,   0,   false, false, 0, 0,   0,   0,   false},
    {"LimitStoresOneBlockPast",  1024, "L100 D60 D60 D60 D60", 180, 0,   false, false, 0, 180, 180, 18,  true},
    {"ReceiveBoundedByFree",     64,   "D40 D100",             40,  0,   true,  true,  1, 40,  40,  63,  true},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one the fixture already has.
class ReceiverRingArithmetic : public ReceiverRingTest,
                       public ::testing::WithParamInterface<RingCase> {};

TEST_P(ReceiverRingArithmetic, StateAfterSteps) {
  const RingCase& c = GetParam();
  HandDrivenReceiver ring(c.size, 1, log_);
  play(ring, c.script);
  EXPECT_EQ(ring.write(), c.write);
  EXPECT_EQ(ring.read(), c.read);
  EXPECT_EQ(ring.bufferFull(), c.full);
  EXPECT_EQ(ring.bufferFullOccurred(), c.fullOccurred);
  EXPECT_EQ(ring.bufferWrapCount(), c.wraps);
  EXPECT_EQ(ring.bytesReceived(), c.received);
  EXPECT_EQ(ring.bytesAvailable(), c.available);
  EXPECT_EQ(ring.bufferFullPercentage(), c.percent);
  EXPECT_EQ(ring.hasData(), c.hasData);
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverRingArithmetic, ::testing::ValuesIn(kRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverRingTest, BlockAcrossTheEndArrivesWholeAndInOrder) {
  HandDrivenReceiver ring(1024, 1, log_);
  // Moves both offsets to 800, which leaves 224 bytes before the end; the block of 400 has to be
  // split there.
  play(ring, "D800 C800");
  const std::vector<uint8_t> block = pattern(400, 7);
  EXPECT_EQ(ring.deliver(block), 400u);
  EXPECT_EQ(ring.bufferWrapCount(), 1);

  std::vector<uint8_t> taken;
  // Each pass gets one contiguous piece. Consuming the 224 bytes up to the end moves the read
  // offset to 0, and the next pass takes the remaining 176.
  while (ring.hasData()) {
    const uint64_t n = ring.bytesAvailable();
    taken.insert(taken.end(), ring.data(), ring.data() + n);
    ring.updateBytesConsumed(n);
  }
  EXPECT_EQ(taken, block);
}

TEST_F(ReceiverRingTest, TinyRingNeverOverwritesUnreadData) {
  HandDrivenReceiver ring(64, 1, log_);
  const std::vector<uint8_t> first = pattern(40, 100);
  ring.deliver(first);
  ring.deliver(pattern(100, 0));  // more than the free space
  // Repeated because the ring is already full by now, which is a different state from the one the
  // first oversized block met.
  ring.deliver(pattern(100, 0));
  ASSERT_EQ(ring.bytesAvailable(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(ring.data(), ring.data() + 40), first);
}

TEST_F(ReceiverRingTest, FullOccurredStaysUntilReset) {
  HandDrivenReceiver ring(1024, 1, log_);
  // 1000 bytes go past the 896 that leave the margin free, so the ring is full until they are
  // consumed.
  play(ring, "A1000 C1000");
  EXPECT_FALSE(ring.bufferFull());
  EXPECT_TRUE(ring.bufferFullOccurred());
  ring.resetBufferFullOccurred();
  EXPECT_FALSE(ring.bufferFullOccurred());
}

TEST_F(ReceiverRingTest, ErrorTextsJoinedAndNamed) {
  HandDrivenReceiver ring(1024, 1, log_);
  EXPECT_FALSE(ring.hasError());
  EXPECT_EQ(ring.errorString(), "");
  ring.addToErrorString("first");
  ring.addToErrorString(std::string("second"));
  EXPECT_TRUE(ring.hasError());
  // Texts are joined with "; " and the class name is put in front once, on reading.
  EXPECT_EQ(ring.errorString(), "OrvanReceiver: first; second");
  ring.clearErrorString();
  EXPECT_FALSE(ring.hasError());
  EXPECT_EQ(ring.debugString(), "");
  EXPECT_EQ(ring.id(), 1);
}

TEST_F(ReceiverRingTest, HeapFallbackLogsOneLineAndLeavesNoError) {
  HandDrivenReceiver ring(4096, 3, log_);
  EXPECT_EQ(log_.str(),
            "OrvanReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n");
  // Falling back to the heap is logged but is no error, as the receiver can work that way.
  EXPECT_FALSE(ring.hasError());
  EXPECT_EQ(ring.bufferSize(), 4096u);
  // Heap memory has no physical address to offer, so both ends read 0.
  EXPECT_EQ(ring.physStart(), 0u);
  EXPECT_EQ(ring.physEnd(), 0u);
  // The first and last byte stand for the whole ring, which is filled with 0xFF on allocation.
  EXPECT_EQ(ring.data()[0], 0xFF);
  EXPECT_EQ(ring.data()[4095], 0xFF);
}

TEST_F(ReceiverRingTest, SizeZeroMeansOneGiB) {
  HandDrivenReceiver ring(0, 1, log_);
  EXPECT_EQ(ring.bufferSize(), 1u << 30);
  EXPECT_FALSE(ring.hasError());
}

TEST_F(ReceiverRingTest, FailedHeapAllocationLeavesAStoppedReceiver) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer ends the process on a failed operator new";
#endif
  // 2^62 bytes cannot be allocated. The message counts in units of 2^20 bytes, hence 2^42 =
  // 4398046511104 MB.
  HandDrivenReceiver ring(uint64_t{1} << 62, 5, log_);
  EXPECT_EQ(ring.bufferSize(), 0u);
  EXPECT_EQ(ring.errorString(),
            "OrvanReceiver: std::bad_alloc; "
            "Failed to allocate requested buffer size (4398046511104MB)");
  EXPECT_NE(log_.str().find("OrvanReceiver: Failed to allocate buffer from heap\n"),
            std::string::npos);
  EXPECT_FALSE(ring.hasData());
  EXPECT_EQ(ring.bytesAvailable(), 0u);
  // The size is 0 here, so the percentage must not be worked out by dividing by it.
  EXPECT_EQ(ring.bufferFullPercentage(), 0u);
  ring.updateBytesConsumed(8);
  ring.start();  // the thread ends at once
  ring.stop();
  EXPECT_EQ(log_.str().find("thread started"), std::string::npos);
}

TEST_F(ReceiverRingTest, TestProducerBooksBlocksUntilStopped) {
  HandDrivenReceiver ring(1 << 20, 1, log_);
  ring.start();
  ring.start();  // a second start creates no second thread
  // The test producer books blocks of 0x10000 bytes, so this waits for the first one.
  EXPECT_TRUE(testing::waitFor([&] { return ring.bytesReceived() >= 0x10000; }));
  ring.stop();
  EXPECT_NE(log_.str().find("(OrvanReceiver thread started)\n"), std::string::npos);
  // Taken after stop(), when the count no longer moves, so that it can be compared again below.
  const uint64_t received = ring.bytesReceived();
  EXPECT_EQ(received % 0x10000, 0u);
  ring.start();  // runs once: the new thread ends at once
  ring.stop();
  EXPECT_EQ(ring.bytesReceived(), received);
}

TEST_F(ReceiverRingTest, DriverBufferIsSharedWithThePhysicalView) {
  useCmemDriver();
  {
    HandDrivenReceiver ring(1 << 16, 8192, log_);
    EXPECT_EQ(log_.str(), "");
    EXPECT_FALSE(ring.hasError());
    const SimCmemDriver::BufferInfo info = cmem_.lastBuffer();
    // The buffer's name is the class name followed by the receiver's id.
    EXPECT_EQ(info.name, "OrvanReceiver8192");
    EXPECT_EQ(info.size, 1u << 16);
    EXPECT_EQ(info.userAddress, reinterpret_cast<uintptr_t>(ring.data()));
    EXPECT_EQ(info.physical % 4096, 0u);
    EXPECT_EQ(ring.physStart(), info.physical);
    // The physical end is exclusive: start plus 65536 bytes.
    EXPECT_EQ(ring.physEnd(), info.physical + (1u << 16));

    // What a DMA engine writes at a physical address the consumer reads.
    uint8_t* physical = cmem_.memoryAt(info.physical + 100, 4);
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(physical[0], 0xFF);  // the ring is filled on allocation
    physical[0] = 0x42;
    EXPECT_EQ(ring.data()[100], 0x42);
  }
  // The ring was destroyed with the inner scope; only now can the buffer, the file and the mapping
  // be expected back.
  EXPECT_EQ(cmem_.buffersHeld(), 0u);
  EXPECT_EQ(devices_.openFiles(), 0u);
  EXPECT_EQ(devices_.openMappings(), 0u);
  EXPECT_EQ(cmem_.lastRefusal(), "");
}

TEST_F(ReceiverRingTest, NegativeIdNamesTheDriverBufferWithoutNumber) {
  useCmemDriver();
  HandDrivenReceiver ring(4096, -1, log_);
  EXPECT_EQ(cmem_.lastBuffer().name, "OrvanReceiver");
}

class ReceiverDriverFailure : public ReceiverRingTest,
                      public ::testing::WithParamInterface<SimCmemDriver::Step> {};

// Whatever step fails, the ring comes from the heap and nothing the driver
// handed out stays held.
TEST_P(ReceiverDriverFailure, FallsBackToHeapAndReleasesTheDriver) {
  useCmemDriver();
  // Has to be set before the ring is built, since the driver is used in the constructor.
  cmem_.failAt(GetParam());
  {
    HandDrivenReceiver ring(4096, 9, log_);
    EXPECT_EQ(log_.str(),
              "OrvanReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n");
    EXPECT_FALSE(ring.hasError());
    EXPECT_EQ(ring.bufferSize(), 4096u);
    EXPECT_EQ(ring.physStart(), 0u);
    // Checked while the ring still lives: a failed attempt gives everything back at once, not only
    // in the destructor.
    EXPECT_EQ(cmem_.buffersHeld(), 0u);
    EXPECT_EQ(devices_.openFiles(), 0u);
    EXPECT_EQ(devices_.openMappings(), 0u);
    EXPECT_EQ(ring.deliver(pattern(8)), 8u);
  }
  // Proves that the chosen step was really reached and refused; otherwise the heap could have been
  // used for another reason.
  EXPECT_EQ(cmem_.lastRefusal().find("told to fail") != std::string::npos, true);
}

// The later the failing step, the more has been acquired and must be undone; after the last one
// these are the file, the buffer and the mapping.
INSTANTIATE_TEST_SUITE_P(Steps, ReceiverDriverFailure,
                         ::testing::Values(SimCmemDriver::Step::kOpen,
                                           SimCmemDriver::Step::kGetBuffer,
                                           SimCmemDriver::Step::kMmap,
                                           SimCmemDriver::Step::kSetUserAddress));

}  // namespace
}  // namespace orvan4
