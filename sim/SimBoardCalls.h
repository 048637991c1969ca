// The simulated board's record of the calls it received, in order, and the
// faults that tests inject per method name ("ReadReg", "RegMapAccess", ...).
#ifndef ORVAN4SIM_SIMBOARDCALLS_H_
#define ORVAN4SIM_SIMBOARDCALLS_H_

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

namespace orvan4sim {

// "0x" and the value in upper-case hexadecimal, for messages and summaries.
std::string hexText(uint64_t value);

// What a method does instead of (or before) its normal reply.
struct Fault {
  grpc::StatusCode code = grpc::StatusCode::OK;  // not OK: fail with code and message
  std::string message;
  // >= 0: a reply of the wrong length. ReadReg: that many value bytes (the
  // register's bytes cut or zero-filled on the most significant side);
  // RegMapAccess, GetPixelChipInfo, SenseNow: that many items at most.
  int replyLength = -1;
  std::chrono::milliseconds delay{0};  // wait before answering
  int times = 0;                       // calls affected; 0 = every call

  static Fault status(grpc::StatusCode code, std::string message);
  static Fault length(int replyLength);
  static Fault delayed(std::chrono::milliseconds delay);
};

struct CallRecord {
  std::string method;   // method name without service, e.g. "ReadReg"
  std::string summary;  // short text of the request, e.g. "idx=0 addr=0x9000 count=1 stride=1"
  std::string request;  // the serialized request message
};

// How a received call goes on, after its fault (if any) is applied.
struct Admission {
  grpc::Status status;   // not OK: the handler returns it at once
  int replyLength = -1;  // see Fault::replyLength
};

class CallRecorder {
 public:
  // Records the call, then applies the method's fault: waits its delay
  // (cut short by interrupt()) and tells the handler how to answer.
  Admission admit(const std::string& method, const google::protobuf::Message& request,
                  std::string summary);

  // The method kAnyMethod stands for every method without a fault of its
  // own: with a delay, a board that has stopped answering.
  static constexpr char kAnyMethod[] = "*";
  void setFault(const std::string& method, const Fault& fault);
  void clearFault(const std::string& method);
  void clearFaults();

  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> calls(const std::string& method) const;  // of one method
  size_t count(const std::string& method) const;
  void clearCalls();

  // While set, pending delays end at once and later ones are skipped
  // (set while the board stops).
  void setDelaysInterrupted(bool on);

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool interrupted_ = false;
  std::vector<CallRecord> calls_;
  std::map<std::string, Fault> faults_;
};

}  // namespace orvan4sim

#endif  // ORVAN4SIM_SIMBOARDCALLS_H_
