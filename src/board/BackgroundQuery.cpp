/*
 * Hands questions to one query thread and passes answers back through latest_. ask() raises
 * asked_, run() raises answered_, and the two differ just while a question is out; mutex_ guards
 * both, and changed_ signals each change.
 */
#include "BackgroundQuery.h"

#include <system_error>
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
  if (!thread_.joinable() && !startThread(answer)) return true;
  const bool out = asked_ > answered_;
  const bool slow = out || (!latestTaken_ && latestLate_);
  // For a slow peer the lock is held from here through takeLatest(), so the thread cannot replace
  // the older answer before it is handed out.
  if (!out) {
    ++asked_;
    askedAt_ = Clock::now();
    patience_ = bound;
    changed_.notify_all();
  }
  if (!slow && bound.count() > 0) {
    const uint64_t awaited = asked_;
    changed_.wait_for(lock, bound, [&] { return answered_ >= awaited; });
  }
  return takeLatest(answer);
}

bool BackgroundQuery::startThread(Answer* answer) {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error& e) {
    answer->value = 0;
    answer->status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                  std::string("no thread for the question: ") + e.what());
    return false;
  }
}

bool BackgroundQuery::takeLatest(Answer* answer) {
  if (latestTaken_) return false;
  *answer = latest_;
  latestTaken_ = true;
  return true;
}

void BackgroundQuery::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || asked_ > answered_; });
    if (stopping_) return;
    grpc::ClientContext context;
    out_ = &context;
    // Released during the query so that ask() can return on time and the destructor can reach out_
    // to cancel.
    lock.unlock();
    Answer answer = query_(&context);
    lock.lock();
    // Cleared under the lock before context is destroyed, or the destructor could cancel a dead
    // context.
    out_ = nullptr;
    latest_ = std::move(answer);
    latestTaken_ = false;
    latestLate_ = Clock::now() - askedAt_ > patience_;
    ++answered_;
    changed_.notify_all();
  }
}

}  // namespace orvan4
