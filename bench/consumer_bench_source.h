// A ring whose producer books blocks as fast as the consumer frees space,
// without copying: the ring holds, once for all, 64-bit words counting up
// from 0, so every consumer's output can be checked word by word.
#ifndef ORVAN4_BENCH_CONSUMER_BENCH_SOURCE_H
#define ORVAN4_BENCH_CONSUMER_BENCH_SOURCE_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "OrvanReceiver.h"

namespace orvan4bench {

class BenchSource : public orvan4::OrvanReceiver {
 public:
  BenchSource(uint64_t size, uint64_t block, uint64_t total)
      : OrvanReceiver(size, 1, quietLog()), block_(block), total_(total) {
    uint64_t* words = reinterpret_cast<uint64_t*>(buffer());
    for (uint64_t i = 0; i < size / 8; ++i) words[i] = i;
  }
  ~BenchSource() override { stop(); }

  // The ring's memory, for a reference that sends it without the ring.
  const uint8_t* memory() const { return buffer(); }

  // The word the stream holds at byte position `offset`.
  uint64_t wordAt(uint64_t offset) const { return (offset % bufferSize()) / 8; }

  // Books whole blocks, as many as fit, so the consumer never waits on it.
  void run() override {
    const uint64_t margin = bufferSize() / 8;
    while (isRunning() && bytesReceived() < total_) {
      const uint64_t free = freeSpace();
      const uint64_t room = free > margin + block_ ? (free - margin - 1) / block_ * block_ : 0;
      const uint64_t n = std::min(room, total_ - bytesReceived());
      if (n > 0) {
        bookBlock(n);
      } else {
        // Spinning here would fight the consumer for the ring's lock.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }

 private:
  static std::ostream& quietLog() {
    static std::ostringstream log;
    return log;
  }
  const uint64_t block_;
  const uint64_t total_;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orvan4bench

#endif  // ORVAN4_BENCH_CONSUMER_BENCH_SOURCE_H
