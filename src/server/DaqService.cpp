#include "DaqService.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "AvailableMemory.h"
#include "BuildInfo.h"
#include "ComponentLog.h"
#include "DaqStep.h"
#include "DataSender.h"
#include "DispenserDispatcher.h"
#include "FileWriter.h"
#include "OrvanDmaReceiver.h"
#include "OrvanIpReceiver.h"
#include "RunEnd.h"
#include "UserData.h"
#include "endpoint.h"

namespace orvan4 {

namespace {

const char* const kDispatcherName = "RPCDispatcher";
constexpr unsigned kStatusQueueCapacity = 16;
constexpr unsigned kLogQueueCapacity = 30;
constexpr std::chrono::milliseconds kStatusTakeTimeout{10};
constexpr std::chrono::milliseconds kLogTakeTimeout{1000};
constexpr std::chrono::milliseconds kCheckInterval{500};

// A request that needs more memory than the server can give it.
class ResourceExhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run that could not start: a stream failed at its start (a run file that
// cannot be opened, a card that does not start).
class RunNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls body and turns an exception into the call's status:
// std::invalid_argument gives INVALID_ARGUMENT, ResourceExhausted
// RESOURCE_EXHAUSTED, RunNotStarted FAILED_PRECONDITION, any other exception
// UNKNOWN.
template <typename Body>
grpc::Status guarded(Body&& body) {
  try {
    body();
    return grpc::Status::OK;
  } catch (const std::invalid_argument& e) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.what());
  } catch (const ResourceExhausted& e) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, e.what());
  } catch (const RunNotStarted& e) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, e.what());
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  }
}

// A size in MiB from a request, in bytes, cut to limit.
uint64_t mebibytes(uint32_t size, uint64_t limit) {
  return std::min(static_cast<uint64_t>(size) * OrvanReceiver::MEBIBYTES, limit);
}

uint64_t ringSize(const rpc::Receiver& receiver) {
  return receiver.buffer_size() == 0
             ? OrvanReceiver::DFLT_BUFFER_SIZE
             : mebibytes(receiver.buffer_size(), OrvanReceiver::MAX_BUFFER);
}

// Rings are filled when they are allocated: more of them than the memory
// the server can still take would not fail cleanly but end the server in
// the kernel's out-of-memory killer, and so would rings that leave the
// server no room for itself. Rings from the cmem_rcc driver come from its
// own pool, bounded by what the driver gives; only heap rings are checked.
// Callers have freed the old pipeline.
void checkRingMemory(const rpc::PipelineConfig& config) {
  // What the server needs beside its rings, the user data its streams may
  // queue and the rings' page tables: some 16 MiB idle and 25 MiB recording
  // four streams, up to 16 MiB per gRPC request on each handler thread that
  // takes one, and the page cache of run files on their way to disk (charged
  // to a memory cgroup). 256 MiB keeps room to spare for all of these.
  constexpr uint64_t kServerHeadroom = 256 * OrvanReceiver::MEBIBYTES;
  // Page tables of a ring: 8 bytes per 4-KiB page.
  constexpr uint64_t kPageTableShare = 512;
  std::vector<uint64_t> rings;
  uint64_t headroom = kServerHeadroom;
  for (const rpc::Stream& stream : config.streams()) {
    rings.push_back(ringSize(stream.receiver()));
    headroom += DaqService::MAX_QUEUED_USER_DATA + rings.back() / kPageTableShare;
  }
  const std::string shortfall = ringShortfall(ringMemory(rings), headroom);
  if (!shortfall.empty()) throw ResourceExhausted(shortfall);
}

void checkPort(uint32_t port) {
  if (port > endpoint::kMaxPort)
    throw std::runtime_error("port out of range (0.." +
                             std::to_string(endpoint::kMaxPort) +
                             ") was=" + std::to_string(port));
}

// The components take their texts as C strings: a NUL byte would silently
// cut a name or a host short.
void checkNoNul(const std::string& text, const std::string& what) {
  const size_t at = text.find('\0');
  if (at != std::string::npos)
    throw std::invalid_argument(what + " holds a NUL byte at offset " +
                                std::to_string(at));
}

// The checks that need only the request itself, before any memory is
// weighed or anything is built.
void checkStreamRequest(const rpc::Stream& request, size_t index) {
  const std::string ofStream = " of stream " + std::to_string(index);
  // A ring buffer has a single read position: two consumers would each take
  // and release the same bytes.
  int targets = 0;
  for (const rpc::Consumer& consumer : request.consumers())
    if (consumer.target_case() != rpc::Consumer::TARGET_NOT_SET) ++targets;
  if (targets > 1)
    throw std::runtime_error(
        "A stream takes one consumer at most (stream " + std::to_string(index) +
        " lists " + std::to_string(targets) +
        "): its ring buffer has a single read position");

  const rpc::Receiver& source = request.receiver();
  switch (source.source_case()) {
    case rpc::Receiver::kXgbeAddress:
      checkPort(source.xgbe_address().port());
      checkNoNul(source.xgbe_address().host(), "xgbe_address host" + ofStream);
      break;
    case rpc::Receiver::kPciChannel:
      // Card numbers are ints: a larger channel would name another card.
      if (source.pci_channel() > static_cast<uint32_t>(INT32_MAX))
        throw std::runtime_error(
            "pci_channel out of range (0.." + std::to_string(INT32_MAX) +
            ") was=" + std::to_string(source.pci_channel()));
      break;
    default:
      throw std::runtime_error("Unknown receiver source type");
  }
  for (const rpc::Consumer& consumer : request.consumers()) {
    if (consumer.has_file_destination()) {
      checkNoNul(consumer.file_destination().basename(), "basename" + ofStream);
    } else if (consumer.has_udp_address()) {
      checkPort(consumer.udp_address().port());
      checkNoNul(consumer.udp_address().host(), "udp_address host" + ofStream);
    }
  }
}

void checkRequest(const rpc::PipelineConfig& config) {
  std::map<uint32_t, int> cardStreams;  // card -> the first stream naming it
  for (int i = 0; i < config.streams_size(); ++i) {
    checkStreamRequest(config.streams(i), static_cast<size_t>(i));
    // A second receiver on a card would reset it and point its DMA at its
    // own ring: the first stream would stop without a word.
    const rpc::Receiver& source = config.streams(i).receiver();
    if (!source.has_pci_channel()) continue;
    const auto first = cardStreams.emplace(source.pci_channel(), i);
    if (!first.second)
      throw std::invalid_argument(
          "pci_channel " + std::to_string(source.pci_channel()) + " is named by stream " +
          std::to_string(first.first->second) + " and stream " + std::to_string(i) +
          ": one stream per card");
  }
}

// Replaces every byte that does not belong to a well-formed UTF-8 sequence
// by U+FFFD: a string field that is not valid UTF-8 would end the client's
// stream.
std::string validUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto byte = [&](size_t k) {
      return static_cast<unsigned char>(text[i + k]);
    };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    bool valid = length > 0 && i + length <= n;
    if (valid && length > 1) valid = byte(1) >= low && byte(1) <= high;
    for (size_t k = 2; valid && k < length; ++k)
      valid = (byte(k) & 0xC0) == 0x80;
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The streams set aside whose thread has not returned yet.
std::atomic<int> streamsSetAside{0};

// Freeing a stuck stream waits for its stuck thread, which may never come
// back (a hung file system): a thread of its own takes the stream and frees
// it, left to run. Once the stuck thread has returned, the line says how much
// of the write it was in reached the file.
void setAside(Stream stream) {
  auto held = std::make_unique<Stream>(std::move(stream));
  ++streamsSetAside;
  std::thread([held = std::move(held)]() mutable {
    const int id = held->receiver->id();
    uint64_t inFlight = 0;
    uint64_t reached = 0;
    for (const std::unique_ptr<DataConsumer>& consumer : held->consumers) {
      consumer->stop();  // waits for the stuck thread
      const DataConsumer::LeftBehind left = consumer->leftBehind();
      inFlight += left.inFlight;
      reached += left.inFlightHandled;
    }
    held.reset();
    LOG(INFO) << "The stream of receiver id " << id
              << " that was set aside has ended and is freed; of the " << inFlight
              << " bytes in the write that had not returned, " << reached
              << " reached the file";
    --streamsSetAside;  // the thread's last use of anything but its own
  }).detach();
}

}  // namespace

DaqService::DaqService() {
  el::Helpers::installLogDispatchCallback<DispenserDispatcher>(kDispatcherName);
  auto* dispatcher =
      el::Helpers::logDispatchCallback<DispenserDispatcher>(kDispatcherName);
  dispatcher->setDispenser(&logDispenser_);
  dispatcher->setEnabled(true);
}

DaqService::~DaqService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopAndWaitDaq();
    discardUserData(takeWaitingUserData(), "the server is shutting down");
    resetPipelineConfig();
  }
  el::Helpers::logDispatchCallback<DispenserDispatcher>(kDispatcherName)
      ->setDispenser(nullptr);
}

void DaqService::closeStreams() { closing_ = true; }

int DaqService::streamsStillSetAside() { return streamsSetAside.load(); }

// ---- pipeline configuration ----

grpc::Status DaqService::ConfigPipeline(grpc::ServerContext*,
                                        const rpc::PipelineConfig* request,
                                        rpc::Empty*) {
  return guarded([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) throw std::runtime_error("DAQ is running");
    std::vector<std::vector<UserData>> waiting = takeWaitingUserData();
    resetPipelineConfig();
    lastRunStatus_.reset();  // Stop describes the new pipeline
    config_.Clear();
    pipelineUsed_ = false;
    try {
      buildPipeline(*request);
    } catch (...) {
      discardUserData(waiting, "the new pipeline was refused");
      throw;
    }
    config_ = *request;
    requeueUserData(std::move(waiting));
  });
}

void DaqService::buildPipeline(const rpc::PipelineConfig& config) {
  checkRequest(config);
  checkRingMemory(config);
  try {
    for (const rpc::Stream& stream : config.streams()) configStream(stream);
  } catch (...) {
    resetPipelineConfig();
    throw;
  }
}

void DaqService::configStream(const rpc::Stream& request) {
  const rpc::Receiver& source = request.receiver();
  const uint64_t size = ringSize(source);
  Stream stream;
  if (source.has_xgbe_address()) {
    const rpc::InetAddress& address = source.xgbe_address();
    stream.receiver = std::make_unique<OrvanIpReceiver>(
        address.host(), static_cast<int>(address.port()), size, ComponentLog::stream());
    LOG(INFO) << "Configuring IP receiver with host " << address.host()
              << " and buffer-size " << size;
  } else {  // checkRequest has let only the two sources through
    stream.receiver = std::make_unique<OrvanDmaReceiver>(
        static_cast<int>(source.pci_channel()), size, ComponentLog::stream(), 0, true);
    LOG(INFO) << "Configuring DMA receiver with channel "
              << source.pci_channel() << " and buffer-size " << size;
  }
  // From here on the pipeline owns the stream, so a failure frees it too.
  streams_.push_back(std::move(stream));
  Stream& added = streams_.back();
  if (added.receiver->hasError()) {
    if (added.receiver->driverPoolExhausted())
      throw ResourceExhausted(added.receiver->errorString());
    throw std::runtime_error(added.receiver->errorString());
  }

  added.controllerAddress = request.controller_address();
  added.chipIndex = request.chip_index();
  added.customHeader = request.custom_header();
  for (const rpc::Consumer& consumer : request.consumers()) {
    switch (consumer.target_case()) {
      case rpc::Consumer::kFileDestination:
        addFileConsumer(consumer.file_destination(), added);
        break;
      case rpc::Consumer::kUdpAddress:
        addUdpConsumer(consumer.udp_address(), added);
        break;
      default:
        break;  // an entry without a target is skipped
    }
  }
}

void DaqService::addFileConsumer(const rpc::FileDestination& destination,
                                 Stream& stream) {
  auto owned = std::make_unique<FileWriter>(
      stream.receiver.get(), stream.controllerAddress, stream.chipIndex,
      stream.customHeader, ComponentLog::stream());
  FileWriter* writer = owned.get();
  std::string name = destination.basename() + "-" +
                     std::to_string(stream.receiver->id());
  stream.consumers.push_back(std::move(owned));
  stream.basenames.push_back(name);
  writer->setAddDateTime(!destination.no_date());
  if (destination.max_chunk_size() != 0)
    writer->setFileChunkSize(
        mebibytes(destination.max_chunk_size(), MAX_CHUNK));
  if (destination.max_file_size() != 0)
    writer->setFileMaxSize(mebibytes(destination.max_file_size(), MAX_FILE));
  LOG(INFO) << "Configuring file consumer for file base name: " << name;
  if (writer->hasError()) throw std::runtime_error(writer->errorString());
}

void DaqService::addUdpConsumer(const rpc::InetAddress& address,
                                Stream& stream) {
  auto owned = std::make_unique<DataSender>(
      address.host(), static_cast<int>(address.port()), stream.receiver.get(),
      ComponentLog::stream());
  DataSender* sender = owned.get();
  stream.consumers.push_back(std::move(owned));
  stream.basenames.push_back("<none>");
  LOG(INFO) << "Configuring UDP consumer to address " << address.host() << ":"
            << address.port();
  if (sender->hasError()) throw std::runtime_error(sender->errorString());
}

void DaqService::resetPipelineConfig() {
  for (Stream& stream : streams_)
    if (stream.stuck) setAside(std::move(stream));
  streams_.clear();
}

std::vector<std::vector<UserData>> DaqService::takeWaitingUserData() {
  std::vector<std::vector<UserData>> waiting;
  for (Stream& stream : streams_)
    waiting.push_back(stream.consumers.empty()
                          ? std::vector<UserData>()
                          : stream.consumers.front()->takeUserData());
  return waiting;
}

void DaqService::requeueUserData(std::vector<std::vector<UserData>> waiting) {
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (i >= streams_.size()) {
      discardUserData(i, waiting[i], "the new pipeline has fewer streams");
      continue;
    }
    std::vector<UserData> refused;
    for (UserData& item : waiting[i]) {
      if (streams_[i].consumers.empty() ||
          !streams_[i].consumers.front()->queueUserData(item))
        refused.push_back(std::move(item));
    }
    discardUserData(i, refused,
                    "the stream's first consumer in the new pipeline keeps no "
                    "user data");
  }
}

void DaqService::discardUserData(const std::vector<std::vector<UserData>>& waiting,
                                 const std::string& reason) {
  for (size_t i = 0; i < waiting.size(); ++i) discardUserData(i, waiting[i], reason);
}

void DaqService::discardUserData(size_t streamIndex,
                                 const std::vector<UserData>& items,
                                 const std::string& reason) {
  if (items.empty()) return;
  uint64_t bytes = 0;
  for (const UserData& item : items) bytes += item.data.size();
  LOG(ERROR) << "DAQ error: stream " << streamIndex << ": " << items.size()
             << " user-data items (" << bytes
             << " bytes) waiting for a run file are discarded: " << reason;
}

// ---- runs ----

grpc::Status DaqService::Start(grpc::ServerContext*,
                               const rpc::RunProperties* request,
                               rpc::RunProperties* reply) {
  return guarded([&] {
    unsigned daqSecs = request->daq_secs() == 0 ? MAX_DAQ_TIME
                                                 : request->daq_secs();
    startDaq(request->run_no(), daqSecs);
    *reply = *request;
  });
}

grpc::Status DaqService::Stop(grpc::ServerContext*, const rpc::Empty*,
                              rpc::DaqStatus* reply) {
  return guarded([&] {
    // One hold of the mutex: nothing can replace the pipeline between the
    // stop and the final status, which so describes the run just stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    stopAndWaitDaq();
    // A run that has ended is answered as it ended, whatever came after it
    // (user data that renewed the pipeline for the next run).
    if (lastRunStatus_) {
      *reply = *lastRunStatus_;
    } else {
      fillDaqStatus(reply);
    }
  });
}

grpc::Status DaqService::IsRunning(grpc::ServerContext*, const rpc::Empty*,
                                   rpc::BoolValue* reply) {
  reply->set_value(running_);
  return grpc::Status::OK;
}

grpc::Status DaqService::ConfigDaq(grpc::ServerContext*, const rpc::DaqConfig*,
                                   rpc::DaqConfig*) {
  std::lock_guard<std::mutex> lock(mutex_);
  return grpc::Status::OK;
}

void DaqService::startDaq(unsigned runNo, unsigned daqSecs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) throw std::runtime_error("DAQ already running");
  renewUsedPipeline();
  pipelineUsed_ = true;
  runNo_ = runNo;
  daqSecs_ = daqSecs;
  stopRequested_ = false;
  reportedErrors_.clear();
  reportedReceiverErrors_.clear();
  runStartNs_ = steadyNs();
  runEndNs_ = 0;
  lastRunStatus_.reset();
  LOG(INFO) << "Starting DAQ...";
  // Start answers once every stream has started, so that a run that
  // cannot start is refused rather than reported as started; a refused
  // run leaves no file, and its user data waits for the next run.
  try {
    startStreams();
    running_ = true;
    try {
      thread_ = std::thread(&DaqService::daqThread, this);
    } catch (const std::system_error& e) {
      running_ = false;  // no DAQ thread will ever clear it
      throw std::runtime_error(std::string("Failed to start the DAQ thread: ") +
                               e.what());
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "DAQ error: " << e.what();
    stopRequested_ = true;
    endRun();
    for (Stream& stream : streams_)
      for (const std::unique_ptr<DataConsumer>& consumer : stream.consumers)
        consumer->withdrawRecording();
    throw RunNotStarted("Run " + std::to_string(runNo) +
                        " not started: " + e.what());
  }
  // Nothing can refuse the run any more: the recordings go on.
  for (Stream& stream : streams_)
    for (const std::unique_ptr<DataConsumer>& consumer : stream.consumers)
      consumer->commitRecording();
  LOG(INFO) << "DAQ Started";
}

void DaqService::renewUsedPipeline() {
  if (thread_.joinable()) thread_.join();  // a run that ended by itself
  if (!pipelineUsed_) return;
  // Components run once: the last configuration gets new ones, and the
  // user data still waiting moves into them. On a failure no pipeline is
  // left, and the next use tries again.
  std::vector<std::vector<UserData>> waiting = takeWaitingUserData();
  resetPipelineConfig();
  try {
    buildPipeline(config_);
  } catch (...) {
    discardUserData(waiting, "the pipeline could not be rebuilt");
    throw;
  }
  pipelineUsed_ = false;
  requeueUserData(std::move(waiting));
}

void DaqService::stopAndWaitDaq() {
  if (running_) {
    {
      std::lock_guard<std::mutex> wakeLock(wakeMutex_);
      stopRequested_ = true;
    }
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void DaqService::daqThread() {
  if (!daqStep("", [this] { watchRun(); })) stopRequested_ = true;
  endRun();
  lastRunStatus_ = publishStatus();  // the final counts, as Stop answers them
  running_ = false;  // the thread's last access to the service
}

void DaqService::startStreams() {
  // Every stream's first file is open before any receiver takes data.
  for (Stream& stream : streams_) {
    for (size_t i = 0; i < stream.consumers.size(); ++i) {
      DataConsumer* consumer = stream.consumers[i].get();
      consumer->start();
      if (consumer->hasError() ||
          !consumer->openRecording(stream.basenames[i], runNo_, false))
        throwConsumerError(consumer);
    }
  }
  for (Stream& stream : streams_) {
    stream.receiver->start();
    if (stream.receiver->hasError())
      throw std::runtime_error(stream.receiver->errorString());
  }
}

void DaqService::watchRun() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(daqSecs_);
  while (!stopRequested_) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      wake_.wait_until(lock, std::min(Clock::now() + kCheckInterval, end),
                       [this] { return stopRequested_.load(); });
    }
    // A receiver that ran full takes no more data, for good.
    for (size_t i = 0; i < streams_.size(); ++i) {
      OrvanReceiver* receiver = streams_[i].receiver.get();
      if (receiver->bufferFullOccurred()) {
        receiver->resetBufferFullOccurred();
        LOG(ERROR) << "DAQ error: stream " << i << " (receiver id "
                   << receiver->id() << "): its ring buffer of "
                   << receiver->bufferSize()
                   << " bytes ran full and takes no more data; the run ends"
                   << ", Ring full: " << receiver->blocksRefused() << " datagrams ("
                   << receiver->bytesRefused() << " B) refused";
        stopRequested_ = true;
      }
    }
    reportReceiverLosses(false);
    if (reportReceiverErrors()) stopRequested_ = true;
    // A run-file writer that failed drops the data from then on.
    if (reportConsumerErrors()) stopRequested_ = true;
    if (!stopRequested_ && Clock::now() >= end) {
      LOG(INFO) << "DAQ time of " << daqSecs_ << " s reached";
      stopRequested_ = true;
    }
    publishStatus();
  }
}

void DaqService::endRun() {
  LOG(INFO) << "Stopping DAQ...";
  RunEnd(streams_).run();
  reportReceiverLosses(true);
  reportReceiverErrors();  // such as the card errors of a receiver's stop
  reportConsumerErrors();  // such as a last file that could not be flushed
  runEndNs_ = steadyNs();
  LOG(INFO) << "DAQ stopped";
}

DaqService::StatusSnapshot DaqService::publishStatus() {
  auto snapshot = std::make_shared<rpc::DaqStatus>();
  fillDaqStatus(snapshot.get());
  statusDispenser_.put(snapshot);
  return snapshot;
}

void DaqService::throwConsumerError(DataConsumer* consumer) {
  const std::string error = consumer->errorString();
  reportedErrors_[consumer] = error;
  throw std::runtime_error(error);
}

bool DaqService::reportConsumerErrors() {
  bool writerFailed = false;
  for (Stream& stream : streams_) {
    for (const std::unique_ptr<DataConsumer>& consumer : stream.consumers) {
      const std::string error = consumer->errorString();
      if (error.empty()) continue;
      if (consumer->errorEndsRun()) writerFailed = true;
      std::string& reported = reportedErrors_[consumer.get()];
      if (error != reported) {
        LOG(ERROR) << "DAQ error: " << error;
        reported = error;
      }
    }
  }
  return writerFailed;
}

void DaqService::reportReceiverLosses(bool runEnded) {
  constexpr std::chrono::seconds kLossReportInterval{1};
  const auto now = std::chrono::steady_clock::now();
  reportedLosses_.resize(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    OrvanReceiver* receiver = streams_[i].receiver.get();
    ReportedLosses& reported = reportedLosses_[i];
    const uint64_t dropped = receiver->datagramsDropped();
    const uint64_t truncated = receiver->datagramsTruncated();
    const bool moreDropped = dropped > reported.dropped;
    const bool moreTruncated = truncated > reported.truncated;
    if (!runEnded && (!(moreDropped || moreTruncated) ||
                      now - reported.loggedAt < kLossReportInterval))
      continue;
    const std::string stream = "DAQ error: stream " + std::to_string(i) +
                               " (receiver id " + std::to_string(receiver->id()) + "): ";
    const char* const period = runEnded ? " in this run" : " so far";
    if (runEnded ? dropped > 0 : moreDropped)
      LOG(ERROR) << stream << "the kernel dropped " << dropped << " datagrams" << period
                 << " (the socket's receive queue was full)";
    if (runEnded ? truncated > 0 : moreTruncated)
      LOG(ERROR) << stream << truncated << " datagrams longer than "
                 << OrvanIpReceiver::MAX_DATAGRAM << " bytes were cut to that size"
                 << period;
    // The ring-full line counted the refusals up to its moment; the
    // receiver went on refusing until the run's end stopped it.
    if (runEnded && receiver->blocksRefused() > 0)
      LOG(ERROR) << stream << "Ring full: " << receiver->blocksRefused()
                 << " datagrams (" << receiver->bytesRefused() << " B) refused"
                 << period;
    reported = {dropped, truncated, now};
  }
  if (runEnded) reportedLosses_.clear();
}

bool DaqService::reportReceiverErrors() {
  bool failed = false;
  reportedReceiverErrors_.resize(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    OrvanReceiver* receiver = streams_[i].receiver.get();
    if (receiver->sourceFailed()) failed = true;
    const std::string news = receiver->errorsSince(&reportedReceiverErrors_[i]);
    if (!news.empty())
      LOG(ERROR) << "DAQ error: stream " << i << " (receiver id " << receiver->id()
                 << "): " << news;
  }
  return failed;
}

void DaqService::fillDaqStatus(rpc::DaqStatus* status) {
  for (Stream& stream : streams_) {
    rpc::StreamStats* streamStats = status->add_stream_stats();
    streamStats->set_received(stream.receiver->bytesReceived());
    for (const std::unique_ptr<DataConsumer>& consumer : stream.consumers) {
      rpc::ConsumerStats* stats = streamStats->add_consumer_stats();
      stats->set_consumed(consumer->bytesHandled());
      stats->set_userdataqueue_count(
          static_cast<uint32_t>(consumer->queueUserCount()));
      for (const std::string& name : consumer->getFileNames())
        stats->add_artifacts(name);
    }
  }
  status->set_stopping(stopRequested_);
  status->set_ts(std::chrono::duration<double>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
  const int64_t start = runStartNs_;
  if (start != 0) {
    const int64_t end = runEndNs_;
    status->set_runtime(static_cast<double>((end != 0 ? end : steadyNs()) -
                                            start) /
                        1e9);
  }
}

// ---- streams, user data, version ----

grpc::Status DaqService::GetStatus(grpc::ServerContext* context,
                                   const rpc::Empty*,
                                   grpc::ServerWriter<rpc::DaqStatus>* writer) {
  return guarded([&] {
    DispenserPoint<StatusSnapshot> subscription(statusDispenser_,
                                                kStatusQueueCapacity);
    writer->SendInitialMetadata();
    while (!context->IsCancelled() && !streamsClosing()) {
      StatusSnapshot snapshot;
      if (subscription.take(snapshot, kStatusTakeTimeout)) {
        // A copy of its own: serialising caches sizes inside the message,
        // which other handlers may be sending at the same time.
        rpc::DaqStatus reply(*snapshot);
        writer->Write(reply);
      }
    }
  });
}

grpc::Status DaqService::GetLogging(grpc::ServerContext* context,
                                    const rpc::Empty*,
                                    grpc::ServerWriter<rpc::LogLine>* writer) {
  return guarded([&] {
    DispenserPoint<std::string> subscription(logDispenser_, kLogQueueCapacity);
    writer->SendInitialMetadata();
    while (!context->IsCancelled() && !streamsClosing()) {
      std::string line;
      if (subscription.take(line, kLogTakeTimeout)) {
        rpc::LogLine message;
        message.set_text(validUtf8(line));
        writer->Write(message);
      }
    }
  });
}

grpc::Status DaqService::InsertUserData(grpc::ServerContext*,
                                        const rpc::UserDataFrame* request,
                                        rpc::BoolValue* reply) {
  return guarded([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request->stream_idx() >= streams_.size()) {
      const std::string range =
          streams_.empty() ? "no streams are configured"
                           : "0.." + std::to_string(streams_.size() - 1);
      throw std::invalid_argument("stream_idx out of range (" + range +
                                  ") was=" +
                                  std::to_string(request->stream_idx()));
    }
    if (streams_[request->stream_idx()].consumers.empty())
      throw std::runtime_error("Configured stream has no consumers");
    UserData item;
    item.contentId = request->content_id();
    switch (request->data_case()) {
      case rpc::UserDataFrame::kBinary:
        item.type = UserData::kBinary;
        item.data = request->binary();
        break;
      case rpc::UserDataFrame::kJson:
        item.type = UserData::kJson;
        item.data = request->json();
        // A text that does not parse would make the run file unreadable
        // to the tools that read its JSON.
        try {
          const nlohmann::json parsed = nlohmann::json::parse(item.data);
          static_cast<void>(parsed);
        } catch (const nlohmann::json::parse_error& e) {
          throw std::invalid_argument(
              std::string("JSON user data refused, the text does not parse: ") +
              e.what());
        }
        break;
      case rpc::UserDataFrame::kStatus:
        item.type = UserData::kStatusQuery;
        break;
      default:
        throw std::invalid_argument("Specified data-type does not exist");
    }
    // Data given between two runs belongs to the next one, which runs on
    // new components: make them now so that they keep it.
    if (item.type != UserData::kStatusQuery && !running_) renewUsedPipeline();
    DataConsumer* first = streams_[request->stream_idx()].consumers.front().get();
    if (item.type != UserData::kStatusQuery &&
        first->queueUserBytes() + item.queuedBytes() > MAX_QUEUED_USER_DATA)
      throw ResourceExhausted(
          "User data of stream " + std::to_string(request->stream_idx()) +
          " refused: " + std::to_string(first->queueUserBytes()) +
          " bytes are waiting, the limit is " +
          std::to_string(MAX_QUEUED_USER_DATA) + " bytes");
    reply->set_value(first->queueUserData(item));
  });
}

grpc::Status DaqService::GetVersion(grpc::ServerContext*, const rpc::Empty*,
                                    rpc::Version* reply) {
  const BuildInfo info = getBuildInfo();
  reply->set_product("ORVAN4 AcqServer");
  reply->set_majr(static_cast<int32_t>(info.major));
  reply->set_minr(static_cast<int32_t>(info.minor));
  reply->set_patch(static_cast<int32_t>(info.patch));
  reply->set_build_date(info.date);
  reply->set_commit_info(info.version);
  return grpc::Status::OK;
}

}  // namespace orvan4
