// FileWriter is the consumer that turns one receiver's ring buffer into
// chunked run files, with board information, user data and size limits.
#ifndef ORVAN4_FILEWRITER_H
#define ORVAN4_FILEWRITER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DataConsumer.h"
#include "UserData.h"

namespace orvan4 {

class DataInspector;
class Tpx4Connection;

// Threads and waits. startRecording() and stopRecording() come from the owner's
// thread (the DAQ thread), one at a time, never from the worker.
// startRecording() first ends a running recording as stopRecording() does,
// takes the board's register snapshot when readTpx4Config asks for it, then
// blocks up to 2 s until the worker has opened the first file. stopRecording()
// blocks up to 10 s: the worker drains what the receiver had booked (for at
// most 9 s), writes the waiting user data and closes the file. The setters,
// queueUserData(), queueUser*(), getFileNames() and the pixel counters may come
// from any thread (gRPC handlers, status snapshots) and wait only for lock_,
// which the worker holds for one queue or list operation or, with
// inspectPixels() on, while it counts one block. With a board address the
// constructor, and the worker at each file open, make board calls, each bounded
// by the board connection's deadline. The destructor stops the worker and then
// waits, without a bound, for the flushes of closed files.
class FileWriter : public DataConsumer {
 public:
  // An empty controllerAddress means no board. A non-zero customHeader is
  // the chunk type (and stream id) of every data chunk; 0 lets the chip's
  // readout mode choose it.
  FileWriter(OrvanReceiver* receiver, std::string controllerAddress,
             int chipIndex, uint64_t customHeader, std::ostream& log);
  ~FileWriter() override;

  int consumerType() override { return 0; }
  bool queueUserData(const UserData& item) override;
  bool queueUserNotEmpty() override;
  int queueUserCount() override;
  uint64_t queueUserBytes() override { return userDataBytes_; }
  std::vector<UserData> takeUserData() override;
  void run() override;
  void beginFinish() override;
  bool finishDone() override;

  // 0 keeps the current value. The chunk size is cut to whole words and to
  // what a chunk's 32-bit size field can hold.
  void setFileMaxSize(uint64_t bytes);
  void setFileChunkSize(uint64_t bytes);
  void setAddDateTime(bool on) { addDateTime_ = on; }

  // Names of the run files of the current run, in order.
  std::vector<std::string> getFileNames();

  // Hands a recording to the worker and waits (at most 2 s) until it has
  // opened the first file; false at once when the file cannot be opened
  // (the error text gives the system's reason) or cannot take its first
  // chunks. name is [dir/]base[.ext].
  bool startRecording(std::string name, uint32_t runNumber,
                      bool readTpx4Config);
  // Ends the recording: the worker writes out what the receiver had
  // booked and the waiting user data, then closes the file (at most 10 s).
  bool stopRecording();

  // Live pixel statistics of every block taken from the ring.
  void inspectPixels(bool on);
  uint64_t pixelCounter();
  uint64_t heartbeatCounter();

  static constexpr uint64_t kDefaultChunkSize = 0x1000000;      // 16 MiB
  static constexpr uint64_t kDefaultMaxFileSize = 0x100000000;  // 4 GiB

 private:
  // Where a recording ends up: <directory>/<base><stamp>-<run>-<index>.<ext>
  struct RecordingName {
    std::string directory = ".";
    std::string baseName = "tpx4";
    std::string extension = "dat";
  };
  static RecordingName splitName(std::string name);
  std::string makeFileName();

  void setUpBoard();
  // Worker side.
  bool openFile();
  bool writeFileStart();
  void finishRecording();
  void closeFile(std::chrono::steady_clock::time_point syncDeadline);
  void collectSyncs(std::chrono::steady_clock::time_point deadline);
  bool writeUserData();
  // Takes n bytes from the ring; writes them when a file is open.
  void handleBlock(uint64_t n);
  // One chunk: header, body and zero padding with one writev. A failure
  // cuts the file back to its last complete chunk and ends the recording.
  bool writeChunk(uint64_t header, const void* body, uint64_t length,
                  uint64_t padding);
  void failWrite(int error);
  // Pushes what the file holds to disk in steps while it is written, so
  // that the flush at close finds little left.
  void writeBack();
  // Ends the recording from the worker side; later data is dropped.
  void dropRecording();
  // Waits in 10-ms steps until done() holds; false after `steps` steps.
  template <typename Done>
  static bool waitSteps(int steps, Done done);

  const std::string controllerAddress_;
  std::unique_ptr<Tpx4Connection> connection_;
  const int chipIndex_;
  int fd_ = -1;
  std::atomic<bool> fileOpen_{false};
  // The worker's attempts to open a file, successful or not; startRecording
  // waits for the next one.
  std::atomic<uint64_t> openAttempts_{0};
  RecordingName recordingName_;
  std::string dateStamp_;
  std::string fileName_;
  int fileIndex_ = 0;
  std::atomic<bool> recording_{false};
  // stopRecording() counts its requests; the worker acknowledges each one
  // once the file is closed.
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
  uint64_t fileLength_ = 0;     // bytes in the current file
  uint64_t writebackStarted_ = 0;  // file bytes whose writeback was started
  uint64_t writebackDone_ = 0;     // file bytes known to be on disk
  uint64_t bytesConsumed_ = 0;  // bytes given back to the ring, kept or not
  std::string boardInfo_;
  std::vector<std::string> fileNames_;
  userdataqueue userData_;
  std::atomic<int> userDataCount_{0};
  std::atomic<uint64_t> userDataBytes_{0};
  // Closed files still being flushed to disk; each gives an error text.
  std::vector<std::pair<std::string, std::future<std::string>>> syncs_;
  std::mutex lock_;  // userData_, fileNames_, inspector_
};

}  // namespace orvan4

#endif  // ORVAN4_FILEWRITER_H
