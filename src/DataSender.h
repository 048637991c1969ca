// DataSender is the consumer that forwards a receiver's stream unchanged as
// UDP datagrams of at most 1024 bytes to one host and port.
//
// A send failure that concerns one datagram or a destination away for a
// while (refused, unreachable host, no buffer space) drops one block and
// forwarding goes on; one "### " line opens such an episode and one line
// with the bytes dropped ends it. Any other failure ends forwarding for
// good: the sender then discards what it takes, so the ring never stalls,
// and reports the failure through hasError().
#ifndef ORVAN4_DATASENDER_H
#define ORVAN4_DATASENDER_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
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

  // Bytes taken from the ring and not sent because sending failed.
  uint64_t bytesDropped() const { return bytesDropped_.load(); }

  static constexpr uint64_t kBlockSize = 1024;
  // Messages handed to the kernel in one call.
  static constexpr int kBatch = 64;
  // Datagrams per message with segmentation offload (within the 64 KiB a
  // message may hold).
  static constexpr uint64_t kSegmentsPerMessage = 63;
  // An episode of failed sends ends with the first send that succeeds this
  // long after the last failure. A destination that is away refuses every
  // other send or so (each refusal reports an earlier datagram), so a
  // single success does not yet mean it is back.
  static constexpr std::chrono::seconds kEpisodeQuiet{2};

 private:
  void setUp(const std::string& host, int port);
  // Sends the messages in order; false after a failure (errno is kept).
  // `sent` counts the bytes of the messages that went out.
  bool sendAll(mmsghdr* messages, int count, uint64_t* sent);
  // After a failed pass: drops one block of `unsent` bytes for a failure
  // that concerns single datagrams, else ends forwarding.
  void sendFailed(int error, uint64_t unsent);
  // After a pass that sent everything: ends an episode that has been quiet
  // for kEpisodeQuiet.
  void sendSucceeded();

  int socket_ = -1;
  std::unique_ptr<endpoint> endpoint_;
  uint64_t segmentsPerMessage_ = 1;
  std::atomic<uint64_t> bytesDropped_{0};
  // Worker thread only.
  bool gaveUp_ = false;
  bool inEpisode_ = false;
  uint64_t episodeDropped_ = 0;
  std::chrono::steady_clock::time_point lastFailure_;
};

}  // namespace orvan4

#endif  // ORVAN4_DATASENDER_H
