// The load every sending benchmark offers: the simulated board's stream in
// 8 KiB datagrams to a port on 127.0.0.1, paced to a rate, from several
// threads with sendmmsg and UDP segmentation (one thread sending datagram
// by datagram tops out near 1 GB/s on loopback, below the rates the
// receivers are measured at). The stream's first 64 MiB are computed once
// and sent over and over from memory.
//
// Datagram n carries the stream's bytes from n * 8 KiB (modulo 64 MiB). The
// datagrams go in groups of seven (56 KiB, one message each where the
// kernel segments UDP); thread t of T sends the groups g with g % T == t in
// order, through a socket of its own, so the receiver sees every datagram
// whole but the threads' groups interleaved in no fixed order.
//
// send() blocks the calling thread until everything is sent; one call at a
// time.
#ifndef ORVAN4_BENCH_LOADGENERATOR_H
#define ORVAN4_BENCH_LOADGENERATOR_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvan4bench {

class LoadGenerator {
 public:
  static constexpr uint64_t kDatagram = 8192;
  static constexpr uint64_t kStreamBytes = 64 << 20;
  static constexpr uint64_t kGroup = 7;  // datagrams per message
  static constexpr int kThreads = 4;

  struct Sent {
    uint64_t asked = 0;     // bytes per second asked, 0: as fast as it goes
    uint64_t bytes = 0;     // bytes sent
    double seconds = 0;     // from the first datagram to the last
    // Shares of the last thread's time (it finished at `seconds`) that it
    // ran on a CPU and that it stood ready, waiting for one.
    double onCpu = 0;
    double waitingForCpu = 0;
    double rate() const { return seconds > 0 ? bytes / seconds : 0; }
    // The rate asked was met to within 3 %.
    bool reached() const { return asked == 0 || rate() >= 0.97 * asked; }
    // "" when reached(); otherwise why the row does not show the rate asked.
    std::string shortfall() const;
  };

  explicit LoadGenerator(int threads = kThreads);

  // Sends `bytes` (rounded down to whole datagrams) to 127.0.0.1:port at
  // `rate` bytes per second (0: as fast as the threads go). Fewer bytes only
  // when a socket failed.
  Sent send(uint16_t port, uint64_t rate, uint64_t bytes);

  // The stream word at byte `position` of what was sent.
  static uint64_t wordAt(uint64_t position);

 private:
  struct Share {
    uint64_t bytes = 0;
    int64_t endNs = 0;
    double onCpuSeconds = 0;
    double waitingSeconds = 0;
  };
  Share sendShare(int thread, uint16_t port, uint64_t rate, uint64_t datagrams,
                  int64_t startNs) const;

  const int threads_;
  const std::vector<uint8_t>& stream_;
};

}  // namespace orvan4bench

#endif  // ORVAN4_BENCH_LOADGENERATOR_H
