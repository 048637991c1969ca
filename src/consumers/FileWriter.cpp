#include "FileWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DataInspector.h"
#include "OrvanReceiver.h"
#include "PosixRunFileSystem.h"
#include "ProgressWatch.h"
#include "RunFileFormat.h"
#include "Tpx4Connection.h"

namespace orvan4 {

namespace {

using Clock = std::chrono::steady_clock;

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

void sleepStep() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

FileWriter::FileWriter(OrvanReceiver* receiver, std::string controllerAddress,
                       int chipIndex, uint64_t customHeader, std::ostream& log,
                       RunFileSystem* files)
    : DataConsumer(receiver, log),
      files_(files != nullptr ? files : PosixRunFileSystem::instance()),
      progress_(std::make_shared<std::atomic<uint64_t>>(0)),
      controllerAddress_(std::move(controllerAddress)),
      chipIndex_(chipIndex),
      chunkTemplate_(customHeader != 0 ? customHeader : O4HDR_TPX4TOATOT),
      customTemplate_(customHeader != 0) {
  setName("FileWriter");
  if (!controllerAddress_.empty()) setUpBoard();
}

FileWriter::~FileWriter() {
  stop();
  // Wait for the flushes while they return; leave behind what is stuck.
  flushes_.waitAll(kNoProgressBound);
  collectFlushes();
  for (const std::string& file : flushes_.names()) {
    log_ << "### " << name() << ": the flush of " << inQuotes(file)
         << " never returned" << std::endl;
  }
}

void FileWriter::setUpBoard() {
  connection_.reset(new Tpx4Connection(controllerAddress_, chipIndex_, log_));
  // Every file asks the board: a board that fails is told once per episode.
  connection_->setFailureEpisodes(true);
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

bool FileWriter::queueUserNotEmpty() { return userDataCount_ > 0; }

int FileWriter::queueUserCount() { return userDataCount_; }

std::vector<UserData> FileWriter::takeUserData() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<UserData> items;
  items.reserve(userData_.size());
  while (!userData_.empty()) {
    items.push_back(std::move(userData_.front()));
    userData_.pop();
  }
  userDataCount_ = 0;
  userDataBytes_ = 0;
  ++userDataTakes_;
  return items;
}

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

bool FileWriter::makeDirectory(const std::string& directory) {
  if (directory == ".") return true;
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) {
    if (::mkdir(directory.c_str(), 0777) != 0) {
      const int error = errno;
      setError("Failed to create dir " + inQuotes(directory) + ": " +
               systemError(error));
      return false;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    setError("File " + inQuotes(directory) + " exists, not a directory");
    return false;
  }
  return true;
}

bool FileWriter::startRecording(std::string name, uint32_t runNumber,
                                bool readTpx4Config) {
  return beginRecording(std::move(name), runNumber, readTpx4Config, false);
}

bool FileWriter::openRecording(std::string name, uint32_t runNumber,
                               bool readTpx4Config) {
  return beginRecording(std::move(name), runNumber, readTpx4Config, true);
}

void FileWriter::withdrawRecording() {
  std::vector<std::string> created;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto first = fileNames_.begin() + static_cast<std::ptrdiff_t>(recordingFirstName_);
    created.assign(first, fileNames_.end());
    fileNames_.erase(first, fileNames_.end());
  }
  for (const std::string& file : created) {
    const int error = files_->remove(file);
    if (error != 0) {
      log_ << "### " << name() << ": " << inQuotes(file)
           << " of a recording that did not start could not be removed: "
           << systemError(error) << std::endl;
    }
  }
}

bool FileWriter::beginRecording(std::string name, uint32_t runNumber,
                                bool readTpx4Config, bool uncommitted) {
  if (!stopRecording()) return false;
  RunFileName recordingName(std::move(name));
  if (!makeDirectory(recordingName.directory())) return false;
  // The worker is idle here: stopRecording() saw it finish.
  recordingName_ = recordingName;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (runNumber != runNumber_) {
      fileIndex_ = 0;
      fileNames_.clear();
    }
    recordingFirstName_ = fileNames_.size();
  }
  runNumber_ = runNumber;
  readTpx4Config_ = readTpx4Config;
  if (readTpx4Config && connection_) {
    log_ << "Reading Timepix4 configuration..." << std::flush;
    connection_->readRegs(true, -1);
    log_ << "done" << std::endl;
  }

  // The first file's start asks the board for its readout mode: a board
  // that does not answer takes one call deadline beyond the 2 s. A FIFO
  // without a reader takes the file system's bound for it, which the wait
  // lets the worker report.
  auto bound = std::chrono::milliseconds(2000) + kOpenReportGrace;
  if (asksReadoutMode()) bound += Orvan4Connection::kCallDeadline;
  const uint64_t tried = openAttempts_;
  ++recordingNumber_;
  firstFile_ = true;
  recordingFailed_ = false;
  uncommitted_ = uncommitted;
  flushing_ = false;
  recording_ = true;
  const Clock::time_point deadline = Clock::now() + bound;
  while (openAttempts_ == tried && running_ && Clock::now() < deadline) sleepStep();
  if (openAttempts_ != tried) {
    // A file that could not be opened or could not take its first chunks
    // has already ended the recording, with the error text set.
    return recording_;
  }
  if (!running_ && hasError()) return false;  // the worker failed
  setError("Time-out (>2s) opening file in dir " +
           inQuotes(recordingName.directory()));
  return false;
}

void FileWriter::requestEnd() {
  if (recording_.exchange(false)) ++stopGeneration_;
}

void FileWriter::beginFinish() {
  DataConsumer::beginFinish();
  requestEnd();
}

bool FileWriter::finishDone() {
  if (workerActive_ && stopAcknowledged_ < stopGeneration_) return false;
  if (recordingFailed_) return true;
  // Asked before the failures are collected, so none is left unreported.
  const bool pending = flushes_.pending(recordingNumber_);
  collectFlushes();
  return !pending;
}

bool FileWriter::stopRecording() {
  requestEnd();
  ProgressWatch watch(progress());
  while (!finishDone()) {
    sleepStep();
    if (watch.stalled(progress(), kNoProgressBound)) {
      setError("Time-out (>10 s) closing file" + whatIsLeft());
      flushes_.setAside(recordingNumber_);
      return false;
    }
  }
  return true;
}

std::string FileWriter::whatIsLeft() {
  std::string left = ": nothing done for " +
                     std::to_string(kNoProgressBound.count()) + " s, left: " +
                     std::to_string(receiver_ ? receiver_->bytesUnread() : 0) +
                     " bytes in the ring, " +
                     std::to_string(userDataCount_.load()) + " user-data items";
  if (fileOpen_) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!fileNames_.empty()) left += ", the file " + inQuotes(fileNames_.back()) + " open";
  }
  for (const std::string& file : flushes_.names(recordingNumber_)) {
    left += ", the flush of " + inQuotes(file);
  }
  return left;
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
    collectFlushes();
    if (recording_) {
      if (!fileOpen_ || bytesInFile_ > maxFileSize_) openFile();
    } else {
      if (fileOpen_) finishRecording();
      stopAcknowledged_ = generation;
    }
    // A recording not yet committed takes nothing; once it is, the user
    // data goes first into its first file.
    if (uncommitted_) {
      sleepPoll();
      continue;
    }
    if (userDataOwed_) {
      userDataOwed_ = false;
      if (fileOpen_) writeWaitingUserData();
      continue;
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
  // Stopped or abandoned: the file keeps what it holds; what the ring
  // still holds is the owner's to count.
  endWorker();
}

void FileWriter::endWorker() {
  if (fileOpen_) closeFile();
  stopAcknowledged_ = stopGeneration_.load();
  workerActive_ = false;
}

void FileWriter::workerFailed(const std::string& text) {
  DataConsumer::workerFailed(text);
  dropRecording();
  try {
    endWorker();
  } catch (...) {
    // The file could not go to its flush: it is closed here, unflushed.
    file_.reset();
    fileOpen_ = false;
    stopAcknowledged_ = stopGeneration_.load();
    workerActive_ = false;
  }
}

bool FileWriter::openFile() {
  if (fileOpen_) closeFile();
  std::unique_ptr<RunFile> opened;
  std::string fileName;
  std::string firstExisting;
  uint64_t skipped = 0;
  int error;
  for (;;) {
    fileName = recordingName_.fileName(runNumber_, fileIndex_ + 1, addDateTime_);
    error = files_->openNew(fileName, &opened);
    if (error != EEXIST) break;
    // An earlier run's file is never replaced: the recording goes on at
    // the next free index.
    if (skipped++ == 0) firstExisting = fileName;
    ++fileIndex_;
  }
  // One line for all the names skipped: a run number reused many times
  // would otherwise flood the log.
  if (skipped > 0) {
    log_ << "### " << name() << ": " << inQuotes(firstExisting)
         << " exists already; the recording takes the next file index ("
         << skipped << (skipped == 1 ? " name" : " names") << " skipped): "
         << inQuotes(fileName) << std::endl;
  }
  if (error != 0) {
    const std::string reason = openFailure(fileName, error);
    log_ << "### Failed to open file " << inQuotes(fileName) << "\n"
         << "    errno = " << reason << std::endl;
    setError("Failed to open file " + inQuotes(fileName) + ": " + reason);
    dropRecording();
    ++openAttempts_;
    return false;
  }
  {
    // Only files that exist are listed.
    std::lock_guard<std::mutex> guard(lock_);
    fileNames_.push_back(fileName);
  }
  file_.reset(new ChunkFile(std::move(opened), fileName, progress_));
  bytesInFile_ = 0;
  fileOpen_ = true;
  ++fileIndex_;
  const bool written = writeFileStart();
  ++openAttempts_;
  return written;
}

std::string FileWriter::openFailure(const std::string& fileName, int error) {
  std::string reason = systemError(error);
  struct stat info;
  if (error == ENXIO && ::stat(fileName.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    reason += ": no reader opened the FIFO within " +
              std::to_string(PosixRunFileSystem::kFifoReaderBound.count()) + " ms";
  }
  return reason;
}

bool FileWriter::writeFileStart() {
  // The magic word goes out as a lone header word.
  if (!writeChunk(O4HDR_MAGIC, nullptr, 0, 0)) return false;
  if (!boardInfo_.empty() &&
      !writeChunk(O4HDR_BOARDINFO, boardInfo_.data(), boardInfo_.size(),
                  paddingFor(boardInfo_.size(), true))) {
    return false;
  }
  if (uncommitted_) {
    userDataOwed_ = true;
  } else if (!writeWaitingUserData()) {
    return false;
  }
  if (readTpx4Config_ && connection_) {
    const uint64_t size = connection_->regContentsDataSize();
    if (!writeChunk(O4HDR_TPX4CFG, connection_->regContentsData(), size,
                    paddingFor(size, false))) {
      return false;
    }
  }
  if (asksReadoutMode()) chunkTemplate_ = templateForMode(readoutModeForFile());
  return true;
}

bool FileWriter::writeWaitingUserData() {
  for (int waiting = userDataCount_; waiting > 0; --waiting) {
    if (!writeUserData()) return false;
  }
  return true;
}

int FileWriter::readoutModeForFile() {
  // The recording's first file may wait for the board; a rollover must not
  // hold up the data path, so a late or failed answer keeps the mode of
  // the file before. A board that stays slow or failing is one episode: a
  // line at its first file and one when the board answers again.
  if (firstFile_) {
    firstFile_ = false;
    previousMode_ = connection_->readoutModeFresh();
    return previousMode_;
  }
  int mode = kNoReadoutMode;
  if (connection_->readoutModeWithin(kRolloverModeBound, &mode) &&
      mode != kNoReadoutMode) {
    if (filesWithoutMode_ > 0) {
      log_ << "### " << name() << ": readout mode from the board again for "
           << inQuotes(file_->name()) << "; " << filesWithoutMode_
           << " files kept the mode of the file before" << std::endl;
      filesWithoutMode_ = 0;
    }
    previousMode_ = mode;
    return mode;
  }
  if (filesWithoutMode_++ == 0) {
    log_ << "### " << name() << ": no readout mode from the board within "
         << kRolloverModeBound.count() << " ms for "
         << inQuotes(file_->name()) << "; it keeps the mode of the file before ("
         << previousMode_ << ")" << std::endl;
  }
  return previousMode_;
}

void FileWriter::finishRecording() {
  // What the receiver had booked when the recording ended still belongs in
  // this recording; at the end of the run, with the receiver stopped,
  // everything it holds. It ends early only when the owner gives up on it.
  // A recording that was never committed takes nothing.
  const uint64_t booked = receiver_->bytesReceived();
  const bool toTheEnd = finishing_;
  while (!uncommitted_ && running_ && fileOpen_ && (toTheEnd || bytesConsumed_ < booked) &&
         receiver_->hasData()) {
    if (bytesInFile_ > maxFileSize_ && !openFile()) break;
    const uint64_t n = takeSize(receiver_->bytesAvailable(), chunkSize_, true);
    if (n != 0) handleBlock(n);
  }
  while (!uncommitted_ && running_ && fileOpen_ && userDataCount_ > 0 && writeUserData()) {
  }
  if (fileOpen_) closeFile();
  flushing_ = true;
}

void FileWriter::closeFile() {
  FileFlush flush = file_->close();
  file_.reset();
  fileOpen_ = false;
  flushes_.add(recordingNumber_, std::move(flush));
}

void FileWriter::collectFlushes() {
  for (const auto& failure : flushes_.collect()) {
    const std::string text = "Failed to flush file " + inQuotes(failure.first) +
                             ": " + systemError(failure.second);
    log_ << "### " << name() << ": " << text << std::endl;
    setError(text);
  }
}

bool FileWriter::writeUserData() {
  UserData item;
  uint64_t takes = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (userData_.empty()) return true;
    item = userData_.front();
    takes = userDataTakes_;
  }
  if (!writeChunk(item.chunkType(), item.data.data(), item.data.size(),
                  paddingFor(item.data.size(), item.type == UserData::kJson))) {
    return false;  // the item stays queued for the next file
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Taken out meanwhile: the item is in the file and with the owner.
  if (takes != userDataTakes_) return true;
  userData_.pop();
  --userDataCount_;
  userDataBytes_ -= item.queuedBytes();
  return true;
}

void FileWriter::handleBlock(uint64_t n) {
  if (!takeBlock(n)) return;  // given up: the ring keeps it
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
  const bool written = fileOpen_ && writeChunk(chunkTemplate_ & ~O4HDR_CHUNKSIZE_MASK,
                                              block, n, paddingFor(n, false));
  if (written) bytesInFile_ += n;
  endBlock(n, written);
  bytesConsumed_ += n;
  *progress_ += n;
  // The ring has its space back before the writer waits for the disk.
  if (fileOpen_ && !abandoned()) {
    const int error = file_->writeBack();
    if (error != 0) failWrite(error);
  }
}

bool FileWriter::writeChunk(uint64_t type, const void* body, uint64_t length,
                            uint64_t padding) {
  // Given up: the write that was in flight was the last (a file that opens
  // late, once a FIFO gets its reader, takes nothing either).
  if (abandoned()) return false;
  const int error = file_->writeChunk(type, body, length, padding);
  if (error != 0) failWrite(error);
  return error == 0;
}

void FileWriter::failWrite(int error) {
  std::string text = "Failed to write file " + inQuotes(file_->name()) + ": " +
                     systemError(error);
  if (file_->cutBackError() != 0) {
    text += "; cutting it back failed: " + systemError(file_->cutBackError());
  }
  log_ << "### " << name() << ": " << text << std::endl;
  setError(text);
  closeFile();
  dropRecording();
}

void FileWriter::dropRecording() {
  flushing_ = true;
  recordingFailed_ = true;
  recording_ = false;
}

}  // namespace orvan4
