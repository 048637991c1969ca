// Helpers of the DAQ server's tests: free loopback ports, a paced UDP
// sender of 64-bit words, a UDP sink and a reader of run files.
#ifndef ORVAN4_TESTS_DAQ_TEST_SUPPORT_H
#define ORVAN4_TESTS_DAQ_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RunFileFormat.h"
#include "loopback_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace daqtest {

using orvan4test::boundSocket;
using orvan4test::freePort;
using orvan4test::localPort;
using orvan4test::readFile;

// count words of a recognisable pattern, starting with word number first.
inline std::vector<uint64_t> words(size_t count, uint64_t first = 0) {
  std::vector<uint64_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = 0x0123456700000000ULL ^ ((first + i) * 0x9E3779B97F4A7C15ULL);
  return out;
}

inline std::string bytesOf(const std::vector<uint64_t>& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 8);
}

// Sends bytes to host:port (an IPv4 address) as datagrams of
// datagramBytes, pausing now and then so that the receiving socket's queue
// never overflows.
inline void sendUdp(uint16_t port, const std::string& bytes,
                    size_t datagramBytes = 8192, const char* host = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = orvan4test::loopbackAddress(port);
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1)
    throw std::runtime_error(std::string("not an IPv4 address: ") + host);
  size_t sent = 0;
  for (size_t n = 0; sent < bytes.size(); ++n) {
    size_t length = std::min(datagramBytes, bytes.size() - sent);
    if (sendto(fd, bytes.data() + sent, length, 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
      throw std::runtime_error("sendto failed");
    sent += length;
    if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fd);
}

// A UDP socket on 127.0.0.1 that collects what is sent to it.
class UdpSink {
 public:
  // On `port` (0: a free one); port() is 0 when the port asked for is taken.
  explicit UdpSink(uint16_t port = 0) : fd_(boundSocket(SOCK_DGRAM, port)) {
    // Large enough for a forwarder's burst while the test thread is busy;
    // beyond the system maximum where permitted.
    int size = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~UdpSink() { close(fd_); }
  uint16_t port() const { return localPort(fd_); }

  // Datagrams until `bytes` have come or none came for quietMs.
  std::vector<std::string> receive(size_t bytes, int quietMs = 3000) {
    std::vector<std::string> datagrams;
    size_t total = 0;
    char buffer[65536];
    while (total < bytes) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0) break;
      datagrams.emplace_back(buffer, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
    return datagrams;
  }

 private:
  int fd_;
};

struct Chunk {
  uint64_t header;
  std::string body;
  uint64_t group() const { return header & orvan4::O4HDR_GROUPID_MASK; }
  uint64_t contentId() const {
    return (header & orvan4::O4HDR_CONTENTID_MASK) >> 48;
  }
};

// The chunks of a run file; throws when it is not a well-formed run file.
inline std::vector<Chunk> readRunFile(const std::string& path) {
  const std::string bytes = readFile(path);
  uint64_t word = 0;
  if (bytes.size() < 8 || (std::memcpy(&word, bytes.data(), 8), word) !=
                              orvan4::O4HDR_MAGIC)
    throw std::runtime_error("no run file: " + path);
  std::vector<Chunk> chunks;
  size_t at = 8;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) throw std::runtime_error("torn header: " + path);
    std::memcpy(&word, bytes.data() + at, 8);
    at += 8;
    uint64_t length = (word & orvan4::O4HDR_CHUNKSIZE_MASK) * 8;
    if (bytes.size() - at < length) throw std::runtime_error("torn body: " + path);
    chunks.push_back({word, bytes.substr(at, length)});
    at += length;
  }
  return chunks;
}

// The data-chunk bodies of files, concatenated in order.
inline std::string dataOf(const std::vector<std::string>& paths) {
  std::string data;
  for (const std::string& path : paths)
    for (const Chunk& chunk : readRunFile(path))
      if (chunk.group() == orvan4::O4HDR_GROUPID_DATA) data += chunk.body;
  return data;
}

// Polls until the file holds text; false after timeoutSec.
inline bool waitForText(const std::string& path, const std::string& text,
                        int timeoutSec = 30) {
  return orvan4test::waitFor(
      [&] { return readFile(path).find(text) != std::string::npos; }, timeoutSec);
}

// The lines of a text, without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace daqtest

#endif  // ORVAN4_TESTS_DAQ_TEST_SUPPORT_H
