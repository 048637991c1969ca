// The simulated board's data stream sent fast enough for the benchmarks:
// the stream's first 64 MiB computed once and sent over and over from
// memory in 8 KiB datagrams with sendmmsg, paced to a rate. (The board
// simulator's own sender computes every word and tops out near 0.2 GB/s.)
// Byte b of what is sent is byte b % kStreamBytes of the stream.
#ifndef ORVAN4_BENCH_BOARD_STREAM_SENDER_H
#define ORVAN4_BENCH_BOARD_STREAM_SENDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "SimBoardUdpStream.h"

namespace orvan4bench {

constexpr uint64_t kStreamBytes = 64 << 20;
constexpr uint64_t kStreamDatagram = 8192;

// The stream word expected at byte `position` of what was sent.
inline uint64_t sentStreamWord(uint64_t position) {
  return orvan4sim::streamWord(position % kStreamBytes / 8);
}

// Sends `bytes` to 127.0.0.1:port at `rate` bytes per second (0: as fast as
// possible); returns the bytes sent (fewer only when sending failed).
inline uint64_t sendBoardStream(uint16_t port, uint64_t rate, uint64_t bytes) {
  static const std::vector<uint8_t> stream = [] {
    std::vector<uint8_t> s(kStreamBytes);
    orvan4sim::fillStreamBytes(s.data(), s.size(), 0);
    return s;
  }();
  constexpr unsigned kBatch = 32;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  mmsghdr messages[kBatch];
  iovec pieces[kBatch];
  const auto begin = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (sent < bytes) {
    unsigned count = 0;
    for (uint64_t at = sent; count < kBatch && at < bytes; ++count, at += kStreamDatagram) {
      pieces[count].iov_base = const_cast<uint8_t*>(stream.data()) + at % kStreamBytes;
      pieces[count].iov_len = std::min(kStreamDatagram, bytes - at);
      messages[count] = mmsghdr{};
      messages[count].msg_hdr.msg_iov = &pieces[count];
      messages[count].msg_hdr.msg_iovlen = 1;
    }
    const int done = sendmmsg(fd, messages, count, 0);
    if (done < 0) break;
    for (int i = 0; i < done; ++i) sent += pieces[i].iov_len;
    if (rate > 0)
      std::this_thread::sleep_until(begin + std::chrono::nanoseconds(
                                                static_cast<int64_t>(sent * 1e9 / rate)));
  }
  close(fd);
  return sent;
}

}  // namespace orvan4bench

#endif  // ORVAN4_BENCH_BOARD_STREAM_SENDER_H
