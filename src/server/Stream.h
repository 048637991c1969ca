// Stream is one stream of the DAQ server's pipeline: a receiver of board
// data and the consumers that drain it, with the settings its run-file
// writers share.
#ifndef ORVAN4_STREAM_H
#define ORVAN4_STREAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataConsumer.h"
#include "OrvanReceiver.h"

namespace orvan4 {

// A stream owns its components: moving it moves them, destroying it stops
// and frees them, each consumer before the receiver it drains. A stream that
// was given up is moved, whole, to the thread that waits for it, so nothing
// else can reach its components once it has left the pipeline.
struct Stream {
  std::unique_ptr<OrvanReceiver> receiver;
  // Declared after the receiver, so destroyed before it.
  std::vector<std::unique_ptr<DataConsumer>> consumers;
  // Per consumer: "<basename>-<receiver id>" for a file writer, "<none>"
  // for a UDP forwarder.
  std::vector<std::string> basenames;
  std::string controllerAddress;
  int32_t chipIndex = 0;
  uint64_t customHeader = 0;
  // A consumer of the stream was given up at the end of a run while its
  // thread was stuck: the stream must be freed on a thread of its own,
  // which waits for that thread to return.
  bool stuck = false;
};

}  // namespace orvan4

#endif  // ORVAN4_STREAM_H
