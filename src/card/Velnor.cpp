/*
 * Drives one PCIe card by driver requests on its device node and by register accesses in three
 * mapped BARs, all sent through the current DeviceAccess object. card_open() must succeed first:
 * it obtains the driver link, the BAR bases and the card model on which the other methods rely.
 * DMA setup works in BAR0 and the interrupt mask in BAR1, while named registers, and through them
 * the I2C bus, live in BAR2 and are looked up in the regmap. The model read at open selects the
 * I2C switches and the device table. Polling loops share the file's time-out flag, which the
 * signal handler sets and guardedWait() turns into an exception.
 */
#include "Velnor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "DeviceAccess.h"
#include "regmap-symbol.h"

namespace {

// Set by the SIGVTALRM handler when a guarded wait's timer expires.
std::atomic<int> m_timeout{0};

// Must stay a power of two, because the address arithmetic uses kPage - 1 as a bit mask.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kI2cFull = 1ULL << 25;  // I2C_WR
// Sits just above the data byte in bits 0 to 7, so one read of I2C_RD gives both the byte and this
// flag.
constexpr uint64_t kI2cEmpty = 1ULL << 8;  // I2C_RD
constexpr uint64_t kI2cRead = 1;
constexpr uint64_t kI2cTwoBytes = 1ULL << 24;
constexpr uint8_t kI2cMaxAddress = 0x7F;

// Looked up anew at each call, so no reference to a replaced object is kept between calls.
orvan4::DeviceAccess& device() { return orvan4::DeviceAccess::current(); }

// Gives the next multiple of the page size: 4097 becomes 8192, while 4096 stays 4096.
uint64_t pageRoundUp(uint64_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

void pause(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

// Zero seconds disarms the timer. The interval stays zero, so an armed timer fires once and does
// not repeat.
void setVirtualTimer(long seconds) {
  itimerval timer = {};
  timer.it_value.tv_sec = seconds;
  setitimer(ITIMER_VIRTUAL, &timer, nullptr);
}

// Polls done() until it holds or one second of the process's processor time
// has passed, pausing between polls.
template <typename Done>
void guardedWait(Done done, std::chrono::microseconds pauseBetweenPolls) {
  // Arming replaces any timer still running before the flag is cleared. In the other order, an old
  // timer could expire in between and end this wait at once.
  setVirtualTimer(1);
  m_timeout.store(0);
  for (;;) {
    // The condition is tested before the first pause, so a wait that is already satisfied returns
    // without sleeping.
    if (done()) {
      setVirtualTimer(0);
      return;
    }
    if (pauseBetweenPolls.count() > 0) pause(pauseBetweenPolls);
    // The timer fires only once and has expired by now, so there is nothing to disarm before
    // throwing.
    if (m_timeout.load()) throw VelnorException(VELNOR_TIMEOUT, "Timeout");
  }
}

// A number in C notation (decimal, 0x hexadecimal, leading 0 octal). The
// value read from the start of the text is stored in any case; the result
// says whether the whole text was that number.
bool parseNumber(const std::string& text, uint64_t* value) {
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like an overflow here.
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 0);
  // strtoull itself accepts leading blanks and a sign, and would turn "-1" into the largest 64-bit
  // number. Requiring a digit first refuses these as well as empty text.
  bool digitFirst = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
  // Text left over after the number makes the result false: "12x" stores 12 and "08" stores 0,
  // since 8 is no octal digit, and both are refused.
  return digitFirst && errno == 0 && *end == '\0';
}

// A null text becomes an empty string. Taking &copy[0] is valid even then, as it refers to the
// terminating null character.
std::string upperCopy(const char* text) {
  std::string copy(text ? text : "");
  regmap_str_upper(&copy[0]);
  return copy;
}

// The base points to bytes, so offsets are in bytes whatever the width of the access that follows.
volatile uint8_t* at(volatile uint8_t* base, uint64_t offset) { return base + offset; }

// A register or bitfield name as the caller gave it, for messages.
std::string shown(const char* name) { return name ? name : ""; }

// A slave address has 7 bits; a wider one would spill into the data byte
// of the command word and reach another slave with other data.
void checkI2cAddress(uint8_t address) {
  if (address > kI2cMaxAddress) throw VelnorException(VELNOR_I2C, "Invalid address");
}

// An interrupt argument is 0..7 or VELNOR_ALL_IRQS.
void checkInterrupt(uint32_t interrupt) {
  // VELNOR_ALL_IRQS is numerically above the range, so it has to be let through explicitly.
  if (interrupt != VELNOR_ALL_IRQS && interrupt >= VELNOR_IRQ_COUNT) {
    throw VelnorException(VELNOR_PARAMETER, "Parameter interrupt is out of range");
  }
}

}  // namespace

// Does nothing but store to an atomic, because little else is allowed in a signal handler. The
// exception is thrown later, by the loop in guardedWait().
void watchdogtimer_handler(int) { m_timeout.store(1); }

// Shared by all VelnorCard objects; card_open() also uses it to decide whether the signal handler
// must be installed.
std::atomic<int> VelnorCard::m_cards_open{0};

// Names must be upper case, because the lookup converts the caller's text to upper case and
// compares exactly. The ports are bit masks, not port numbers: "16:2" means port 4 of the first
// switch and port 1 of the second. The SFP entries share two slave addresses, so only the second
// mask tells the modules apart.
const i2c_device_t i2c_devices_VELNOR_709[] = {
    {"USR_CLK", "SI570", 0x5D, "1:0"},
    {"ADN2814", "ADN2814", 0x40, "2:0"},
    {"SI5345", "SI5345", 0x68, "2:0"},
    {"FMC_TEMP_SENSOR", "TC74 on a test mezzanine card", 0x4A, "2:0"},
    {"ID_EEPROM", "M24C08-WDW6TP", 0x54, "8:0"},
    {"SFP1-1", "AFBR-709SMZ (Conven Mem)", 0x50, "16:1"},
    {"SFP1-2", "AFBR-709SMZ (Enhan Mem)", 0x51, "16:1"},
    {"SFP2-1", "AFBR-709SMZ (Conven Mem)", 0x50, "16:2"},
    {"SFP2-2", "AFBR-709SMZ (Enhan Mem)", 0x51, "16:2"},
    {"SFP3-1", "AFBR-709SMZ (Conven Mem)", 0x50, "16:4"},
    {"SFP3-2", "AFBR-709SMZ (Enhan Mem)", 0x51, "16:4"},
    {"SFP4-1", "AFBR-709SMZ (Conven Mem)", 0x50, "16:8"},
    {"SFP4-2", "AFBR-709SMZ (Enhan Mem)", 0x51, "16:8"},
    {"DDR3-1", "SRAM-MT8KTF51264HZ", 0x51, "64:0"},
    {"DDR3-2", "SRAM-MT8KTF51264HZ", 0x52, "64:0"},
    {"REC_CLOCK", "SI5324", 0x68, "128:0"},
    {nullptr, nullptr, 0, nullptr},
};

// Several chips share a slave address, such as the four clocks at 0x6E, and are told apart by the
// first mask alone. The second is 0 throughout, since selectI2cSwitches() does not send it for
// this model.
const i2c_device_t i2c_devices_VELNOR_710[] = {
    {"CLOCK_RAM", "ICS8N4Q001L IDT", 0x6E, "1:0"},
    {"CLOCK_SYS", "ICS8N4Q001L IDT", 0x6E, "2:0"},
    {"CLOCK_CXP1", "IDT 8N3Q001", 0x6E, "4:0"},
    {"CLOCK_CXP2", "IDT 8N3Q001", 0x6E, "8:0"},
    {"ADN2814", "ADN2814 on a timing mezzanine card", 0x40, "16:0"},
    {"SI5345", "SI5345", 0x68, "16:0"},
    {"FMC_TEMP_SENSOR", "TC74 on a test mezzanine card", 0x4A, "16:0"},
    {"CXP1_TX", "AFBR-83PDZ", 0x50, "32:0"},
    {"CXP1_RX", "AFBR-83PDZ", 0x54, "32:0"},
    {"CXP2_TX", "AFBR-83PDZ", 0x50, "64:0"},
    {"CXP2_RX", "AFBR-83PDZ", 0x54, "64:0"},
    {"DDR3-1", "SRAM-MT16JTF25664HZ", 0x50, "128:0"},
    {"DDR3-2", "SRAM-MT16JTF25664HZ", 0x51, "128:0"},
    {nullptr, nullptr, 0, nullptr},
};

// As for the 710, only the first mask reaches a switch. The lookup compares the name column alone;
// the description plays no part in it.
const i2c_device_t i2c_devices_VELNOR_711[] = {
    {"ADN2814", "ADN2814", 0x40, "2:0"},
    {"SIS53154", "SI53154", 0x6B, "2:0"},
    {"LTC2991_1", "LTC2991", 0x48, "2:0"},
    {"LTC2991_2", "LTC2991", 0x49, "2:0"},
    {"SI5345", "SI5345", 0x68, "4:0"},
    {"TCA6408A", "TCA6408A", 0x20, "4:0"},
    {"MINIPOD-TX1", "AFBR-814PxyZ", 0x2C, "8:0"},
    {"MINIPOD-TX2", "AFBR-814PxyZ", 0x2D, "8:0"},
    {"MINIPOD-TX3", "AFBR-814PxyZ", 0x2E, "8:0"},
    {"MINIPOD-TX4", "AFBR-814PxyZ", 0x2F, "8:0"},
    {"MINIPOD-RX1", "AFBR-824PxyZ", 0x30, "8:0"},
    {"MINIPOD-RX2", "AFBR-824PxyZ", 0x31, "8:0"},
    {"MINIPOD-RX3", "AFBR-824PxyZ", 0x32, "8:0"},
    {"MINIPOD-RX4", "AFBR-824PxyZ", 0x33, "8:0"},
    {nullptr, nullptr, 0, nullptr},
};

VelnorCard::VelnorCard() = default;

// ---------------------------------------------------------------- device

int VelnorCard::number_of_cards() {
  // Uses a short-lived link of its own, so it works without an open card and leaves the open-card
  // count alone.
  int fd = device().open(VELNOR_DEVICE, O_RDWR);
  if (fd < 0) return 0;
  int32_t count = 0;
  int result = device().ioctl(fd, VELNOR_GET_CARDS, &count);
  device().close(fd);
  return result < 0 ? 0 : count;
}

// The steps depend on each other: the selection request needs the link, the mappings need the
// bases which that request returns, and the model is read through BAR2. If a step after the open
// fails, is_open() is already true and the caller must call card_close() before trying again.
void VelnorCard::card_open(int card) {
  // A second open would leak the first link and count the card twice.
  if (is_open()) throw VelnorException(VELNOR_NOT_OPENED, "The link to the driver is already open");
  // Without a handler, SIGVTALRM would end the process. With no SA_RESTART in the flags, the
  // signal can interrupt a blocking driver request with EINTR, a case irq_wait() handles.
  if (m_cards_open.load() == 0) {
    struct sigaction action = {};
    action.sa_handler = watchdogtimer_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGVTALRM, &action, nullptr);
  }

  int fd = device().open(VELNOR_DEVICE, O_RDWR);
  // A failure here leaves m_device at -1 and the count unchanged, so there is nothing to close.
  if (fd < 0) throw VelnorException(VELNOR_NOT_OPENED, "Failed to open " VELNOR_DEVICE ".");
  // From here on the card counts as open until card_close(), even when a
  // later step fails: card_close() releases what was obtained.
  m_device = fd;
  ++m_cards_open;

  VelnorCardSelection selection = {};
  selection.card = card;
  if (device().ioctl(m_device, VELNOR_SETCARD, &selection) < 0) {
    throw VelnorException(VELNOR_IOCTL, "Error from ioctl(SETCARD)");
  }
  // If a mapping throws, its base and those after it stay null, which is how card_close() knows
  // what to skip.
  auto mapBar = [this](uint32_t physical, uint64_t size) {
    return reinterpret_cast<volatile uint8_t*>(map_memory_bar(physical, size));
  };
  m_bar0 = mapBar(selection.baseAddress0, VELNOR_BAR0_SIZE);
  m_bar1 = mapBar(selection.baseAddress1, VELNOR_BAR1_SIZE);
  m_bar2 = mapBar(selection.baseAddress2, VELNOR_BAR2_SIZE);
  // Has to come last, as it reads a bitfield through the BAR2 mapping made just above.
  m_model = static_cast<int>(card_model());
}

// The mappings go first and the link last. If an unmap throws, the object still counts as open, so
// card_close() can be called again.
void VelnorCard::card_close() {
  if (!is_open()) {
    throw VelnorException(VELNOR_NOT_OPENED,
                          "The link to the driver is already closed (or has never been opened)");
  }
  // A BAR is forgotten once unmapped, so that a retry after a failed unmap
  // releases only what is left.
  struct Bar {
    // A reference to the member pointer, so that clearing base in the loop clears m_bar0, m_bar1
    // or m_bar2 itself.
    volatile uint8_t*& base;
    uint64_t size;
  } bars[] = {{m_bar0, VELNOR_BAR0_SIZE}, {m_bar1, VELNOR_BAR1_SIZE}, {m_bar2, VELNOR_BAR2_SIZE}};
  for (Bar& bar : bars) {
    // Null after a card_open() that failed part way, or when an earlier card_close() already
    // released this BAR.
    if (!bar.base) continue;
    unmap_memory_bar(reinterpret_cast<uint64_t>(bar.base), bar.size);
    bar.base = nullptr;
  }
  device().close(m_device);
  m_device = -1;
  --m_cards_open;
}

uint64_t VelnorCard::card_model() { return cfg_get_option("CARD_TYPE"); }

// Gives null for a BAR that is not mapped. The cast drops volatile, so a caller that accesses
// registers directly must add it again.
void* VelnorCard::openBackDoor(int bar) {
  switch (bar) {
    case 0:
      return const_cast<uint8_t*>(m_bar0);
    case 1:
      return const_cast<uint8_t*>(m_bar1);
    case 2:
      return const_cast<uint8_t*>(m_bar2);
    default:
      throw VelnorException(VELNOR_PARAMETER, "Parameter bar is out of range");
  }
}

uint64_t VelnorCard::map_memory_bar(uint64_t pci_addr, uint64_t size) {
  // The mapping starts at the page that holds the BAR and covers the whole
  // BAR, also when its base is not page-aligned.
  uint64_t pageOffset = pci_addr & ~(kPage - 1);
  // For example, a base of 0x12345800 with size 4096 gives inPage 0x800 and a mapping of 0x2000
  // bytes from 0x12345000. The result then points 0x800 bytes into the mapping.
  uint64_t inPage = pci_addr & (kPage - 1);
  void* mapping = device().mmap(nullptr, pageRoundUp(size + inPage), PROT_READ | PROT_WRITE,
                                MAP_SHARED, m_device, static_cast<off_t>(pageOffset));
  // mmap reports failure as MAP_FAILED, which is not a null pointer.
  if (mapping == MAP_FAILED) {
    throw VelnorException(VELNOR_MMAP,
                          "Error from mmap for pci_addr = " + std::to_string(pageOffset) +
                              " and size = " + std::to_string(size));
  }
  return reinterpret_cast<uint64_t>(mapping) + inPage;
}

// Recovers the start of the mapping from the low address bits, which works because mmap returns
// page-aligned addresses. The size must be the one given to map_memory_bar(), or the rounded
// length will differ.
void VelnorCard::unmap_memory_bar(uint64_t vaddr, uint64_t size) {
  uint64_t inPage = vaddr & (kPage - 1);
  if (device().munmap(reinterpret_cast<void*>(vaddr - inPage), pageRoundUp(size + inPage)) < 0) {
    const int error = errno;  // before anything else can change it
    std::ostringstream text;
    text << "Error from munmap, errno = 0x" << std::hex << error;
    throw VelnorException(VELNOR_MUNMAP, text.str());
  }
}

// ---------------------------------------------------------------- DMA

int VelnorCard::dma_max_tlp_bytes() {
  // PCIe payload sizes run from 128 (code 0) to 4096 bytes (code 5).
  constexpr int32_t kLargestCode = 5;
  int32_t code = 0;
  if (device().ioctl(m_device, VELNOR_GET_TLP, &code) < 0) {
    throw VelnorException(VELNOR_IOCTL, "Error from ioctl(GET_TLP)");
  }
  // Checked before the shift, because shifting by a negative or too large count is undefined.
  if (code < 0 || code > kLargestCode) {
    throw VelnorException(VELNOR_IOCTL, "Error from ioctl(GET_TLP): TLP size code " +
                                            std::to_string(code) + " out of range");
  }
  // Code 2, for example, gives 512 bytes.
  return 128 << code;
}

// The limit keeps register offsets inside their blocks: channel 15's descriptor ends at 16 * 32 =
// 0x200, where the status block begins. It also keeps the shift 1U << ch within the enable word.
void VelnorCard::checkChannel(uint32_t ch) const {
  if (ch >= VELNOR_DMA_CHANNELS)
    throw VelnorException(VELNOR_PARAMETER, "Parameter channel is out of range");
}

void VelnorCard::dma_to_host(uint32_t ch, uint64_t dst, uint64_t size, uint32_t tlp,
                             uint32_t flags) {
  programDescriptor(ch, dst, size, tlp, flags, false);
}

void VelnorCard::dma_from_host(uint32_t ch, uint64_t src, uint64_t size, uint32_t tlp,
                               uint32_t flags) {
  programDescriptor(ch, src, size, tlp, flags, true);
}

// Stops the channel, fills in its descriptor and enables it as the last step. For channel 2 with
// start 0x10000000, size 0x100000 and tlp 256, the descriptor lies at offset 0x40, the end is
// 0x10100000, the TLP field is 64 and enable bit 2 is set.
void VelnorCard::programDescriptor(uint32_t ch, uint64_t start, uint64_t size, uint32_t tlp,
                                   uint32_t flags, bool fromHost) {
  // Also checks the channel number. Because it runs before the other checks, a refused argument
  // leaves the channel stopped.
  dma_stop(ch);
  if (start == 0 || size == 0) throw VelnorException(VELNOR_PARAMETER, "dst or size is zero");
  // Must precede the next check, which would otherwise divide by zero.
  if (tlp == 0) throw VelnorException(VELNOR_PARAMETER, "tlp is zero");
  if (size % tlp != 0) throw VelnorException(VELNOR_PARAMETER, "size is not a multiple of tlp");
  if (fromHost && size % 32 != 0) {
    throw VelnorException(VELNOR_PARAMETER, "size is not a multiple of 32 bytes");
  }
  orvan4::DeviceAccess& io = device();
  volatile uint8_t* descriptor = dmaRegister(VELNOR_DMA_DESCRIPTOR_STRIDE * ch);
  io.write64(at(descriptor, VELNOR_DMA_DESC_START), start);
  // The end address is exclusive, one past the last byte of the buffer.
  io.write64(at(descriptor, VELNOR_DMA_DESC_END), start + size);

  volatile uint8_t* control = at(descriptor, VELNOR_DMA_DESC_CONTROL);
  uint64_t word = io.read64(control);
  // The field counts 32-bit words, so 256 bytes become 64. The mask keeps the value out of the
  // direction bit just above the field.
  io.write64(control, (word & ~VELNOR_CONTROL_TLP_WORDS) | ((tlp >> 2) & VELNOR_CONTROL_TLP_WORDS));
  word = io.read64(control);
  io.write64(control,
             fromHost ? word | VELNOR_CONTROL_FROM_HOST : word & ~VELNOR_CONTROL_FROM_HOST);
  word = io.read64(control);
  io.write64(control, (flags & VELNOR_DMA_FLAG_WRAP) ? word | VELNOR_CONTROL_WRAP
                                                     : word & ~VELNOR_CONTROL_WRAP);

  volatile uint8_t* readPointer = at(descriptor, VELNOR_DMA_DESC_READ_PTR);
  io.write64(readPointer, start);
  if (!fromHost) {
    // The card takes up a read pointer that was rewritten while its two
    // status bits agree: nudge it down and back up.
    uint64_t status = io.read64(dmaRegister(VELNOR_DMA_STATUS_BASE + VELNOR_DMA_STATUS_STRIDE * ch +
                                            VELNOR_DMA_STATUS_FLAGS));
    // Compares bits 1 and 2 of the status: 0 and 6 agree and cause the nudge, 2 and 4 differ and
    // do not.
    if (((status >> 1) & 1) == ((status >> 2) & 1)) {
      io.write64(readPointer, io.read64(readPointer) - 1);
      io.write64(readPointer, io.read64(readPointer) + 1);
    }
  }
  volatile uint8_t* enable = dmaRegister(VELNOR_DMA_ENABLE);
  // Enabled only now, when the descriptor is complete. The read keeps the enable bits of the other
  // channels.
  io.write32(enable, io.read32(enable) | (1U << ch));
}

// Clears only this channel's bit and does not wait for anything.
void VelnorCard::dma_stop(uint32_t ch) {
  checkChannel(ch);
  volatile uint8_t* enable = dmaRegister(VELNOR_DMA_ENABLE);
  device().write32(enable, device().read32(enable) & ~(1U << ch));
}

// Returns once the enable bit reads 0, at once for a channel that is not enabled, and throws
// VELNOR_TIMEOUT if the bit stays set.
void VelnorCard::dma_wait(uint32_t ch) {
  checkChannel(ch);
  volatile uint8_t* enable = dmaRegister(VELNOR_DMA_ENABLE);
  guardedWait([&] { return (device().read32(enable) & (1U << ch)) == 0; },
              std::chrono::microseconds(0));
}

// Moves the read pointer forward in a ring buffer, so dst and size must be those the channel was
// programmed with.
void VelnorCard::dma_advance_from_host_ptr(uint32_t ch, uint64_t dst, uint64_t size,
                                           uint64_t bytes) {
  checkChannel(ch);
  orvan4::DeviceAccess& io = device();
  volatile uint8_t* readPointer =
      dmaRegister(VELNOR_DMA_DESCRIPTOR_STRIDE * ch + VELNOR_DMA_DESC_READ_PTR);
  uint64_t pointer = io.read64(readPointer) + bytes;
  io.write64(readPointer, pointer);
  // Reaching the end exactly also wraps. With dst 0x1000, size 0x400, a pointer of 0x1300 and
  // 0x200 bytes, 0x1500 becomes 0x1100. The size is subtracted only once, so bytes must not exceed
  // size.
  if (pointer >= dst + size) io.write64(readPointer, io.read64(readPointer) - size);
}

void VelnorCard::dma_fifo_flush() { device().write32(dmaRegister(VELNOR_DMA_FIFO_FLUSH), 1); }

// Like the flush and the other resets, this writes 1 to its register and returns without waiting
// for the card.
void VelnorCard::dma_reset() { device().write32(dmaRegister(VELNOR_DMA_RESET), 1); }

void VelnorCard::soft_reset() { device().write32(dmaRegister(VELNOR_SOFT_RESET), 1); }

void VelnorCard::registers_reset() { device().write32(dmaRegister(VELNOR_REGISTERS_RESET), 1); }

// ---------------------------------------------------------------- interrupts

template <typename Action>
void VelnorCard::forEachInterrupt(uint32_t interrupt, Action action) {
  // Checked before the first action, so a bad number changes nothing. If an action throws, the
  // interrupts after it are not handled.
  checkInterrupt(interrupt);
  if (interrupt == VELNOR_ALL_IRQS) {
    for (uint32_t i = 0; i < VELNOR_IRQ_COUNT; ++i) action(i);
  } else {
    action(interrupt);
  }
}

// The driver gets a pointer to this method's own copy of the number, so anything it writes there
// does not reach the caller.
void VelnorCard::interruptRequest(unsigned long request, uint32_t interrupt,
                                  const char* requestName) {
  if (device().ioctl(m_device, request, &interrupt) < 0) {
    throw VelnorException(VELNOR_IOCTL, std::string("Error from ioctl(") + requestName + ")");
  }
}

// Reads the mask first to keep the other interrupts' bits; interrupt 3 changes only 0x08.
void VelnorCard::setInterruptMaskBit(uint32_t interrupt, bool on) {
  volatile uint8_t* mask = at(m_bar1, VELNOR_IRQ_MASK);
  uint32_t word = device().read32(mask);
  device().write32(mask, on ? word | (1U << interrupt) : word & ~(1U << interrupt));
}

// Each interrupt needs both its mask bit on the card and the driver request.
void VelnorCard::irq_enable(uint32_t interrupt) {
  forEachInterrupt(interrupt, [this](uint32_t i) {
    setInterruptMaskBit(i, true);
    interruptRequest(VELNOR_ENABLE_IRQ, i, "ENABLE_IRQ");
  });
}

// The mask bit is cleared before the driver is told, the same order as in irq_enable().
void VelnorCard::irq_disable(uint32_t interrupt) {
  forEachInterrupt(interrupt, [this](uint32_t i) {
    setInterruptMaskBit(i, false);
    interruptRequest(VELNOR_DISABLE_IRQ, i, "DISABLE_IRQ");
  });
}

// VELNOR_ALL_IRQS is passed to the driver as a single request here, not split into eight as in the
// other interrupt calls.
void VelnorCard::irq_wait(uint32_t interrupt) {
  checkInterrupt(interrupt);
  // A signal (such as the guarded waits' SIGVTALRM) ends the request early;
  // the interrupt has not occurred then, so wait again.
  while (device().ioctl(m_device, VELNOR_WAIT_IRQ, &interrupt) < 0) {
    if (errno != EINTR) throw VelnorException(VELNOR_IOCTL, "Error from ioctl(WAIT_IRQ)");
  }
}

// Talks to the driver only; the card's mask bit stays as it is, and the same holds for clearing
// and for resetting the counters.
void VelnorCard::irq_cancel(uint32_t interrupt) {
  forEachInterrupt(interrupt, [this](uint32_t i) {
    interruptRequest(VELNOR_CANCEL_IRQ_WAIT, i, "CANCEL_IRQ_WAIT");
  });
}

void VelnorCard::irq_clear(uint32_t interrupt) {
  forEachInterrupt(interrupt,
                   [this](uint32_t i) { interruptRequest(VELNOR_CLEAR_IRQ, i, "CLEAR_IRQ"); });
}

void VelnorCard::irq_reset_counters(uint32_t interrupt) {
  forEachInterrupt(interrupt, [this](uint32_t i) {
    interruptRequest(VELNOR_RESET_IRQ_COUNTERS, i, "RESET_IRQ_COUNTERS");
  });
}

// ---------------------------------------------------------------- BAR2 by name

uint64_t VelnorCard::cfg_get_reg(const char* name) {
  const regmap_register_t* reg = regmap_find_register(name);
  if (!reg)
    throw VelnorException(VELNOR_BAR2, "Register " + shown(name) + " does not exist!");
  // The access flags are checked before the card is touched, so a refused name causes no register
  // access.
  if (!(reg->flags & REGMAP_REG_READ)) throw VelnorException(VELNOR_BAR2, "Register not readable!");
  return device().read64(at(m_bar2, reg->offset));
}

// Writes the whole 64-bit register, including bits the caller left at 0. To change one field and
// keep the rest, use cfg_set_option().
void VelnorCard::cfg_set_reg(const char* name, uint64_t value) {
  const regmap_register_t* reg = regmap_find_register(name);
  if (!reg)
    throw VelnorException(VELNOR_BAR2, "Register " + shown(name) + " does not exist!");
  if (!(reg->flags & REGMAP_REG_WRITE)) {
    throw VelnorException(VELNOR_BAR2, "Register " + shown(name) + " not writeable!");
  }
  device().write64(at(m_bar2, reg->offset), value);
}

uint64_t VelnorCard::cfg_get_option(const char* name) {
  const regmap_bitfield_t* field = regmap_find_bitfield(name);
  if (!field)
    throw VelnorException(VELNOR_BAR2, "Bitfield " + shown(name) + " does not exist!");
  if (!(field->flags & REGMAP_REG_READ)) {
    throw VelnorException(VELNOR_BAR2, "Bitfield " + shown(name) + " not readable!");
  }
  return regmap_field_value(field, device().read64(at(m_bar2, field->offset)));
}

void VelnorCard::cfg_set_option(const char* name, uint64_t value) {
  const regmap_bitfield_t* field = regmap_find_bitfield(name);
  if (!field)
    throw VelnorException(VELNOR_BAR2, "Bitfield " + shown(name) + " does not exist!");
  if (!(field->flags & REGMAP_REG_WRITE)) {
    throw VelnorException(VELNOR_BAR2, "Bitfield " + shown(name) + " not writeable!");
  }
  volatile uint8_t* reg = at(m_bar2, field->offset);
  uint64_t word = device().read64(reg);
  // With lo 8 and mask 0xFF00, value 0x12 turns 0xABCD into 0x12CD. Value bits outside the mask
  // are dropped without an error. The remainder keeps the shift count below 64, as a larger one
  // would be undefined.
  device().write64(reg, (word & ~field->mask) | ((value << (field->lo % 64)) & field->mask));
}

// ---------------------------------------------------------------- I2C

void VelnorCard::i2c_wait_not_full() {
  // Each command below calls this before it writes I2C_WR, so that no command is written while the
  // full flag is set.
  guardedWait([this] { return (cfg_get_reg("I2C_WR") & kI2cFull) == 0; },
              std::chrono::microseconds(100));
}

void VelnorCard::i2c_wait_not_empty() {
  guardedWait([this] { return (cfg_get_reg("I2C_RD") & kI2cEmpty) == 0; },
              std::chrono::microseconds(100));
}

void VelnorCard::i2c_write_byte(uint8_t address, uint8_t byte) {
  checkI2cAddress(address);
  i2c_wait_not_full();
  // Bit 0 stays clear for a write, the address takes bits 1 to 7 and the byte starts at bit 8.
  // Address 0x70 with byte 0x04 gives 0x4E0.
  cfg_set_reg("I2C_WR", (uint64_t{address} << 1) | (uint64_t{byte} << 8));
  pause(std::chrono::milliseconds(1));
}

void VelnorCard::i2c_write_byte_to_addr(uint8_t address, uint8_t reg, uint8_t data) {
  checkI2cAddress(address);
  i2c_wait_not_full();
  // The second byte goes into bits 16 to 23, and kI2cTwoBytes marks it as present. Address 0x68,
  // register 1 and data 2 give 0x10201D0.
  cfg_set_reg("I2C_WR", (uint64_t{address} << 1) | (uint64_t{reg} << 8) | (uint64_t{data} << 16) |
                            kI2cTwoBytes);
  pause(std::chrono::milliseconds(1));
}

// Sends the read command, waits for the answer, pops it and then reads it. The result is the whole
// I2C_RD word, flags included, so a caller that wants the byte must mask it as i2c_read() does.
uint64_t VelnorCard::i2c_read_byte(uint8_t address, uint8_t reg) {
  checkI2cAddress(address);
  i2c_wait_not_full();
  cfg_set_reg("I2C_WR", kI2cRead | (uint64_t{address} << 1) | (uint64_t{reg} << 8) | kI2cTwoBytes);
  pause(std::chrono::milliseconds(1));
  i2c_wait_not_empty();
  pause(std::chrono::milliseconds(1));
  cfg_set_reg("I2C_RD", 1);  // pops the byte into bits 0 to 7
  pause(std::chrono::milliseconds(1));
  uint64_t word = cfg_get_reg("I2C_RD");
  // One byte was requested, so the queue should be empty after the pop. If it is not, more bytes
  // are waiting and this one may not belong to this request.
  if (!(word & kI2cEmpty)) {
    throw VelnorException(VELNOR_I2C,
                          "i2c_read_byte has failed because I2C_EMPTY_FLAG was not set");
  }
  return word;
}

// The 710 and 711 have one switch and ignore mask2; the 709 has two, each with its own mask. The
// chip can be addressed only after this, since several chips share a slave address behind
// different ports.
void VelnorCard::selectI2cSwitches(uint8_t mask1, uint8_t mask2) {
  switch (m_model) {
    case 710:
    case 711:
      i2c_write_byte(0x70, mask1);
      break;
    case 709:
      i2c_write_byte(0x74, mask1);
      i2c_write_byte(0x75, mask2);
      break;
    default:
      break;  // no switch known on other models
  }
}

void VelnorCard::i2c_write(uint8_t mask1, uint8_t mask2, uint8_t address, uint8_t reg,
                           uint8_t data) {
  checkI2cAddress(address);  // before the switches are changed
  selectI2cSwitches(mask1, mask2);
  i2c_write_byte_to_addr(address, reg, data);
}

int VelnorCard::i2c_read(uint8_t mask1, uint8_t mask2, uint8_t address, uint8_t reg) {
  checkI2cAddress(address);
  selectI2cSwitches(mask1, mask2);
  // Strips the flag bits, so the result is 0 to 255.
  return static_cast<int>(i2c_read_byte(address, reg) & 0xFF);
}

// The model is 0 until card_open() has read it, so an unopened card has no table.
const i2c_device_t* VelnorCard::deviceTable() const {
  switch (m_model) {
    case 709:
      return i2c_devices_VELNOR_709;
    case 710:
      return i2c_devices_VELNOR_710;
    case 711:
      return i2c_devices_VELNOR_711;
    default:
      return nullptr;  // only the numeric device texts work there
  }
}

// Tries the device names first and then the numeric forms. Outputs are stored as soon as each part
// is read, so an error can leave some of them set, and a text with one port leaves mask2
// untouched.
int VelnorCard::i2c_parse_address(const char* deviceText, uint8_t* mask1, uint8_t* mask2,
                                  uint8_t* address) {
  enum { kDone = 0, kNoDevice = 1, kInvalidPort = 2, kInvalidAddress = 3 };
  constexpr uint64_t kPorts = 8;  // one bit per switch port in a byte
  std::string text = upperCopy(deviceText);

  if (const i2c_device_t* table = deviceTable()) {
    for (const i2c_device_t* entry = table; entry->name; ++entry) {
      if (text != entry->name) continue;
      uint64_t first = 0, second = 0;
      // The result is ignored on purpose: ports such as "1:0" give -3, yet both numbers have been
      // stored.
      check_digic_value2(entry->ports, &first, &second);
      *mask1 = static_cast<uint8_t>(first);
      *mask2 = static_cast<uint8_t>(second);
      *address = entry->address;
      return kDone;
    }
  }

  size_t colon = text.find(':');
  if (colon == std::string::npos) return kNoDevice;
  uint64_t port = 0;
  // "4:1:0x50" gives mask1 16, mask2 2 and address 0x50. The upper-case copy turns 0x into 0X,
  // which strtoull accepts as well.
  if (!parseNumber(text.substr(0, colon), &port) || port >= kPorts) return kInvalidPort;
  *mask1 = static_cast<uint8_t>(1U << port);
  std::string rest = text.substr(colon + 1);
  size_t second = rest.find(':');
  if (second != std::string::npos) {
    if (!parseNumber(rest.substr(0, second), &port) || port >= kPorts) return kInvalidPort;
    *mask2 = static_cast<uint8_t>(1U << port);
    rest = rest.substr(second + 1);
  }
  uint64_t value = 0;
  // A third colon would still be in this text, so it ends up here as an invalid address.
  if (!parseNumber(rest, &value) || value > kI2cMaxAddress) return kInvalidAddress;
  *address = static_cast<uint8_t>(value);
  return kDone;
}

namespace {

// The codes must match the enum inside i2c_parse_address(); 0 returns normally.
void throwOnParseCode(int code) {
  switch (code) {
    case 1:
      throw VelnorException(VELNOR_I2C, "Device does not exist");
    case 2:
      throw VelnorException(VELNOR_I2C, "Invalid port");
    case 3:
      throw VelnorException(VELNOR_I2C, "Invalid address");
    default:
      break;
  }
}

}  // namespace

void VelnorCard::i2c_devices_write(const char* deviceText, uint8_t reg, uint8_t data) {
  // mask2 must start at 0, because a text with a single port does not set it and i2c_write()
  // passes it on.
  uint8_t mask1 = 0, mask2 = 0, address = 0;
  throwOnParseCode(i2c_parse_address(deviceText, &mask1, &mask2, &address));
  i2c_write(mask1, mask2, address, reg, data);
}

void VelnorCard::i2c_devices_read(const char* deviceText, uint8_t reg, uint8_t* value) {
  // Set to 0 for the same reason as in i2c_devices_write().
  uint8_t mask1 = 0, mask2 = 0, address = 0;
  throwOnParseCode(i2c_parse_address(deviceText, &mask1, &mask2, &address));
  *value = static_cast<uint8_t>(i2c_read(mask1, mask2, address, reg));
}

// ---------------------------------------------------------------- text helpers

void VelnorCard::str_upper(char* text) { regmap_str_upper(text); }

// "16:2" stores 16 and 2 and returns 0. With -3 the first number has been stored too, which the
// device table lookup relies on.
int VelnorCard::check_digic_value2(const char* text, uint64_t* first, uint64_t* second) {
  const char* colon = text ? std::strchr(text, ':') : nullptr;
  if (!colon) return -1;
  if (!parseNumber(std::string(text, colon), first)) return -2;
  parseNumber(colon + 1, second);
  return *second == 0 ? -3 : 0;
}
