// DeviceAccess routes the system calls made on driver device nodes
// (/dev/cmem_rcc, /dev/velnor) through one replaceable object, so that the
// same code runs against the real drivers and against simulated ones.
#ifndef ORVAN4_DEVICEACCESS_H
#define ORVAN4_DEVICEACCESS_H

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

namespace orvan4 {

class DeviceAccess {
 public:
  virtual ~DeviceAccess() = default;

  virtual int open(const char* path, int flags);
  virtual int close(int fd);
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                     off_t offset);
  virtual int munmap(void* addr, size_t length);

  // Registers of a mapped device: one access of exactly the given width,
  // never split, merged or left out by the compiler (an atomic access on a
  // volatile location), so that a simulated device sees the same sequence
  // of reads and writes as the real one.
  virtual uint32_t read32(const volatile void* address);
  virtual uint64_t read64(const volatile void* address);
  virtual void write32(volatile void* address, uint32_t value);
  virtual void write64(volatile void* address, uint64_t value);

  // The object all device code uses. Defaults to the system calls.
  static DeviceAccess& current();
  // Replaces it (nullptr restores the system calls). The caller keeps
  // ownership; install before any device is opened.
  static void install(DeviceAccess* access);
};

}  // namespace orvan4

#endif  // ORVAN4_DEVICEACCESS_H
