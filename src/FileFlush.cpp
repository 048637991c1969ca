/*
 * Syncs and closes a file on a detached thread and keeps the result in a State that the thread and
 * the FileFlush object share, so the thread can still store it after the object is gone.
 */
#include "FileFlush.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvan4 {

struct FileFlush::State {
  mutable std::mutex mutex;
  mutable std::condition_variable returned;
  bool done = false;
  int error = 0;
};

FileFlush::FileFlush(std::unique_ptr<RunFile> file, std::string name,
                     std::shared_ptr<std::atomic<uint64_t>> progress)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  std::thread([file = std::move(file), state = state_,
               progress = std::move(progress)] {
    int error = file->sync();
    const int closeError = file->close();
    // The file is closed even after a failed sync, whose error then takes precedence.
    if (error == 0) error = closeError;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      state->done = true;
      state->error = error;
    }
    state->returned.notify_all();
    // Raised last, so whoever sees the new count finds done already set.
    ++*progress;
  }).detach();
}

bool FileFlush::done() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->done;
}

bool FileFlush::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->returned.wait_until(lock, deadline,
                                     [this] { return state_->done; });
}

// Also 0 while the flush is running, so it means success only once done() is true.
int FileFlush::error() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->error;
}

}  // namespace orvan4
