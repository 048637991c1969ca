/*
 * Routes device file calls and register accesses to simulated drivers. open() picks a driver by
 * path and returns a descriptor of its own, through which ioctl, mmap and close reach that driver
 * with the driver's handle. mmap() records the address range it got, and later reads and writes
 * inside a recorded range go to its driver, others to the base DeviceAccess. mutex_ guards the
 * tables and is released before a driver is called.
 */
#include "SimDeviceAccess.h"

#include <sys/mman.h>

#include <cerrno>

namespace orvan4 {

uint32_t SimDeviceAccess::Driver::read32(const volatile void* address) {
  // The default for a driver that does not override the access. A plain DeviceAccess is used, not
  // the routing class, so the access does not come back to the driver.
  return DeviceAccess().read32(address);
}

uint64_t SimDeviceAccess::Driver::read64(const volatile void* address) {
  return DeviceAccess().read64(address);
}

void SimDeviceAccess::Driver::write32(volatile void* address, uint32_t value) {
  DeviceAccess().write32(address, value);
}

void SimDeviceAccess::Driver::write64(volatile void* address, uint64_t value) {
  DeviceAccess().write64(address, value);
}

void SimDeviceAccess::addDriver(const std::string& path, Driver* driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same path again replaces the driver for later opens; files already open keep the earlier
  // one. The pointer is stored as given, so the driver must outlive its use here.
  drivers_[path] = driver;
}

size_t SimDeviceAccess::openFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

size_t SimDeviceAccess::openMappings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappings_.size();
}

int SimDeviceAccess::open(const char* path, int flags) {
  Driver* driver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drivers_.find(path);
    if (it == drivers_.end()) {
      errno = ENOENT;
      return -1;
    }
    driver = it->second;
  }
  const int handle = driver->open(flags);
  // errno is left as the driver set it.
  if (handle < 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // Two drivers may hand out equal handles, so descriptors are numbered separately here.
  const int fd = nextFd_++;
  files_[fd] = OpenFile{driver, handle};
  return fd;
}

int SimDeviceAccess::close(int fd) {
  OpenFile file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(fd);
    if (it == files_.end()) {
      errno = EBADF;
      return -1;
    }
    file = it->second;
    // Removed before the driver is asked, so the descriptor is gone even if the driver reports an
    // error. Mappings made through it stay recorded.
    files_.erase(it);
  }
  return file.driver->close(file.handle);
}

// Copies the entry out under the lock, so the caller can then call the driver without holding it.
bool SimDeviceAccess::lookupFile(int fd, OpenFile* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(fd);
  if (it == files_.end()) {
    errno = EBADF;
    return false;
  }
  *file = it->second;
  return true;
}

int SimDeviceAccess::ioctl(int fd, unsigned long request, void* arg) {
  OpenFile file;
  if (!lookupFile(fd, &file)) return -1;
  return file.driver->ioctl(file.handle, request, arg);
}

// The address hint in the first parameter is ignored; the driver chooses the place.
void* SimDeviceAccess::mmap(void*, size_t length, int prot, int flags, int fd,
                            off_t offset) {
  OpenFile file;
  if (!lookupFile(fd, &file)) return MAP_FAILED;
  void* mapping = file.driver->mmap(file.handle, length, prot, flags, offset);
  if (mapping == MAP_FAILED) return MAP_FAILED;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = mappings_.find(reinterpret_cast<uintptr_t>(mapping));
  // A driver may return the same range more than once; two such calls then need two munmap calls
  // before the range is forgotten.
  if (it != mappings_.end() && it->second.length == length) {
    ++it->second.count;
  } else {
    mappings_[reinterpret_cast<uintptr_t>(mapping)] = Mapping{file.driver, length, 1};
  }
  return mapping;
}

// True for the start address of a mapping only, not for addresses inside it.
bool SimDeviceAccess::maps(const void* addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappings_.count(reinterpret_cast<uintptr_t>(addr)) > 0;
}

int SimDeviceAccess::munmap(void* addr, size_t length) {
  Driver* driver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mappings_.find(reinterpret_cast<uintptr_t>(addr));
    // Address and length must both match the mmap call, so a mapping cannot be undone in part.
    if (it == mappings_.end() || it->second.length != length) {
      errno = EINVAL;
      return -1;
    }
    driver = it->second.driver;
    // The entry goes with the last use, but the driver gets every munmap call.
    if (--it->second.count == 0) mappings_.erase(it);
  }
  return driver->munmap(addr, length);
}

SimDeviceAccess::Driver* SimDeviceAccess::driverMapping(const volatile void* address) {
  const uintptr_t where = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> lock(mutex_);
  // upper_bound finds the first mapping that starts after the address, so the one before it is the
  // only candidate. For a mapping at 0x1000 of length 0x1000, 0x1FFC belongs to it and 0x2000 does
  // not.
  auto it = mappings_.upper_bound(where);
  // No mapping starts at or below the address.
  if (it == mappings_.begin()) return nullptr;
  --it;
  return where < it->first + it->second.length ? it->second.driver : nullptr;
}

uint32_t SimDeviceAccess::read32(const volatile void* address) {
  Driver* driver = driverMapping(address);
  // The qualified name picks the base class's version; a plain read32 would call this method
  // again.
  return driver ? driver->read32(address) : DeviceAccess::read32(address);
}

uint64_t SimDeviceAccess::read64(const volatile void* address) {
  Driver* driver = driverMapping(address);
  return driver ? driver->read64(address) : DeviceAccess::read64(address);
}

void SimDeviceAccess::write32(volatile void* address, uint32_t value) {
  Driver* driver = driverMapping(address);
  if (driver) {
    driver->write32(address, value);
  } else {
    DeviceAccess::write32(address, value);
  }
}

void SimDeviceAccess::write64(volatile void* address, uint64_t value) {
  Driver* driver = driverMapping(address);
  if (driver) {
    driver->write64(address, value);
  } else {
    DeviceAccess::write64(address, value);
  }
}

}  // namespace orvan4
