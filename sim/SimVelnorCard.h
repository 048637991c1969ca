// SimVelnorCard models one Velnor PCIe card for tests: its three BARs as
// memory, a DMA engine that streams counter words into host memory in
// wrap-around mode without passing the host's read pointer, and an I2C
// master with switches and devices behind it.
#ifndef ORVAN4_SIM_SIMVELNORCARD_H
#define ORVAN4_SIM_SIMVELNORCARD_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan4 {

class SimVelnorCard {
 public:
  struct Config {
    int model = 711;
    // Physical BAR bases as the driver reports them; they need not be
    // page-aligned.
    uint32_t barPhysical[3] = {0xF7000000, 0xF7100000, 0xF7200000};
    int tlpCode = 2;  // 512-byte TLPs
  };

  // Host memory as the card's DMA engine reaches it: nullptr unless the
  // whole physical range is host memory.
  using HostMemory = std::function<uint8_t*(uint64_t physical, uint64_t length)>;
  // Called after the card raised an interrupt (its BAR1 mask bit set).
  using InterruptLine = std::function<void(uint32_t interrupt)>;

  // One bus transfer of the I2C master.
  struct I2cTransfer {
    enum Kind { kWriteByte, kWriteTwoBytes, kRead } kind;
    uint8_t address;
    uint8_t byte1;  // the byte, or the device register
    uint8_t byte2;  // the data byte of a two-byte write
    bool operator==(const I2cTransfer& other) const {
      return kind == other.kind && address == other.address && byte1 == other.byte1 &&
             byte2 == other.byte2;
    }
  };

  SimVelnorCard(const Config& config, HostMemory hostMemory, InterruptLine interrupt);
  ~SimVelnorCard();
  SimVelnorCard(const SimVelnorCard&) = delete;
  SimVelnorCard& operator=(const SimVelnorCard&) = delete;

  // The 64-bit word the stream carries at position k (0, 1, 2, ...).
  static uint64_t streamWord(uint64_t k);

  const Config& config() const { return config_; }
  // The page-aligned memory that backs a mapping of BAR bar, its length and
  // the physical address of its first byte.
  uint8_t* mappingStart(int bar) const { return regions_[bar]; }
  uint64_t mappingLength(int bar) const;
  uint64_t mappingPhysical(int bar) const { return config_.barPhysical[bar] & ~uint64_t{4095}; }
  // Which BAR holds address (-1 for none) and the offset into it.
  int barOf(const volatile void* address, uint64_t* offset) const;

  // A register access by the host; writes have the card's side effects.
  uint64_t read(int bar, uint64_t offset, int width);
  void write(int bar, uint64_t offset, int width, uint64_t value);
  // Direct access for tests, without side effects.
  uint64_t peek(int bar, uint64_t offset) const;
  void poke(int bar, uint64_t offset, uint64_t value);

  // The stream: at most words words in all (0 = endless), at most
  // bytesPerSecond (0 = as fast as the host gives space).
  void setStreamLimit(uint64_t words) { wordLimit_.store(words); }
  void setRate(uint64_t bytesPerSecond) { rate_.store(bytesPerSecond); }
  uint64_t wordsWritten() const { return wordsWritten_.load(); }
  // Times the engine found no space before the host's read pointer.
  uint64_t stalls() const { return stalls_.load(); }
  // Holds the DMA engine (a channel then never completes). Holding returns
  // once a step already under way has ended: nothing moves after it.
  void pauseEngine(bool paused) {
    paused_.store(paused);
    quiesce();
  }
  // A reset of the DMA engine from outside the host's control, as a card
  // fault: every channel's position goes to the reset state (0), and an
  // enabled channel is taken up again at its start on the engine's next
  // step (at once unless the engine is held), writing over the ring there.
  void resetDma();
  // Returns once the engine has finished the step it is in: after a channel
  // was disabled, no more data of it reaches host memory.
  void quiesce() { std::lock_guard<std::mutex> lock(stepMutex_); }

  // I2C: the transfers so far; device registers; faults.
  std::vector<I2cTransfer> i2cTransfers();
  void setI2cRegister(uint8_t address, uint8_t reg, uint8_t value);
  uint8_t i2cRegister(uint8_t address, uint8_t reg);
  void setI2cFifoStuckFull(bool stuck);
  void setI2cReadLeavesData(bool leaves);

 private:
  struct Channel {
    bool active = false;
    bool stalled = false;
    uint64_t start = 0, end = 0;  // as programmed when the channel took up
    uint64_t current = 0;
  };

  void engineLoop();
  // One step of a channel; true when it moved data.
  // One step of a channel within budget bytes; returns the bytes moved.
  uint64_t serviceChannel(uint32_t ch, Channel& channel, uint64_t budget);
  void pollResets();
  void resetEngine();
  void i2cWrite(uint64_t command);
  void i2cPop();
  void updateI2cRegisters(uint8_t data);
  volatile uint8_t* at(int bar, uint64_t offset) const {
    return regions_[bar] + inPage(bar) + offset;
  }
  uint64_t inPage(int bar) const { return config_.barPhysical[bar] & 4095; }

  Config config_;
  HostMemory hostMemory_;
  InterruptLine interrupt_;
  uint8_t* regions_[3] = {};

  std::atomic<bool> quit_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> wordLimit_{0};
  std::atomic<uint64_t> rate_{0};
  std::atomic<uint64_t> wordsWritten_{0};
  std::atomic<uint64_t> stalls_{0};
  std::mutex stepMutex_;  // held by the engine for each step
  Channel channels_[16];  // the engine thread's own state
  std::thread engine_;

  std::mutex i2cMutex_;
  std::vector<I2cTransfer> transfers_;
  std::map<uint16_t, uint8_t> i2cRegisters_;  // (address << 8 | reg) -> value
  std::map<uint8_t, uint8_t> devicePointer_;  // last register a device was given
  std::deque<uint8_t> fifo_;
  bool stuckFull_ = false;
  bool readLeavesData_ = false;
};

}  // namespace orvan4

#endif  // ORVAN4_SIM_SIMVELNORCARD_H
