// UDP receive throughput: 8 KiB datagrams sent on loopback at rising rates
// into an OrvanIpReceiver drained by a minimal consumer, next to bare
// receive loops with the same socket settings: plain recv into one 16 KiB
// buffer, and recvmmsg in batches of 16 into a region of the ring's size
// walked like the ring. Given a directory, the receiver is drained by the
// run-file writer into run files there instead (deleted after each rate):
// the zero-loss ceiling of the whole recording path.
//
//   receiver_bench [-d <directory>] [<seconds per rate> [<GB/s, 0 for as fast as sent>]]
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

#include "FileWriter.h"
#include "OrvanIpReceiver.h"
#include "bench_args.h"
#include "loopback_port.h"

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

// Drained by a minimal consumer, or by a run-file writer into `directory`.
Result measureReceiver(double rate, double seconds, const std::string& directory) {
  std::ostringstream log;
  const int port = orvan4bench::freeLoopbackPort();
  orvan4::OrvanIpReceiver receiver("127.0.0.1", port, kRing, log);
  orvan4::FileWriter writer(&receiver, "", 0, 0, log);
  if (receiver.hasError()) {
    std::fprintf(stderr, "%s\n", receiver.errorString().c_str());
    std::exit(1);
  }
  if (!directory.empty()) {
    writer.setAddDateTime(false);
    writer.start();
    if (!writer.startRecording(directory + "/o4recv", 0, false)) {
      std::fprintf(stderr, "%s\n", writer.errorString().c_str());
      std::exit(1);
    }
  }
  // Takes everything available; like the system's consumers it polls when
  // the ring is empty (1 ms here) rather than spinning on the ring's lock.
  std::atomic<bool> consuming{directory.empty()};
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
  if (!directory.empty()) {
    const bool stopped = writer.stopRecording();
    for (const std::string& name : writer.getFileNames()) std::remove(name.c_str());
    if (!stopped || writer.hasError() || writer.bytesHandled() != receiver.bytesReceived()) {
      std::fprintf(stderr, "### the writer did not keep what was received: %s\n",
                   writer.errorString().c_str());
      std::exit(1);
    }
  }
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

// Calls `receive` (one receive on the socket; the bytes it got, 0 when
// nothing was waiting) in a loop of its own while the senders send.
template <typename Receive>
Result measureBareLoop(double rate, double seconds, Receive receive) {
  const int port = orvan4bench::freeLoopbackPort();
  const int s = bareSocket(port);
  std::atomic<bool> receiving{true};
  std::atomic<uint64_t> bytes{0};
  std::thread loop([&] {
    while (receiving) {
      const uint64_t n = receive(s);
      if (n > 0) {
        bytes += n;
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

// Plain recv into the same 16 KiB over and over (always in cache).
Result measureBare(double rate, double seconds) {
  std::vector<uint8_t> buffer(kMaxDatagram, 0xFF);
  return measureBareLoop(rate, seconds, [&](int s) -> uint64_t {
    const ssize_t n = recv(s, buffer.data(), kMaxDatagram, 0);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  });
}

// recvmmsg in batches of kBatch into consecutive 8 KiB slots of a region of
// the ring's size, walked as the ring is walked.
Result measureBareWalking(double rate, double seconds) {
  std::vector<uint8_t> region(kRing, 0xFF);  // touched before the clock starts
  mmsghdr messages[kBatch] = {};
  iovec slots[kBatch];
  uint64_t offset = 0;
  return measureBareLoop(rate, seconds, [&](int s) -> uint64_t {
    for (int i = 0; i < kBatch; ++i) {
      if (offset + kDatagram * (i + 1) > kRing) offset = 0;
      slots[i] = {region.data() + offset + kDatagram * i, kDatagram};
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(s, messages, kBatch, 0, nullptr);
    uint64_t got = 0;
    for (int i = 0; i < n; ++i) got += messages[i].msg_len;
    if (n > 0) offset += kDatagram * static_cast<uint64_t>(n);
    return got;
  });
}

void printResult(const Result& r) {
  std::printf("  %9.5f %6.3f", double(r.received) / r.sent, r.gbps());
}

}  // namespace

void usage() {
  std::printf("usage: receiver_bench [-d <directory>] [<seconds per rate> "
              "[<GB/s, 0 for as fast as sent>]]\n");
}

int main(int argc, char** argv) {
  using orvan4bench::realArgument;
  std::string directory;
  if (argc > 2 && std::string(argv[1]) == "-d") {
    directory = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc > 3) {
    usage();
    return 2;
  }
  const double seconds = argc > 1 ? realArgument("seconds per rate", argv[1], 0.05, 3600) : 1.0;
  std::vector<double> rates(std::begin(kRates), std::end(kRates));
  if (argc > 2) rates = {realArgument("GB/s", argv[2], 0, 100)};
  bool movedNothing = false;
  const char* measured = directory.empty() ? "OrvanIpReceiver" : "receiver+writer";
  std::printf("8 KiB datagrams on 127.0.0.1, %d senders, %.1f s per rate, ring %llu MiB%s%s\n",
              kSenders, seconds, (unsigned long long)(kRing >> 20),
              directory.empty() ? "" : ", run files in ", directory.c_str());
  std::printf("%8s  %-16s  %-16s  %-16s\n", "offered", measured, "bare recv 16 KiB",
              "recvmmsg walking");
  std::printf("%8s  %9s %6s  %9s %6s  %9s %6s\n", "GB/s", "rcvd/sent", "GB/s", "rcvd/sent",
              "GB/s", "rcvd/sent", "GB/s");
  double ceiling[3] = {0, 0, 0};
  for (double rate : rates) {
    const Result results[3] = {measureReceiver(rate, seconds, directory),
                               measureBare(rate, seconds),
                               measureBareWalking(rate, seconds)};
    if (rate > 0) {
      std::printf("%8.2f", rate);
    } else {
      std::printf("%8s", "max");
    }
    for (int i = 0; i < 3; ++i) {
      printResult(results[i]);
      if (results[i].lossless()) ceiling[i] = std::max(ceiling[i], results[i].gbps());
      movedNothing = movedNothing || results[i].received == 0;
    }
    std::printf("\n");
  }
  std::printf("zero-loss ceiling GB/s: %s %.3f, bare 16 KiB %.3f (%.0f %%), "
              "recvmmsg walking %.3f (%.0f %%)\n",
              measured, ceiling[0], ceiling[1], ceiling[1] > 0 ? 100 * ceiling[0] / ceiling[1] : 0.0,
              ceiling[2], ceiling[2] > 0 ? 100 * ceiling[0] / ceiling[2] : 0.0);
  if (movedNothing) {
    std::printf("FAILED: a receive loop received nothing\n");
    return 1;
  }
  return 0;
}
