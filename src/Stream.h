// Stream is one stream of the DAQ server's pipeline: a receiver of board
// data and the consumers that drain it, with the settings its run-file
// writers share.
#ifndef ORVAN4_STREAM_H
#define ORVAN4_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvan4 {

class OrvanReceiver;
class DataConsumer;

// A plain record: copying copies the pointers, destroying frees nothing.
// The pipeline that holds it creates and deletes the components.
struct Stream {
  OrvanReceiver* receiver = nullptr;
  std::vector<DataConsumer*> consumers;
  // Per consumer: "<basename>-<receiver id>" for a file writer, "<none>"
  // for a UDP forwarder.
  std::vector<std::string> basenames;
  std::string controllerAddress;
  int32_t chipIndex = 0;
  uint64_t customHeader = 0;
  // A consumer of the stream was given up at the end of a run while its
  // thread was stuck: the components must be freed on a thread of their
  // own, which waits for that thread to return.
  bool stuck = false;
};

}  // namespace orvan4

#endif  // ORVAN4_STREAM_H
