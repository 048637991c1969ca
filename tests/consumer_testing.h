// Test helpers for the consumers: a ring filled by the test thread, a UDP
// sink on 127.0.0.1 and run-file parsing (the loopback helpers come from
// loopback_testing.h, TempDir and readFile from temp_dir_testing.h, waitFor
// from wait_testing.h).
#ifndef ORVAN4_TESTS_CONSUMER_TESTING_H
#define ORVAN4_TESTS_CONSUMER_TESTING_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanReceiver.h"
#include "loopback_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace orvan4test {

// A heap ring whose producer is the test thread itself.
class TestSource : public orvan4::OrvanReceiver {
 public:
  explicit TestSource(uint64_t size = 1 << 20, int id = 4711)
      : OrvanReceiver(size, id, quietLog()) {}
  ~TestSource() override { stop(); }
  void run() override {}

  // Stores and books n bytes as one block; returns the bytes booked.
  uint64_t push(const std::string& bytes) {
    const uint64_t stored = storeBytes(bytes.data(), bytes.size());
    return bookBlock(stored);
  }

 private:
  static std::ostream& quietLog() {
    static std::ostringstream log;
    return log;
  }
};

// n bytes of a pattern that differs at every position and between seeds.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string bytes(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    bytes[i] = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Sends `count` datagrams of pattern(size, i) to `port` on 127.0.0.1 and
// returns their bytes, which end at the first send that fails. After every
// 16th it waits until `receiver` holds all, to stay below what the loopback
// queues hold.
inline std::string sendPatternDatagrams(uint16_t port, int count, size_t size,
                                        const orvan4::OrvanReceiver& receiver) {
  const int out = boundSocket(SOCK_DGRAM);
  const sockaddr_in to = loopbackAddress(port);
  std::string sent;
  for (int i = 0; i < count; ++i) {
    const std::string datagram = pattern(size, i);
    if (::sendto(out, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(size)) {
      break;
    }
    sent += datagram;
    if (i % 16 == 15) {
      waitFor([&] { return receiver.bytesReceived() == sent.size(); }, 5);
    }
  }
  ::close(out);
  return sent;
}

// Collects every datagram sent to its port on 127.0.0.1 (0: a free one;
// port() is 0 when the port asked for is taken).
class UdpSink {
 public:
  explicit UdpSink(uint16_t port = 0) : fd_(boundSocket(SOCK_DGRAM, port)) {
    const int size = 64 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval timeout = {0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { receive(); });
  }
  ~UdpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return localPort(fd_); }
  std::vector<std::string> datagrams() {
    std::lock_guard<std::mutex> guard(mutex_);
    return datagrams_;
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
  }
  std::string joined() {
    std::string all;
    for (const std::string& d : datagrams()) all += d;
    return all;
  }

 private:
  void receive() {
    std::vector<char> buffer(65536);
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      datagrams_.emplace_back(buffer.data(), static_cast<size_t>(n));
      bytes_ += static_cast<uint64_t>(n);
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
  uint64_t bytes_ = 0;
  std::thread thread_;
};

// A log stream that the test may read while a consumer thread writes it.
class SyncLog : public std::ostream {
 public:
  SyncLog() : std::ostream(nullptr) { rdbuf(&buffer_); }
  std::string text() { return buffer_.text(); }

 private:
  class Buffer : public std::streambuf {
   public:
    std::string text() {
      std::lock_guard<std::mutex> guard(mutex_);
      return text_;
    }

   protected:
    int overflow(int c) override {
      std::lock_guard<std::mutex> guard(mutex_);
      if (c != EOF) text_.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> guard(mutex_);
      text_.append(s, static_cast<size_t>(n));
      return n;
    }

   private:
    std::mutex mutex_;
    std::string text_;
  };
  Buffer buffer_;
};

inline uint64_t word(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

struct Chunk {
  uint64_t header;
  std::string body;
  uint64_t type() const { return header & 0xffff000000000000ULL; }
  uint64_t words() const { return header & 0xffffffffULL; }
};

// The chunks of a run file; `complete` tells whether the file starts with
// the magic word and ends exactly at the end of its last chunk.
inline std::vector<Chunk> parseRunFile(const std::string& bytes, bool* complete) {
  std::vector<Chunk> chunks;
  *complete = bytes.size() >= 8 && word(bytes, 0) == 0x0000344E4156524FULL;
  if (!*complete) return chunks;
  size_t offset = 8;
  while (offset + 8 <= bytes.size()) {
    Chunk chunk;
    chunk.header = word(bytes, offset);
    const uint64_t length = chunk.words() * 8;
    if (offset + 8 + length > bytes.size()) break;
    chunk.body = bytes.substr(offset + 8, length);
    chunks.push_back(chunk);
    offset += 8 + length;
  }
  *complete = offset == bytes.size();
  return chunks;
}

// The chunks of the run file at path, which must be complete.
inline std::vector<Chunk> chunksOf(const std::string& path) {
  bool complete = false;
  std::vector<Chunk> chunks = parseRunFile(readFile(path), &complete);
  EXPECT_TRUE(complete) << path;
  return chunks;
}

// The data-chunk bodies of a run file, concatenated.
inline std::string dataOf(const std::vector<Chunk>& chunks) {
  std::string data;
  for (const Chunk& chunk : chunks) {
    if ((chunk.header >> 60) == 0) data += chunk.body;
  }
  return data;
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_CONSUMER_TESTING_H
