// PCIe DMA receive throughput on the simulated card: the card streams its
// counter words at rising rates into an OrvanDmaReceiver drained by a
// consumer that checks every word. Prints per rate the bytes per second
// received, the bookings the consumer saw per millisecond, card stalls and
// whether anything was lost or repeated.
//
//   dma_receiver_bench [seconds per rate]     (default 1)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "OrvanDmaReceiver.h"
#include "bench_args.h"
#include "bench_report.h"
#include "SimCmemDriver.h"
#include "SimDeviceAccess.h"
#include "SimVelnorDriver.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvan4::SimVelnorCard;

// At 4 GB/s this holds about 4 ms of data, so a consumer that pauses longer leaves the card no
// room.
constexpr uint64_t kRing = 16ull << 20;
const double kRates[] = {0.05, 0.2, 0.5, 1.0, 2.0, 4.0, 0.0};  // GB/s, 0: as fast as drained

struct Result {
  uint64_t bytes = 0;
  uint64_t bookings = 0;  // new data seen by the consumer
  uint64_t badWords = 0;
  uint64_t stalls = 0;
  bool full = false;
  double seconds = 0;
};

// Builds a new simulated card and receiver on each call, so one rate's counts do not run into the
// next. The receiver lives in the inner block and is gone before the device access and drivers it
// was built on.
Result run(double gbps, double seconds) {
  orvan4::SimCmemDriver cmem;
  orvan4::SimVelnorDriver driver(1, [&](uint64_t p, uint64_t n) { return cmem.memoryAt(p, n); });
  driver.setTraceLimit(0);
  driver.card(0).setRate(static_cast<uint64_t>(gbps * 1e9));
  orvan4::SimDeviceAccess access;
  access.addDriver(orvan4::SimCmemDriver::kPath, &cmem);
  access.addDriver(orvan4::SimVelnorDriver::kPath, &driver);
  orvan4::DeviceAccess::install(&access);

  Result result;
  std::ostringstream log;
  {
    orvan4::OrvanDmaReceiver receiver(0, kRing, log, 0, true);
    if (receiver.hasError()) {
      std::cerr << receiver.errorString() << "\n";
      std::exit(1);
    }
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
      uint64_t next = 0;
      uint64_t seen = 0;
      while (!stop.load()) {
        const uint64_t available = receiver.bytesAvailable();
        if (available == 0) continue;
        // A non-empty poll counts once, however many bookings arrived since the last one.
        if (available != seen) ++result.bookings;
        const uint8_t* bytes = receiver.data();
        for (uint64_t i = 0; i + 8 <= available; i += 8) {
          uint64_t word;
          std::memcpy(&word, bytes + i, 8);
          // The expected position moves on by one whether or not the word matched, so after a lost
          // or repeated stretch the following words are still compared with the old count and can
          // be bad too.
          if (word != SimVelnorCard::streamWord(next)) ++result.badWords;
          ++next;
        }
        receiver.updateBytesConsumed(available);
        seen = 0;
      }
    });
    const Clock::time_point start = Clock::now();
    receiver.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The receiver stops while the consumer is still draining, and the flag is set afterwards. The
    // consumer tests the flag before each poll, so data left then is counted in bytes but not
    // checked.
    receiver.stop();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    // The consumer writes bookings and badWords without atomics, so result may be returned only
    // after this join.
    consumer.join();
    result.bytes = receiver.bytesReceived();
    result.full = receiver.bufferFullOccurred();
    result.stalls = driver.card(0).stalls();
  }
  // The installed pointer refers to a local, so it is cleared before that local goes out of scope.
  orvan4::DeviceAccess::install(nullptr);
  return result;
}

}  // namespace

void usage() { std::printf("usage: dma_receiver_bench [<seconds per rate>]\n"); }

int main(int argc, char** argv) {
  if (argc > 2) {
    usage();
    return 2;
  }
  const double seconds =
      argc > 1 ? orvan4bench::realArgument("seconds per rate", argv[1], 0.05, 3600) : 1.0;
  bool movedNothing = false;
  std::printf("ring %llu MiB, %.1f s per rate\n", static_cast<unsigned long long>(kRing >> 20),
              seconds);
  orvan4bench::printLoad("before");
  std::printf("%10s %12s %14s %8s %9s %6s\n", "rate GB/s", "got GB/s", "bookings/ms", "stalls",
              "bad words", "full");
  for (double rate : kRates) {
    Result r = run(rate, seconds);
    char label[16];
    // For rate 0 the format is plain "max" and printf ignores the spare argument.
    std::snprintf(label, sizeof label, rate > 0 ? "%.2f" : "max", rate);
    std::printf("%10s %12.3f %14.2f %8llu %9llu %6s\n", label, r.bytes / r.seconds / 1e9,
                r.bookings / (r.seconds * 1000), static_cast<unsigned long long>(r.stalls),
                static_cast<unsigned long long>(r.badWords), r.full ? "yes" : "no");
    // Only a rate without bytes makes the exit status 1; bad words, stalls and a full ring are
    // just printed.
    movedNothing = movedNothing || r.bytes == 0;
  }
  orvan4bench::printLoad("after");
  if (movedNothing) {
    std::printf("FAILED: a rate received nothing\n");
    return 1;
  }
  return 0;
}
