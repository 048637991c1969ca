// Dispenser publishes items to any number of subscriber queues without ever
// waiting for a subscriber; DispenserPoint is one such subscription.
#ifndef ORVAN4_DISPENSER_H
#define ORVAN4_DISPENSER_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

#include "BlockingQueue.h"

namespace orvan4 {

template <typename T>
class Dispenser {
 public:
  // historySize: how many past items a new subscriber receives first (0: none).
  explicit Dispenser(int historySize) : historySize_(historySize) {}
  virtual ~Dispenser() = default;

  Dispenser(const Dispenser&) = delete;
  Dispenser& operator=(const Dispenser&) = delete;

  // Copies item into every subscriber queue that has room; a full queue
  // misses this item. Never blocks on a subscriber.
  void put(const T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (BlockingQueue<T>* queue : queues_) queue->offer(item);
    if (historySize_ > 0) {
      history_.push_back(item);
      while (static_cast<int>(history_.size()) > historySize_)
        history_.pop_front();
    }
  }

  // Adds a subscriber; it first receives the history, oldest first. The
  // replay happens under the mutex so that no newer item overtakes it, and
  // it skips items the queue has no room for, like put().
  void registerQueue(BlockingQueue<T>* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.insert(queue);
    for (const T& item : history_) queue->offer(item);
  }

  // After this returns, put() no longer touches queue.
  void unregisterQueue(BlockingQueue<T>* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(queue);
  }

  uint32_t queueCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(queues_.size());
  }

 private:
  std::set<BlockingQueue<T>*> queues_;
  mutable std::mutex mutex_;
  std::deque<T> history_;
  const int historySize_;
};

// One subscription to a Dispenser, registered for exactly its lifetime.
template <typename T>
class DispenserPoint {
 public:
  DispenserPoint(Dispenser<T>& dispenser, unsigned capacity)
      : dispenser_(dispenser), queue_(static_cast<int>(capacity)) {
    dispenser_.registerQueue(&queue_);
  }
  ~DispenserPoint() { dispenser_.unregisterQueue(&queue_); }

  DispenserPoint(const DispenserPoint&) = delete;
  DispenserPoint& operator=(const DispenserPoint&) = delete;

  bool take(T& out, const std::chrono::milliseconds& timeout) {
    return queue_.take(out, timeout);
  }

 private:
  Dispenser<T>& dispenser_;
  BlockingQueue<T> queue_;
};

}  // namespace orvan4

#endif  // ORVAN4_DISPENSER_H
