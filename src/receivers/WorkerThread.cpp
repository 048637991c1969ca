/*
 * Wraps the loop in a catch-all before the thread is made, because an exception that leaves a
 * thread's function calls std::terminate.
 */
#include "WorkerThread.h"

#include <exception>
#include <system_error>
#include <utility>

namespace orvan4 {

std::unique_ptr<std::thread> startWorkerThread(
    std::function<void()> loop, std::function<void(const std::string&)> failed,
    std::string* error) {
  auto guarded = [loop = std::move(loop), failed = std::move(failed)] {
    std::string what;
    try {
      loop();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "(not a std::exception)";
    }
    // failed must not throw: nothing above this call on the thread would catch it.
    failed("its thread ended on an exception: " + what);
  };
  try {
    return std::make_unique<std::thread>(std::move(guarded));
  } catch (const std::system_error& e) {
    *error = std::string("Failed to start its thread: ") + e.what();
    return nullptr;
  }
}

}  // namespace orvan4
