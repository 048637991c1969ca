// VelnorCard gives a program one Velnor PCIe DMA card through its driver
// /dev/velnor: BAR mapping, DMA between card and host, interrupts, named
// BAR2 registers and the card's I2C bus. Every failure is a VelnorException.
#ifndef VELNOR_H
#define VELNOR_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VelnorException.h"

#define VELNOR_DEVICE "/dev/velnor"

// Driver requests (group 'y'); the argument is a pointer to a 32-bit number
// except for VELNOR_SETCARD, which takes a VelnorCardSelection.
#define VELNOR_GET_CARDS 0x40047901UL
#define VELNOR_SETCARD 0x80087902UL
#define VELNOR_GET_TLP 0x40047903UL
#define VELNOR_WAIT_IRQ 0x40047904UL
#define VELNOR_CANCEL_IRQ_WAIT 0x40047905UL
#define VELNOR_CLEAR_IRQ 0x40047906UL
#define VELNOR_RESET_IRQ_COUNTERS 0x40047907UL
#define VELNOR_DISABLE_IRQ 0x40047908UL
#define VELNOR_ENABLE_IRQ 0x40047909UL

// The card selection record of VELNOR_SETCARD (the driver's layout; the
// tail leaves room for driver fields this program does not use).
struct VelnorCardSelection {
  uint8_t reserved0[8];
  int32_t card;           // set by the program
  uint32_t baseAddress0;  // physical BAR bases, filled in by the driver
  uint32_t reserved1;
  uint32_t baseAddress1;
  uint32_t reserved2;
  uint32_t baseAddress2;
  uint8_t reserved3[32];
};

// BAR sizes and the register layout of BAR0 (DMA engine) and BAR1
// (interrupt mask), byte offsets from the BAR base.
enum : uint64_t {
  VELNOR_BAR0_SIZE = 4096,
  VELNOR_BAR1_SIZE = 4096,
  VELNOR_BAR2_SIZE = 65536,
  VELNOR_DMA_CHANNELS = 16,
  VELNOR_DMA_DESCRIPTOR_STRIDE = 32,  // per channel, from BAR0
  VELNOR_DMA_DESC_START = 0x00,
  VELNOR_DMA_DESC_END = 0x08,
  VELNOR_DMA_DESC_CONTROL = 0x10,
  VELNOR_DMA_DESC_READ_PTR = 0x18,
  VELNOR_DMA_STATUS_BASE = 0x200,
  VELNOR_DMA_STATUS_STRIDE = 16,
  VELNOR_DMA_STATUS_CURRENT = 0x00,
  VELNOR_DMA_STATUS_FLAGS = 0x08,
  VELNOR_DMA_ENABLE = 0x400,
  VELNOR_DMA_FIFO_FLUSH = 0x410,
  VELNOR_DMA_RESET = 0x420,
  VELNOR_SOFT_RESET = 0x430,
  VELNOR_REGISTERS_RESET = 0x440,
  VELNOR_IRQ_MASK = 0x100,  // in BAR1
};

// Descriptor control word.
enum : uint64_t {
  VELNOR_CONTROL_TLP_WORDS = 0x7FF,  // TLP size in 32-bit words
  VELNOR_CONTROL_FROM_HOST = 1ULL << 11,
  VELNOR_CONTROL_WRAP = 1ULL << 12,
};

#define VELNOR_IRQ_COUNT 8
#define VELNOR_ALL_IRQS 0xFFFFFFFFU
#define VELNOR_DMA_FLAG_WRAP 1U

// One chip on a card's I2C bus, reached through the switch ports in
// ports ("<mask1>:<mask2>").
struct i2c_device_t {
  const char* name;
  const char* description;
  uint8_t address;
  const char* ports;
};

// Device tables per card model, each ended by a record with a null name.
extern const i2c_device_t i2c_devices_VELNOR_709[];
extern const i2c_device_t i2c_devices_VELNOR_710[];
extern const i2c_device_t i2c_devices_VELNOR_711[];

// The SIGVTALRM handler of the guarded waits: sets the time-out flag.
void watchdogtimer_handler(int signal);

// Threads and waits. The card layer takes no locks: one thread uses an object
// at a time (the PCIe receiver guards its DMA-register access with its ring's
// mutex), with one exception: irq_wait() blocks in the driver, without a bound,
// until the interrupt comes or another thread releases it with irq_cancel()
// (after irq_disable()). The guarded waits (dma_wait(), i2c_wait_not_full(),
// i2c_wait_not_empty(), and so every I2C transfer) share one process-wide
// virtual timer and time-out flag, so two of them must never overlap, on one
// card or on two. Each gives up after 1 s of the whole process's user-mode
// processor time: about 1 s for dma_wait(), which polls without pause, but far
// longer in wall time for the I2C waits, which sleep between polls, when the
// process is otherwise idle. No program of this tree runs a guarded wait. Every
// other call is register accesses or driver requests and returns at once.
class VelnorCard {
 public:
  // Not open; touches no device.
  VelnorCard();
  // Does not close the card: the owner calls card_close() first.
  ~VelnorCard() = default;
  VelnorCard(const VelnorCard&) = delete;
  VelnorCard& operator=(const VelnorCard&) = delete;

  // Cards the driver serves; 0 when the driver cannot be reached.
  static int number_of_cards();
  void card_open(int card);
  void card_close();
  bool is_open() const { return m_device >= 0; }
  uint64_t card_model();
  // The base of BAR 0, 1 or 2 for direct register access while open.
  void* openBackDoor(int bar);
  uint64_t map_memory_bar(uint64_t pci_addr, uint64_t size);
  void unmap_memory_bar(uint64_t vaddr, uint64_t size);

  // DMA on channel ch (0..15); addresses are physical, sizes in bytes.
  int dma_max_tlp_bytes();
  void dma_to_host(uint32_t ch, uint64_t dst, uint64_t size, uint32_t tlp, uint32_t flags);
  void dma_from_host(uint32_t ch, uint64_t src, uint64_t size, uint32_t tlp, uint32_t flags);
  void dma_stop(uint32_t ch);
  void dma_wait(uint32_t ch);
  void dma_advance_from_host_ptr(uint32_t ch, uint64_t dst, uint64_t size, uint64_t bytes);
  void dma_fifo_flush();
  void dma_reset();
  void soft_reset();
  void registers_reset();

  // Interrupts 0..7, or VELNOR_ALL_IRQS for all eight in ascending order.
  void irq_enable(uint32_t interrupt);
  void irq_disable(uint32_t interrupt);
  // Blocks until the interrupt occurs or irq_cancel() releases the wait.
  void irq_wait(uint32_t interrupt);
  void irq_cancel(uint32_t interrupt);
  void irq_clear(uint32_t interrupt);
  void irq_reset_counters(uint32_t interrupt);

  // Named BAR2 registers and bitfields (any case).
  uint64_t cfg_get_reg(const char* name);
  void cfg_set_reg(const char* name, uint64_t value);
  uint64_t cfg_get_option(const char* name);
  void cfg_set_option(const char* name, uint64_t value);

  // I2C: a device text is a device name of the card's model,
  // "<port>:<address>" or "<port1>:<port2>:<address>". Slave addresses
  // have 7 bits; a wider one is refused before the bus is touched.
  void i2c_devices_write(const char* device, uint8_t reg, uint8_t data);
  void i2c_devices_read(const char* device, uint8_t reg, uint8_t* value);
  void i2c_write(uint8_t mask1, uint8_t mask2, uint8_t address, uint8_t reg, uint8_t data);
  int i2c_read(uint8_t mask1, uint8_t mask2, uint8_t address, uint8_t reg);
  void i2c_write_byte(uint8_t address, uint8_t byte);
  void i2c_write_byte_to_addr(uint8_t address, uint8_t reg, uint8_t data);
  uint64_t i2c_read_byte(uint8_t address, uint8_t reg);
  void i2c_wait_not_full();
  void i2c_wait_not_empty();
  // 0 done, 1 no such device, 2 invalid port, 3 invalid address.
  int i2c_parse_address(const char* device, uint8_t* mask1, uint8_t* mask2, uint8_t* address);

  static void str_upper(char* text);
  // "<first>:<second>": 0 ok, -1 no ':', -2 first not a number, -3 second 0.
  static int check_digic_value2(const char* text, uint64_t* first, uint64_t* second);

  // Cards opened and not yet closed in this process.
  static std::atomic<int> m_cards_open;

 private:
  void checkChannel(uint32_t ch) const;
  void programDescriptor(uint32_t ch, uint64_t start, uint64_t size, uint32_t tlp, uint32_t flags,
                         bool fromHost);
  // Sends a 32-bit interrupt request for n, or for 0..7 in turn.
  template <typename Action>
  void forEachInterrupt(uint32_t interrupt, Action action);
  void interruptRequest(unsigned long request, uint32_t interrupt, const char* requestName);
  void setInterruptMaskBit(uint32_t interrupt, bool on);
  void selectI2cSwitches(uint8_t mask1, uint8_t mask2);
  const i2c_device_t* deviceTable() const;

  volatile uint8_t* dmaRegister(uint64_t offset) const { return m_bar0 + offset; }

  int m_device = -1;  // the driver link, -1 while closed
  int m_model = 0;
  volatile uint8_t* m_bar0 = nullptr;
  volatile uint8_t* m_bar1 = nullptr;
  volatile uint8_t* m_bar2 = nullptr;
};

#endif  // VELNOR_H
