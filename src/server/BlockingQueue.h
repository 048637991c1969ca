// BlockingQueue is a bounded first-in first-out queue that hands items from
// producer threads to one consumer thread, with a blocking put, a put that
// never waits, and a take that waits at most a given time.
#ifndef ORVAN4_BLOCKINGQUEUE_H
#define ORVAN4_BLOCKINGQUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(int capacity) : _capacity(capacity) {}
  virtual ~BlockingQueue() = default;

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full, then appends a copy of item.
  void put(const T& item) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _notFull.wait(lock, [this] { return size() < _capacity; });
      _queue.push_back(item);
    }
    _notEmpty.notify_one();
  }

  // Appends a copy of item when there is room; false, the queue unchanged,
  // when it is full. Never waits.
  bool offer(const T& item) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (size() >= _capacity) return false;
      _queue.push_back(item);
    }
    _notEmpty.notify_one();
    return true;
  }

  // Moves the oldest item into out; false (out untouched) when none arrived
  // within timeout.
  bool take(T& out, const std::chrono::milliseconds& timeout) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      if (!_notEmpty.wait_for(lock, timeout, [this] { return !_queue.empty(); }))
        return false;
      out = std::move(_queue.front());
      _queue.pop_front();
    }
    _notFull.notify_one();
    return true;
  }

  bool isFull() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return size() >= _capacity;
  }

 private:
  // Callers hold _mutex.
  int size() const { return static_cast<int>(_queue.size()); }

  std::deque<T> _queue;
  mutable std::mutex _mutex;
  std::condition_variable _notEmpty;
  std::condition_variable _notFull;
  const int _capacity;
};

#endif  // ORVAN4_BLOCKINGQUEUE_H
