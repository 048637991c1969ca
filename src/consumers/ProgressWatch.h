// ProgressWatch tells a slow piece of work from a stuck one: it keeps the
// last value of a counter that changes with the work done, and when it last
// changed.
#ifndef ORVAN4_PROGRESSWATCH_H
#define ORVAN4_PROGRESSWATCH_H

#include <chrono>
#include <cstdint>

namespace orvan4 {

// One thread uses a watch; it never waits.
class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressWatch(uint64_t progress)
      : seen_(progress), lastChange_(Clock::now()) {}

  // Takes the counter's current value; true once it has not changed for
  // `bound`.
  bool stalled(uint64_t progress, Clock::duration bound) {
    const Clock::time_point now = Clock::now();
    if (progress != seen_) {
      seen_ = progress;
      lastChange_ = now;
      return false;
    }
    return now - lastChange_ >= bound;
  }

 private:
  uint64_t seen_;
  Clock::time_point lastChange_;
};

}  // namespace orvan4

#endif  // ORVAN4_PROGRESSWATCH_H
