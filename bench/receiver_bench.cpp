// UDP receive throughput: the load generator's 8 KiB datagrams on loopback
// at rising rates into an OrvanIpReceiver drained by a minimal consumer,
// next to bare receive loops with the same socket settings: plain recv into
// one 16 KiB buffer, and recvmmsg in batches of 16 into a region of the
// ring's size walked like the ring. Given a directory, the receiver is
// drained by the run-file writer into run files there instead (deleted
// after each rate), the zero-loss ceiling of the whole recording path, and
// the reference that copies as often is a recvmmsg loop into a ring with a
// second thread writing that ring into one file in the same directory.
// Per rate the paths run one after the other, each first in turn; every
// repetition gives each path a zero-loss ceiling (the highest rate up to
// which it received every rate whole), printed with min / median / max and
// as a share of the reference measured in the same repetition.
//
//   receiver_bench [-d <directory>] [-r <repetitions>] [<seconds per rate> [<GB/s>]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileWriter.h"
#include "LoadGenerator.h"
#include "OrvanIpReceiver.h"
#include "bench_args.h"
#include "bench_report.h"
#include "loopback_port.h"

namespace {

using orvan4bench::LoadGenerator;

constexpr size_t kDatagram = LoadGenerator::kDatagram;
constexpr size_t kMaxDatagram = 16384;
constexpr int kBatch = 16;
constexpr uint64_t kRing = 512ull << 20;
const double kRates[] = {1.0, 1.25, 1.5, 2.0, 2.5, 2.75, 3.0, 3.5, 4.0};  // GB/s

struct Result {
  LoadGenerator::Sent sent;
  uint64_t received = 0;  // bytes
  double gbps() const { return sent.seconds > 0 ? received / sent.seconds / 1e9 : 0; }
  bool lossless() const { return received == sent.bytes; }
};

// What the generator sends for one rate: `seconds` worth, or as much as
// 4 GB/s would send when the rate is 0 (as fast as it goes).
LoadGenerator::Sent sendFor(uint16_t port, double rate, double seconds) {
  static LoadGenerator load;
  const double bytes = (rate > 0 ? rate : 4.0) * 1e9 * seconds;
  return load.send(port, static_cast<uint64_t>(rate * 1e9), static_cast<uint64_t>(bytes));
}

// Drained by a minimal consumer, or by a run-file writer into `directory`.
Result measureReceiver(double rate, double seconds, const std::string& directory) {
  std::ostringstream log;
  const uint16_t port = orvan4bench::freeLoopbackPort();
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
  r.sent = sendFor(port, rate, seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // socket queue drained
  receiver.stop();
  consuming = false;
  consumer.join();
  r.received = receiver.bytesReceived();
  if (!directory.empty()) {
    const bool stopped = writer.stopRecording();
    for (const std::string& name : writer.getFileNames()) std::remove(name.c_str());
    if (!stopped || writer.hasError() || writer.bytesHandled() != receiver.bytesReceived()) {
      std::fprintf(stderr, "### the writer did not keep what was received: %s\n",
                   writer.errorString().c_str());
      std::exit(1);
    }
  }
  return r;
}

// The same socket settings as OrvanIpReceiver.
int bareSocket(uint16_t port) {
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
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  return s;
}

// Calls `receive` (one receive on the socket; the bytes it got, 0 when
// nothing was waiting) in a loop of its own while the senders send.
template <typename Receive>
Result measureBareLoop(double rate, double seconds, Receive receive) {
  const uint16_t port = orvan4bench::freeLoopbackPort();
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
  r.sent = sendFor(port, rate, seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  receiving = false;
  loop.join();
  close(s);
  r.received = bytes;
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

// The reference that copies as often as receiver and writer: recvmmsg into
// consecutive 8 KiB slots of a ring, and a second thread writing what
// arrived into one file in `directory` and then handing the space back.
// Datagrams that find the ring full are received into a scratch buffer and
// count as lost.
Result measureTwoCopy(double rate, double seconds, const std::string& directory) {
  std::vector<uint8_t> ring(kRing, 0xFF);  // touched before the clock starts
  std::vector<uint8_t> scratch(kBatch * kDatagram);
  std::atomic<uint64_t> head{0};  // bytes received into the ring
  std::atomic<uint64_t> tail{0};  // bytes written out of it
  std::atomic<bool> receiving{true};
  const std::string path = directory + "/o4recv-reference";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  bool writeFailed = false;
  std::thread writer([&] {
    constexpr uint64_t kPiece = 16 << 20;
    for (;;) {
      const bool last = !receiving.load();
      const uint64_t from = tail.load(std::memory_order_relaxed);
      const uint64_t available = head.load(std::memory_order_acquire) - from;
      if (available == 0) {
        if (last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const uint64_t n = std::min({available, kRing - from % kRing, kPiece});
      if (write(file, ring.data() + from % kRing, n) != static_cast<ssize_t>(n)) {
        writeFailed = true;
        break;
      }
      tail.store(from + n, std::memory_order_release);
    }
  });
  mmsghdr messages[kBatch] = {};
  iovec slots[kBatch];
  Result r = measureBareLoop(rate, seconds, [&](int s) -> uint64_t {
    const uint64_t at = head.load(std::memory_order_relaxed);
    const bool room = kRing - (at - tail.load(std::memory_order_acquire)) >= kBatch * kDatagram;
    for (int i = 0; i < kBatch; ++i) {
      slots[i] = {room ? ring.data() + (at + kDatagram * i) % kRing : scratch.data() + kDatagram * i,
                  kDatagram};
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(s, messages, kBatch, 0, nullptr);
    if (n <= 0 || !room) return 0;
    head.store(at + kDatagram * static_cast<uint64_t>(n), std::memory_order_release);
    return kDatagram * static_cast<uint64_t>(n);
  });
  receiving = false;
  writer.join();
  close(file);
  std::remove(path.c_str());
  if (writeFailed) {
    std::fprintf(stderr, "### writing %s failed\n", path.c_str());
    std::exit(1);
  }
  return r;
}

struct Path {
  const char* name;
  std::function<Result(double rate, double seconds)> measure;
};

}  // namespace

void usage() {
  std::printf("usage: receiver_bench [-d <directory>] [-r <repetitions>] [<seconds per rate> "
              "[<GB/s, 0 for as fast as sent>]]\n");
}

int main(int argc, char** argv) {
  using orvan4bench::realArgument;
  using orvan4bench::spreadText;
  std::string directory;
  uint64_t repetitions = 3;
  while (argc > 2 && argv[1][0] == '-') {
    const std::string option = argv[1];
    if (option == "-d") {
      directory = argv[2];
    } else if (option == "-r") {
      repetitions = orvan4bench::countArgument("repetitions", argv[2], 1, 1000);
    } else {
      usage();
      return 2;
    }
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

  // The path measured first, its reference last.
  std::vector<Path> paths;
  if (directory.empty()) {
    paths = {{"OrvanIpReceiver", [](double r, double s) { return measureReceiver(r, s, ""); }},
             {"recv 16 KiB", measureBare},
             {"recvmmsg walking", measureBareWalking}};
  } else {
    paths = {{"receiver+writer", [&](double r, double s) { return measureReceiver(r, s, directory); }},
             {"recvmmsg walking", measureBareWalking},
             {"two-copy", [&](double r, double s) { return measureTwoCopy(r, s, directory); }}};
  }
  const size_t n = paths.size();
  std::printf("8 KiB datagrams on 127.0.0.1 from %d sender threads, %.2f s per rate, "
              "%llu repetitions, ring %llu MiB%s%s\n",
              LoadGenerator::kThreads, seconds, static_cast<unsigned long long>(repetitions),
              static_cast<unsigned long long>(kRing >> 20),
              directory.empty() ? "" : ", run files in ", directory.c_str());
  orvan4bench::printLoad("before");
  std::printf("%3s %8s %-18s %9s %9s %9s\n", "rep", "asked", "path", "sent GB/s",
              "rcvd/sent", "rcvd GB/s");
  // share[rate][path]: received / sent of every repetition; sent[rate]: GB/s
  std::vector<std::vector<std::vector<double>>> share(rates.size(),
                                                      std::vector<std::vector<double>>(n));
  std::vector<std::vector<double>> sentRates(rates.size());
  std::vector<int> fellShort(rates.size(), 0);
  // ceilings[path]: each repetition's zero-loss ceiling
  std::vector<std::vector<double>> ceilings(n), ofReference(n);
  bool movedNothing = false;
  for (uint64_t rep = 0; rep < repetitions; ++rep) {
    std::vector<double> ceiling(n, 0);
    std::vector<bool> clean(n, true);
    for (size_t r = 0; r < rates.size(); ++r) {
      for (size_t k = 0; k < n; ++k) {
        const size_t p = (k + r + rep) % n;
        const Result result = paths[p].measure(rates[r], seconds);
        std::printf("%3llu %8.2f %-18s %9.3f %9.5f %9.3f %s\n",
                    static_cast<unsigned long long>(rep + 1), rates[r], paths[p].name,
                    result.sent.rate() / 1e9, double(result.received) / result.sent.bytes,
                    result.gbps(), result.sent.shortfall().c_str());
        std::fflush(stdout);
        share[r][p].push_back(double(result.received) / result.sent.bytes);
        sentRates[r].push_back(result.sent.rate() / 1e9);
        fellShort[r] += result.sent.reached() ? 0 : 1;
        clean[p] = clean[p] && result.lossless();
        if (clean[p]) ceiling[p] = result.gbps();
        movedNothing = movedNothing || result.received == 0;
      }
    }
    for (size_t p = 0; p < n; ++p) {
      ceilings[p].push_back(ceiling[p]);
      ofReference[p].push_back(ceiling[n - 1] > 0 ? ceiling[p] / ceiling[n - 1] : 0);
    }
  }
  orvan4bench::printLoad("after");
  std::printf("\nreceived / sent, min / median / max over %llu repetitions:\n| GB/s asked | GB/s sent |",
              static_cast<unsigned long long>(repetitions));
  for (const Path& path : paths) std::printf(" %s |", path.name);
  std::printf("\n|---:|---:|");
  for (size_t p = 0; p < n; ++p) std::printf("---:|");
  std::printf("\n");
  for (size_t r = 0; r < rates.size(); ++r) {
    std::printf("| %.2f | %s%s |", rates[r], spreadText(sentRates[r]).c_str(),
                fellShort[r] ? ", SENDER SHORT" : "");
    for (size_t p = 0; p < n; ++p) std::printf(" %s |", spreadText(share[r][p], "%.3f").c_str());
    std::printf("\n");
  }
  std::printf("\nzero-loss ceiling, min / median / max over %llu repetitions:\n",
              static_cast<unsigned long long>(repetitions));
  std::printf("| path | GB/s | of %s in the same repetition |\n|---|---:|---:|\n",
              paths[n - 1].name);
  for (size_t p = 0; p < n; ++p) {
    std::printf("| %s | %s | %s |\n", paths[p].name, spreadText(ceilings[p]).c_str(),
                spreadText(ofReference[p]).c_str());
  }
  if (movedNothing) {
    std::printf("FAILED: a receive loop received nothing\n");
    return 1;
  }
  return 0;
}
