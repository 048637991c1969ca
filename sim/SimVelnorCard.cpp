/*
 * Keeps a card's three BARs in anonymous memory and moves a counter stream into host memory from a
 * thread of its own. The engine finds out what the host wants by polling the registers, so plain
 * memory writes drive it; the I2C registers act only through write(). Each engine step runs under
 * stepMutex_, which resetDma(), pauseEngine() and quiesce() take to wait a step out. The I2C state
 * has its own mutex and is not touched by the engine.
 */
#include "SimVelnorCard.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>

#include "Velnor.h"

namespace orvan4 {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBarSizes[3] = {VELNOR_BAR0_SIZE, VELNOR_BAR1_SIZE, VELNOR_BAR2_SIZE};
// Both the bit number in the BAR1 interrupt mask and the number handed to the interrupt callback.
constexpr uint64_t kStreamInterrupt = 2;
constexpr uint64_t kChunkCap = 256 * 1024;  // bytes per engine step at full speed

// BAR2 registers the card model sets or acts on.
constexpr uint64_t kRegMapVersion = 0x0000;
constexpr uint64_t kGenericConstants = 0x0040;
constexpr uint64_t kCardType = 0x0050;
constexpr uint64_t kI2cWr = 0x2310;
constexpr uint64_t kI2cRd = 0x2320;
constexpr uint64_t kI2cFull = 1ULL << 25;
constexpr uint64_t kI2cEmpty = 1ULL << 8;

// Acquire here pairs with the release in store(): whoever sees a new position also sees the data
// written before it. A width other than 4 means 8 bytes.
uint64_t load(volatile uint8_t* where, int width) {
  if (width == 4)
    return __atomic_load_n(reinterpret_cast<volatile uint32_t*>(where), __ATOMIC_ACQUIRE);
  return __atomic_load_n(reinterpret_cast<volatile uint64_t*>(where), __ATOMIC_ACQUIRE);
}

void store(volatile uint8_t* where, int width, uint64_t value) {
  if (width == 4) {
    __atomic_store_n(reinterpret_cast<volatile uint32_t*>(where), static_cast<uint32_t>(value),
                     __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(reinterpret_cast<volatile uint64_t*>(where), value, __ATOMIC_RELEASE);
  }
}

}  // namespace

SimVelnorCard::SimVelnorCard(const Config& config, HostMemory hostMemory, InterruptLine interrupt)
    : config_(config), hostMemory_(std::move(hostMemory)), interrupt_(std::move(interrupt)) {
  for (int bar = 0; bar < 3; ++bar) {
    void* region = ::mmap(nullptr, mappingLength(bar), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    regions_[bar] = region == MAP_FAILED ? nullptr : static_cast<uint8_t*>(region);
  }
  poke(2, kRegMapVersion, 0x0100);
  poke(2, kGenericConstants, (8 << 8) | 16);  // 8 interrupts, 16 descriptors
  poke(2, kCardType, static_cast<uint64_t>(config_.model));
  // The read FIFO starts empty, and the register has to say so before the first transfer.
  poke(2, kI2cRd, kI2cEmpty);
  // Started last, since the loop uses the regions and registers at once.
  engine_ = std::thread(&SimVelnorCard::engineLoop, this);
}

SimVelnorCard::~SimVelnorCard() {
  quit_.store(true);
  // The engine reads the BARs in each step, so it must end before they are unmapped.
  engine_.join();
  for (int bar = 0; bar < 3; ++bar) {
    if (regions_[bar]) ::munmap(regions_[bar], mappingLength(bar));
  }
}

// The top byte stays 0x5A while k is below 2^56; word 5 is 0x5A00000000000005.
uint64_t SimVelnorCard::streamWord(uint64_t k) { return 0x5A00000000000000ULL | k; }

uint64_t SimVelnorCard::mappingLength(int bar) const {
  // Room for the BAR's offset in its first page, rounded up to whole pages: a 4096-byte BAR at
  // page offset 0x100 needs 0x1100 bytes and gets 0x2000.
  return (kBarSizes[bar] + inPage(bar) + kPage - 1) & ~(kPage - 1);
}

int SimVelnorCard::barOf(const volatile void* address, uint64_t* offset) const {
  const volatile uint8_t* where = static_cast<const volatile uint8_t*>(address);
  for (int bar = 0; bar < 3; ++bar) {
    const volatile uint8_t* base = at(bar, 0);
    // Page padding before and after the BAR belongs to no BAR: it gives -1 and leaves offset
    // unset.
    if (where >= base && where < base + kBarSizes[bar]) {
      *offset = static_cast<uint64_t>(where - base);
      return bar;
    }
  }
  return -1;
}

uint64_t SimVelnorCard::read(int bar, uint64_t offset, int width) {
  return load(at(bar, offset), width);
}

void SimVelnorCard::write(int bar, uint64_t offset, int width, uint64_t value) {
  if (bar == 2 && offset == kI2cWr) {
    i2cWrite(value);
    return;
  }
  // Any write here pops the FIFO; the value written is ignored.
  if (bar == 2 && offset == kI2cRd) {
    i2cPop();
    return;
  }
  store(at(bar, offset), width, value);
}

uint64_t SimVelnorCard::peek(int bar, uint64_t offset) const { return load(at(bar, offset), 8); }

void SimVelnorCard::poke(int bar, uint64_t offset, uint64_t value) {
  store(at(bar, offset), 8, value);
}

// ---------------------------------------------------------------- DMA engine

void SimVelnorCard::engineLoop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  double tokens = 0;
  while (!quit_.load()) {
    uint64_t moved = 0;
    std::unique_lock<std::mutex> step(stepMutex_);
    // Read under the step's lock, so that pauseEngine() can wait the step out.
    if (!paused_.load()) {
      pollResets();
      const uint64_t rate = rate_.load();
      uint64_t budget = kChunkCap;
      if (rate > 0) {
        Clock::time_point now = Clock::now();
        // Unspent tokens carry over to later steps. At 1,000,000 bytes per second a 512-byte TLP
        // is affordable after about 512 microseconds.
        tokens += rate * std::chrono::duration<double>(now - last).count();
        last = now;
        // Time spent paused counts too, so the cap limits the catch-up burst to one chunk.
        if (tokens > kChunkCap) tokens = kChunkCap;
        budget = static_cast<uint64_t>(tokens);
      }
      // Channels share one budget, lower numbers first.
      for (uint32_t ch = 0; ch < VELNOR_DMA_CHANNELS; ++ch) {
        uint64_t n = serviceChannel(ch, channels_[ch], budget - moved);
        moved += n;
      }
      if (rate > 0) tokens -= static_cast<double>(moved);
    }
    step.unlock();
    if (moved == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void SimVelnorCard::pollResets() {
  // The host may write these registers as plain memory, so the engine looks
  // for them instead of waiting to be told.
  for (uint64_t offset :
       {VELNOR_DMA_FIFO_FLUSH, VELNOR_DMA_RESET, VELNOR_SOFT_RESET, VELNOR_REGISTERS_RESET}) {
    // Reading and clearing in one atomic step keeps a host write that lands in between from being
    // lost.
    uint32_t value = __atomic_exchange_n(reinterpret_cast<volatile uint32_t*>(at(0, offset)), 0u,
                                         __ATOMIC_ACQ_REL);
    if (value != 0 && offset != VELNOR_DMA_FIFO_FLUSH) resetEngine();
  }
}

void SimVelnorCard::resetDma() {
  std::lock_guard<std::mutex> step(stepMutex_);
  resetEngine();
  for (uint64_t ch = 0; ch < VELNOR_DMA_CHANNELS; ++ch)
    poke(0, VELNOR_DMA_STATUS_BASE + VELNOR_DMA_STATUS_STRIDE * ch + VELNOR_DMA_STATUS_CURRENT, 0);
}

void SimVelnorCard::resetEngine() {
  // A forgotten channel is taken up again at its start if still enabled. wordsWritten_ is kept, so
  // the counter stream goes on rather than restarting.
  for (Channel& channel : channels_) channel = Channel();
}

uint64_t SimVelnorCard::serviceChannel(uint32_t ch, Channel& channel, uint64_t budget) {
  volatile uint8_t* enable = at(0, VELNOR_DMA_ENABLE);
  if (!(load(enable, 4) & (1U << ch))) {
    // Enabling the channel again then restarts it at its start address.
    channel.active = false;
    return 0;
  }
  const uint64_t descriptor = VELNOR_DMA_DESCRIPTOR_STRIDE * ch;
  const uint64_t status = VELNOR_DMA_STATUS_BASE + VELNOR_DMA_STATUS_STRIDE * ch;
  const uint64_t start = peek(0, descriptor + VELNOR_DMA_DESC_START);
  const uint64_t end = peek(0, descriptor + VELNOR_DMA_DESC_END);
  const uint64_t control = peek(0, descriptor + VELNOR_DMA_DESC_CONTROL);
  if (!channel.active || channel.start != start || channel.end != end) {
    // Taken up afresh when enabled or reprogrammed.
    channel = Channel();
    channel.active = true;
    channel.start = start;
    channel.end = end;
    channel.current = start;
    poke(0, status + VELNOR_DMA_STATUS_CURRENT, start);
  }
  const bool wrap = control & VELNOR_CONTROL_WRAP;
  if ((control & VELNOR_CONTROL_FROM_HOST) || end <= start) {
    // Transfers from the host are not modelled: a single pass completes.
    if (!wrap)
      __atomic_fetch_and(reinterpret_cast<volatile uint32_t*>(enable), ~(1U << ch),
                         __ATOMIC_ACQ_REL);
    return 0;
  }
  const uint64_t size = end - start;
  // The field counts 4-byte words: 128 gives 512 bytes. Zero falls back to one stream word.
  uint64_t tlp = (control & VELNOR_CONTROL_TLP_WORDS) << 2;
  if (tlp == 0) tlp = 8;

  // One step never crosses the end of the buffer; the part after the wrap waits for a later step.
  uint64_t room = end - channel.current;
  if (wrap) {
    // Free space up to the host's read pointer, less one TLP, so that the
    // card's position never reaches the read pointer (equal means empty).
    uint64_t readPointer = peek(0, descriptor + VELNOR_DMA_DESC_READ_PTR);
    if (readPointer == end) readPointer = start;
    if (readPointer < start || readPointer > end) return 0;
    // With start 0, size 4096, position 3072 and read pointer 1024, free is 2048; less a 512-byte
    // TLP that is 1536, and the 1024 bytes up to the end then limit the step.
    const uint64_t free =
        readPointer == channel.current ? size : (readPointer + size - channel.current) % size;
    const uint64_t usable = free > tlp ? free - tlp : 0;
    if (usable < room) room = usable;
  }
  uint64_t n = room < budget ? room : budget;
  const uint64_t limit = wordLimit_.load();
  const uint64_t written = wordsWritten_.load();
  bool lastPiece = false;
  if (limit > 0) {
    const uint64_t left = limit > written ? (limit - written) * 8 : 0;
    // The stream's tail may be shorter than a TLP: with a limit of 100 words and 64 written, the
    // last 288 bytes still go out.
    if (left <= n) {
      n = left;
      lastPiece = true;
    }
  }
  if (!lastPiece) n -= n % tlp;
  n -= n % 8;
  if (n == 0) {
    // Counts a full ring once until data moves again. A spent budget or a finished stream is no
    // stall.
    if (wrap && room == 0 && !(limit > 0 && written >= limit) && !channel.stalled) {
      channel.stalled = true;
      stalls_.fetch_add(1);
    }
    return 0;
  }
  channel.stalled = false;
  uint8_t* host = hostMemory_ ? hostMemory_(channel.current, n) : nullptr;
  if (!host) return 0;  // not host memory: the card waits
  for (uint64_t i = 0; i < n / 8; ++i) {
    uint64_t word = streamWord(written + i);
    std::memcpy(host + 8 * i, &word, 8);
  }
  wordsWritten_.store(written + n / 8);
  channel.current += n;
  // The end address is never published; a finished single pass shows the start address and a
  // cleared enable bit.
  if (channel.current == end) channel.current = start;
  // The position is published after the data it covers.
  poke(0, status + VELNOR_DMA_STATUS_CURRENT, channel.current);
  if (!wrap && channel.current == start) {
    // Atomic, so that a host change to another channel's bit is not overwritten.
    __atomic_fetch_and(reinterpret_cast<volatile uint32_t*>(enable), ~(1U << ch), __ATOMIC_ACQ_REL);
  }
  // The callback runs on the engine thread with stepMutex_ held, so it must not call quiesce(),
  // pauseEngine() or resetDma().
  if ((load(at(1, VELNOR_IRQ_MASK), 4) & (1U << kStreamInterrupt)) && interrupt_)
    interrupt_(kStreamInterrupt);
  return n;
}

// ---------------------------------------------------------------- I2C master

std::vector<SimVelnorCard::I2cTransfer> SimVelnorCard::i2cTransfers() {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  return transfers_;
}

void SimVelnorCard::setI2cRegister(uint8_t address, uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  i2cRegisters_[static_cast<uint16_t>(address << 8 | reg)] = value;
}

uint8_t SimVelnorCard::i2cRegister(uint8_t address, uint8_t reg) {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  // A register never set reads as 0.
  return i2cRegisters_[static_cast<uint16_t>(address << 8 | reg)];
}

void SimVelnorCard::setI2cFifoStuckFull(bool stuck) {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  stuckFull_ = stuck;
  // Changes the flag at once, so a host polling before its next command sees it.
  uint64_t command = peek(2, kI2cWr);
  poke(2, kI2cWr, stuck ? command | kI2cFull : command & ~kI2cFull);
}

void SimVelnorCard::setI2cReadLeavesData(bool leaves) {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  readLeavesData_ = leaves;
}

void SimVelnorCard::i2cWrite(uint64_t command) {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  poke(2, kI2cWr, stuckFull_ ? command | kI2cFull : command & ~kI2cFull);
  // Bit 0 selects a read, bits 1-7 the address, then two bytes, and bit 24 a two-byte write:
  // 0x15503A0 writes 0x55 to register 0x03 of address 0x50.
  const uint8_t address = (command >> 1) & 0x7F;
  const uint8_t byte1 = (command >> 8) & 0xFF;
  const uint8_t byte2 = (command >> 16) & 0xFF;
  const uint16_t key = static_cast<uint16_t>(address << 8 | byte1);
  if (command & 1) {
    transfers_.push_back({I2cTransfer::kRead, address, byte1, 0});
    fifo_.push_back(i2cRegisters_[key]);
    // The extra copy keeps the FIFO non-empty after the host's single pop.
    if (readLeavesData_) fifo_.push_back(i2cRegisters_[key]);
    // Only the empty flag changes here; the new byte shows once the host pops it.
    updateI2cRegisters(static_cast<uint8_t>(peek(2, kI2cRd)));
  } else if (command & (1ULL << 24)) {
    transfers_.push_back({I2cTransfer::kWriteTwoBytes, address, byte1, byte2});
    i2cRegisters_[key] = byte2;
  } else {
    // Recorded only; no device register changes.
    transfers_.push_back({I2cTransfer::kWriteByte, address, byte1, 0});
  }
}

void SimVelnorCard::i2cPop() {
  std::lock_guard<std::mutex> lock(i2cMutex_);
  uint8_t data = 0;
  if (!fifo_.empty()) {
    data = fifo_.front();
    fifo_.pop_front();
  }
  updateI2cRegisters(data);
}

void SimVelnorCard::updateI2cRegisters(uint8_t data) {
  // Needs i2cMutex_ held. The flag describes the FIFO after the pop, so the last byte appears
  // together with the empty bit.
  poke(2, kI2cRd, data | (fifo_.empty() ? kI2cEmpty : 0));
}

}  // namespace orvan4
