// PendingFlushes keeps a run-file writer's closed files whose flush has not
// been reported yet, each with the recording it belongs to, so that the
// end of a recording can wait for its own files and a stuck flush can be
// set aside.
#ifndef ORVAN4_PENDINGFLUSHES_H
#define ORVAN4_PENDINGFLUSHES_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FileFlush.h"

namespace orvan4 {

// Any thread may call: the writer's worker adds and collects, its owner
// collects and asks what is pending. Each call holds the lock for one walk
// of the list; only waitAll() blocks.
class PendingFlushes {
 public:
  void add(uint64_t recording, FileFlush flush);
  // Forgets the flushes that have returned; gives the failed ones as
  // (file name, errno).
  std::vector<std::pair<std::string, int>> collect();
  // Whether a flush of the recording has not returned yet.
  bool pending(uint64_t recording);
  // The files whose flush has not returned: of one recording, or all.
  std::vector<std::string> names(uint64_t recording);
  std::vector<std::string> names();
  // Nobody waits for the recording's flushes any more; they are still
  // collected when they return.
  void setAside(uint64_t recording);
  // Waits until every flush has returned, or `bound` has passed without
  // one more returning.
  void waitAll(std::chrono::steady_clock::duration bound);

 private:
  // kSetAside: a recording nobody waits for.
  static constexpr uint64_t kSetAside = 0;
  struct Entry {
    uint64_t recording;
    FileFlush flush;
  };
  size_t notReturned();

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace orvan4

#endif  // ORVAN4_PENDINGFLUSHES_H
