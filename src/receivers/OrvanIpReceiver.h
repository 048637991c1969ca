// OrvanIpReceiver is the data source that receives the board's UDP datagrams
// on a local address and port into the ring buffer.
#ifndef ORVAN4_ORVANIPRECEIVER_H
#define ORVAN4_ORVANIPRECEIVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvanReceiver.h"
#include "endpoint.h"

namespace orvan4 {

class OrvanIpReceiver : public OrvanReceiver {
 public:
  // The receive size: a longer datagram is cut to it by the system.
  static constexpr uint64_t MAX_DATAGRAM = 0x4000;  // 16 KiB

  // Resolves and binds during construction; failures are error texts.
  OrvanIpReceiver(std::string address, int port, uint64_t bufferSize,
                  std::ostream& log);
  ~OrvanIpReceiver() override;

  void run() override;
  // Warns when the interface holding the bound address has an MTU below
  // 9000 (the board sends jumbo frames). Never fails the receiver.
  void checkMtu();

  // The kernel's count for this socket, taken from the datagrams received
  // and, once the thread has ended, from the socket itself (drops after the
  // last datagram come with none).
  uint64_t datagramsDropped() const override { return dropped_.load(); }
  uint64_t datagramsTruncated() const override { return truncated_.load(); }

 private:
  // Creates and binds the socket; false when no socket could be created.
  bool openSocket();
  void closeSocket();
  // Adds what the kernel's drop count grew by since the last one taken; the
  // count is cumulative per socket and wraps at 32 bits. Producer thread.
  void takeDropCount(uint32_t count);
  // The drop count the socket reports now; false when it does not tell.
  bool readDropCount(uint32_t* count) const;

  int socket_ = -1;
  std::unique_ptr<endpoint> endpoint_;
  uint32_t lastDropCount_ = 0;  // producer thread only
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> truncated_{0};
};

}  // namespace orvan4

#endif  // ORVAN4_ORVANIPRECEIVER_H
