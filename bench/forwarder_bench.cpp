// Ring to a UDP sink on 127.0.0.1 through DataSender: datagrams and bytes
// per second, next to a bare loop that sends the same ring memory the same
// way (sendmmsg, 63 datagrams of 1 KiB per segmented message) to the same
// sink; the two alternate, each first in every other repetition, and their
// ratio is taken per repetition; min / median / max over the repetitions.
// The sink checks every datagram's size and order.
//
//   forwarder_bench [-r <repetitions>] [<GiB>]     (default 5 times 2 GiB)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "DataSender.h"
#include "bench_args.h"
#include "bench_report.h"
#include "consumer_bench_source.h"

using namespace orvan4bench;

namespace {

struct SinkCounts {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> wrongSize{0};
  std::atomic<uint64_t> gaps{0};  // a datagram not where the last one ended
};

// Runs in its own thread until stop is set. It checks each datagram's length and only its first
// word, which is enough to place the datagram in the stream because the ring holds words that
// count up.
void sink(int fd, const BenchSource& source, std::atomic<bool>& stop, SinkCounts& counts) {
  constexpr int kBatch = 64;
  // Slots are twice the 1 KiB block, so a datagram that is too long shows up as a wrong size
  // instead of being cut to the right one.
  std::vector<char> buffers(kBatch * 2048);
  mmsghdr messages[kBatch] = {};
  iovec vectors[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    vectors[i] = {buffers.data() + i * 2048, 2048};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t position = 0;  // stream byte the next datagram should start at
  while (!stop) {
    // Blocks for the first datagram only, then takes what else is waiting. When the socket's 50 ms
    // timeout expires it returns -1, the loop below does nothing and stop is tested again.
    const int n = ::recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) {
      const uint64_t length = messages[i].msg_len;
      uint64_t first = 0;
      std::memcpy(&first, vectors[i].iov_base, 8);
      if (length != orvan4::DataSender::kBlockSize) ++counts.wrongSize;
      if (first != source.wordAt(position)) {
        // Continue from where this datagram lies in the stream.
        const uint64_t ring = source.bufferSize();
        // Moves forward to the next stream byte that holds this word, less than one ring ahead.
        // With 2048 expected (word 256) and word 384 received, 384 * 8 = 3072, so position grows
        // by 1024: one datagram was lost. Several lost in a row count as one gap, and a loss of
        // exactly a whole ring goes unnoticed because the words repeat.
        position += (first * 8 + ring - position % ring) % ring;
        ++counts.gaps;
      }
      position += length;
      counts.bytes += length;
    }
    if (n > 0) counts.datagrams += static_cast<uint64_t>(n);
  }
}

struct Forwarded {
  double seconds = 0;
  uint64_t datagrams = 0;  // received by the sink
  uint64_t wrongSize = 0;
  uint64_t gaps = 0;
  std::string error;
};

// Runs `send(port, source)` (which sends the source's first `total` bytes to
// 127.0.0.1:port and returns "" or why it failed) against a checking sink.
template <typename Send>
Forwarded measure(uint64_t total, Send send) {
  // Each measurement gets its own source, because the sink expects the stream to begin at byte 0.
  BenchSource source(64 << 20, 64 << 10, total);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // SO_RCVBUFFORCE may exceed the system's limit but needs CAP_NET_ADMIN; without it the socket
  // keeps its default buffer and the sink is likely to lose more.
  const int size = 256 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  timeval timeout = {0, 50000};  // lets the sink see the end
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = {};
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back for the
  // sender.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  std::atomic<bool> stop{false};
  SinkCounts counts;
  std::thread receiver([&] { sink(fd, source, stop, counts); });
  Forwarded result;
  const auto start = std::chrono::steady_clock::now();
  result.error = send(ntohs(address.sin_port), source);
  result.seconds = secondsSince(start);
  // Gives the sink time to empty its socket buffer. The time was taken before this, so the pause
  // does not lower the rates.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  // The sink uses the socket, the source and the counts, so it must have ended before the socket
  // is closed and the counts are read.
  receiver.join();
  ::close(fd);
  result.datagrams = counts.datagrams;
  result.wrongSize = counts.wrongSize;
  result.gaps = counts.gaps;
  return result;
}

std::string throughDataSender(uint64_t total, uint16_t port, BenchSource& source) {
  std::ostringstream log;
  orvan4::DataSender sender("127.0.0.1", port, &source, log);
  if (sender.hasError()) return sender.errorString();
  source.start();
  sender.start();
  // Polls every 200 µs, so the measured time can run over by about that much, plus the time stop()
  // takes. An error ends the wait too, as the total might then never be reached.
  while (sender.bytesHandled() < total && !sender.hasError()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sender.stop();
  return sender.hasError() ? sender.errorString() : "";
}

// The ring's memory sent as it is, without a ring's bookkeeping.
std::string bareLoop(uint64_t total, uint16_t port, const BenchSource& source) {
  // The source is never started here: its constructor has already filled the ring, and sending
  // that memory round and round gives the same stream the sink expects.
  constexpr uint64_t kBlock = orvan4::DataSender::kBlockSize;
  // 63 blocks are 64512 bytes; 64 would be 65536, more than the 65507 bytes a UDP message over
  // IPv4 can carry.
  constexpr uint64_t kMessage = 63 * kBlock;
  constexpr int kBatch = 64;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With UDP_SEGMENT the kernel cuts each message into datagrams of this size, so one message
  // stands for up to 63 of them.
  const int segment = kBlock;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
    ::close(fd);
    return "no segmenting UDP socket";
  }
  mmsghdr messages[kBatch];
  iovec pieces[kBatch];
  const uint64_t ring = source.bufferSize();
  uint64_t sent = 0;
  while (sent < total) {
    int count = 0;
    for (uint64_t at = sent; count < kBatch && at < total; ++count) {
      // A piece must not run past the ring's end. In a 64 MiB ring 1040 full messages leave 16384
      // bytes, so the next message carries just 16 datagrams and the one after starts at the
      // ring's beginning.
      const uint64_t n = std::min({kMessage, total - at, ring - at % ring});
      pieces[count] = {const_cast<uint8_t*>(source.memory()) + at % ring, n};
      messages[count] = mmsghdr{};
      messages[count].msg_hdr.msg_iov = &pieces[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      at += n;
    }
    const int done = ::sendmmsg(fd, messages, count, 0);
    if (done <= 0) break;
    // sendmmsg may take fewer messages than offered; only those count, and the next round rebuilds
    // the rest from the new position.
    for (int i = 0; i < done; ++i) sent += pieces[i].iov_len;
  }
  ::close(fd);
  return sent == total ? "" : "sendmmsg failed";
}

}  // namespace

void usage() { std::printf("usage: forwarder_bench [-r <repetitions>] [<GiB>]\n"); }

int main(int argc, char** argv) {
  const uint64_t repetitions = orvan4bench::repetitionsOption(argc, argv, 5);
  if (argc > 2) {
    usage();
    return 2;
  }
  // Whole 64 KiB blocks of the source.
  const double gib = argc > 1 ? orvan4bench::realArgument("GiB", argv[1], 1.0 / 16, 64) : 2;
  // 0.1 GiB is 107374182 bytes, which the shifts round down to 1638 blocks or 107347968 bytes.
  const uint64_t total = static_cast<uint64_t>(gib * (1 << 30)) >> 16 << 16;
  const double datagrams = static_cast<double>(total) / orvan4::DataSender::kBlockSize;
  std::printf("DataSender: %.2f GiB from a ring as %.0f datagrams of %llu bytes to a sink on "
              "127.0.0.1, %llu repetitions\n",
              total / double(1 << 30), datagrams,
              static_cast<unsigned long long>(orvan4::DataSender::kBlockSize),
              static_cast<unsigned long long>(repetitions));
  printLoad("before");
  std::vector<double> rates, datagramRates, bareRates, ratios;
  bool failed = false;
  // The rates are those of sending, total over the sender's time; what the sink missed appears
  // only as the loss. Of 2097152 datagrams, 2048 missing print as 0.098 %.
  auto report = [&](uint64_t rep, const char* what, const Forwarded& f) {
    std::printf("%3llu %-11s %.2f s, %.2f GB/s, %.2f M datagrams/s; sink: %.3f %% lost, %llu of "
                "wrong size, %llu gaps in the order\n",
                static_cast<unsigned long long>(rep), what, f.seconds, total / f.seconds / 1e9,
                datagrams / f.seconds / 1e6, 100.0 * (datagrams - f.datagrams) / datagrams,
                static_cast<unsigned long long>(f.wrongSize),
                static_cast<unsigned long long>(f.gaps));
    std::fflush(stdout);
    // Lost datagrams and gaps do not fail the run, since UDP may drop under load; a send error, an
    // empty sink or a wrong size does.
    if (!f.error.empty() || f.datagrams == 0 || f.wrongSize != 0) {
      std::printf("FAILED: %s\n", f.error.empty() ? "the sink did not get the datagrams whole"
                                                   : f.error.c_str());
      failed = true;
    }
  };
  for (uint64_t rep = 1; rep <= repetitions; ++rep) {
    Forwarded forwarded, bare;
    auto viaSender = [&] {
      forwarded = measure(total, [&](uint16_t port, BenchSource& source) {
        return throughDataSender(total, port, source);
      });
    };
    auto viaLoop = [&] {
      bare = measure(total, [&](uint16_t port, BenchSource& source) {
        return bareLoop(total, port, source);
      });
    };
    if (rep % 2 == 1) viaSender();
    viaLoop();
    if (rep % 2 == 0) viaSender();
    report(rep, "DataSender", forwarded);
    report(rep, "bare loop", bare);
    rates.push_back(total / forwarded.seconds / 1e9);
    datagramRates.push_back(datagrams / forwarded.seconds / 1e6);
    bareRates.push_back(total / bare.seconds / 1e9);
    // Both sent the same total, so the inverse ratio of times is the ratio of rates: 0.50 s for
    // the bare loop and 0.625 s for DataSender give 0.80.
    ratios.push_back(bare.seconds / forwarded.seconds);
  }
  printLoad("after");
  std::printf("min / median / max: DataSender %s GB/s (%s M datagrams/s), bare loop %s GB/s, "
              "DataSender / bare loop %s\n",
              spreadText(rates).c_str(), spreadText(datagramRates).c_str(),
              spreadText(bareRates).c_str(), spreadText(ratios).c_str());
  return failed ? 1 : 0;
}
