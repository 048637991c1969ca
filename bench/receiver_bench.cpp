// UDP receive throughput: 8 KiB datagrams sent on loopback at rising rates
// into an OrvanIpReceiver drained by a minimal consumer, next to a bare
// receive loop (plain recv, same socket settings) into one 16 KiB buffer and
// into a region of the ring's size walked like the ring.
//
//   receiver_bench [seconds per rate (default 1)] [one rate in GB/s]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "OrvanIpReceiver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDatagram = 8192;
constexpr size_t kMaxDatagram = 16384;
constexpr int kBatch = 16;
constexpr uint64_t kRing = 512ull << 20;
const double kRates[] = {0.5,  1.0,  1.25, 1.5, 2.0, 2.5, 2.75, 3.0,
                         3.25, 3.5, 3.75, 4.0, 4.5, 5.0, 0.0};  // GB/s, 0: flat out
// One sender thread alone cannot outrun a receiver on loopback.
constexpr int kSenders = 3;

struct Result {
  uint64_t sent = 0;
  uint64_t received = 0;
  double seconds = 0;
  double gbps() const { return received * double(kDatagram) / seconds / 1e9; }
  bool lossless() const { return received == sent; }
};

int freePort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Sends 8 KiB datagrams to 127.0.0.1:port for the given time, paced to
// rate GB/s (0: as fast as the sender goes); returns the datagrams sent.
uint64_t sendOnePaced(int port, double rate, double seconds) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> payload(kDatagram, 0x5A);
  iovec piece = {payload.data(), kDatagram};
  mmsghdr batch[kBatch] = {};
  for (auto& m : batch) {
    m.msg_hdr.msg_iov = &piece;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    if (rate > 0) {
      const double due = std::chrono::duration<double>(now - start).count() * rate * 1e9 / kDatagram;
      if (sent >= due) continue;
    }
    const int n = sendmmsg(s, batch, kBatch, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
  }
  close(s);
  return sent;
}

uint64_t sendPaced(int port, double rate, double seconds) {
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] { sent += sendOnePaced(port, rate / kSenders, seconds); });
  }
  for (auto& sender : senders) sender.join();
  return sent;
}

Result measureReceiver(double rate, double seconds) {
  std::ostringstream log;
  const int port = freePort();
  orvan4::OrvanIpReceiver receiver("127.0.0.1", port, kRing, log);
  if (receiver.hasError()) {
    std::fprintf(stderr, "%s\n", receiver.errorString().c_str());
    std::exit(1);
  }
  // Takes everything available; like the system's consumers it polls when
  // the ring is empty (1 ms here) rather than spinning on the ring's lock.
  std::atomic<bool> consuming{true};
  std::thread consumer([&] {
    while (consuming) {
      const uint64_t n = receiver.hasData() ? receiver.bytesAvailable() : 0;
      if (n > 0) {
        receiver.updateBytesConsumed(n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  receiver.start();
  Result r;
  const auto start = Clock::now();
  r.sent = sendPaced(port, rate, seconds);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // socket queue drained
  receiver.stop();
  consuming = false;
  consumer.join();
  r.received = receiver.bytesReceived() / kDatagram;
  if (receiver.bufferFullOccurred()) std::fprintf(stderr, "ring ran full at %.2f GB/s\n", rate);
  return r;
}

// The same socket settings as OrvanIpReceiver.
int bareSocket(int port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int bytes = 64 << 20;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    std::ifstream maximum("/proc/sys/net/core/rmem_max");
    int systemMaximum = 0;
    if (maximum >> systemMaximum) bytes = std::min(bytes, systemMaximum);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  return s;
}

// The bare loop receives into the first bytes of region over and over
// (16 KiB: always in cache), or walks the region as the ring is walked.
Result measureBare(double rate, double seconds, uint64_t region) {
  const int port = freePort();
  const int s = bareSocket(port);
  std::atomic<bool> receiving{true};
  std::atomic<uint64_t> bytes{0};
  std::vector<uint8_t> buffer(region, 0xFF);  // touched before the clock starts
  std::thread loop([&] {
    uint64_t offset = 0;
    while (receiving) {
      const ssize_t n = recv(s, buffer.data() + offset, kMaxDatagram, 0);
      if (n > 0) {
        bytes += static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
        if (offset + kMaxDatagram > region) offset = 0;
      } else {
        std::this_thread::yield();
      }
    }
  });
  Result r;
  const auto start = Clock::now();
  r.sent = sendPaced(port, rate, seconds);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  receiving = false;
  loop.join();
  close(s);
  r.received = bytes / kDatagram;
  return r;
}

void printResult(const Result& r) {
  std::printf("  %9.5f %6.3f", double(r.received) / r.sent, r.gbps());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<double> rates(std::begin(kRates), std::end(kRates));
  if (argc > 2) rates = {std::atof(argv[2])};
  std::printf("8 KiB datagrams on 127.0.0.1, %d senders, %.1f s per rate, ring %llu MiB\n",
              kSenders, seconds, (unsigned long long)(kRing >> 20));
  std::printf("%8s  %-16s  %-16s  %-16s\n", "offered", "OrvanIpReceiver", "bare recv 16 KiB",
              "bare recv walking");
  std::printf("%8s  %9s %6s  %9s %6s  %9s %6s\n", "GB/s", "rcvd/sent", "GB/s", "rcvd/sent",
              "GB/s", "rcvd/sent", "GB/s");
  double ceiling[3] = {0, 0, 0};
  for (double rate : rates) {
    const Result results[3] = {measureReceiver(rate, seconds),
                               measureBare(rate, seconds, kMaxDatagram),
                               measureBare(rate, seconds, kRing)};
    if (rate > 0) {
      std::printf("%8.2f", rate);
    } else {
      std::printf("%8s", "max");
    }
    for (int i = 0; i < 3; ++i) {
      printResult(results[i]);
      if (results[i].lossless()) ceiling[i] = std::max(ceiling[i], results[i].gbps());
    }
    std::printf("\n");
  }
  std::printf("zero-loss ceiling GB/s: OrvanIpReceiver %.3f, bare 16 KiB %.3f (%.0f %%), "
              "bare walking %.3f (%.0f %%)\n",
              ceiling[0], ceiling[1], ceiling[1] > 0 ? 100 * ceiling[0] / ceiling[1] : 0.0,
              ceiling[2], ceiling[2] > 0 ? 100 * ceiling[0] / ceiling[2] : 0.0);
  return 0;
}
