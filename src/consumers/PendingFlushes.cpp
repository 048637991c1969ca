/*
 * Keeps a locked list of flush handles that callers poll instead of waiting on. add() appends an
 * entry, and collect() drops the finished ones and hands back their errors. The queries skip
 * entries whose done() is already true, so their answers do not depend on whether collect() has
 * run yet. waitAll() takes the mutex afresh for every count and holds nothing while it sleeps.
 */
#include "PendingFlushes.h"

#include <algorithm>
#include <thread>

#include "ProgressWatch.h"

namespace orvan4 {

void PendingFlushes::add(uint64_t recording, FileFlush flush) {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.push_back({recording, std::move(flush)});
}

std::vector<std::pair<std::string, int>> PendingFlushes::collect() {
  std::vector<std::pair<std::string, int>> failed;
  std::lock_guard<std::mutex> guard(mutex_);
  // Unfinished entries move to the front in their old order and finished ones to the tail, which
  // one erase then drops. A flush that finishes after its done() was read stays for the next
  // collect().
  auto returned = std::stable_partition(
      entries_.begin(), entries_.end(),
      [](const Entry& entry) { return !entry.flush.done(); });
  for (auto it = returned; it != entries_.end(); ++it) {
    if (it->flush.error() != 0) {
      failed.emplace_back(it->flush.name(), it->flush.error());
    }
  }
  entries_.erase(returned, entries_.end());
  return failed;
}

bool PendingFlushes::pending(uint64_t recording) {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [recording](const Entry& entry) {
                       return entry.recording == recording &&
                              !entry.flush.done();
                     });
}

std::vector<std::string> PendingFlushes::names(uint64_t recording) {
  std::vector<std::string> result;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.recording == recording && !entry.flush.done()) {
      result.push_back(entry.flush.name());
    }
  }
  return result;
}

std::vector<std::string> PendingFlushes::names() {
  std::vector<std::string> result;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Entry& entry : entries_) {
    if (!entry.flush.done()) result.push_back(entry.flush.name());
  }
  return result;
}

void PendingFlushes::setAside(uint64_t recording) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Entry& entry : entries_) {
    // Only the owner changes: pending() and names() for this recording stop seeing the entry,
    // while names() without an argument and waitAll() still count it.
    if (entry.recording == recording) entry.recording = kSetAside;
  }
}

size_t PendingFlushes::notReturned() {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [](const Entry& entry) { return !entry.flush.done(); }));
}

void PendingFlushes::waitAll(std::chrono::steady_clock::duration bound) {
  ProgressWatch watch(notReturned());
  for (size_t left = notReturned(); left != 0 && !watch.stalled(left, bound);
       left = notReturned()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvan4
