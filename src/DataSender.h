// DataSender is the consumer that forwards a receiver's stream unchanged as
// UDP datagrams of at most 1024 bytes to one host and port.
#ifndef ORVAN4_DATASENDER_H
#define ORVAN4_DATASENDER_H

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "DataConsumer.h"

namespace orvan4 {

class endpoint;

class DataSender : public DataConsumer {
 public:
  // A port below 1 means no destination: the sender drains its receiver
  // without forwarding. Set-up failures are reported by hasError().
  DataSender(std::string host, int port, OrvanReceiver* receiver,
             std::ostream& log);
  ~DataSender() override;

  int consumerType() override { return 1; }
  void run() override;

  static constexpr uint64_t kBlockSize = 1024;
  // Messages handed to the kernel in one call.
  static constexpr int kBatch = 64;
  // Datagrams per message with segmentation offload (within the 64 KiB a
  // message may hold).
  static constexpr uint64_t kSegmentsPerMessage = 63;

 private:
  void setUp(const std::string& host, int port);
  // Sends the messages in order; false after a failure (errno is kept).
  // `sent` counts the bytes of the messages that went out.
  bool sendAll(mmsghdr* messages, int count, uint64_t* sent);

  int socket_ = -1;
  std::unique_ptr<endpoint> endpoint_;
  uint64_t segmentsPerMessage_ = 1;
};

}  // namespace orvan4

#endif  // ORVAN4_DATASENDER_H
