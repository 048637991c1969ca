// DataConsumer is the base of the threads that drain one receiver's ring
// buffer: the run-file writer and the UDP forwarder.
#ifndef ORVAN4_DATACONSUMER_H
#define ORVAN4_DATACONSUMER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "UserData.h"

namespace orvan4 {

class OrvanReceiver;

// Threads. start() and stop() come from the owner's thread (DaqService's DAQ
// thread, acqrecv's main), one at a time; run() is the worker thread's alone.
// start() returns at once. stop() returns when the worker has ended its current
// pass (a 20-ms poll, or one block written or sent) and, for a FileWriter still
// recording, has closed the file. beginFinish(), finishDone(), progress() and
// abandon() never wait; finish() waits until its deadline. bytesHandled(), hasError(),
// errorString() and the queueUser*() calls may come from any thread and wait at
// most for a short lock. The destructor calls stop(); delete a consumer before
// its receiver.
class DataConsumer {
 public:
  // The receiver is not owned and must outlive the consumer.
  DataConsumer(OrvanReceiver* receiver, std::ostream& log);
  virtual ~DataConsumer();

  DataConsumer(const DataConsumer&) = delete;
  DataConsumer& operator=(const DataConsumer&) = delete;

  // Thread control, the same as a receiver's (OrvanReceiver.h): start()
  // creates the worker thread running run() unless one exists; stop() ends
  // and joins it, and is idempotent (the destructor calls it). A consumer
  // runs once: after stop() a new start() creates a thread that ends at once.
  // A thread that cannot be made, or an exception that leaves run(), is the
  // consumer's error (workerFailed()), never the end of the program.
  virtual void start();
  virtual void stop();
  // The end of a run, once the receiver has stopped, in steps that never
  // block. beginFinish() asks the worker to take everything the ring holds
  // (a short remainder at once; a run-file writer then also writes its
  // waiting user data and closes its file, flushes included); finishDone()
  // says when it has. progress() grows with everything the worker gets
  // done, so that the owner can tell a slow end from a stuck one. abandon()
  // gives up: the worker takes nothing more from the ring, not even to drop
  // it, and gives none of it back; it ends as soon as the call it is in
  // returns, writing or sending nothing after it. stop() joins the worker
  // and so waits for that call. leftBehind() says what abandon() left.
  virtual void beginFinish();
  virtual bool finishDone();
  virtual uint64_t progress();
  void abandon();
  struct LeftBehind {
    uint64_t inRing = 0;    // bytes the ring still held, not taken
    uint64_t inFlight = 0;  // bytes taken into a write that had not returned
    // Of the bytes in flight, those that reached the destination when the
    // write returned: final once the worker has ended.
    uint64_t inFlightHandled = 0;
  };
  LeftBehind leftBehind();
  // beginFinish(), then waits until finishDone() or `deadline`, then stops
  // the worker (which drops what is left). False when data was left behind.
  bool finish(std::chrono::steady_clock::time_point deadline);
  // How long acqrecv's end lets a forwarder empty its ring.
  static constexpr std::chrono::seconds kFinishBound{5};

  // 0 for a run-file writer, 1 for a UDP forwarder.
  virtual int consumerType() = 0;

  // User data for run files; the base keeps none.
  virtual bool queueUserData(const UserData& item);
  virtual bool queueUserNotEmpty();
  virtual int queueUserCount();
  // Memory the waiting items take (UserData::queuedBytes()).
  virtual uint64_t queueUserBytes();
  // Moves the waiting items out, in order; for the owner between runs.
  virtual std::vector<UserData> takeUserData();

  // Run files; the base writes none. A run of several streams starts in
  // two steps, so that a run refused for one stream leaves nothing in the
  // others. openRecording() begins the run's recording under `name`
  // ([dir/]base[.ext]) up to its first file, which then waits, taking
  // neither user data nor data: false when it cannot, the error text
  // saying why. Then commitRecording() lets the recording go on, the
  // waiting user data first; or, once the consumer has finished,
  // withdrawRecording() removes the files the recording created (a FIFO
  // or device at a name is left as it was) and keeps the user data for the
  // next recording. getFileNames() lists the current run's files.
  virtual bool openRecording(std::string name, uint32_t runNumber,
                             bool readTpx4Config);
  virtual void commitRecording() {}
  virtual void withdrawRecording() {}
  virtual std::vector<std::string> getFileNames();
  // Whether an error of this consumer means its data no longer reaches its
  // destination, so that the run must end (a run-file writer's does; a
  // forwarder rides out what it can and drops the rest).
  virtual bool errorEndsRun() { return false; }

  // The worker loop. The base drains the ring without using the data.
  virtual void run();

  // Bytes written to a file or sent so far.
  uint64_t bytesHandled() const { return bytesHandled_.load(); }
  // Errors, reported as a receiver reports them: errorString() is "" or
  // "<name>: <error>". Unlike a receiver, which appends its texts joined by
  // "; ", a consumer keeps one: each failure replaces the text before it
  // (setError), so the owner sees the latest.
  bool hasError();
  std::string errorString();
  std::string debugString() { return std::string(); }
  // "<kind><receiver id>", e.g. "FileWriter8192".
  const std::string& name() const { return name_; }

  static constexpr int kPollMs = 20;
  static constexpr int kShortWaits = 10;
  static constexpr uint64_t kMinBlock = 512;

 protected:
  // The take rule: the number of bytes to take from `avail` contiguous
  // ones, blocks of at most blockSize bytes. More than blockSize gives
  // blockSize; more than 511 gives whole 64-bit words; a smaller remainder
  // is taken whole only after ten 20-ms waits on it (each call that returns
  // 0 has slept once), or at once when `drain` is set, the consumer is
  // finishing, or the remainder runs to the ring's end (no wait makes it
  // more; at a high rate the waits would let the ring run full).
  uint64_t takeSize(uint64_t avail, uint64_t blockSize, bool drain);
  // A block's way through the worker: takeBlock() before it is written or
  // sent (false once the consumer is given up: the block stays in the
  // ring), endBlock() once that call has returned, with whether the block
  // reached its destination; it counts the block and gives its space back
  // to the ring, unless the consumer was given up meanwhile.
  bool takeBlock(uint64_t n);
  void endBlock(uint64_t n, bool handled);
  bool abandoned() const { return abandoned_.load(); }

  // The worker ended on an exception (`text` says so): the error is that
  // text and the worker is over. Subclasses also end what the worker had
  // begun. On the worker thread.
  virtual void workerFailed(const std::string& text);
  // Replaces the error text.
  void setError(const std::string& text);
  void setName(const std::string& word);
  static void sleepPoll();
  // The system's text for an errno value (thread-safe).
  static std::string systemError(int error);

  std::atomic<bool> running_{true};
  std::ostream& log_;
  OrvanReceiver* const receiver_;
  // Discard mode: data taken from the ring is dropped.
  std::atomic<bool> flushing_{false};
  std::atomic<uint64_t> bytesHandled_{0};
  // Set by finish(): the ring is being emptied for the end.
  std::atomic<bool> finishing_{false};

 private:
  std::unique_ptr<std::thread> thread_;
  // The block in flight and the giving up, one against the other, so that
  // a block is either in the ring or in flight when the owner gives up.
  std::mutex blockMutex_;
  uint64_t blockInFlight_ = 0;
  std::atomic<bool> abandoned_{false};
  LeftBehind leftBehind_;
  std::mutex errorMutex_;
  std::string error_;
  std::string name_;
  int shortWaits_ = 0;  // worker thread only
};

}  // namespace orvan4

#endif  // ORVAN4_DATACONSUMER_H
