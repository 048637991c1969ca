// OrvanScReceiver is the data source that reads the chip's packets over the
// board's slow-control connection: the packet stream, or polling of the
// bottom or top packet-readout register.
#ifndef ORVAN4_ORVANSCRECEIVER_H
#define ORVAN4_ORVANSCRECEIVER_H

#include <memory>
#include <string>
#include <vector>

#include "OrvanReceiver.h"
#include "Tpx4Connection.h"

namespace orvan4 {

class OrvanScReceiver : public OrvanReceiver {
 public:
  // Port 0 polls REG_PACKETREADBOTTOM, port 1 REG_PACKETREADTOP, port 2
  // reads the packet stream; other ports are refused.
  OrvanScReceiver(std::string controllerAddress, int port, uint64_t bufferSize,
                  std::ostream& log);
  ~OrvanScReceiver() override;

  void start() override;
  void stop() override;
  void run() override;

 private:
  bool streamMode() { return id() == kStreamPort; }
  // One read of the board; returns the bytes stored at the write offset.
  uint64_t readStream();
  uint64_t readRegister();
  // Stores whole 64-bit words, as many as the free space holds.
  uint64_t storeWords(const void* words, uint64_t bytes);

  static constexpr int kStreamPort = 2;

  std::unique_ptr<Tpx4Connection> connection_;
  const int register_;
  std::vector<uint8_t> message_;  // one stream message, before it is stored
};

}  // namespace orvan4

#endif  // ORVAN4_ORVANSCRECEIVER_H
