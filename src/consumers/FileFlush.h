// FileFlush is the flush to disk and the close of one run file, on a
// thread of its own, so that neither a rollover nor the end of a recording
// waits on the storage inside the data path.
#ifndef ORVAN4_FILEFLUSH_H
#define ORVAN4_FILEFLUSH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "RunFile.h"

namespace orvan4 {

// The flush thread owns the file and what it reports into, so a flush
// stuck in the kernel may outlive the FileFlush and the writer that made
// it: it is detached and ends whenever its calls return. done(), waitUntil()
// and error() may come from any thread; waitUntil() blocks until the flush
// returns or the deadline passes.
class FileFlush {
 public:
  // Starts the thread (when none can be had, flushes on this one); it adds
  // 1 to *progress when the file is closed.
  FileFlush(std::unique_ptr<RunFile> file, std::string name,
            std::shared_ptr<std::atomic<uint64_t>> progress);

  const std::string& name() const { return name_; }
  bool done() const;
  // True once the flush has returned.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  // The errno of the flush's or the close's failure; 0 when both
  // succeeded or the flush has not returned yet.
  int error() const;

 private:
  struct State;
  struct Job;
  static void flushAndClose(Job* job);

  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace orvan4

#endif  // ORVAN4_FILEFLUSH_H
