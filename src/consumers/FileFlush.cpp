/*
 * Syncs and closes a file on a detached thread, which publishes the outcome in a mutex-guarded
 * State that it and the FileFlush both hold, for the query methods to read.
 */
#include "FileFlush.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvan4 {

struct FileFlush::State {
  mutable std::mutex mutex;
  mutable std::condition_variable returned;
  bool done = false;
  int error = 0;
};

// What the flush thread owns.
struct FileFlush::Job {
  std::unique_ptr<RunFile> file;
  std::shared_ptr<State> state;
  std::shared_ptr<std::atomic<uint64_t>> progress;
};

void FileFlush::flushAndClose(Job* job) {
  // The close runs even after a failed sync, and the first error wins: sync 5 and close 9 give 5.
  int error = job->file->sync();
  const int closeError = job->file->close();
  if (error == 0) error = closeError;
  {
    std::lock_guard<std::mutex> guard(job->state->mutex);
    job->state->done = true;
    job->state->error = error;
  }
  job->state->returned.notify_all();
  // Counted last, so whoever sees the counter grow finds done() already true.
  ++*job->progress;
}

FileFlush::FileFlush(std::unique_ptr<RunFile> file, std::string name,
                     std::shared_ptr<std::atomic<uint64_t>> progress)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  auto job = std::make_shared<Job>(
      Job{std::move(file), state_, std::move(progress)});
  // The thread gets a copy of this lambda, so the Job is still here when the thread cannot start.
  auto work = [job] { flushAndClose(job.get()); };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): flush here.
    work();
  }
}

bool FileFlush::done() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->done;
}

bool FileFlush::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate catches a flush that returned before the wait began, and ignores spurious
  // wake-ups.
  return state_->returned.wait_until(lock, deadline,
                                     [this] { return state_->done; });
}

int FileFlush::error() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->error;
}

}  // namespace orvan4
