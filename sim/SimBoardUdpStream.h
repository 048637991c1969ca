// The simulated board's UDP data stream: a deterministic sequence of 64-bit
// Timepix4 words sent to host:port in datagrams of a given size, at a given
// rate, up to a given number of bytes; and the functions that tell whether
// received bytes are exactly that stream.
//
// Word i of the stream (little-endian on the wire, 8 bytes per word; the
// stream is a byte stream, so a datagram size that is not a multiple of 8
// splits words across datagrams):
//   bit 63 (top half)      (i >> 4) & 1
//   i % 16 == 0: heartbeat, EoC (bits 62..55) 224, bits 54..0 = i
//   otherwise:   ToA/ToT pixel hit,
//                EoC (62..55)        i % 224
//                pixnr (54..46)      (i / 224) % 512
//                ToA (45..30)        (i / 114688) % 65536
//                ToT (11..1)         i % 2048
//                all other bits 0
// So byte b of the stream is byte b % 8 of word b / 8, and a receiver that
// got every datagram in order can check its bytes with verifyStreamBytes.
#ifndef ORVAN4SIM_SIMBOARDUDPSTREAM_H_
#define ORVAN4SIM_SIMBOARDUDPSTREAM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace orvan4sim {

uint64_t streamWord(uint64_t index);

// The stream's bytes [offset, offset + len) into out.
void fillStreamBytes(uint8_t* out, size_t len, uint64_t offset);

// True when data holds the stream's bytes from byte `offset` on; otherwise
// false and, when error is given, the first differing byte and both words.
bool verifyStreamBytes(const uint8_t* data, size_t len, uint64_t offset, std::string* error = nullptr);

// The index of a stream word, recovered from the word itself (unique for
// indexes below 65536 * 114688, about 60 GB of stream); false for a word the
// stream does not hold.
bool streamWordIndex(uint64_t word, uint64_t* index);

struct UdpStreamConfig {
  std::string host = "127.0.0.1";  // numeric IPv4 or IPv6 address, or "localhost"
  uint16_t port = 0;
  size_t datagramSize = 8192;      // bytes per datagram, 1 to 65507; the last may be shorter
  uint64_t rateBytesPerSecond = 0;  // 0: as fast as the socket takes them
  uint64_t totalBytes = 0;          // 0: no end until stop()
  std::chrono::milliseconds startDelay{0};
};

class UdpStreamGenerator {
 public:
  explicit UdpStreamGenerator(UdpStreamConfig config);
  ~UdpStreamGenerator();  // stop()
  UdpStreamGenerator(const UdpStreamGenerator&) = delete;
  UdpStreamGenerator& operator=(const UdpStreamGenerator&) = delete;

  // Checks the settings, opens the socket and starts sending on a thread of
  // its own; false with the reason in `error` when it cannot.
  bool start(std::string* error);
  void stop();  // ends the stream early and joins the thread
  void wait();  // until everything is sent, the stream failed or stop()

  bool finished() const { return finished_.load(); }
  uint64_t bytesSent() const { return bytesSent_.load(); }
  uint64_t datagramsSent() const { return datagramsSent_.load(); }
  std::string error() const;  // why sending stopped early, "" when it did not

 private:
  void run();
  bool pause(std::chrono::steady_clock::time_point until);  // false when stopped

  const UdpStreamConfig config_;
  int fd_ = -1;
  sockaddr_storage dest_{};
  socklen_t destLen_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  std::string error_;
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint64_t> datagramsSent_{0};
};

}  // namespace orvan4sim

#endif  // ORVAN4SIM_SIMBOARDUDPSTREAM_H_
