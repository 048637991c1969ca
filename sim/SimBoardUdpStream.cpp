/*
 * Generates a test stream whose every byte follows from its offset alone, checks received bytes
 * against it and sends it over UDP. streamWord defines the word layout; filling and verifying both
 * build on it, while streamWordIndex decodes the same layout by hand and must change with it.
 * UdpStreamGenerator::start prepares the destination and socket, then launches run() on a thread
 * that sends until the byte total, a send error or stop(). mu_ guards the stop flag and the error
 * text.
 */
#include "SimBoardUdpStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <netdb.h>
#include <unistd.h>

namespace orvan4sim {

namespace {

// Hits use EoC 0 to 223, so 224 alone marks a heartbeat.
constexpr uint64_t kHeartbeatEoc = 224;
constexpr uint64_t kEocCount = 224;
constexpr uint64_t kPixelsPerEoc = 512;
constexpr uint64_t kToaStep = kEocCount * kPixelsPerEoc;  // 114688
constexpr uint64_t kValueMask = (1ULL << 55) - 1;
constexpr size_t kMaxDatagram = 65507;

uint64_t eocOf(uint64_t w) { return (w >> 55) & 0xFF; }

}  // namespace

uint64_t streamWord(uint64_t i) {
  const uint64_t top = ((i >> 4) & 1) << 63;
  if (i % 16 == 0) return top | (kHeartbeatEoc << 55) | (i & kValueMask);
  // Word 1000 is a hit, as 1000 % 16 is 8: EoC 1000 % 224 = 104, pixnr 1000 / 224 = 4, ToA 0, ToT
  // 1000.
  const uint64_t eoc = i % kEocCount;
  const uint64_t pixnr = (i / kEocCount) % kPixelsPerEoc;
  const uint64_t toa = (i / kToaStep) & 0xFFFF;
  const uint64_t tot = i & 0x7FF;
  return top | (eoc << 55) | (pixnr << 46) | (toa << 30) | (tot << 1);
}

void fillStreamBytes(uint8_t* out, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const uint64_t b = offset + done;
    const uint64_t word = streamWord(b / 8);
    // Only the first word can start partway: offset 13 begins at byte 5 of word 1. Shifting puts
    // the low byte first whatever the host's byte order.
    for (unsigned k = b % 8; k < 8 && done < len; ++k) out[done++] = static_cast<uint8_t>(word >> (8 * k));
  }
}

bool verifyStreamBytes(const uint8_t* data, size_t len, uint64_t offset, std::string* error) {
  // Comparing in pieces of up to 4096 bytes avoids a buffer as long as the data.
  uint8_t expected[4096];
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(len - done, sizeof expected);
    fillStreamBytes(expected, n, offset + done);
    if (std::memcmp(expected, data + done, n) != 0) {
      // memcmp found a difference, so the search below stops before n.
      size_t k = 0;
      while (expected[k] == data[done + k]) ++k;
      if (error != nullptr) {
        const uint64_t b = offset + done + k;
        char text[160];
        std::snprintf(text, sizeof text, "stream byte %llu is 0x%02X, expected 0x%02X (word %llu, expected 0x%016llX)",
                      static_cast<unsigned long long>(b), data[done + k], expected[k],
                      static_cast<unsigned long long>(b / 8), static_cast<unsigned long long>(streamWord(b / 8)));
        *error = text;
      }
      return false;
    }
    done += n;
  }
  return true;
}

bool streamWordIndex(uint64_t word, uint64_t* index) {
  uint64_t i;
  if (eocOf(word) == kHeartbeatEoc) {
    i = word & kValueMask;
  } else {
    const uint64_t pixnr = (word >> 46) & 0x1FF;
    const uint64_t toa = (word >> 30) & 0xFFFF;
    // EoC 104 and pixnr 4 give 4 * 224 + 104 = 1000 again.
    i = toa * kToaStep + pixnr * kEocCount + eocOf(word);
  }
  // Rebuilding the word checks the bits not decoded above, such as ToT and the top bit. A hit past
  // the ToA wrap still matches, but yields an index lower by a multiple of 65536 * 114688.
  if (streamWord(i) != word) return false;
  *index = i;
  return true;
}

UdpStreamGenerator::UdpStreamGenerator(UdpStreamConfig config) : config_(std::move(config)) {}

UdpStreamGenerator::~UdpStreamGenerator() {
  // The thread must be joined before the descriptor it sends on is closed.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

bool UdpStreamGenerator::start(std::string* error) {
  if (config_.datagramSize == 0 || config_.datagramSize > kMaxDatagram) {
    *error = "datagram size must be 1 to " + std::to_string(kMaxDatagram) + " bytes";
    return false;
  }
  if (config_.port == 0) {
    *error = "no destination port";
    return false;
  }
  // AI_NUMERICHOST would reject the name "localhost", so it is replaced first.
  const std::string host = config_.host == "localhost" ? "127.0.0.1" : config_.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // never a name lookup
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(config_.port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = "bad destination address '" + config_.host + "': " + ::gai_strerror(rc);
    return false;
  }
  // Copied because the result list is freed below; sockaddr_storage has room for IPv4 and IPv6
  // alike.
  std::memcpy(&dest_, found->ai_addr, found->ai_addrlen);
  destLen_ = found->ai_addrlen;
  fd_ = ::socket(found->ai_family, SOCK_DGRAM, 0);
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    *error = std::string("cannot open UDP socket: ") + std::strerror(errno);
    return false;
  }
  // Started last, since run() uses the destination and socket without a lock.
  thread_ = std::thread(&UdpStreamGenerator::run, this);
  return true;
}

void UdpStreamGenerator::stop() {
  {
    // Setting the flag under mu_ keeps pause() from missing the wake-up between its check and its
    // sleep.
    std::lock_guard<std::mutex> l(mu_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UdpStreamGenerator::wait() {
  if (thread_.joinable()) thread_.join();
}

std::string UdpStreamGenerator::error() const {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}

// The wait returns the flag's value, so true here means the time came without a stop. A time
// already past makes this a plain check of the flag.
bool UdpStreamGenerator::pause(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> l(mu_);
  return !wake_.wait_until(l, until, [this] { return stopRequested_; });
}

void UdpStreamGenerator::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> buf(config_.datagramSize);
  const Clock::time_point begin = Clock::now() + config_.startDelay;
  bool go = pause(begin);
  uint64_t sent = 0;
  while (go && (config_.totalBytes == 0 || sent < config_.totalBytes)) {
    if (config_.rateBytesPerSecond > 0) {
      // Due times count from begin, not from the last datagram, so delays do not add up: at 819200
      // bytes per second, byte 81920 is due after 0.1 s. A late sender goes on without waiting
      // until it has caught up.
      const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) /
                                                                 static_cast<double>(config_.rateBytesPerSecond)));
      if (!pause(due)) break;
    } else if (!pause(Clock::now())) {
      break;
    }
    size_t n = buf.size();
    // A total of 10000 with 8192-byte datagrams ends with one of 1808 bytes.
    if (config_.totalBytes != 0 && config_.totalBytes - sent < n) n = static_cast<size_t>(config_.totalBytes - sent);
    fillStreamBytes(buf.data(), n, sent);
    ssize_t rc = ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<const sockaddr*>(&dest_), destLen_);
    if (rc < 0) {
      // These errors count as passing: sent has not moved, so the same bytes are tried again after
      // 200 microseconds unless a stop comes first.
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
        go = pause(Clock::now() + std::chrono::microseconds(200));  // send again
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      error_ = std::string("sendto: ") + std::strerror(errno);
      break;
    }
    sent += n;
    bytesSent_ = sent;
    ++datagramsSent_;
  }
  // Set however the loop ended, by completion, stop or error; error() tells a failure apart.
  finished_ = true;
}

}  // namespace orvan4sim
