/*
 * Forwards device calls straight to the operating system and makes each register access one atomic
 * 32- or 64-bit load or store. current() yields the object last given to install(), or the
 * built-in systemAccess while that pointer is null.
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

uint32_t DeviceAccess::read32(const volatile void* address) {
  // Acquire keeps this thread's later memory accesses from moving ahead of the register read.
  return __atomic_load_n(static_cast<const volatile uint32_t*>(address), __ATOMIC_ACQUIRE);
}

uint64_t DeviceAccess::read64(const volatile void* address) {
  return __atomic_load_n(static_cast<const volatile uint64_t*>(address), __ATOMIC_ACQUIRE);
}

void DeviceAccess::write32(volatile void* address, uint32_t value) {
  // Release keeps earlier memory writes, such as a filled buffer, ahead of the register write.
  __atomic_store_n(static_cast<volatile uint32_t*>(address), value, __ATOMIC_RELEASE);
}

void DeviceAccess::write64(volatile void* address, uint64_t value) {
  __atomic_store_n(static_cast<volatile uint64_t*>(address), value, __ATOMIC_RELEASE);
}

DeviceAccess& DeviceAccess::current() {
  DeviceAccess* access = installed.load(std::memory_order_acquire);
  return access ? *access : systemAccess;
}

void DeviceAccess::install(DeviceAccess* access) {
  // Ownership stays with the caller: the object must outlive every reference current() handed out.
  // Null restores systemAccess.
  installed.store(access, std::memory_order_release);
}

}  // namespace orvan4
