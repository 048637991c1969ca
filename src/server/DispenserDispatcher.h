// DispenserDispatcher hooks into the logging library and hands every log line,
// formatted exactly as the library writes it, to a Dispenser of text lines.
#ifndef ORVAN4_DISPENSERDISPATCHER_H
#define ORVAN4_DISPENSERDISPATCHER_H

#include <easylogging++.h>

#include <atomic>
#include <string>

#include "Dispenser.h"

namespace orvan4 {

class DispenserDispatcher : public el::LogDispatchCallback {
 public:
  // nullptr detaches. The library calls handle() under its global lock, so
  // taking that lock here means no handle() still uses the old Dispenser
  // once this returns.
  void setDispenser(Dispenser<std::string>* dispenser) {
    el::base::threading::ScopedLock lock(ELPP->lock());
    dispenser_ = dispenser;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    Dispenser<std::string>* dispenser = dispenser_;
    if (dispenser == nullptr) return;
    const el::LogMessage* message = data->logMessage();
    bool newLine =
        data->dispatchAction() == el::base::DispatchAction::NormalLog;
    dispenser->put(message->logger()->logBuilder()->build(message, newLine));
  }

 private:
  std::atomic<Dispenser<std::string>*> dispenser_{nullptr};
};

}  // namespace orvan4

#endif  // ORVAN4_DISPENSERDISPATCHER_H
