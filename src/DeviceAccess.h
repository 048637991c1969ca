// DeviceAccess routes the system calls made on driver device nodes
// (/dev/cmem_rcc, /dev/velnor) through one replaceable object, so that the
// same code runs against the real drivers and against simulated ones.
#ifndef ORVAN4_DEVICEACCESS_H
#define ORVAN4_DEVICEACCESS_H

#include <sys/types.h>
#include <cstddef>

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

  // The object all device code uses. Defaults to the system calls.
  static DeviceAccess& current();
  // Replaces it (nullptr restores the system calls). The caller keeps
  // ownership; install before any device is opened.
  static void install(DeviceAccess* access);
};

}  // namespace orvan4

#endif  // ORVAN4_DEVICEACCESS_H
