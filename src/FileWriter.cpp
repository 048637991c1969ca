#include "FileWriter.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DataInspector.h"
#include "OrvanReceiver.h"
#include "RunFileFormat.h"
#include "Tpx4Connection.h"

namespace orvan4 {

namespace {

using Clock = std::chrono::steady_clock;

// The drain at the end of a recording stops in time for stopRecording's
// 10 s bound; the flush to disk gets what is left of it.
constexpr auto kDrainBound = std::chrono::milliseconds(9000);
constexpr auto kCloseBound = std::chrono::milliseconds(9500);

// A run file goes to disk while it is written: every 8 MiB written starts
// its own writeback at once, and once more than 128 MiB are on their way
// the writer waits for the older ones to reach the disk and drops them from
// the page cache. Left to the kernel, a file's pages wait in the cache
// until the flush at close (the dirty limits are gigabytes), which then
// holds up the end of a run for seconds, and the cache competes with the
// ring for memory. The 128 MiB keep the disk's queue deep.
constexpr uint64_t kWritebackStep = 8 << 20;
constexpr uint64_t kWritebackLag = 128 << 20;

// The largest body a chunk's 32-bit size field can describe.
constexpr uint64_t kMaxChunkBody = O4HDR_CHUNKSIZE_MASK * 8;

uint64_t templateForMode(int readoutMode) {
  switch (readoutMode) {
    case 1: return O4HDR_TPX4PC24;
    case 2: return O4HDR_TPX4FRAME8;
    case 3: return O4HDR_TPX4FRAME16;
    default: return O4HDR_TPX4TOATOT;
  }
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

FileWriter::FileWriter(OrvanReceiver* receiver, std::string controllerAddress,
                       int chipIndex, uint64_t customHeader, std::ostream& log)
    : DataConsumer(receiver, log),
      controllerAddress_(std::move(controllerAddress)),
      chipIndex_(chipIndex),
      chunkTemplate_(customHeader != 0 ? customHeader : O4HDR_TPX4TOATOT),
      customTemplate_(customHeader != 0) {
  setName("FileWriter");
  if (!controllerAddress_.empty()) setUpBoard();
}

FileWriter::~FileWriter() {
  stop();
  for (auto& sync : syncs_) sync.second.wait();
  collectSyncs(Clock::now());
}

void FileWriter::setUpBoard() {
  connection_.reset(new Tpx4Connection(controllerAddress_, chipIndex_, log_));
  log_ << "ORVAN4-CTRL address: " << connection_->controllerAddress() << "\n"
       << "ORVAN4-CTRL version: " << connection_->controllerVersion()
       << std::endl;
  uint64_t chipId = 0;
  int bits = 0;
  if (!connection_->readItem("REG_CHIP_ID", 0, &bits, &chipId)) {
    chipId = 0xFFFFFFFF;
  }
  chipId &= 0xFFFFFFFF;
  std::ostringstream idText;
  idText << "0x" << std::uppercase << std::hex << chipId;

  nlohmann::json info;
  info["ORVAN4"] = {{"address", connection_->controllerAddress()},
                    {"chipCount", connection_->numberOfChips()},
                    {"chipId", static_cast<uint32_t>(chipId)},
                    {"chipIdString", idText.str()},
                    {"chipIndex", chipIndex_},
                    {"version", connection_->controllerVersion()}};
  // The board's texts are not ours to trust: bad UTF-8 must not throw.
  const auto replace = nlohmann::json::error_handler_t::replace;
  log_ << "Board Info (JSON):\n" << info.dump(2, ' ', false, replace)
       << std::endl;
  boardInfo_ = info.dump(-1, ' ', false, replace);
}

bool FileWriter::queueUserData(const UserData& item) {
  if (item.type == UserData::kStatusQuery) return userDataCount_ > 0;
  std::lock_guard<std::mutex> guard(lock_);
  userData_.push(item);
  ++userDataCount_;
  userDataBytes_ += item.queuedBytes();
  return true;
}

std::vector<UserData> FileWriter::takeUserData() {
  std::vector<UserData> items;
  std::lock_guard<std::mutex> guard(lock_);
  for (; !userData_.empty(); userData_.pop()) items.push_back(std::move(userData_.front()));
  userDataCount_ = 0;
  userDataBytes_ = 0;
  return items;
}

bool FileWriter::queueUserNotEmpty() { return userDataCount_ > 0; }

int FileWriter::queueUserCount() { return userDataCount_; }

void FileWriter::setFileMaxSize(uint64_t bytes) {
  if (bytes != 0) maxFileSize_ = bytes;
}

void FileWriter::setFileChunkSize(uint64_t bytes) {
  if (bytes == 0) return;
  bytes = std::min(bytes, kMaxChunkBody) & ~uint64_t{7};
  chunkSize_ = std::max<uint64_t>(bytes, 8);
}

std::vector<std::string> FileWriter::getFileNames() {
  std::lock_guard<std::mutex> guard(lock_);
  return fileNames_;
}

FileWriter::RecordingName FileWriter::splitName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  RecordingName result;
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    result.baseName = name;
  } else {
    result.directory = name.substr(0, slash);
    // "/run" lies in the root directory.
    if (result.directory.empty()) result.directory = "/";
    result.baseName = name.substr(slash + 1);
  }
  const size_t dot = result.baseName.rfind('.');
  if (dot != std::string::npos) {
    result.extension = result.baseName.substr(dot + 1);
    result.baseName.erase(dot);
  }
  return result;
}

std::string FileWriter::makeFileName() {
  std::string name = recordingName_.directory;
  if (!name.empty() && name.back() != '/') name += '/';
  name += recordingName_.baseName;
  if (addDateTime_) {
    if (dateStamp_.empty()) {
      const std::time_t now = std::time(nullptr);
      std::tm local;
      localtime_r(&now, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "-%y%m%d-%H%M%S", &local);
      dateStamp_ = stamp;
    }
    name += dateStamp_;
  }
  if (runNumber_ != 0) name += "-" + std::to_string(runNumber_);
  name += "-" + std::to_string(fileIndex_ + 1) + "." + recordingName_.extension;
  return name;
}

template <typename Done>
bool FileWriter::waitSteps(int steps, Done done) {
  for (int i = 0; i < steps; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

bool FileWriter::startRecording(std::string name, uint32_t runNumber,
                                bool readTpx4Config) {
  if (!stopRecording()) return false;
  const RecordingName recordingName = splitName(std::move(name));
  const std::string& directory = recordingName.directory;
  if (directory != ".") {
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0) {
      if (::mkdir(directory.c_str(), 0777) != 0) {
        setError("Failed to create dir " + inQuotes(directory) + ": " +
                 systemError(errno));
        return false;
      }
    } else if (!S_ISDIR(info.st_mode)) {
      setError("File " + inQuotes(directory) + " exists, not a directory");
      return false;
    }
  }
  // The worker is idle here: stopRecording() saw it finish.
  recordingName_ = recordingName;
  dateStamp_.clear();
  if (runNumber != runNumber_) {
    fileIndex_ = 0;
    std::lock_guard<std::mutex> guard(lock_);
    fileNames_.clear();
  }
  runNumber_ = runNumber;
  readTpx4Config_ = readTpx4Config;
  if (readTpx4Config && connection_) {
    log_ << "Reading Timepix4 configuration..." << std::flush;
    connection_->readRegs(true, -1);
    log_ << "done" << std::endl;
  }

  // The first file's start asks the board for its readout mode: a board
  // that does not answer takes one call deadline beyond the 2 s.
  int steps = 200;
  if (connection_ && !customTemplate_)
    steps += static_cast<int>(
        std::chrono::milliseconds(Orvan4Connection::kCallDeadline).count() / 10);
  const uint64_t tried = openAttempts_;
  flushing_ = false;
  recording_ = true;
  if (waitSteps(steps, [&] { return openAttempts_ != tried; })) {
    // A file that could not be opened or could not take its first chunks
    // has already ended the recording, with the error text set.
    return recording_;
  }
  setError("Time-out (>2s) opening file in dir " + inQuotes(directory));
  return false;
}

bool FileWriter::stopRecording() {
  if (recording_.exchange(false)) ++stopGeneration_;
  const uint64_t generation = stopGeneration_;
  if (waitSteps(1000, [&] {
        return stopAcknowledged_ >= generation ||
               (!workerActive_ && !fileOpen_);
      })) {
    return true;
  }
  setError("Time-out (>10 s) closing file");
  return false;
}

void FileWriter::beginFinish() {
  if (recording_.exchange(false)) ++stopGeneration_;
}

bool FileWriter::finishDone() {
  return stopAcknowledged_ >= stopGeneration_ || (!workerActive_ && !fileOpen_);
}

void FileWriter::inspectPixels(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!on) {
    inspector_.reset();
  } else if (!inspector_) {
    inspector_.reset(new DataInspector(log_, false));
  }
}

uint64_t FileWriter::pixelCounter() {
  std::lock_guard<std::mutex> guard(lock_);
  return inspector_ ? inspector_->pixelCounterTotal() : 0;
}

uint64_t FileWriter::heartbeatCounter() {
  std::lock_guard<std::mutex> guard(lock_);
  return inspector_ ? inspector_->heartbeatCounter() : 0;
}

void FileWriter::run() {
  if (!receiver_) {
    running_ = false;
    return;
  }
  workerActive_ = true;
  while (running_) {
    const uint64_t generation = stopGeneration_;
    // A failed flush of a file closed at a rollover shows in hasError().
    if (!syncs_.empty()) collectSyncs(Clock::now());
    if (recording_) {
      if (!fileOpen_ || bytesInFile_ > maxFileSize_) openFile();
    } else {
      if (fileOpen_) finishRecording();
      stopAcknowledged_ = generation;
    }
    if (!receiver_->hasData()) {
      if (fileOpen_ && userDataCount_ > 0) {
        writeUserData();
      } else {
        sleepPoll();
      }
      continue;
    }
    // Before the first recording the data waits in the ring for it.
    if (!fileOpen_ && !flushing_) {
      sleepPoll();
      continue;
    }
    const uint64_t n =
        takeSize(receiver_->bytesAvailable(), chunkSize_, false);
    if (n != 0) handleBlock(n);
  }
  if (fileOpen_) finishRecording();
  stopAcknowledged_ = stopGeneration_.load();
  workerActive_ = false;
}

bool FileWriter::openFile() {
  if (fileOpen_) closeFile(Clock::now());
  fileName_ = makeFileName();
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
               0666);
  if (fd_ < 0) {
    const int error = errno;
    log_ << "### Failed to open file " << inQuotes(fileName_) << "\n"
         << "    errno = " << systemError(error) << std::endl;
    setError("Failed to open file " + inQuotes(fileName_) + ": " +
             systemError(error));
    dropRecording();
    ++openAttempts_;
    return false;
  }
  {
    // Only files that exist are listed.
    std::lock_guard<std::mutex> guard(lock_);
    fileNames_.push_back(fileName_);
  }
  bytesInFile_ = 0;
  fileLength_ = 0;
  writebackStarted_ = 0;
  writebackDone_ = 0;
  fileOpen_ = true;
  ++fileIndex_;
  const bool written = writeFileStart();
  ++openAttempts_;
  return written;
}

bool FileWriter::writeFileStart() {
  // The magic word goes out as a lone header word.
  if (!writeChunk(O4HDR_MAGIC, nullptr, 0, 0)) return false;
  if (!boardInfo_.empty() &&
      !writeChunk(O4HDR_BOARDINFO, boardInfo_.data(), boardInfo_.size(),
                  paddingFor(boardInfo_.size(), true))) {
    return false;
  }
  for (int waiting = userDataCount_; waiting > 0; --waiting) {
    if (!writeUserData()) return false;
  }
  if (readTpx4Config_ && connection_) {
    const uint64_t size = connection_->regContentsDataSize();
    if (!writeChunk(O4HDR_TPX4CFG, connection_->regContentsData(), size,
                    paddingFor(size, false))) {
      return false;
    }
  }
  if (connection_ && !customTemplate_) {
    chunkTemplate_ = templateForMode(connection_->readoutModeFresh());
  }
  return true;
}

void FileWriter::finishRecording() {
  const Clock::time_point start = Clock::now();
  // What the receiver had booked when the recording ended still belongs in
  // this recording.
  const uint64_t booked = receiver_->bytesReceived();
  while (fileOpen_ && bytesConsumed_ < booked && receiver_->hasData()) {
    if (Clock::now() - start >= kDrainBound) {
      log_ << "### " << name() << ": recording stopped with "
           << booked - bytesConsumed_ << " bytes left behind" << std::endl;
      break;
    }
    if (bytesInFile_ > maxFileSize_ && !openFile()) break;
    const uint64_t n = takeSize(receiver_->bytesAvailable(), chunkSize_, true);
    if (n != 0) handleBlock(n);
  }
  while (fileOpen_ && userDataCount_ > 0 && writeUserData()) {
  }
  if (fileOpen_) closeFile(start + kCloseBound);
  flushing_ = true;
}

void FileWriter::closeFile(Clock::time_point syncDeadline) {
  const int fd = fd_;
  fd_ = -1;
  fileOpen_ = false;
  // The flush to disk runs beside the data path; a rollover does not wait.
  syncs_.emplace_back(fileName_, std::async(std::launch::async, [fd] {
                        std::string error;
                        // EINVAL: a FIFO or device, nothing to flush.
                        if (::fdatasync(fd) != 0 && errno != EINVAL) {
                          error = systemError(errno);
                        }
                        if (::close(fd) != 0 && error.empty()) {
                          error = systemError(errno);
                        }
                        return error;
                      }));
  collectSyncs(syncDeadline);
}

void FileWriter::collectSyncs(Clock::time_point deadline) {
  for (auto it = syncs_.begin(); it != syncs_.end();) {
    if (it->second.wait_until(deadline) != std::future_status::ready) {
      ++it;
      continue;
    }
    const std::string error = it->second.get();
    if (!error.empty()) {
      const std::string text =
          "Failed to flush file " + inQuotes(it->first) + ": " + error;
      log_ << "### " << name() << ": " << text << std::endl;
      setError(text);
    }
    it = syncs_.erase(it);
  }
}

bool FileWriter::writeUserData() {
  UserData item;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (userData_.empty()) return true;
    item = userData_.front();
  }
  if (!writeChunk(item.chunkType(), item.data.data(), item.data.size(),
                  paddingFor(item.data.size(), item.type == UserData::kJson))) {
    return false;  // the item stays queued for the next file
  }
  std::lock_guard<std::mutex> guard(lock_);
  userData_.pop();
  --userDataCount_;
  userDataBytes_ -= item.queuedBytes();
  return true;
}

void FileWriter::handleBlock(uint64_t n) {
  const uint8_t* block = receiver_->data();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (inspector_) {
      inspector_->setDataChunk(block, n);
      while (inspector_->processNextPixel()) {
      }
    }
  }
  // A remainder that is no whole number of words is padded to one, so the
  // file stays readable chunk by chunk. A block the file cannot take is
  // dropped here with the recording it ended: taken (and counted) once.
  if (fileOpen_ && writeChunk(chunkTemplate_ & ~O4HDR_CHUNKSIZE_MASK, block,
                              n, paddingFor(n, false))) {
    bytesInFile_ += n;
    bytesHandled_ += n;
  }
  receiver_->updateBytesConsumed(n);
  bytesConsumed_ += n;
  // The ring has its space back before the writer waits for the disk.
  if (fileOpen_) writeBack();
}

void FileWriter::writeBack() {
  if (fileLength_ - writebackStarted_ < kWritebackStep) return;
  // Devices and pipes have no writeback; ESPIPE says so.
  if (::sync_file_range(fd_, static_cast<off_t>(writebackStarted_),
                        static_cast<off_t>(fileLength_ - writebackStarted_),
                        SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != ESPIPE) failWrite(errno);
    return;
  }
  writebackStarted_ = fileLength_;
  if (writebackStarted_ - writebackDone_ < kWritebackLag + kWritebackStep) return;
  // A failure here is the one the flush at close would have reported.
  const uint64_t done = writebackStarted_ - kWritebackLag;
  const off_t from = static_cast<off_t>(writebackDone_);
  const off_t length = static_cast<off_t>(done - writebackDone_);
  if (::sync_file_range(fd_, from, length,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    failWrite(errno);
    return;
  }
  ::posix_fadvise(fd_, from, length, POSIX_FADV_DONTNEED);
  writebackDone_ = done;
}

bool FileWriter::writeChunk(uint64_t type, const void* body, uint64_t length,
                            uint64_t padding) {
  static const uint8_t kZeros[8] = {};
  const uint64_t header = htole64(type | (length + padding) / 8);
  iovec parts[3] = {{const_cast<uint64_t*>(&header), sizeof header},
                    {const_cast<void*>(body), length},
                    {const_cast<uint8_t*>(kZeros), padding}};
  iovec* next = parts;
  int count = padding != 0 ? 3 : 2;
  while (count > 0) {
    const ssize_t written = ::writev(fd_, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      failWrite(errno);
      return false;
    }
    // Skip what went out, retrying the rest of a short write.
    size_t done = static_cast<size_t>(written);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  fileLength_ += sizeof header + length + padding;
  return true;
}

void FileWriter::failWrite(int error) {
  // Cut the file back to its last complete chunk, so it reads to its end.
  const int cutError =
      ::ftruncate(fd_, static_cast<off_t>(fileLength_)) == 0 ? 0 : errno;
  std::string text = "Failed to write file " + inQuotes(fileName_) + ": " +
                     systemError(error);
  if (cutError != 0) text += "; cutting it back failed: " + systemError(cutError);
  log_ << "### " << name() << ": " << text << std::endl;
  setError(text);
  closeFile(Clock::now());
  dropRecording();
}

void FileWriter::dropRecording() {
  flushing_ = true;
  recording_ = false;
}

}  // namespace orvan4
