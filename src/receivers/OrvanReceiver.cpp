/*
 * Implements a byte ring between one producer thread and one consumer thread. Construction takes
 * the memory from the driver or, failing that, from the heap; start() then runs the virtual run()
 * on a thread. The producer writes at the write offset, through writableSpan() or storeBytes(),
 * and makes the bytes visible with bookBlock(); the consumer reads at data() and gives them back
 * with updateBytesConsumed(). The last two change the offsets and the full state under mutex_,
 * while the error texts have a lock of their own. The thread has to be joined before the ring is
 * freed.
 */
#include "OrvanReceiver.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "CmemRecord.h"
#include "DeviceAccess.h"
#include "WorkerThread.h"

namespace orvan4 {

namespace {

constexpr uint64_t kTestBlock = 0x10000;

}  // namespace

OrvanReceiver::OrvanReceiver(uint64_t size, int id, std::ostream& log)
    : log_(log), id_(id) {
  allocate(size == 0 ? DFLT_BUFFER_SIZE : size);
}

// A derived class with its own run() must stop the thread in its own destructor: by the time this
// one runs, the derived members are already gone.
OrvanReceiver::~OrvanReceiver() {
  stop();
  freeBuffer();
}

void OrvanReceiver::allocate(uint64_t size) {
  if (!allocateFromDriver(size)) {
    log_ << name_ << ": No buffer allocation from /dev/cmem_rcc; "
         << "now allocating on heap" << std::endl;
    // A ring on the heap is a normal outcome, so the driver's error texts must not make hasError()
    // true.
    clearErrorString();
    try {
      buffer_ = new uint8_t[size];
    } catch (const std::bad_alloc& e) {
      log_ << name_ << ": Failed to allocate buffer from heap" << std::endl;
      addToErrorString(e.what());
    }
  }
  if (buffer_ == nullptr) {
    addToErrorString("Failed to allocate requested buffer size (" +
                     std::to_string(size / MEBIBYTES) + "MB)");
    // size_ stays 0 here; bookBlock(), updateBytesConsumed() and bufferFullPercentage() test for
    // that before they divide by it.
    running_ = false;
    return;
  }
  std::memset(buffer_, 0xFF, size);
  size_ = size;
  fullMargin_ = size / 8;
}

bool OrvanReceiver::allocateFromDriver(uint64_t size) {
  DeviceAccess& device = DeviceAccess::current();
  driverFd_ = device.open(cmem::kDevice, O_RDWR);
  if (driverFd_ < 0) {
    driverFd_ = -1;
    addToErrorString("Failed to open /dev/cmem_rcc");
    return false;
  }

  std::string bufferName = "OrvanReceiver";
  if (id_ >= 0) bufferName += std::to_string(id_);
  cmem::prepareGetBuffer(driverRecord_, size, bufferName);
  if (device.ioctl(driverFd_, cmem::kGetBuffer, driverRecord_) < 0) {
    // errno is read first, before the calls below can change it.
    driverPoolExhausted_ = errno == ENOMEM;
    addToErrorString("ioctl(CMEM_RCC_GET) failed");
    device.close(driverFd_);
    driverFd_ = -1;
    return false;
  }

  const uint64_t physical = cmem::field<uint64_t>(driverRecord_, cmem::kPhysical);
  // The buffer's physical address serves as the mmap offset, so the record must have been through
  // kGetBuffer before.
  void* mapping = device.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                              driverFd_, static_cast<off_t>(physical));
  bool mapped = mapping != MAP_FAILED;
  if (mapped) {
    cmem::setField<uint64_t>(driverRecord_, cmem::kUser,
                       reinterpret_cast<uintptr_t>(mapping));
    mapped = device.ioctl(driverFd_, cmem::kSetUserAddress, driverRecord_) >= 0;
  }
  if (!mapped) {
    addToErrorString("mmap()+ioctl(SETUADDR) failed");
    // Contiguous memory is scarce: give back what the driver handed out.
    releaseDriver(mapping == MAP_FAILED ? nullptr : mapping, size);
    return false;
  }

  buffer_ = static_cast<uint8_t*>(mapping);
  physStart_ = physical;
  physEnd_ = physical + size;
  return true;
}

// Needs the driverRecord_ that kGetBuffer filled, since the handle to free is read from it. The
// device is closed last because the unmapping and the free still go through it.
void OrvanReceiver::releaseDriver(void* mapping, uint64_t size) {
  DeviceAccess& device = DeviceAccess::current();
  if (mapping != nullptr) device.munmap(mapping, size);
  uint32_t handle = cmem::field<uint32_t>(driverRecord_, cmem::kHandle);
  device.ioctl(driverFd_, cmem::kFree, &handle);
  device.close(driverFd_);
  driverFd_ = -1;
}

void OrvanReceiver::freeBuffer() {
  // An open driver descriptor is what marks a driver ring; the failure paths of
  // allocateFromDriver() reset it to -1, so a heap ring ends up in delete[].
  if (driverFd_ >= 0) {
    releaseDriver(buffer_, size_);
  } else {
    delete[] buffer_;
  }
  buffer_ = nullptr;
}

void OrvanReceiver::start() {
  if (thread_) return;
  std::string error;
  thread_ = startWorkerThread([this] { run(); },
                              [this](const std::string& text) { workerFailed(text); }, &error);
  if (!thread_) {
    running_ = false;
    addToErrorString(error);
  }
}

void OrvanReceiver::workerFailed(const std::string& text) {
  running_ = false;
  log_ << "### receiver " << id() << ": " << text << std::endl;
  addToErrorString(text);
}

// running_ is cleared before the join, or the loop in run() would not end. Not for the producer
// thread itself, which cannot join itself.
void OrvanReceiver::stop() {
  running_ = false;
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

void OrvanReceiver::leaveThreadBehind() {
  if (!thread_) return;
  thread_->detach();
  // With the pointer gone, a later stop() finds nothing to join.
  thread_.reset();
}

void OrvanReceiver::run() {
  if (running_) log_ << "(OrvanReceiver thread started)" << std::endl;
  const auto step = std::chrono::milliseconds(10);
  while (running_) {
    // Sleeps in steps of 10 ms, so that stop() waits for about one step rather than the whole 400
    // ms.
    for (int i = 0; i < 40 && running_; ++i) std::this_thread::sleep_for(step);
    if (running_ && !full_) bookBlock(std::min(kTestBlock, freeSpace()));
  }
}

bool OrvanReceiver::hasData() const {
  return writeOffset_.load() != readOffset_.load() || filled_.load();
}

uint64_t OrvanReceiver::bytesAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t read = readOffset_;
  const uint64_t write = writeOffset_;
  if (read < write) return write - read;
  if (read == write && !filled_) return 0;
  return size_ - read;
}

// A block that ends exactly at the ring's end moves the write offset to 0. With a ring of 800
// bytes, read at 700 and 100 bytes booked, write is 0 and 700 > 0 gives true.
bool OrvanReceiver::unreadReachesEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t read = readOffset_;
  const uint64_t write = writeOffset_;
  return read > write || (read == write && filled_);
}

uint8_t* OrvanReceiver::data() { return buffer_ + readOffset_.load(); }

void OrvanReceiver::updateBytesConsumed(uint64_t n) {
  // Going on with n == 0 would clear filled_ and make a completely full ring look empty.
  if (n == 0 || size_ == 0) return;
  const uint64_t newRead = (readOffset_.load() + n) % size_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (full_) {
    const uint64_t write = writeOffset_;
    // Equal offsets mean an empty ring here, as the consumer has just freed bytes. With size 800,
    // margin 100 and write at 750, newRead 40 leaves 90 bytes free and the state stays full;
    // newRead 50 leaves 100 and clears it. accepting_ is not set again.
    const uint64_t free = newRead == write ? size_ : (newRead + size_ - write) % size_;
    if (free >= fullMargin_) full_ = false;
  }
  readOffset_ = newRead;
  filled_ = false;
}

bool OrvanReceiver::bufferFull() const { return full_.load(); }

bool OrvanReceiver::bufferFullOccurred() const { return fullOccurred_.load(); }

void OrvanReceiver::resetBufferFullOccurred() { fullOccurred_ = false; }

uint64_t OrvanReceiver::bytesReceived() const { return bytesReceived_.load(); }

int OrvanReceiver::bufferWrapCount() const { return wrapCount_.load(); }

uint64_t OrvanReceiver::bufferSize() const { return size_; }

uint64_t OrvanReceiver::bytesUnread() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t read = readOffset_;
  const uint64_t write = writeOffset_;
  if (read == write) return filled_ ? size_ : 0;
  return (write + size_ - read) % size_;
}

uint64_t OrvanReceiver::bufferFullPercentage() {
  if (size_ == 0) return 0;
  // Half the size is added to round to the nearest percent: of 800 bytes, 3 unread give 0 and 4
  // give 1.
  return (bytesUnread() * 100 + size_ / 2) / size_;
}

std::string OrvanReceiver::errorString() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return error_.empty() ? std::string() : name_ + ": " + error_;
}

void OrvanReceiver::addToErrorString(const char* text) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  if (!error_.empty()) error_ += "; ";
  error_ += text;
}

void OrvanReceiver::addToErrorString(const std::string& text) {
  // Forwards to the other overload, which is virtual, so overriding that one catches both.
  addToErrorString(text.c_str());
}

void OrvanReceiver::clearErrorString() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  error_.clear();
}

// If error_ grew from "abc" to "abc; de", a mark of 3 gives a start at 5, returns "de" after the
// name and moves the mark to 7.
std::string OrvanReceiver::errorsSince(size_t* seen) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  if (error_.size() <= *seen) return std::string();
  // Texts are joined by "; ": what follows the mark starts after one.
  const size_t from = *seen == 0 ? 0 : *seen + 2;
  *seen = error_.size();
  return name_ + ": " + error_.substr(from);
}

bool OrvanReceiver::hasError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return !error_.empty();
}

std::string OrvanReceiver::debugString() { return std::string(); }

void OrvanReceiver::setUseInterrupt(bool) {}

int OrvanReceiver::id() { return id_; }

// Takes effect at the next bookBlock(). Raising the limit after it was reached does not resume
// storing, since nothing sets accepting_ back to true.
void OrvanReceiver::setBytesToDaq(uint64_t bytes) { bytesToDaq_ = bytes; }

// The text goes in before failed_ is set, so a thread that sees sourceFailed() also finds the
// reason.
void OrvanReceiver::failSource(const std::string& text) {
  addToErrorString(text);
  failed_ = true;
  running_ = false;
}

// Writes name_ without a lock although errorString() reads it, hence only for construction, before
// other threads use the receiver.
void OrvanReceiver::setName(const std::string& name) { name_ = name; }

uint64_t OrvanReceiver::freeSpace() {
  // No lock: the consumer only ever frees space. It stores the read offset
  // before it clears filled_, so a cleared flag read here comes with the
  // read offset that cleared it.
  const bool filled = filled_;
  const uint64_t read = readOffset_;
  const uint64_t write = writeOffset_;
  if (read == write) return filled ? 0 : size_;
  return (read + size_ - write) % size_;
}

OrvanReceiver::WritableSpan OrvanReceiver::writableSpan(uint64_t maxLength) {
  WritableSpan span;
  const uint64_t length = std::min(maxLength, freeSpace());
  const uint64_t write = writeOffset_;
  span.first = buffer_ + write;
  // With size 800, write at 750 and 100 bytes to place, the first piece has 50 bytes and the
  // second the other 50 at the ring's start.
  span.firstLength = std::min(length, size_ - write);
  span.second = buffer_;
  span.secondLength = length - span.firstLength;
  return span;
}

// May copy less than length when space is short, so the caller must book the returned count, not
// the requested one.
uint64_t OrvanReceiver::storeBytes(const void* bytes, uint64_t length) {
  const WritableSpan span = writableSpan(length);
  const uint8_t* source = static_cast<const uint8_t*>(bytes);
  // An empty block may come without memory (an empty vector's data()),
  // which memcpy must not be given even for no bytes.
  if (span.firstLength > 0) std::memcpy(span.first, source, span.firstLength);
  if (span.secondLength > 0) std::memcpy(span.second, source + span.firstLength, span.secondLength);
  return span.firstLength + span.secondLength;
}

uint64_t OrvanReceiver::bookBlock(uint64_t n, Booking booking) {
  if (n == 0 || size_ == 0) return 0;
  const uint64_t write = writeOffset_;
  if (write + n >= size_) ++wrapCount_;
  const uint64_t newWrite = (write + n) % size_;
  bool store;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t read = readOffset_;
    // Space left if this block were stored. It is 0 when the block would just reach the read
    // offset, which therefore counts as full. With size 800, read at 0, write at 600 and n = 150,
    // 50 bytes remain, below the margin of 100.
    const uint64_t free = (read + size_ - newWrite) % size_;
    if (free < fullMargin_) {
      fullOccurred_ = true;
      if (!full_) {
        full_ = true;
        // Set only if blocks were still being accepted, so that blocks dropped after the receive
        // limit are not counted as refused.
        if (accepting_) refusingWhenFull_ = true;
        accepting_ = false;
      }
    }
    store = booking == Booking::kAlways || (accepting_ && !full_);
    if (store) {
      writeOffset_ = newWrite;
      // Such a block has also set full_ (given a nonzero margin), so only Booking::kAlways gets
      // here with equal offsets.
      if (newWrite == read) filled_ = true;
    }
  }
  if (!store && refusingWhenFull_) {
    ++blocksRefused_;
    bytesRefused_ += n;
  }
  const uint64_t limit = bytesToDaq_;
  // Runs before this block is added to bytesReceived_. With a limit of 100 and blocks of 60, the
  // second brings the total to 120, the third is still stored and closes the intake, and the
  // fourth is dropped.
  if (limit > 0 && bytesReceived_ >= limit) accepting_ = false;
  const uint64_t booked = store ? n : 0;
  bytesReceived_ += booked;
  return booked;
}

}  // namespace orvan4
