/*
 * Runs a gRPC server whose four services work on one shared board state and call log. start()
 * binds the address and publishes the port really bound; stop() ends the calls and drops the
 * server. A non-null server_ marks a running board, so start() works again after stop().
 */
#include "SimBoard.h"

#include <chrono>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace orvan4sim {

SimBoard::SimBoard(int numChips)
    : state_(numChips),
      controlInfo_(state_, calls_),
      dataStream_(state_, calls_),
      peripheral_(state_, calls_),
      timepix4_(state_, calls_, stopping_) {}

SimBoard::~SimBoard() { stop(); }

void SimBoard::start(const std::string& listenAddress) {
  if (server_) throw std::runtime_error("simulated board already started");
  std::string listen = listenAddress;
  if (listen.find(':') == std::string::npos) listen += ":0";
  // Clears what an earlier stop() left set; otherwise a restarted board would skip its injected
  // delays.
  stopping_ = false;
  calls_.setDelaysInterrupted(false);
  grpc::ServerBuilder builder;
  int port = 0;
  // A port in use must fail here, not be shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&controlInfo_);
  builder.RegisterService(&dataStream_);
  builder.RegisterService(&peripheral_);
  builder.RegisterService(&timepix4_);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    throw std::runtime_error("simulated board cannot listen on " + listen);
  }
  port_ = port;
  address_ = listen.substr(0, listen.rfind(':')) + ":" + std::to_string(port);
}

void SimBoard::stop() {
  if (!server_) return;
  // Set before the shutdown, which cannot finish while a handler still sits in a delay.
  stopping_ = true;
  calls_.setDelaysInterrupted(true);
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

}  // namespace orvan4sim
