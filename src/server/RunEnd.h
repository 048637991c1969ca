// RunEnd ends a run over the streams of a pipeline: every receiver stops
// taking data at one moment, then every consumer empties its ring, all in
// parallel, for as long as they get something done. A consumer that makes no
// progress for kStallBound is abandoned and its stream marked stuck, so that
// its owner sets the stream aside instead of freeing it.
#ifndef ORVAN4_RUNEND_H
#define ORVAN4_RUNEND_H

#include <chrono>
#include <vector>

#include "Stream.h"

namespace orvan4 {

// Threads. run() blocks its caller (the DAQ service's DAQ thread, or Start
// when a run fails to start) while any consumer still progresses: a slow
// disk costs time, never data. It returns at most kStallBound after the
// last progress of any consumer, also when a consumer's thread is stuck in
// the kernel (a hung file system, a FIFO nobody reads): such a thread is
// left running, never joined here. Each abandoned consumer and each
// component that fails to stop is logged as a "DAQ error: " line.
class RunEnd {
 public:
  // How long a consumer may get nothing done before it is given up.
  static constexpr std::chrono::seconds kStallBound{10};

  explicit RunEnd(std::vector<Stream>& streams) : streams_(streams) {}

  void run();

 private:
  void stopReceivers();
  // Lets every consumer drain, gives up the stuck ones.
  void drainConsumers();
  void giveUp(size_t streamIndex, size_t consumerIndex);

  std::vector<Stream>& streams_;
};

}  // namespace orvan4

#endif  // ORVAN4_RUNEND_H
