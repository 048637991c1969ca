/*
 * Simulates a driver that hands out buffers at made-up physical addresses, each backed by a memfd
 * that the driver maps for itself and that user mappings share. A client opens a handle, gets a
 * buffer by ioctl, maps it with the physical address as mmap offset, reports the mapping's address
 * by a second ioctl, and later unmaps and frees it. Public calls lock mutex_, and the private
 * request helpers rely on that lock being held. Refused requests go through refuse(), which leaves
 * errno and a readable reason.
 */
#include "SimCmemDriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CmemRecord.h"

namespace orvan4 {

namespace {

uint64_t pageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// With 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096.
uint64_t wholePages(uint64_t size) {
  const uint64_t page = pageSize();
  return (size + page - 1) / page * page;
}

// Bytes of the record that are no field at all: a caller that starts from a
// zeroed record leaves them zero.
bool gapsAreZero(const uint8_t* record) {
  // Each pair is a start and an end that is not included: {16, 24} covers bytes 16 to 23.
  const size_t gaps[][2] = {{16, 24}, {36, 40}, {44, 48}, {56, 60}};
  for (const auto& gap : gaps) {
    for (size_t i = gap[0]; i < gap[1]; ++i) {
      if (record[i] != 0) return false;
    }
  }
  return true;
}

}  // namespace

SimCmemDriver::~SimCmemDriver() {
  // Gives back the driver's own mappings and descriptors; user mappings still in place are not
  // unmapped here.
  for (auto& entry : buffers_) release(entry.second);
}

void SimCmemDriver::failAt(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Steps add up, as nothing takes one out of the set again.
  failing_.insert(step);
}

void SimCmemDriver::setPoolBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Buffers already held stay even if the new limit is below their sum; getBuffer then refuses
  // until enough is freed.
  poolBytes_ = bytes;
}

uint8_t* SimCmemDriver::memoryAt(uint64_t physical, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : buffers_) {
    const BufferInfo& info = entry.second.info;
    // Testing length against size first keeps the subtraction from wrapping, and physical +
    // length, which could overflow, is never formed. In a 5000-byte buffer, offset 4000 allows a
    // length of 1000 but not 1001, even though whole pages are mapped.
    if (physical >= info.physical && length <= info.size &&
        physical - info.physical <= info.size - length) {
      // The pointer holds only until the buffer is freed; the lock ends with this call.
      return entry.second.memory + (physical - info.physical);
    }
  }
  return nullptr;
}

size_t SimCmemDriver::buffersHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_.size();
}

SimCmemDriver::BufferInfo SimCmemDriver::lastBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastBuffer_;
}

std::string SimCmemDriver::lastRefusal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRefusal_;
}

// Reports failure as a system call does, by -1 and errno. The caller must hold mutex_, since
// lastRefusal_ is written.
int SimCmemDriver::refuse(int error, const std::string& why) {
  lastRefusal_ = why;
  errno = error;
  return -1;
}

int SimCmemDriver::open(int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_.count(Step::kOpen)) return refuse(ENODEV, "open: told to fail");
  // The mask drops other flags, so O_RDWR | O_CLOEXEC passes too.
  if ((flags & O_ACCMODE) != O_RDWR) return refuse(EACCES, "open: not read-write");
  const int handle = nextHandle_++;
  openHandles_.insert(handle);
  return handle;
}

int SimCmemDriver::close(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing frees no buffers; they stay until a free request or the driver's destruction.
  if (openHandles_.erase(handle) == 0) return refuse(EBADF, "close: unknown file");
  return 0;
}

int SimCmemDriver::ioctl(int handle, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any open handle will do: buffers are not tied to the one they were requested through.
  if (openHandles_.count(handle) == 0) return refuse(EBADF, "ioctl: unknown file");
  if (arg == nullptr) return refuse(EFAULT, "ioctl: no argument");
  switch (request) {
    case cmem::kGetBuffer:
      return getBuffer(static_cast<uint8_t*>(arg));
    case cmem::kSetUserAddress:
      return setUserAddress(static_cast<const uint8_t*>(arg));
    case cmem::kFree:
      // A free request carries a bare 32-bit buffer handle, not a whole record.
      return freeBuffer(*static_cast<const uint32_t*>(arg));
    default:
      return refuse(ENOTTY, "ioctl: unknown request");
  }
}

// The record is both request and answer. All its fields are checked before anything is allocated,
// so a refusal leaves the record and the buffers as they were.
int SimCmemDriver::getBuffer(uint8_t* record) {
  if (failing_.count(Step::kGetBuffer)) return refuse(ENOMEM, "get: told to fail");
  const uint64_t size = cmem::field<uint64_t>(record, cmem::kSize);
  if (size == 0) return refuse(EINVAL, "get: size 0");
  if (cmem::field<uint32_t>(record, cmem::kOrder) != 0) {
    return refuse(EINVAL, "get: order not 0");
  }
  if (cmem::field<uint32_t>(record, cmem::kType) != cmem::kBufferType) {
    return refuse(EINVAL, "get: type not 4");
  }
  if (cmem::field<uint32_t>(record, cmem::kZero) != 0) {
    return refuse(EINVAL, "get: word at 52 not 0");
  }
  if (!gapsAreZero(record)) return refuse(EINVAL, "get: bytes outside the fields set");
  const char* name = reinterpret_cast<const char*>(record + cmem::kName);
  // The search is bounded by the end of the record, so a name without a terminator is not read
  // beyond it; reaching the bound means there is none.
  const size_t nameLength = strnlen(name, cmem::kRecordBytes - cmem::kName);
  if (nameLength == cmem::kRecordBytes - cmem::kName) {
    return refuse(EINVAL, "get: name not terminated");
  }

  // The first test keeps the subtraction from wrapping after the limit was lowered. With a pool of
  // 10000 and 6000 held, 4000 still fits and 4001 does not; requested sizes count, not whole
  // pages.
  if (heldBytes_ > poolBytes_ || size > poolBytes_ - heldBytes_)
    return refuse(ENOMEM, "get: pool exhausted");

  Buffer buffer;
  buffer.mappedSize = wholePages(size);
  buffer.memoryFd = memfd_create("sim-cmem", 0);
  if (buffer.memoryFd < 0) return refuse(ENOMEM, "get: no backing memory");
  // Stays MAP_FAILED when ftruncate fails, so one check below covers both failures. A new memfd is
  // empty and needs its length before it can be used through a mapping.
  void* memory = MAP_FAILED;
  if (ftruncate(buffer.memoryFd, static_cast<off_t>(buffer.mappedSize)) == 0) {
    memory = ::mmap(nullptr, buffer.mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                    buffer.memoryFd, 0);
  }
  if (memory == MAP_FAILED) {
    ::close(buffer.memoryFd);
    return refuse(ENOMEM, "get: no backing memory");
  }
  buffer.memory = static_cast<uint8_t*>(memory);
  // Addresses stay page-aligned because each step is whole pages: with 4096-byte pages, a
  // 5000-byte buffer at 0x100000000 is followed by one at 0x100003000.
  buffer.info.physical = nextPhysical_;
  buffer.info.size = size;
  buffer.info.handle = nextBufferHandle_++;
  buffer.info.name.assign(name, nameLength);
  // A page between buffers, so that no range spans two of them.
  nextPhysical_ += buffer.mappedSize + pageSize();

  // Only the physical address and the handle are written back; the client needs both for the steps
  // that follow.
  cmem::setField<uint64_t>(record, cmem::kPhysical, buffer.info.physical);
  cmem::setField<uint32_t>(record, cmem::kHandle, buffer.info.handle);
  lastBuffer_ = buffer.info;
  buffers_[buffer.info.handle] = buffer;
  heldBytes_ += size;
  return 0;
}

int SimCmemDriver::setUserAddress(const uint8_t* record) {
  if (failing_.count(Step::kSetUserAddress)) {
    return refuse(EIO, "set user address: told to fail");
  }
  auto it = buffers_.find(cmem::field<uint32_t>(record, cmem::kHandle));
  if (it == buffers_.end()) return refuse(EINVAL, "set user address: unknown handle");
  BufferInfo& info = it->second.info;
  // The client must send back the physical address and size of the buffer unchanged, along with
  // its handle.
  if (cmem::field<uint64_t>(record, cmem::kPhysical) != info.physical ||
      cmem::field<uint64_t>(record, cmem::kSize) != info.size) {
    return refuse(EINVAL, "set user address: record does not match the buffer");
  }
  const uint64_t user = cmem::field<uint64_t>(record, cmem::kUser);
  // The address must be the exact start of a mapping made by mmap() below, and of this same
  // buffer, so mapping has to come before this request.
  auto mapping = userMappings_.find(static_cast<uintptr_t>(user));
  if (mapping == userMappings_.end() || mapping->second != info.handle) {
    return refuse(EINVAL, "set user address: not a mapping of the buffer");
  }
  info.userAddress = user;
  // lastBuffer_ is a separate copy that outlives the buffer, so it has to be refreshed to show the
  // user address.
  lastBuffer_ = info;
  return 0;
}

int SimCmemDriver::freeBuffer(uint32_t handle) {
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) return refuse(EINVAL, "free: unknown handle");
  // The entry is erased last, as its memory and size are still needed. User mappings keep the
  // backing memory alive after this until they are unmapped.
  release(it->second);
  heldBytes_ -= it->second.info.size;
  buffers_.erase(it);
  return 0;
}

void SimCmemDriver::release(Buffer& buffer) {
  ::munmap(buffer.memory, buffer.mappedSize);
  ::close(buffer.memoryFd);
}

void* SimCmemDriver::mmap(int handle, size_t length, int prot, int flags,
                          off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (openHandles_.count(handle) == 0) {
    refuse(EBADF, "mmap: unknown file");
    return MAP_FAILED;
  }
  if (failing_.count(Step::kMmap)) {
    refuse(ENOMEM, "mmap: told to fail");
    return MAP_FAILED;
  }
  const uint64_t physical = static_cast<uint64_t>(offset);
  for (auto& entry : buffers_) {
    Buffer& buffer = entry.second;
    const uint64_t start = buffer.info.physical;
    // The bound is the page-rounded size, so the last page can be mapped whole even if the
    // requested size ends inside it.
    if (physical < start || physical >= start + buffer.mappedSize) continue;
    const uint64_t within = physical - start;
    // Leaving the loop here leads to the EINVAL refusal below; the start must fall on a page
    // boundary and the range must stay in this buffer.
    if (within % pageSize() != 0 || length == 0 || length > buffer.mappedSize - within) {
      break;
    }
    // Maps the buffer's memfd itself, so with MAP_SHARED in flags the client sees what is written
    // through memoryAt(), and the other way round.
    void* mapping = ::mmap(nullptr, length, prot, flags, buffer.memoryFd,
                           static_cast<off_t>(within));
    // errno stays as the system set it, and lastRefusal_ is not changed.
    if (mapping == MAP_FAILED) return MAP_FAILED;
    userMappings_[reinterpret_cast<uintptr_t>(mapping)] = buffer.info.handle;
    return mapping;
  }
  refuse(EINVAL, "mmap: range not inside a buffer");
  return MAP_FAILED;
}

int SimCmemDriver::munmap(void* addr, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the start address is checked; the length goes to the system call as given.
  if (userMappings_.erase(reinterpret_cast<uintptr_t>(addr)) == 0) {
    return refuse(EINVAL, "munmap: not a mapping of this driver");
  }
  return ::munmap(addr, length);
}

}  // namespace orvan4
