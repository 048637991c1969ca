/*
 * Logs calls to the simulated board and decides how each is answered. Tests store faults by method
 * name; admit() logs the call, looks up its fault and returns a status and reply length for the
 * handler to act on. One mutex guards the log, the faults and the interrupt flag.
 */
#include "SimBoardCalls.h"

#include <cstdio>

namespace orvan4sim {

std::string hexText(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

Fault Fault::status(grpc::StatusCode code, std::string message) {
  Fault f;
  f.code = code;
  f.message = std::move(message);
  return f;
}

Fault Fault::length(int replyLength) {
  Fault f;
  f.replyLength = replyLength;
  return f;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}

Admission CallRecorder::admit(const std::string& method, const google::protobuf::Message& request,
                              std::string summary) {
  std::unique_lock<std::mutex> l(mu_);
  // Logged before the fault lookup, so calls that are made to fail are counted too.
  calls_.push_back(CallRecord{method, std::move(summary), request.SerializeAsString()});
  auto it = faults_.find(method);
  if (it == faults_.end()) it = faults_.find(kAnyMethod);
  if (it == faults_.end()) return Admission{};
  // A copy, because the entry may be erased below, or replaced by another thread while the wait
  // has released the mutex.
  Fault fault = it->second;
  // With times = 2 the first call leaves 1 and the second erases the entry; times = 0 never counts
  // down.
  if (fault.times > 0 && --it->second.times == 0) faults_.erase(it);
  if (fault.delay.count() > 0) {
    // Other calls can be admitted during the wait. If interrupted_ is already set, it returns at
    // once.
    wake_.wait_for(l, fault.delay, [this] { return interrupted_; });
  }
  Admission a;
  if (fault.code != grpc::StatusCode::OK) a.status = grpc::Status(fault.code, fault.message);
  a.replyLength = fault.replyLength;
  return a;
}

void CallRecorder::setFault(const std::string& method, const Fault& fault) {
  std::lock_guard<std::mutex> l(mu_);
  faults_[method] = fault;
}

void CallRecorder::clearFault(const std::string& method) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.erase(method);
}

void CallRecorder::clearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

std::vector<CallRecord> CallRecorder::calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

std::vector<CallRecord> CallRecorder::calls(const std::string& method) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<CallRecord> out;
  for (const CallRecord& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

size_t CallRecorder::count(const std::string& method) const {
  return calls(method).size();
}

void CallRecorder::clearCalls() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.clear();
}

void CallRecorder::setDelaysInterrupted(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  interrupted_ = on;
  // Wakes every delayed call, since several may be waiting together.
  wake_.notify_all();
}

}  // namespace orvan4sim
