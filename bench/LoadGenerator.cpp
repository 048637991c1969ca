#include "LoadGenerator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "SimBoardUdpStream.h"
#include "bench_report.h"

namespace orvan4bench {

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t>& boardStream() {
  static const std::vector<uint8_t> stream = [] {
    // A group's bytes always lie in one piece: the tail repeats the start.
    constexpr uint64_t kGroupBytes = LoadGenerator::kGroup * LoadGenerator::kDatagram;
    std::vector<uint8_t> s(LoadGenerator::kStreamBytes + kGroupBytes);
    orvan4sim::fillStreamBytes(s.data(), LoadGenerator::kStreamBytes, 0);
    std::copy(s.begin(), s.begin() + kGroupBytes, s.begin() + LoadGenerator::kStreamBytes);
    return s;
  }();
  return stream;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// Seconds this thread has run on a CPU and waited, ready, for one.
void threadSchedule(double* onCpu, double* waiting) {
  std::ifstream in("/proc/thread-self/schedstat");
  uint64_t runNs = 0, waitNs = 0;
  in >> runNs >> waitNs;
  *onCpu = runNs / 1e9;
  *waiting = waitNs / 1e9;
}

}  // namespace

LoadGenerator::LoadGenerator(int threads)
    : threads_(std::max(1, threads)), stream_(boardStream()) {}

uint64_t LoadGenerator::wordAt(uint64_t position) {
  return orvan4sim::streamWord(position % kStreamBytes / 8);
}

LoadGenerator::Share LoadGenerator::sendShare(int thread, uint16_t port, uint64_t rate,
                                              uint64_t datagrams, int64_t startNs) const {
  Share share;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    share.endNs = nowNs();
    return share;
  }
  // The kernel cuts each message into datagrams of 8 KiB: one pass through
  // the stack for a group of them roughly doubles what a thread sends.
  int segment = kDatagram;
  const uint64_t perMessage =
      setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0 ? kGroup : 1;
  double cpuBefore = 0, waitBefore = 0;
  threadSchedule(&cpuBefore, &waitBefore);
  // Four groups per call: a burst of 224 KiB, paced after each call.
  constexpr unsigned kBatch = 4 * kGroup;
  mmsghdr messages[kBatch];
  iovec pieces[kBatch];
  // Each thread's share of the rate, counted from the common start.
  const double nsPerDatagram = rate > 0 ? 1e9 * kDatagram * threads_ / rate : 0;
  uint64_t done = 0;  // datagrams sent by this thread
  for (uint64_t group = thread; group * kGroup < datagrams;) {
    unsigned count = 0;
    uint64_t inBatch = 0;
    for (; inBatch + kGroup <= kBatch && group * kGroup < datagrams; group += threads_) {
      const uint64_t first = group * kGroup;
      const uint64_t n = std::min(kGroup, datagrams - first);
      for (uint64_t at = 0; at < n; at += perMessage, ++count) {
        const uint64_t length = std::min(perMessage, n - at) * kDatagram;
        pieces[count].iov_base =
            const_cast<uint8_t*>(stream_.data()) + (first + at) * kDatagram % kStreamBytes;
        pieces[count].iov_len = length;
        messages[count] = mmsghdr{};
        messages[count].msg_hdr.msg_iov = &pieces[count];
        messages[count].msg_hdr.msg_iovlen = 1;
      }
      inBatch += n;
    }
    const int sent = sendmmsg(fd, messages, count, 0);
    for (int i = 0; i < sent; ++i) done += pieces[i].iov_len / kDatagram;
    if (sent != static_cast<int>(count)) break;
    if (rate > 0) {
      const int64_t wait = startNs + static_cast<int64_t>(done * nsPerDatagram) - nowNs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  }
  double cpuAfter = 0, waitAfter = 0;
  threadSchedule(&cpuAfter, &waitAfter);
  close(fd);
  share.endNs = nowNs();
  share.bytes = done * kDatagram;
  share.onCpuSeconds = cpuAfter - cpuBefore;
  share.waitingSeconds = waitAfter - waitBefore;
  return share;
}

LoadGenerator::Sent LoadGenerator::send(uint16_t port, uint64_t rate, uint64_t bytes) {
  Sent result;
  result.asked = rate;
  const uint64_t datagrams = bytes / kDatagram;
  std::vector<Share> shares(threads_);
  std::vector<std::thread> senders;
  // Every thread paces against the same start, a moment after all exist.
  const int64_t startNs = nowNs() + 2000000;
  for (int t = 0; t < threads_; ++t) {
    senders.emplace_back([&, t] {
      std::this_thread::sleep_for(std::chrono::nanoseconds(startNs - nowNs()));
      shares[t] = sendShare(t, port, rate, datagrams, startNs);
    });
  }
  for (std::thread& sender : senders) sender.join();
  const Share* last = &shares[0];
  for (const Share& share : shares) {
    result.bytes += share.bytes;
    if (share.endNs > last->endNs) last = &share;
  }
  result.seconds = (last->endNs - startNs) / 1e9;
  if (result.seconds > 0) {
    result.onCpu = last->onCpuSeconds / result.seconds;
    result.waitingForCpu = last->waitingSeconds / result.seconds;
  }
  return result;
}

std::string LoadGenerator::Sent::shortfall() const {
  if (reached()) return "";
  char text[256];
  std::snprintf(text, sizeof text,
                "SENDER SHORT: %.2f of %.2f GB/s asked; its last thread ran %.0f %% "
                "of the time, waited for a CPU %.0f %% (%s)",
                rate() / 1e9, asked / 1e9, 100 * onCpu, 100 * waitingForCpu,
                machineLoad().c_str());
  return text;
}

}  // namespace orvan4bench
