// SimVelnorDriver simulates the Velnor card driver behind /dev/velnor for
// tests: card count and selection, TLP size, interrupt requests and BAR
// mappings over SimVelnorCard models, with a trace of every request and
// register access and failures a test can inject.
#ifndef ORVAN4_SIM_SIMVELNORDRIVER_H
#define ORVAN4_SIM_SIMVELNORDRIVER_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDeviceAccess.h"
#include "SimVelnorCard.h"

namespace orvan4 {

class SimVelnorDriver : public SimDeviceAccess::Driver {
 public:
  static constexpr const char* kPath = "/dev/velnor";

  // One entry of the trace: a driver request or a register access.
  struct Event {
    enum Kind { kRequest, kRead, kWrite } kind;
    unsigned long request;  // kRequest
    uint64_t argument;      // the interrupt number or card number of a request
    int bar;                // kRead, kWrite
    uint64_t offset;
    int width;  // bytes
    uint64_t value;
    std::string text() const;
  };

  // The cards' DMA engines reach host memory through hostMemory.
  SimVelnorDriver(int cards, SimVelnorCard::HostMemory hostMemory,
                  const SimVelnorCard::Config& config = SimVelnorCard::Config());
  ~SimVelnorDriver() override;

  SimVelnorCard& card(int index) { return *cards_[index]; }
  int cardCount() const { return static_cast<int>(cards_.size()); }

  std::vector<Event> trace();
  void clearTrace();
  // The request of a name such as "WAIT_IRQ" (as in the trace); 0 for none.
  static unsigned long requestByName(const std::string& name);
  // Every later call of that request fails with errno error.
  void failRequest(unsigned long request, int error = EIO);
  // The next count calls of that request fail with errno error, then it works.
  void failRequestTimes(unsigned long request, int count, int error);
  void failMmapOfBar(int bar);
  void setTlpCode(int code);
  // Waits until no card's engine is in the middle of a step.
  void quiesce();
  // The trace keeps at most this many events (long runs switch it off).
  void setTraceLimit(size_t events);

  // Interrupt state of card 0..n as a test sees it.
  bool interruptEnabled(int card, uint32_t interrupt);
  int waiters(int card, uint32_t interrupt);
  uint64_t interruptCount(int card, uint32_t interrupt);
  size_t openHandles();

  int open(int flags) override;
  int close(int handle) override;
  int ioctl(int handle, unsigned long request, void* arg) override;
  void* mmap(int handle, size_t length, int prot, int flags, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  uint32_t read32(const volatile void* address) override;
  uint64_t read64(const volatile void* address) override;
  void write32(volatile void* address, uint32_t value) override;
  void write64(volatile void* address, uint64_t value) override;

 private:
  static constexpr int kInterrupts = 8;
  struct Interrupts {
    bool enabled[kInterrupts] = {};
    bool pending[kInterrupts] = {};
    uint64_t count[kInterrupts] = {};
    uint64_t cancels[kInterrupts] = {};  // a wait ends when this moves
    int waiters[kInterrupts] = {};
  };

  void raise(int card, uint32_t interrupt);
  // Which card and BAR hold address, with the access traced; nullptr when none.
  SimVelnorCard* tracedCard(const volatile void* address, Event::Kind kind, int width, uint64_t value,
                            int* bar, uint64_t* offset);
  void record(const Event& event);
  int fail(int error);
  bool injectedFailure(unsigned long request, int* error);

  std::vector<std::unique_ptr<SimVelnorCard>> cards_;
  std::mutex mutex_;
  std::condition_variable interruptChanged_;
  std::vector<Interrupts> interrupts_;
  std::map<int, int> handles_;  // handle -> selected card (-1 none)
  int nextHandle_ = 1;
  std::vector<Event> trace_;
  size_t traceLimit_ = 100000;
  std::map<unsigned long, std::pair<int, int>>
      failures_;  // request -> (times left, errno); -1 = always
  int failMmapBar_ = -1;
  int tlpCode_;
};

}  // namespace orvan4

#endif  // ORVAN4_SIM_SIMVELNORDRIVER_H
