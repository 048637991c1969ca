/*
 * Ends a run in two passes over the same streams: the receivers are stopped first, then the
 * consumers drain what is left. Every consumer is asked to finish before the first wait, and one
 * polling loop watches them together, closing each as soon as it is done or stalled. Stopping goes
 * through daqStep, so an exception from one component is logged and the loop still reaches the
 * others.
 */
#include "RunEnd.h"

#include <easylogging++.h>

#include <cstdint>
#include <string>
#include <thread>

#include "DaqStep.h"
#include "DataConsumer.h"
#include "OrvanReceiver.h"
#include "ProgressWatch.h"

namespace orvan4 {

namespace {

constexpr std::chrono::milliseconds kCheckStep{10};

// How a consumer's end goes.
struct Watch {
  // Points into streams_, so that vector must not grow or shrink while the watches live.
  Stream* stream;
  size_t streamIndex;
  size_t consumerIndex;
  ProgressWatch progress;
  bool over = false;
};

}  // namespace

void RunEnd::run() {
  stopReceivers();
  drainConsumers();
}

void RunEnd::stopReceivers() {
  // All at once first, then each joined: no stream takes data while
  // another is still being stopped.
  for (Stream& stream : streams_) stream.receiver->requestStop();
  // A throw from one stop() is logged with its stream's index, and the next receiver is still
  // stopped.
  for (size_t i = 0; i < streams_.size(); ++i)
    daqStep("stream " + std::to_string(i) + ": stopping its receiver",
            [&] { streams_[i].receiver->stop(); });
}

void RunEnd::drainConsumers() {
  std::vector<Watch> watches;
  for (size_t i = 0; i < streams_.size(); ++i) {
    for (size_t k = 0; k < streams_[i].consumers.size(); ++k) {
      DataConsumer* consumer = streams_[i].consumers[k].get();
      daqStep("stream " + std::to_string(i) + ": ending its consumer",
              [&] { consumer->beginFinish(); });
      // Added even when beginFinish() threw: such a consumer still ends through finishDone() or
      // the stall bound.
      watches.push_back({&streams_[i], i, k, ProgressWatch(consumer->progress())});
    }
  }
  for (size_t open = watches.size(); open > 0;) {
    for (Watch& watch : watches) {
      if (watch.over) continue;
      DataConsumer* consumer = watch.stream->consumers[watch.consumerIndex].get();
      if (consumer->finishDone()) {
        daqStep("stream " + std::to_string(watch.streamIndex) +
                    ": stopping its consumer",
                [&] { consumer->stop(); });
      } else if (watch.progress.stalled(consumer->progress(), kStallBound)) {
        // No stop() on this path, since the consumer's thread may never return.
        giveUp(watch.streamIndex, watch.consumerIndex);
      } else {
        continue;
      }
      // Set even if stop() threw, so each consumer lowers open exactly once and the loop can end.
      watch.over = true;
      --open;
    }
    if (open > 0) std::this_thread::sleep_for(kCheckStep);
  }
}

void RunEnd::giveUp(size_t streamIndex, size_t consumerIndex) {
  Stream& stream = streams_[streamIndex];
  DataConsumer* consumer = stream.consumers[consumerIndex].get();
  std::string what = consumer->name();
  const std::vector<std::string> files = consumer->getFileNames();
  if (!files.empty()) what += " (file \"" + files.back() + "\")";
  consumer->abandon();
  stream.stuck = true;
  const DataConsumer::LeftBehind left = consumer->leftBehind();
  LOG(ERROR) << "DAQ error: stream " << streamIndex << ": " << what
             << " got nothing done for " << kStallBound.count()
             << " s at the end of the run; " << left.inRing
             << " bytes left behind in its ring buffer; set aside until its "
                "thread returns; "
             << left.inFlight
             << " bytes taken from the ring were in a write that had not returned";
}

}  // namespace orvan4
