// SimDeviceAccess is a DeviceAccess that routes the calls on device nodes to
// simulated drivers registered by path, so tests run the device code without
// the kernel drivers.
#ifndef ORVAN4_SIM_SIMDEVICEACCESS_H
#define ORVAN4_SIM_SIMDEVICEACCESS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "DeviceAccess.h"

namespace orvan4 {

class SimDeviceAccess : public DeviceAccess {
 public:
  // A simulated kernel driver behind one device node. The calls follow the
  // system calls' convention: on failure they return -1 (MAP_FAILED for
  // mmap) and set errno. They are made without any lock of SimDeviceAccess
  // held, so a driver may block (an interrupt wait) until another thread
  // calls it.
  class Driver {
   public:
    virtual ~Driver() = default;
    // Returns a handle >= 0 that names the new open file to the driver.
    virtual int open(int flags) = 0;
    virtual int close(int handle) = 0;
    virtual int ioctl(int handle, unsigned long request, void* arg) = 0;
    virtual void* mmap(int handle, size_t length, int prot, int flags,
                       off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    // Register accesses inside a mapping this driver made; plain memory
    // accesses unless the driver models side effects.
    virtual uint32_t read32(const volatile void* address);
    virtual uint64_t read64(const volatile void* address);
    virtual void write32(volatile void* address, uint32_t value);
    virtual void write64(volatile void* address, uint64_t value);
  };

  SimDeviceAccess() = default;
  SimDeviceAccess(const SimDeviceAccess&) = delete;
  SimDeviceAccess& operator=(const SimDeviceAccess&) = delete;

  // The driver is not owned and must outlive the files opened on it.
  void addDriver(const std::string& path, Driver* driver);

  // Files and mappings that are still open: a clean user leaves none.
  size_t openFiles();
  size_t openMappings();
  // Whether addr starts a mapping made here and not yet taken back.
  bool maps(const void* addr);

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd,
             off_t offset) override;
  int munmap(void* addr, size_t length) override;
  uint32_t read32(const volatile void* address) override;
  uint64_t read64(const volatile void* address) override;
  void write32(volatile void* address, uint32_t value) override;
  void write64(volatile void* address, uint64_t value) override;

 private:
  struct OpenFile {
    Driver* driver;
    int handle;
  };
  // A driver may hand out the same memory to several mappings (a card's
  // registers, mapped again when a channel is opened again): each unmap
  // takes back one.
  struct Mapping {
    Driver* driver;
    size_t length;
    int count;
  };

  // The open file behind fd; false (errno EBADF) for an unknown fd.
  bool lookupFile(int fd, OpenFile* file);
  // The driver whose mapping holds address, or nullptr.
  Driver* driverMapping(const volatile void* address);

  std::mutex mutex_;
  std::map<std::string, Driver*> drivers_;
  std::map<int, OpenFile> files_;
  std::map<uintptr_t, Mapping> mappings_;  // by start address
  int nextFd_ = 1000;  // well away from the process's real descriptors
};

}  // namespace orvan4

#endif  // ORVAN4_SIM_SIMDEVICEACCESS_H
