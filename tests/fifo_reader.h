// A FIFO that stands for a run file on a file system a test controls: its
// reading end, paused, paced or at full speed, and the data of what it read.
#ifndef ORVAN4_TESTS_FIFO_READER_H
#define ORVAN4_TESTS_FIFO_READER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "daq_test_support.h"
#include "wait_testing.h"

namespace orvan4test {

// The reading end of a FIFO that stands for a run file on a file system the
// test controls: paused, paced or at full speed. It keeps what it read.
class FifoReader {
 public:
  static constexpr size_t kPaused = 0;
  static constexpr size_t kFullSpeed = std::numeric_limits<size_t>::max();

  explicit FifoReader(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
    // Non-blocking, so that the writer's open finds a reader at once.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    thread_ = std::thread([this] { read(); });
  }
  ~FifoReader() { leave(); }

  // The reader goes away, keeping what it read: every later write to the
  // FIFO fails.
  void leave() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  size_t bytesRead() const { return bytesRead_; }

  // Bytes to read per 100 ms.
  void setPace(size_t bytes) { pace_ = bytes; }
  // What the writer wrote, once it has closed its end.
  std::string content() {
    EXPECT_TRUE(waitFor([&] { return ended_.load(); }, 60));
    return data_;
  }

 private:
  void read() {
    bool writerSeen = false;
    std::string block(1 << 20, '\0');
    while (!done_ && !ended_) {
      const size_t pace = pace_;
      if (pace == kPaused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const size_t want = std::min(pace, block.size());
      const ssize_t got = ::read(fd_, &block[0], want);
      const auto n = static_cast<int64_t>(got);
      if (n > 0) {
        writerSeen = true;
        data_.append(block, 0, static_cast<size_t>(n));
        bytesRead_ = data_.size();
        if (pace != kFullSpeed)
          std::this_thread::sleep_for(std::chrono::microseconds(100000 * n / pace));
      } else if (n == 0 && writerSeen) {
        ended_ = true;  // the writer closed its end
      } else {
        writerSeen = writerSeen || (n < 0 && errno == EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  int fd_ = -1;
  std::atomic<size_t> pace_{kPaused};
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> bytesRead_{0};
  std::string data_;
  std::thread thread_;
};

// The data chunks of a run file's bytes (such as what a FifoReader read).
inline std::string dataOfBytes(const std::string& dir, const std::string& bytes) {
  const std::string path = dir + "/copy.dat";
  std::ofstream(path, std::ios::binary) << bytes;
  return daqtest::dataOf({path});
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_FIFO_READER_H
