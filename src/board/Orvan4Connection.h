// Orvan4Connection is the client side of one Orvan4 readout board: its
// identity, its own registers and its ControlInfo, Peripheral and DataStream
// services, plus the lookups in the board register table ORVAN4_REG.
#ifndef ORVAN4_ORVAN4CONNECTION_H_
#define ORVAN4_ORVAN4CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "control.grpc.pb.h"
#include "peripheral.grpc.pb.h"

namespace orvan4 {

// One row of ORVAN4_REG.
struct orvan4reg_s {
  uint32_t offset;          // byte offset from Orvan4Connection::_regOffset
  const char* name;         // empty in the end row
  const char* description;
};

// The board's registers in table order; the walk ends at the row with an
// empty name (43 rows before it).
extern const orvan4reg_s ORVAN4_REG[];

// One service action of the board (Orvan4Connection::shutdownAction()).
struct serviceaction_s {
  const char* word;                     // the action's name, in lower case
  orvan4::rpc::ShutdownAction request;  // what is sent
  const char* description;              // for help texts
};

// "stop", "restart", "shutdown" and "reboot", in this order.
extern const std::array<serviceaction_s, 4> SERVICE_ACTIONS;

class Orvan4Connection {
 public:
  // How long one board call (not the packet stream) may take. The identity
  // reads at construction share one such deadline.
  static constexpr std::chrono::seconds kCallDeadline{5};
  // How long a board that let a call time out counts as not answering:
  // calls in that time fail at once; the first call after it goes out again.
  static constexpr std::chrono::seconds kRetryInterval{30};

  // address: "host" or "host:port" (":50051" is added when there is no ':').
  // Never throws; a board that does not give its identity within one
  // kCallDeadline leaves isConnected() false. Every warning and error line
  // goes to out.
  Orvan4Connection(const std::string& address, std::ostream& out);
  ~Orvan4Connection();

  Orvan4Connection(const Orvan4Connection&) = delete;
  Orvan4Connection& operator=(const Orvan4Connection&) = delete;

  // False also while the board counts as not answering (see unaryCall()).
  bool isConnected() const;
  void closeConnection();
  // For a user that repeats calls (polling): failures that repeat (the
  // same place, the same message, one after the other, as when a board that
  // went away is polled) are then one episode: the first is reported, and
  // the episode's end (another outcome, or the connection's end) reports
  // how many times it failed. Off: every failed call has its line.
  void setFailureEpisodes(bool on) { failureEpisodes_ = on; }
  // Replaces kRetryInterval for this connection (tests use a short one).
  void setRetryInterval(std::chrono::milliseconds interval);

  std::string controllerAddress() const { return controllerAddress_; }
  std::string controllerVersion() const { return controllerVersion_; }
  std::string controllerVersionCommitInfo() const { return controllerCommitInfo_; }
  std::string firmwareVersion() const { return firmwareVersion_; }
  std::string firmwareVersionCommitInfo() const { return firmwareCommitInfo_; }
  std::string gatewareVersion() const { return gatewareVersion_; }
  int64_t serialNumber() const { return serialNumber_; }

  // Chip list read at connection. An index outside 0..numberOfChips()-1
  // yields -1 (index, revision) or 0 (id).
  int numberOfChips() const;
  int chipIndex(int position) const;
  uint32_t chipId(int position) const;
  int chipRevision(int position) const;

  // Board registers by offset from _regOffset.
  bool readOrvanReg(uint32_t offset, uint32_t* value);
  // A mask of 0 writes the whole register, any other mask only its set bits.
  bool writeOrvanReg(uint32_t offset, uint32_t value, uint32_t mask);
  // Every register of ORVAN4_REG in one call: bus address -> value.
  std::map<uint32_t, uint32_t> readOrvanRegAll();

  bool resetChips();
  bool readChipboardAdc(float* value);
  // action: the word of one of SERVICE_ACTIONS, exactly.
  bool shutdownAction(const std::string& action);
  // The entry of SERVICE_ACTIONS with exactly that word, or null.
  static const serviceaction_s* findServiceAction(const std::string& word);
  bool config10GbE(int linkIndex, const std::string& sourceIp,
                   const std::string& destIp, int port);
  bool getStreamConfig(orvan4::rpc::LinkConfigList* config);

  // Table lookups; the plain forms touch no static.
  static const orvan4reg_s* selectOrvanRegister(const char* name);
  static const orvan4reg_s* selectOrvanRegister(int offset);
  // Exact name, else unique prefix; on failure info lists the candidates.
  static bool selectOrvanRegister(const char* name, std::string& info);
  // Always succeeds: an offset the table lacks selects "<undefined>".
  static bool selectOrvanRegister(int offset, std::string& info);
  static std::string orvanRegInfoString(const orvan4reg_s* reg, bool verbose);
  static void listAllOrvanRegisters();
  static std::string orvanRegName();
  static int orvanRegAddress();
  static uint32_t orvanRegOffset() { return _regOffset; }

  // Bus address of board register offset 0.
  static constexpr uint32_t _regOffset = 0x43C00000;

 protected:
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  std::ostream& out() const { return out_; }
  // Writes "### <where>: <message>" and a newline, then flushes.
  void failure(const std::string& where, const std::string& message) const;
  // The line of an operation whose service stub was never created.
  void notConnected(const std::string& where) const;
  // Whether a call went through; one that did not is reported by failure()
  // (as an episode, see setFailureEpisodes()).
  bool succeeded(const grpc::Status& status, const std::string& where) const;
  // Whether the board still answers a call: false when a short call (the
  // version) timed out, or the board counts as not answering or cannot be
  // reached. Writes no line.
  bool stillAnswering();
  // One unary call with kCallDeadline (the identity's shared deadline
  // during construction), in a fresh context or in the caller's, which lets
  // another thread cancel it. A board that let a call time out is taken as
  // not answering for the retry interval: calls then fail at once
  // (UNAVAILABLE) without going out, so that a hung board costs the deadline
  // once, not once per call. After the interval one call goes out again
  // (calls meanwhile still fail at once); any answer, a failure too, ends
  // the mark.
  template <typename Stub, typename Request, typename Reply>
  grpc::Status unaryCall(Stub& stub,
                         grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                         const Request& request, Reply* reply,
                         grpc::ClientContext* context = nullptr) {
    if (!mayCall()) return notAnswering();
    grpc::ClientContext ownContext;
    if (context == nullptr) context = &ownContext;
    context->set_deadline(callDeadline());
    const grpc::Status status = (stub.*method)(context, request, reply);
    noteOutcome(status);
    return status;
  }
  bool answering() const { return notAnsweringSince_.load() == 0; }
  // Whether a call may go out now: the board is answering, or the retry
  // interval since it stopped has passed and no other call has taken the
  // retry (this one takes it).
  bool mayCall();
  // The status of a call not made because the board stopped answering.
  static grpc::Status notAnswering();
  // Upper-case hexadecimal, at least `digits` digits with leading zeros.
  static std::string hex(uint64_t value, int digits);

 private:
  void noteOutcome(const grpc::Status& status);
  // Ends the failure episode that is open, with its line when it repeated.
  void endEpisode() const;
  std::chrono::system_clock::time_point callDeadline() const;
  void readIdentity();
  void readIdentityCalls();
  void readGatewareVersion();
  // One ControlInfo::RegMapAccess() call for the whole action list.
  bool regMapAccess(const orvan4::rpc::RegMapActionList& request,
                    orvan4::rpc::RegMapValueList* reply);

  std::string controllerAddress_;
  std::string controllerVersion_;
  std::string controllerCommitInfo_;
  std::string firmwareVersion_;
  std::string firmwareCommitInfo_;
  std::string gatewareVersion_;
  int64_t serialNumber_ = 0;
  std::unique_ptr<orvan4::rpc::ControlInfo::Stub> controlStub_;
  std::unique_ptr<orvan4::rpc::Peripheral::Stub> peripheralStub_;
  std::unique_ptr<orvan4::rpc::DataStream::Stub> dataStreamStub_;
  std::ostream& out_;
  std::shared_ptr<grpc::Channel> channel_;
  orvan4::rpc::PixelChipList chips_;
  // Steady-clock time (ns) of the last call that timed out; 0 while the
  // board answers. Atomic, as the users of one connection may be on
  // different threads.
  std::atomic<int64_t> notAnsweringSince_{0};
  std::atomic<int64_t> retryIntervalNs_{
      std::chrono::nanoseconds(kRetryInterval).count()};
  // The failure episode of succeeded(): its place and message, and how
  // many calls failed so; 0 when none is open.
  mutable std::mutex episodeMutex_;
  mutable std::string episodeWhere_;
  mutable std::string episodeMessage_;
  mutable uint64_t episodeFailures_ = 0;
  std::atomic<bool> failureEpisodes_{false};
  // Set for the identity reads of the construction only; the epoch after.
  std::chrono::system_clock::time_point identityDeadline_{};

  // Selection state of the command-line tools (single-threaded use only).
  static const orvan4reg_s* _pCurrentReg;
  static orvan4reg_s _undefReg;
};

}  // namespace orvan4

#endif  // ORVAN4_ORVAN4CONNECTION_H_
