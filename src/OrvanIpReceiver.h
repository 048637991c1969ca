// OrvanIpReceiver is the data source that receives the board's UDP datagrams
// on a local address and port into the ring buffer.
#ifndef ORVAN4_ORVANIPRECEIVER_H
#define ORVAN4_ORVANIPRECEIVER_H

#include <memory>
#include <string>

#include "OrvanReceiver.h"
#include "endpoint.h"

namespace orvan4 {

class OrvanIpReceiver : public OrvanReceiver {
 public:
  // Resolves and binds during construction; failures are error texts.
  OrvanIpReceiver(std::string address, int port, uint64_t bufferSize,
                  std::ostream& log);
  ~OrvanIpReceiver() override;

  void run() override;
  // Warns when the interface holding the bound address has an MTU below
  // 9000 (the board sends jumbo frames). Never fails the receiver.
  void checkMtu();

 private:
  // Creates and binds the socket; false when no socket could be created.
  bool openSocket();
  void closeSocket();

  int socket_ = -1;
  std::unique_ptr<endpoint> endpoint_;
};

}  // namespace orvan4

#endif  // ORVAN4_ORVANIPRECEIVER_H
