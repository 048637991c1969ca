/*
 * Forwards each device call to the system call of the same name unless another object has been
 * installed.
 */
#include "DeviceAccess.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace orvan4 {

namespace {
DeviceAccess systemAccess;
std::atomic<DeviceAccess*> installed{nullptr};
}  // namespace

// Without the leading :: the method would call itself. No mode is passed on, so flags must not ask
// for file creation.
int DeviceAccess::open(const char* path, int flags) { return ::open(path, flags); }

int DeviceAccess::close(int fd) { return ::close(fd); }

int DeviceAccess::ioctl(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg);
}

void* DeviceAccess::mmap(void* addr, size_t length, int prot, int flags, int fd,
                         off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}

int DeviceAccess::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

DeviceAccess& DeviceAccess::current() {
  // The acquire pairs with the release in install(): a thread that sees the new pointer also sees
  // the object set up before it.
  DeviceAccess* access = installed.load(std::memory_order_acquire);
  return access ? *access : systemAccess;
}

void DeviceAccess::install(DeviceAccess* access) {
  installed.store(access, std::memory_order_release);
}

}  // namespace orvan4
