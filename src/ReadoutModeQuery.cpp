/*
 * Keeps at most one board call for the readout mode on a background thread, passes its answer back
 * under mutex_, and joins that thread before the connection is used directly or the object dies.
 */
#include "ReadoutModeQuery.h"

#include <system_error>

#include "Tpx4Connection.h"

namespace orvan4 {

ReadoutModeQuery::ReadoutModeQuery(Tpx4Connection* connection)
    : connection_(connection) {}

ReadoutModeQuery::~ReadoutModeQuery() { settle(); }

int ReadoutModeQuery::askNow() {
  settle();
  return connection_->readoutModeFresh();
}

bool ReadoutModeQuery::askWithin(std::chrono::milliseconds bound, int* mode) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!inFlight_) {
    // The thread before has answered and is ending.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] {
        const int answer = connection_->readoutModeFresh();
        {
          std::lock_guard<std::mutex> guard(mutex_);
          answer_ = answer;
          inFlight_ = false;
        }
        answered_.notify_all();
      });
    } catch (const std::system_error&) {
      return false;  // no thread to be had (a process limit): no answer
    }
    // Set after the thread has started but still under mutex_: the thread needs the mutex to clear
    // the flag, so it cannot do so before this line has set it.
    inFlight_ = true;
  }
  if (!answered_.wait_for(lock, bound, [this] { return !inFlight_; })) {
    return false;
  }
  *mode = answer_;
  return answer_ != kNoMode;
}

void ReadoutModeQuery::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait(lock, [this] { return !inFlight_; });
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvan4
