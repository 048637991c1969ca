// A simulated Orvan4 readout board for tests and demos: serves the board's
// ControlInfo, DataStream, Peripheral and Timepix4 gRPC services on a local
// address, with its state (BoardState) and a call log with fault injection
// (CallRecorder) open to the test that owns it.
//
//   orvan4sim::SimBoard board(2);          // two Timepix4 chips
//   board.start();                         // 127.0.0.1, port chosen by the system
//   board.state().setReadoutMode(0, orvan4::rpc::TPX4_READOUT_PC24);
//   board.calls().setFault("ReadReg", Fault::status(grpc::StatusCode::INTERNAL, "boom"));
//   orvan4::Tpx4Connection c(board.address(), 0, log);
//
// To extend it, add the handler to the service class in SimBoardServices.h
// and its body to that service's SimBoard<Service>.cpp; what the handler
// keeps goes into BoardState.
#ifndef ORVAN4SIM_SIMBOARD_H_
#define ORVAN4SIM_SIMBOARD_H_

#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "SimBoardCalls.h"
#include "SimBoardServices.h"
#include "SimBoardState.h"

namespace orvan4sim {

class SimBoard {
 public:
  explicit SimBoard(int numChips = 1);
  ~SimBoard();  // stop()
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Starts serving on "host:port" (port 0: the system chooses; a bare host
  // gets port 0). Throws std::runtime_error when the address cannot be bound.
  void start(const std::string& listenAddress = "127.0.0.1:0");
  // Shuts the server down at once: calls in progress (open packet streams,
  // delayed replies) end and their clients see them fail, as when a board
  // goes away. Waiting for clients to close their connections would hold
  // the shutdown up for as long as a client keeps its channel.
  void stop();

  int port() const { return port_; }
  // The address clients connect to: the listen host and the bound port.
  std::string address() const { return address_; }

  BoardState& state() { return state_; }
  CallRecorder& calls() { return calls_; }
  // Packet streams being served now, and those ended by their client.
  int openPacketStreams() const { return timepix4_.openPacketStreams(); }
  int cancelledPacketStreams() const { return timepix4_.cancelledPacketStreams(); }

 private:
  BoardState state_;
  CallRecorder calls_;
  std::atomic<bool> stopping_{false};
  ControlInfoService controlInfo_;
  DataStreamService dataStream_;
  PeripheralService peripheral_;
  Timepix4Service timepix4_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string address_;
};

}  // namespace orvan4sim

#endif  // ORVAN4SIM_SIMBOARD_H_
