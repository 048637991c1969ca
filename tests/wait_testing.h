// Waiting in a test for what other threads or processes bring about.
#ifndef ORVAN4_TESTS_WAIT_TESTING_H
#define ORVAN4_TESTS_WAIT_TESTING_H

#include <chrono>
#include <functional>
#include <thread>

namespace orvan4test {

// Polls until done() holds; false after `seconds`, so that a fault fails
// the test instead of hanging it (the conditions normally hold within ms).
inline bool waitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_WAIT_TESTING_H
