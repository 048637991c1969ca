/*
 * Passes questions to one worker thread and matches answers to callers by two counters. asked_
 * equals answered_ while no question is out and is one ahead while one is. mutex_ guards this
 * state but is released while the query runs.
 */
#include "BackgroundQuery.h"

#include <utility>

namespace orvan4 {

BackgroundQuery::BackgroundQuery(Query query) : query_(std::move(query)) {}

BackgroundQuery::~BackgroundQuery() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (out_ != nullptr) out_->TryCancel();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool BackgroundQuery::ask(std::chrono::milliseconds bound, Answer* answer) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  if (asked_ == answered_) {
    ++asked_;
    changed_.notify_all();
  }
  // A caller that finds question 5 still out (asked_ 5, answered_ 4) awaits number 5 instead of
  // adding a sixth.
  const uint64_t awaited = asked_;
  const auto answered = [&] { return answered_ >= awaited; };
  // A bound of 0 looks without letting go of the lock.
  if (answered() || (bound.count() > 0 && changed_.wait_for(lock, bound, answered)) ||
      !latestTaken_) {
    *answer = latest_;
    latestTaken_ = true;
    return true;
  }
  return false;
}

void BackgroundQuery::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || asked_ > answered_; });
    if (stopping_) return;
    grpc::ClientContext context;
    // Set under the same lock hold that checked stopping_, so the destructor either ends this loop
    // or finds a context to cancel.
    out_ = &context;
    lock.unlock();
    Answer answer = query_(&context);
    lock.lock();
    out_ = nullptr;
    latest_ = std::move(answer);
    latestTaken_ = false;
    ++answered_;
    changed_.notify_all();
  }
}

}  // namespace orvan4
