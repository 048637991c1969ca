// SimCmemDriver simulates the cmem_rcc driver behind /dev/cmem_rcc: it hands
// out buffers at page-aligned fake physical addresses, backed by memory of
// its own that user mappings share, and checks every request record.
#ifndef ORVAN4_SIM_SIMCMEMDRIVER_H
#define ORVAN4_SIM_SIMCMEMDRIVER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "CmemRecord.h"
#include "SimDeviceAccess.h"

namespace orvan4 {

class SimCmemDriver : public SimDeviceAccess::Driver {
 public:
  static constexpr const char* kPath = cmem::kDevice;

  // The driver steps a test can make fail.
  enum class Step { kOpen, kGetBuffer, kMmap, kSetUserAddress };

  // What the driver learned about one buffer.
  struct BufferInfo {
    uint64_t physical = 0;
    uint64_t size = 0;
    uint32_t handle = 0;
    uint64_t userAddress = 0;  // from the set-user-address request; 0 before
    std::string name;
  };

  SimCmemDriver() = default;
  ~SimCmemDriver() override;
  SimCmemDriver(const SimCmemDriver&) = delete;
  SimCmemDriver& operator=(const SimCmemDriver&) = delete;

  // Makes every later call of that step fail.
  void failAt(Step step);
  // The pool the driver gives its buffers from: a buffer larger than what
  // the buffers held leave of it is refused (ENOMEM). No limit by default.
  void setPoolBytes(uint64_t bytes);

  // The driver's own view of physical memory, as a DMA engine writes it:
  // nullptr unless [physical, physical + length) lies inside one buffer.
  uint8_t* memoryAt(uint64_t physical, uint64_t length);

  // Buffers allocated and not yet freed.
  size_t buffersHeld();
  // The buffer most recently allocated (also after it was freed).
  BufferInfo lastBuffer();
  // Why the last refused request was refused ("" when none was).
  std::string lastRefusal();

  int open(int flags) override;
  int close(int handle) override;
  int ioctl(int handle, unsigned long request, void* arg) override;
  void* mmap(int handle, size_t length, int prot, int flags, off_t offset) override;
  int munmap(void* addr, size_t length) override;

 private:
  struct Buffer {
    BufferInfo info;
    uint64_t mappedSize = 0;  // size rounded up to whole pages
    int memoryFd = -1;
    uint8_t* memory = nullptr;  // the driver's own mapping
  };

  int refuse(int error, const std::string& why);
  int getBuffer(uint8_t* record);
  int setUserAddress(const uint8_t* record);
  int freeBuffer(uint32_t handle);
  void release(Buffer& buffer);

  std::mutex mutex_;
  std::set<Step> failing_;
  uint64_t poolBytes_ = UINT64_MAX;
  uint64_t heldBytes_ = 0;
  std::set<int> openHandles_;
  int nextHandle_ = 1;
  std::map<uint32_t, Buffer> buffers_;          // by handle
  std::map<uintptr_t, uint32_t> userMappings_;  // start address -> handle
  uint64_t nextPhysical_ = 0x100000000;
  uint32_t nextBufferHandle_ = 1;
  BufferInfo lastBuffer_;
  std::string lastRefusal_;
};

}  // namespace orvan4

#endif  // ORVAN4_SIM_SIMCMEMDRIVER_H
