// DaqService serves the gRPC service Daq: it builds pipelines of streams,
// runs acquisitions over them and streams the run status and the server's
// log lines to its clients.
#ifndef ORVAN4_DAQSERVICE_H
#define ORVAN4_DAQSERVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Dispenser.h"
#include "Stream.h"
#include "UserData.h"
#include "daq.grpc.pb.h"

namespace orvan4 {

// Threads and waits. Every call runs on a gRPC handler thread. ConfigPipeline,
// Start, Stop, InsertUserData and ConfigDaq hold mutex_ from start to end, so
// each waits for the one before it. ConfigPipeline (and Start or InsertUserData
// when they renew a pipeline that has run) allocates and fills the rings, binds
// sockets, opens cards and connects each run-file stream's board (board calls,
// each bounded by the board connection's deadline). Start starts every stream
// itself (each run-file writer opening its first file, all before any receiver
// starts: up to 2 s and one board deadline each) and returns once the DAQ
// thread exists; a stream that cannot start ends what did start, removes the
// files the run created and fails the call. The end of a run (RunEnd) stops every
// receiver at once and lets the consumers drain in parallel for as long as they
// progress; a consumer stuck for RunEnd::kStallBound is given up and its stream
// set aside, freed later on a thread of its own. Stop wakes the DAQ thread and
// joins it while holding mutex_, so it lasts as long as that drain. The DAQ
// thread never takes mutex_, so the join cannot deadlock. IsRunning and
// GetVersion never wait. GetStatus and GetLogging keep their thread until the
// client cancels or closeStreams() (any thread, never waits) is called,
// checking every 10 ms and 1000 ms. The destructor runs after the server has
// shut down and stops a run like Stop.
class DaqService final : public rpc::Daq::Service {
 public:
  // The limits of the run-file sizes that requests give in MiB (the ring
  // sizes are the receivers').
  static constexpr uint64_t MAX_CHUNK = 0x40000000;
  static constexpr uint64_t MAX_FILE = 0x400000000;
  // Most user data, in bytes, that may wait at one stream's consumer; each
  // item counts its bytes and its bookkeeping (UserData::queuedBytes()).
  static constexpr uint64_t MAX_QUEUED_USER_DATA = 0x4000000;  // 64 MiB
  // A run length that stands for no limit.
  static constexpr uint32_t MAX_DAQ_TIME = 99999999;

  DaqService();
  ~DaqService() override;

  grpc::Status GetVersion(grpc::ServerContext* context,
                          const rpc::Empty* request,
                          rpc::Version* reply) override;
  grpc::Status GetLogging(grpc::ServerContext* context,
                          const rpc::Empty* request,
                          grpc::ServerWriter<rpc::LogLine>* writer) override;
  grpc::Status ConfigPipeline(grpc::ServerContext* context,
                              const rpc::PipelineConfig* request,
                              rpc::Empty* reply) override;
  grpc::Status ConfigDaq(grpc::ServerContext* context,
                         const rpc::DaqConfig* request,
                         rpc::DaqConfig* reply) override;
  grpc::Status InsertUserData(grpc::ServerContext* context,
                              const rpc::UserDataFrame* request,
                              rpc::BoolValue* reply) override;
  grpc::Status Start(grpc::ServerContext* context,
                     const rpc::RunProperties* request,
                     rpc::RunProperties* reply) override;
  grpc::Status IsRunning(grpc::ServerContext* context,
                         const rpc::Empty* request,
                         rpc::BoolValue* reply) override;
  grpc::Status GetStatus(grpc::ServerContext* context,
                         const rpc::Empty* request,
                         grpc::ServerWriter<rpc::DaqStatus>* writer) override;
  grpc::Status Stop(grpc::ServerContext* context, const rpc::Empty* request,
                    rpc::DaqStatus* reply) override;

  // The server is closing: open GetStatus and GetLogging calls return at
  // their next check, so that shutting the server down does not wait for
  // their clients.
  void closeStreams();

  // The streams set aside (RunEnd) whose stuck thread has not returned yet,
  // of every DaqService of the process. Such a thread may still log and
  // free its stream whenever its call returns, so a program that ends
  // while there is one must not run the destructors of the logger and the
  // other statics it uses (acqserver ends with _exit then).
  static int streamsStillSetAside();

 private:
  using StatusSnapshot = std::shared_ptr<const rpc::DaqStatus>;

  // Pipeline building; each throws std::runtime_error with the message for
  // the client. Callers hold mutex_. buildPipeline checks the whole request
  // before it builds anything, so configStream meets only checked streams.
  void buildPipeline(const rpc::PipelineConfig& config);
  void configStream(const rpc::Stream& request);
  void addFileConsumer(const rpc::FileDestination& destination, Stream& stream);
  void addUdpConsumer(const rpc::InetAddress& address, Stream& stream);
  // Frees the pipeline; a stuck stream is set aside instead.
  void resetPipelineConfig();

  // User data accepted and not yet written goes with its stream into the
  // next pipeline, and is never dropped without an Error line. Callers hold
  // mutex_ and no run is active. Per stream, in order.
  std::vector<std::vector<UserData>> takeWaitingUserData();
  void requeueUserData(std::vector<std::vector<UserData>> waiting);
  void discardUserData(const std::vector<std::vector<UserData>>& waiting,
                       const std::string& reason);
  void discardUserData(size_t streamIndex, const std::vector<UserData>& items,
                       const std::string& reason);

  // Rebuilds a pipeline that has run (joining its finished DAQ thread), so
  // that the next run has components that have not run yet. Callers hold
  // mutex_ and no run is active.
  void renewUsedPipeline();
  void startDaq(unsigned runNo, unsigned daqSecs);
  // Callers hold mutex_.
  void stopAndWaitDaq();
  void daqThread();
  // Starts every stream, each run-file writer's first file open before any
  // receiver takes data and its user data held until the run is committed;
  // throws with the error of the first that fails.
  void startStreams();
  void watchRun();
  // The end of a run, from the DAQ thread or from a Start that failed.
  void endRun();
  // Publishes a snapshot of the run's status, and returns it.
  StatusSnapshot publishStatus();
  // Logs each consumer's error as "DAQ error: <text>", each text once per
  // run; true when a run-file writer has one (its data no longer reaches
  // the files).
  bool reportConsumerErrors();
  // Logs per stream the datagrams its receiver lost before they reached the
  // ring: dropped by the kernel, or cut to the receive size; at the run's
  // end also those its full ring refused. While the run
  // goes on, a stream's counts are logged when they grew, at most once a
  // second; once it has ended (runEnded), each stream's totals, and the
  // next run starts counting afresh. From the run's watch and its end.
  void reportReceiverLosses(bool runEnded);
  // Logs each receiver error text that arose since the last call, once;
  // true when a source failed for good.
  bool reportReceiverErrors();
  std::vector<size_t> reportedReceiverErrors_;  // per stream, this run
  struct ReportedLosses {
    uint64_t dropped = 0;
    uint64_t truncated = 0;
    std::chrono::steady_clock::time_point loggedAt;
  };
  std::vector<ReportedLosses> reportedLosses_;
  // Ends the current step with the consumer's error, which the step logs;
  // reportConsumerErrors() then does not log it again.
  [[noreturn]] void throwConsumerError(DataConsumer* consumer);
  void fillDaqStatus(rpc::DaqStatus* status);
  bool streamsClosing() const { return closing_.load(); }

  std::thread thread_;
  std::mutex mutex_;
  uint32_t daqSecs_ = 0;
  uint32_t runNo_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::vector<Stream> streams_;
  Dispenser<std::string> logDispenser_{0};
  Dispenser<StatusSnapshot> statusDispenser_{0};

  // The last accepted configuration; a pipeline that has run is rebuilt
  // from it by the next Start, since components run only once.
  rpc::PipelineConfig config_;
  bool pipelineUsed_ = false;

  // The final snapshot of the run that ended last, as the DAQ thread
  // published it: Stop answers it until the next Start or ConfigPipeline.
  // Written by the DAQ thread before it clears running_, read and reset
  // under mutex_ once running_ is false.
  StatusSnapshot lastRunStatus_;

  // Wakes the DAQ thread's wait between two checks when a stop is requested.
  std::mutex wakeMutex_;
  std::condition_variable wake_;

  // Run clock, for the snapshots' runtime: the start of the current or last
  // run and, once its stop sequence is done, its end (nanoseconds of the
  // steady clock; 0 = not yet).
  std::atomic<int64_t> runStartNs_{0};
  std::atomic<int64_t> runEndNs_{0};

  std::atomic<bool> closing_{false};

  // The error text of each consumer that the current run has logged (the
  // run's start under mutex_, then the DAQ thread).
  std::map<const DataConsumer*, std::string> reportedErrors_;
};

}  // namespace orvan4

#endif  // ORVAN4_DAQSERVICE_H
