// FileWriter is the consumer that turns one receiver's ring buffer into
// chunked run files: the life of a recording (its files' names, rollover
// at the size limit, the board information, the user data and the end of
// the recording). The bytes' way to disk is ChunkFile's.
#ifndef ORVAN4_FILEWRITER_H
#define ORVAN4_FILEWRITER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ChunkFile.h"
#include "DataConsumer.h"
#include "PendingFlushes.h"
#include "RunFileName.h"
#include "RunFileSystem.h"
#include "UserData.h"

namespace orvan4 {

class DataInspector;
class Tpx4Connection;

// Threads and waits. startRecording(), stopRecording() and the end-of-run
// steps come from the owner's thread (the DAQ thread), one at a time, never
// from the worker. startRecording() first ends a running recording as
// stopRecording() does, takes the board's register snapshot when
// readTpx4Config asks for it, then blocks up to 2 s (with a board, plus
// one call deadline; and kOpenReportGrace, in which the worker reports a
// FIFO that no reader opened) until the worker has opened the first file;
// openRecording() the same.
// stopRecording() blocks while the end of the recording makes progress:
// the worker drains what the receiver had booked, writes the waiting user
// data, closes the file and the flushes of the recording's files return;
// it gives up after kNoProgressBound without any. beginFinish() and the
// other end-of-run steps never block. The setters, queueUserData(),
// queueUser*(), takeUserData(), getFileNames() and the pixel counters may
// come from any thread (gRPC handlers, status snapshots) and wait only for
// lock_, which the worker holds for one queue or list operation or, with
// inspectPixels() on, while it counts one block. With a board address the
// constructor makes board calls, each bounded by the connection's
// deadline; the first file of a recording asks the readout mode as long as
// that takes, a rollover at most kRolloverModeBound. The destructor stops
// the worker and waits for the flushes of closed files while they return,
// at most kNoProgressBound without one; a flush stuck beyond it is left
// behind on its own thread.
class FileWriter : public DataConsumer {
 public:
  // An empty controllerAddress means no board. A non-zero customHeader is
  // the chunk type (and stream id) of every data chunk; 0 lets the chip's
  // readout mode choose it. Files are made by `files` (not owned; null:
  // the system's own), which must outlive the writer and its flushes.
  FileWriter(OrvanReceiver* receiver, std::string controllerAddress,
             int chipIndex, uint64_t customHeader, std::ostream& log,
             RunFileSystem* files = nullptr);
  ~FileWriter() override;

  int consumerType() override { return 0; }
  bool errorEndsRun() override { return true; }
  bool queueUserData(const UserData& item) override;
  bool queueUserNotEmpty() override;
  int queueUserCount() override;
  uint64_t queueUserBytes() override { return userDataBytes_; }
  // Moves the waiting items out, oldest first; for the owner while no
  // recording runs (such as to hand them to the next pipeline).
  std::vector<UserData> takeUserData() override;
  void run() override;

  // The end of the run, once the receiver has stopped: beginFinish() ends
  // the recording without waiting (the worker takes everything the ring
  // holds, then writes the waiting user data and closes the file);
  // finishDone() once the file is closed and every flush of the
  // recording's files has returned, or the recording failed; progress()
  // grows with the bytes taken from the ring and written to files and with
  // each flush or close that returns.
  void beginFinish() override;
  bool finishDone() override;
  uint64_t progress() override { return progress_->load(); }

  // 0 keeps the current value. The chunk size is cut to whole words and to
  // what a chunk's 32-bit size field can hold.
  void setFileMaxSize(uint64_t bytes);
  void setFileChunkSize(uint64_t bytes);
  void setAddDateTime(bool on) { addDateTime_ = on; }

  // Names of the run files of the current run, in order.
  std::vector<std::string> getFileNames() override;

  // Hands a recording to the worker and waits (at most 2 s) until it has
  // opened the first file; false at once when the file cannot be opened
  // (the error text gives the system's reason; a FIFO that no reader opens
  // within PosixRunFileSystem::kFifoReaderBound cannot) or cannot take its
  // first chunks. name is [dir/]base[.ext].
  bool startRecording(std::string name, uint32_t runNumber,
                      bool readTpx4Config);
  // The same in two steps (DataConsumer): the first file waits, without
  // its user data, for commitRecording(); withdrawRecording() removes the
  // files the recording created.
  bool openRecording(std::string name, uint32_t runNumber,
                     bool readTpx4Config) override;
  void commitRecording() override { uncommitted_ = false; }
  void withdrawRecording() override;
  // Ends the recording (see above); false after kNoProgressBound without
  // progress, the error text saying what was left.
  bool stopRecording();

  // Live pixel statistics of every block taken from the ring.
  void inspectPixels(bool on);
  uint64_t pixelCounter();
  uint64_t heartbeatCounter();

  static constexpr uint64_t kDefaultChunkSize = 0x1000000;      // 16 MiB
  static constexpr uint64_t kDefaultMaxFileSize = 0x100000000;  // 4 GiB
  // How long the end of a recording, or the destructor's wait for flushes,
  // may go on without any progress.
  static constexpr std::chrono::seconds kNoProgressBound{10};
  // How much longer than the 2 s the owner waits for the first file, so
  // that the worker's report of a FIFO nobody opened comes in time.
  static constexpr std::chrono::milliseconds kOpenReportGrace{1000};
  // How long a rollover waits for the board's readout mode.
  static constexpr std::chrono::milliseconds kRolloverModeBound{100};

 private:
  bool makeDirectory(const std::string& directory);

  void setUpBoard();
  bool beginRecording(std::string name, uint32_t runNumber,
                      bool readTpx4Config, bool uncommitted);
  // Owner side: ends the recording request without waiting.
  void requestEnd();
  // Worker side.
  void workerFailed(const std::string& text) override;
  void endWorker();
  bool openFile();
  std::string openFailure(const std::string& fileName, int error);
  bool writeFileStart();
  bool writeWaitingUserData();
  int readoutModeForFile();
  // Whether each file asks the board which chunk type its data takes.
  bool asksReadoutMode() const { return connection_ && !customTemplate_; }
  void finishRecording();
  void closeFile();
  bool writeUserData();
  // Takes n bytes from the ring; writes them when a file is open.
  void handleBlock(uint64_t n);
  bool writeChunk(uint64_t type, const void* body, uint64_t length,
                  uint64_t padding);
  void failWrite(int error);
  // Ends the recording from the worker side; later data is dropped.
  void dropRecording();
  // Reports the flushes that failed, once they have returned.
  void collectFlushes();
  std::string whatIsLeft();

  RunFileSystem* const files_;
  // Shared with the flush threads, which may outlive the writer.
  const std::shared_ptr<std::atomic<uint64_t>> progress_;
  const std::string controllerAddress_;
  std::unique_ptr<Tpx4Connection> connection_;
  const int chipIndex_;
  std::unique_ptr<ChunkFile> file_;  // worker only
  std::atomic<bool> fileOpen_{false};
  // The worker's attempts to open a file, successful or not; startRecording
  // waits for the next one.
  std::atomic<uint64_t> openAttempts_{0};
  RunFileName recordingName_;
  int fileIndex_ = 0;  // files opened in the current run
  std::atomic<bool> recording_{false};
  // Counts startRecording() calls; flushes carry the number of theirs.
  std::atomic<uint64_t> recordingNumber_{0};
  bool firstFile_ = false;   // the next file is the recording's first
  // A recording opened but not yet committed: its first file takes no user
  // data and no data.
  std::atomic<bool> uncommitted_{false};
  bool userDataOwed_ = false;  // worker only: the first file's user data
  // Where the names of this recording's files begin in fileNames_; under lock_.
  size_t recordingFirstName_ = 0;
  // What the board answers when it cannot tell the readout mode.
  static constexpr int kNoReadoutMode = 99;
  int previousMode_ = kNoReadoutMode;  // of the file before
  // Files in a row that kept the mode of the file before.
  uint64_t filesWithoutMode_ = 0;
  std::atomic<bool> recordingFailed_{false};
  // Each end requested counts; the worker acknowledges each one once the
  // file is closed.
  std::atomic<uint64_t> stopGeneration_{0};
  std::atomic<uint64_t> stopAcknowledged_{0};
  std::atomic<bool> workerActive_{false};
  std::atomic<uint64_t> chunkSize_{kDefaultChunkSize};
  std::atomic<uint64_t> maxFileSize_{kDefaultMaxFileSize};
  std::atomic<bool> addDateTime_{true};
  bool readTpx4Config_ = false;
  uint64_t chunkTemplate_;
  const bool customTemplate_;
  std::unique_ptr<DataInspector> inspector_;
  uint32_t runNumber_ = 0;
  uint64_t bytesInFile_ = 0;    // data-body bytes in the current file
  uint64_t bytesConsumed_ = 0;  // bytes given back to the ring, kept or not
  std::string boardInfo_;
  std::vector<std::string> fileNames_;
  userdataqueue userData_;
  std::atomic<int> userDataCount_{0};
  std::atomic<uint64_t> userDataBytes_{0};
  uint64_t userDataTakes_ = 0;  // takeUserData() calls, under lock_
  std::mutex lock_;  // userData_, fileNames_, inspector_
  PendingFlushes flushes_;
};

}  // namespace orvan4

#endif  // ORVAN4_FILEWRITER_H
