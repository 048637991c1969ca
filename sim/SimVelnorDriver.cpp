/*
 * Answers a Velnor client's open, ioctl, mmap and register calls in memory, with SimVelnorCard
 * models in place of hardware. A handle starts without a card; VELNOR_SETCARD ties it to one, and
 * mmap, GET_TLP and the interrupt requests fail until then. mmap hands out the card's own memory,
 * so later register accesses are recognised by address and routed to the model, while other
 * addresses go to the base class. Cards report interrupts through raise(), which wakes threads
 * blocked in ioctl. One mutex guards handles, trace, injected failures and interrupt state, and is
 * released before a card model is read, written or quiesced.
 */
#include "SimVelnorDriver.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>

#include "Velnor.h"

namespace orvan4 {

namespace {

// requestByName() compares against these names as well, so a changed name changes both the trace
// text and what a test can look up.
const char* requestName(unsigned long request) {
  switch (request) {
    case VELNOR_GET_CARDS:
      return "GET_CARDS";
    case VELNOR_SETCARD:
      return "SETCARD";
    case VELNOR_GET_TLP:
      return "GET_TLP";
    case VELNOR_WAIT_IRQ:
      return "WAIT_IRQ";
    case VELNOR_CANCEL_IRQ_WAIT:
      return "CANCEL_IRQ_WAIT";
    case VELNOR_CLEAR_IRQ:
      return "CLEAR_IRQ";
    case VELNOR_RESET_IRQ_COUNTERS:
      return "RESET_IRQ_COUNTERS";
    case VELNOR_DISABLE_IRQ:
      return "DISABLE_IRQ";
    case VELNOR_ENABLE_IRQ:
      return "ENABLE_IRQ";
    default:
      return "?";
  }
}

// ioctl uses this twice: to decide whether arg is read as a uint32_t interrupt number, and to
// refuse with ENOTTY a request that nothing else handles.
bool takesInterrupt(unsigned long request) {
  switch (request) {
    case VELNOR_WAIT_IRQ:
    case VELNOR_CANCEL_IRQ_WAIT:
    case VELNOR_CLEAR_IRQ:
    case VELNOR_RESET_IRQ_COUNTERS:
    case VELNOR_DISABLE_IRQ:
    case VELNOR_ENABLE_IRQ:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string SimVelnorDriver::Event::text() const {
  char line[96];
  switch (kind) {
    case kRequest:
      // Width is held in bytes and shown in bits: a 4-byte write of 1 to offset 0x10 of BAR 0
      // gives "W32 BAR0+0x10 0x1".
      std::snprintf(line, sizeof line, "ioctl %s %llu", requestName(request),
                    static_cast<unsigned long long>(argument));
      break;
    case kRead:
      std::snprintf(line, sizeof line, "R%d BAR%d+0x%llx", width * 8, bar,
                    static_cast<unsigned long long>(offset));
      break;
    case kWrite:
      std::snprintf(line, sizeof line, "W%d BAR%d+0x%llx 0x%llx", width * 8, bar,
                    static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(value));
      break;
  }
  return line;
}

// The interrupt state gets its full size before the loop creates a card, because each card's
// callback leads to raise(), which indexes it by card number. A count of zero or less gives a
// driver without cards.
SimVelnorDriver::SimVelnorDriver(int cards, SimVelnorCard::HostMemory hostMemory,
                                 const SimVelnorCard::Config& config)
    : interrupts_(cards > 0 ? cards : 0), tlpCode_(config.tlpCode) {
  for (int i = 0; i < cards; ++i) {
    SimVelnorCard::Config cardConfig = config;
    // Moves the card's BARs up by 16 MiB per index: a base of 0x10000000 becomes 0x12000000 for
    // card 2.
    for (uint32_t& base : cardConfig.barPhysical) base += 0x01000000 * i;
    cards_.push_back(std::make_unique<SimVelnorCard>(
        cardConfig, hostMemory, [this, i](uint32_t interrupt) { raise(i, interrupt); }));
  }
}

SimVelnorDriver::~SimVelnorDriver() {
  // Members are destroyed in reverse order of declaration, which would take interrupts_ and mutex_
  // away before cards_ while an engine could still call raise().
  cards_.clear();  // stops the engines before the interrupt state goes
}

unsigned long SimVelnorDriver::requestByName(const std::string& name) {
  for (unsigned long request :
       {VELNOR_GET_CARDS, VELNOR_SETCARD, VELNOR_GET_TLP, VELNOR_WAIT_IRQ, VELNOR_CANCEL_IRQ_WAIT,
        VELNOR_CLEAR_IRQ, VELNOR_RESET_IRQ_COUNTERS, VELNOR_DISABLE_IRQ, VELNOR_ENABLE_IRQ}) {
    if (name == requestName(request)) return request;
  }
  return 0;
}

std::vector<SimVelnorDriver::Event> SimVelnorDriver::trace() {
  // The copy is made under the lock, so a test can walk it while other threads go on recording.
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

void SimVelnorDriver::clearTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.clear();
}

void SimVelnorDriver::setTraceLimit(size_t events) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lowering the limit removes nothing already recorded; it only keeps record() from adding more.
  traceLimit_ = events;
}

void SimVelnorDriver::failRequest(unsigned long request, int error) {
  // A negative count is not counted down, so the failure lasts until the request is given a new
  // setting.
  failRequestTimes(request, -1, error);
}

void SimVelnorDriver::failRequestTimes(unsigned long request, int count, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier setting instead of adding to it; a count of 0 makes the request work
  // again.
  failures_[request] = {count, error};
}

void SimVelnorDriver::failMmapOfBar(int bar) {
  std::lock_guard<std::mutex> lock(mutex_);
  // mmap compares this with BARs 0 to 2, so -1 lifts the failure.
  failMmapBar_ = bar;
}

void SimVelnorDriver::quiesce() {
  // Runs without mutex_: an engine finishing its step may need it in raise(), and waiting here
  // with it held could deadlock.
  for (auto& card : cards_) card->quiesce();
}

void SimVelnorDriver::setTlpCode(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  tlpCode_ = code;
}

bool SimVelnorDriver::interruptEnabled(int card, uint32_t interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupts_[card].enabled[interrupt];
}

// The count rises under the same lock that the wait gives up on going to sleep, so once a test
// sees it nonzero, a cancel will reach that waiter. A wait for all interrupts counts once on each
// of them.
int SimVelnorDriver::waiters(int card, uint32_t interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupts_[card].waiters[interrupt];
}

uint64_t SimVelnorDriver::interruptCount(int card, uint32_t interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupts_[card].count[interrupt];
}

size_t SimVelnorDriver::openHandles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

int SimVelnorDriver::fail(int error) {
  errno = error;
  return -1;
}

void SimVelnorDriver::record(const Event& event) {
  if (trace_.size() < traceLimit_) trace_.push_back(event);
}

// The caller holds mutex_. With a count of 2 the next two calls fail; the entry then stays at 0
// and lets calls through.
bool SimVelnorDriver::injectedFailure(unsigned long request, int* error) {
  auto it = failures_.find(request);
  if (it == failures_.end() || it->second.first == 0) return false;
  *error = it->second.second;
  if (it->second.first > 0) --it->second.first;
  return true;
}

int SimVelnorDriver::open(int) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers only go up, so a closed handle is not handed out again and later use of it gives
  // EBADF.
  const int handle = nextHandle_++;
  handles_[handle] = -1;
  return handle;
}

int SimVelnorDriver::close(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.erase(handle) ? 0 : fail(EBADF);
}

int SimVelnorDriver::ioctl(int handle, unsigned long request, void* arg) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto file = handles_.find(handle);
  if (file == handles_.end()) return fail(EBADF);
  uint64_t argument = 0;
  if (request == VELNOR_SETCARD)
    argument = static_cast<uint64_t>(static_cast<VelnorCardSelection*>(arg)->card);
  if (takesInterrupt(request)) argument = *static_cast<uint32_t*>(arg);
  // Traced before the failure and argument checks, so refused requests show up too; only calls on
  // an unknown handle leave no entry.
  record({Event::kRequest, request, argument, 0, 0, 0, 0});
  int error = 0;
  // Comes before any effect, so a failed SETCARD keeps the earlier card selection.
  if (injectedFailure(request, &error)) return fail(error);

  if (request == VELNOR_GET_CARDS) {
    *static_cast<int32_t*>(arg) = cardCount();
    return 0;
  }
  if (request == VELNOR_SETCARD) {
    auto* selection = static_cast<VelnorCardSelection*>(arg);
    if (selection->card < 0 || selection->card >= cardCount()) return fail(ENODEV);
    const SimVelnorCard::Config& config = cards_[selection->card]->config();
    selection->baseAddress0 = config.barPhysical[0];
    selection->baseAddress1 = config.barPhysical[1];
    selection->baseAddress2 = config.barPhysical[2];
    file->second = selection->card;
    return 0;
  }
  const int card = file->second;
  if (card < 0) return fail(EINVAL);  // no card selected on this file
  if (request == VELNOR_GET_TLP) {
    *static_cast<int32_t*>(arg) = tlpCode_;
    return 0;
  }
  if (!takesInterrupt(request)) return fail(ENOTTY);

  const uint32_t interrupt = static_cast<uint32_t>(argument);
  const bool all = interrupt == VELNOR_ALL_IRQS;
  // Only a wait may name all interrupts; the other requests index arrays of kInterrupts entries
  // with the number.
  if (!(interrupt < kInterrupts || (all && request == VELNOR_WAIT_IRQ))) return fail(EINVAL);
  Interrupts& irq = interrupts_[card];
  switch (request) {
    case VELNOR_WAIT_IRQ: {
      const int first = all ? 0 : static_cast<int>(interrupt);
      const int last = all ? kInterrupts - 1 : first;
      uint64_t cancels[kInterrupts];
      for (int i = first; i <= last; ++i) {
        // The wait ends when a counter differs from this snapshot. With 3 noted here, a cancel
        // makes it 4 and releases this thread, even if it wakes late; cancels before the snapshot
        // have no effect.
        cancels[i] = irq.cancels[i];
        ++irq.waiters[i];
      }
      int taken = -1;
      interruptChanged_.wait(lock, [&] {
        for (int i = first; i <= last; ++i) {
          // The lowest interrupt that is pending or cancelled decides. With 2 and 5 pending, 2 is
          // taken and 5 stays for the next wait; with 1 cancelled and 4 pending, nothing is taken.
          if (irq.pending[i]) taken = i;
          if (irq.pending[i] || irq.cancels[i] != cancels[i]) return true;
        }
        return false;
      });
      // Each wait uses up one pending flag, so of two threads waiting for the same interrupt one
      // returns and the other sleeps on. A cancelled wait also returns 0.
      if (taken >= 0) irq.pending[taken] = false;
      for (int i = first; i <= last; ++i) --irq.waiters[i];
      return 0;
    }
    case VELNOR_CANCEL_IRQ_WAIT:
      // Releases the threads waiting now; a later wait is not affected.
      ++irq.cancels[interrupt];
      // Waits for different cards and interrupts share one condition variable, so all must wake
      // and check their own condition.
      interruptChanged_.notify_all();
      return 0;
    case VELNOR_CLEAR_IRQ:
      irq.pending[interrupt] = false;
      return 0;
    case VELNOR_RESET_IRQ_COUNTERS:
      irq.count[interrupt] = 0;
      return 0;
    case VELNOR_DISABLE_IRQ:
      // A flag already pending stays, and a later wait still returns for it.
      irq.enabled[interrupt] = false;
      return 0;
    default:  // VELNOR_ENABLE_IRQ
      irq.enabled[interrupt] = true;
      return 0;
  }
}

void SimVelnorDriver::raise(int card, uint32_t interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  Interrupts& irq = interrupts_[card];
  // Counts even while disabled, but such an interrupt is not kept for a later enable. Raises
  // before a wait merge: three of them add 3 to the count and release one wait.
  ++irq.count[interrupt];
  if (!irq.enabled[interrupt]) return;
  irq.pending[interrupt] = true;
  interruptChanged_.notify_all();
}

void* SimVelnorDriver::mmap(int handle, size_t length, int, int, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto file = handles_.find(handle);
  if (file == handles_.end() || file->second < 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  SimVelnorCard& card = *cards_[file->second];
  for (int bar = 0; bar < 3; ++bar) {
    // A mapping must cover the whole BAR from the page that holds its base.
    if (static_cast<uint64_t>(offset) != card.mappingPhysical(bar) ||
        length != card.mappingLength(bar))
      continue;
    // An injected failure or a BAR without memory ends in the same EINVAL as a mapping that
    // matches no BAR.
    if (bar == failMmapBar_ || !card.mappingStart(bar)) break;
    return card.mappingStart(bar);
  }
  errno = EINVAL;
  return MAP_FAILED;
}

int SimVelnorDriver::munmap(void*, size_t) {
  return 0;  // the memory belongs to the card
}

SimVelnorCard* SimVelnorDriver::tracedCard(const volatile void* address, Event::Kind kind, int width,
                                           uint64_t value, int* bar, uint64_t* offset) {
  for (auto& card : cards_) {
    *bar = card->barOf(address, offset);
    if (*bar < 0) continue;
    // Held only for the trace entry. The caller then uses the card unlocked, because the access
    // may lead to raise(), which takes this mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    record({kind, 0, 0, *bar, *offset, width, value});
    return card.get();
  }
  return nullptr;
}

uint32_t SimVelnorDriver::read32(const volatile void* address) {
  int bar;
  uint64_t offset;
  // The entry is made before the card is read, so a read is traced with value 0.
  SimVelnorCard* card = tracedCard(address, Event::kRead, 4, 0, &bar, &offset);
  if (!card) return Driver::read32(address);
  return static_cast<uint32_t>(card->read(bar, offset, 4));
}

uint64_t SimVelnorDriver::read64(const volatile void* address) {
  int bar;
  uint64_t offset;
  SimVelnorCard* card = tracedCard(address, Event::kRead, 8, 0, &bar, &offset);
  if (!card) return Driver::read64(address);
  return card->read(bar, offset, 8);
}

void SimVelnorDriver::write32(volatile void* address, uint32_t value) {
  int bar;
  uint64_t offset;
  SimVelnorCard* card = tracedCard(address, Event::kWrite, 4, value, &bar, &offset);
  if (!card) return Driver::write32(address, value);
  card->write(bar, offset, 4, value);
  // A stopped channel has finished writing when the host goes on.
  if (bar == 0 && offset == VELNOR_DMA_ENABLE) card->quiesce();
}

void SimVelnorDriver::write64(volatile void* address, uint64_t value) {
  int bar;
  uint64_t offset;
  SimVelnorCard* card = tracedCard(address, Event::kWrite, 8, value, &bar, &offset);
  if (!card) return Driver::write64(address, value);
  card->write(bar, offset, 8, value);
}

}  // namespace orvan4
