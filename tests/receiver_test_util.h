// Helpers shared by the receiver tests: their fixture, a ring driven by hand
// and loopback UDP (with the helpers of loopback_testing.h at hand, running
// a check inside a private network namespace among them).
#ifndef ORVAN4_TESTS_RECEIVER_TEST_UTIL_H
#define ORVAN4_TESTS_RECEIVER_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceAccess.h"
#include "OrvanReceiver.h"
#include "SimDeviceAccess.h"
#include "loopback_testing.h"
#include "wait_testing.h"

namespace orvan4 {
namespace testing {

// Keeps the tests off a real /dev/cmem_rcc: a device table of the test's
// own, without drivers unless a test registers one, so rings come from the
// heap.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { DeviceAccess::install(&devices_); }
  void TearDown() override { DeviceAccess::install(nullptr); }

  SimDeviceAccess devices_;
  std::ostringstream log_;
};

// A receiver whose producer steps the test makes itself.
class HandDrivenReceiver : public OrvanReceiver {
 public:
  using OrvanReceiver::Booking;
  using OrvanReceiver::OrvanReceiver;

  // Stores the bytes as a source does (bounded by the free space, wrapping
  // at the end) and books what was stored.
  uint64_t deliver(const std::vector<uint8_t>& bytes) {
    return bookBlock(storeBytes(bytes.data(), bytes.size()));
  }
  uint64_t book(uint64_t n, Booking booking) { return bookBlock(n, booking); }
  uint64_t free() { return freeSpace(); }
  uint64_t write() const { return writeOffset(); }
  uint64_t read() const { return readOffset(); }
  uint64_t physStart() const { return physicalStart(); }
  uint64_t physEnd() const { return physicalEnd(); }
};

// Bytes first, first + 1, ... (mod 256): order and loss show in the values.
inline std::vector<uint8_t> pattern(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

using orvan4test::freePort;
using orvan4test::inNetworkNamespace;
using orvan4test::kNoNamespace;
using orvan4test::raiseLoopback;
using orvan4test::waitFor;

// Sends datagrams to 127.0.0.1:port.
class LoopbackSender {
 public:
  explicit LoopbackSender(int port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const sockaddr_in to = orvan4test::loopbackAddress(static_cast<uint16_t>(port));
    ::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ~LoopbackSender() { ::close(socket_); }
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(socket_, bytes.data(), bytes.size(), 0) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int socket_;
};

}  // namespace testing
}  // namespace orvan4

#endif  // ORVAN4_TESTS_RECEIVER_TEST_UTIL_H
