// DataSender is the consumer that forwards a receiver's stream unchanged as
// UDP datagrams of at most 1024 bytes to one host and port.
//
// UDP gives no delivery report: a datagram counts as sent (bytesHandled())
// once the kernel has taken it, and a destination that is down loses what
// is sent meanwhile, beyond what the sender sees. What it does see, a send
// that fails, is one of two kinds. A failure the network can recover from
// (an unreachable or refusing destination, a route or link that is gone, no
// buffer space for the moment) opens an episode: the data of that send is
// dropped and counted (bytesDropped()), forwarding goes on, and one "### "
// line opens the episode and one line with the bytes dropped ends it (or
// the end of the run does). A failure that can never succeed (a message the
// socket cannot carry, a bad socket) ends forwarding for good: the sender
// then discards what it takes, so the ring never stalls, and reports the
// failure through hasError().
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

  // Bytes taken from the ring and not handed to the kernel: those of failed
  // sends and, once forwarding has ended, all taken since. A refusal
  // reports an earlier datagram, which counted as sent; the block whose
  // send it fails is what is dropped.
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
  // After a failed pass: for a failure the network can recover from, drops
  // one block of the `unsent` bytes, or all of them when the pass before
  // failed too (a network that is gone fails every send at once, and the
  // ring must empty at least as fast as it fills); else ends forwarding.
  void sendFailed(int error, uint64_t unsent);
  // After a pass that sent everything: ends an episode that has been quiet
  // for kEpisodeQuiet.
  void sendSucceeded();
  // Writes the line that ends an episode.
  void endEpisode(const char* why);

  int socket_ = -1;
  std::unique_ptr<endpoint> endpoint_;
  uint64_t segmentsPerMessage_ = 1;
  std::atomic<uint64_t> bytesDropped_{0};
  // Worker thread only.
  bool gaveUp_ = false;
  bool inEpisode_ = false;
  bool lastPassFailed_ = false;
  uint64_t episodeDropped_ = 0;
  std::chrono::steady_clock::time_point lastFailure_;
};

}  // namespace orvan4

#endif  // ORVAN4_DATASENDER_H
