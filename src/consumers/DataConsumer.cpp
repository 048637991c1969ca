/*
 * Drains one receiver's ring on a worker thread and brings that thread to an end in steps. The
 * owner's thread sets the atomic flags running_, flushing_ and finishing_, and the worker acts on
 * them at its next check. takeBlock() and endBlock() bracket a block in flight under the same
 * mutex as abandon(), so the bytes left behind are split consistently between ring and flight.
 * finish() chains the end: ask, poll, give up at the deadline, join.
 */
#include "DataConsumer.h"

#include <chrono>
#include <cstring>

#include "OrvanReceiver.h"
#include "WorkerThread.h"

namespace orvan4 {

DataConsumer::DataConsumer(OrvanReceiver* receiver, std::ostream& log)
    : log_(log), receiver_(receiver) {}

DataConsumer::~DataConsumer() { stop(); }

void DataConsumer::start() {
  if (thread_) return;
  std::string error;
  thread_ = startWorkerThread([this] { run(); },
                              [this](const std::string& text) { workerFailed(text); }, &error);
  if (!thread_) {
    running_ = false;
    setError(error);
  }
}

void DataConsumer::workerFailed(const std::string& text) {
  running_ = false;
  flushing_ = true;
  log_ << "### " << name() << ": " << text << std::endl;
  setError(text);
}

void DataConsumer::stop() {
  running_ = false;
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

void DataConsumer::beginFinish() { finishing_ = true; }

bool DataConsumer::finishDone() {
  // A worker that has ended counts as done even with data still in the ring, since waiting longer
  // would not empty it.
  return !thread_ || !running_ || !receiver_ || !receiver_->hasData();
}

uint64_t DataConsumer::progress() {
  // Received minus unread is what has left the ring, so dropped bytes count as progress too.
  return receiver_ ? receiver_->bytesReceived() - receiver_->bytesUnread() : 0;
}

void DataConsumer::abandon() {
  std::lock_guard<std::mutex> guard(blockMutex_);
  if (abandoned_) return;
  abandoned_ = true;
  flushing_ = true;
  running_ = false;
  // The block in flight has not been given back to the ring yet.
  const uint64_t unread = receiver_ ? receiver_->bytesUnread() : 0;
  // The unread count still includes the block in flight: with 10000 unread and 4096 in flight,
  // 5904 are in the ring.
  leftBehind_.inRing = unread - blockInFlight_;
  leftBehind_.inFlight = blockInFlight_;
}

DataConsumer::LeftBehind DataConsumer::leftBehind() {
  std::lock_guard<std::mutex> guard(blockMutex_);
  return leftBehind_;
}

bool DataConsumer::takeBlock(uint64_t n) {
  std::lock_guard<std::mutex> guard(blockMutex_);
  if (abandoned_) return false;
  blockInFlight_ = n;
  return true;
}

void DataConsumer::endBlock(uint64_t n, bool handled) {
  std::lock_guard<std::mutex> guard(blockMutex_);
  blockInFlight_ = 0;
  if (abandoned_) {
    // The ring is nobody's after its run: nothing goes back to it.
    if (handled) leftBehind_.inFlightHandled = n;
    return;
  }
  if (handled) bytesHandled_ += n;
  receiver_->updateBytesConsumed(n);
}

bool DataConsumer::finish(std::chrono::steady_clock::time_point deadline) {
  beginFinish();
  while (!finishDone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked once more, because the worker may have finished just as the deadline passed.
  const bool done = finishDone();
  if (!done) abandon();
  stop();
  // The ring is checked again because finishDone() is also true for a worker that ended early and
  // left data.
  return done && (!receiver_ || !receiver_->hasData());
}

bool DataConsumer::queueUserData(const UserData&) { return false; }
bool DataConsumer::queueUserNotEmpty() { return false; }
int DataConsumer::queueUserCount() { return 0; }
uint64_t DataConsumer::queueUserBytes() { return 0; }
std::vector<UserData> DataConsumer::takeUserData() { return {}; }

bool DataConsumer::openRecording(std::string, uint32_t, bool) { return true; }

std::vector<std::string> DataConsumer::getFileNames() { return {}; }

void DataConsumer::run() {
  if (!receiver_) {
    running_ = false;
    return;
  }
  while (running_) {
    if (!receiver_->hasData()) {
      sleepPoll();
      continue;
    }
    const uint64_t n = receiver_->bytesAvailable();
    if (!flushing_) bytesHandled_ += n;
    receiver_->updateBytesConsumed(n);
  }
}

uint64_t DataConsumer::takeSize(uint64_t avail, uint64_t blockSize,
                                bool drain) {
  uint64_t take = 0;
  if (avail > blockSize) {
    take = blockSize;
  } else if (avail >= kMinBlock) {
    // Clearing the low three bits rounds down to whole 8-byte words: with blocks of 8192, 1003
    // available gives 1000, and 3 stay for a later call.
    take = avail & ~uint64_t{7};
  } else if (drain || finishing_ || receiver_->unreadReachesEnd()) {
    take = avail;
  } else {
    sleepPoll();
    // The first nine waits return 0 so that the caller looks at the ring again; the tenth, after
    // about 200 ms, takes the remainder.
    if (++shortWaits_ < kShortWaits) return 0;
    take = avail;
  }
  shortWaits_ = 0;
  return take;
}

bool DataConsumer::hasError() {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return !error_.empty();
}

std::string DataConsumer::errorString() {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return error_.empty() ? std::string() : name_ + ": " + error_;
}

void DataConsumer::setError(const std::string& text) {
  std::lock_guard<std::mutex> guard(errorMutex_);
  error_ = text;
}

void DataConsumer::setName(const std::string& word) {
  name_ = receiver_ ? word + std::to_string(receiver_->id()) : word;
}

std::string DataConsumer::systemError(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text's address, which need not be the buffer, so its result is
  // used.
  return strerror_r(error, buffer, sizeof buffer);
}

void DataConsumer::sleepPoll() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

}  // namespace orvan4
