// The card layer against the simulated card and driver: the register and
// request sequences of each operation, the card model and I2C, every error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimDeviceAccess.h"
#include "SimVelnorDriver.h"
#include "Velnor.h"
#include "VelnorException.h"
#include "regmap-symbol.h"
#include "sim_card_world.h"
#include "wait_testing.h"

namespace orvan4 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The simulated device access, with unmapping that can be made to fail (the
// mapping then stays).
class TestAccess : public SimDeviceAccess {
 public:
  // The failing path returns before the base class is called, so the simulated mapping stays
  // counted and a later attempt can still release it.
  int munmap(void* addr, size_t length) override {
    if (failMunmap) {
      errno = EINVAL;
      return -1;
    }
    return SimDeviceAccess::munmap(addr, length);
  }
  bool failMunmap = false;
};

using CardWorld = orvan4test::SimCardWorld<TestAccess>;

SimVelnorCard::Config modelConfig(int model) {
  SimVelnorCard::Config config;
  config.model = model;
  return config;
}

// Runs f and returns the VelnorException it throws (fails the test if none).
template <typename F>
VelnorException thrown(F f) {
  // Only VelnorException is caught; another type leaves the function and fails the test by itself.
  // If nothing is thrown, the failure is recorded and an exception with id 0 and no text is
  // returned, so the caller's own checks can still run.
  try {
    f();
  } catch (const VelnorException& e) {
    return e;
  }
  ADD_FAILURE() << "no VelnorException";
  return VelnorException(0, "");
}

// ---------------------------------------------------------------- errors

TEST(VelnorExceptionTest, FixedTextsPerId) {
  // Ids 0 and 7 and the first id past the table, 13, have no fixed text. The object asked carries
  // id 3, which shows that the result depends on the argument and not on the object.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, ""},
      {1, "The device node has not yet been opened"},
      {2, "Failed to get a virtual address"},
      {3, "Failed to unmap a virtual address"},
      {4, "Error in communication with driver"},
      {5, "An input parameter of the method is out of range"},
      {6, "An I2C command has failed"},
      {7, ""},
      {8, "SPI error"},
      {9, "GBT error"},
      {10, "Failed to read a BAR2-register"},
      {11, "Something seems to be wrong with the H/W of the VelnorCard"},
      {12, "Undefined error"},
      {13, ""},
  };
  VelnorException e(3, "whatever");
  for (const auto& c : cases) EXPECT_EQ(e.getErrorString(c.first), c.second) << c.first;
}

TEST(VelnorExceptionTest, MessagesShowIdAndDescriptionOnly) {
  // Id 7 has no fixed text, so what is printed comes from the description. Id 12 below does have
  // one, "Undefined error", yet with an empty description the output stops after the two spaces.
  VelnorException timeout(7, "Timeout");
  std::ostringstream message, printed;
  timeout.printErrorMessage(message);
  timeout.print(printed);
  EXPECT_EQ(message.str(), "Error 7:  Timeout");
  EXPECT_EQ(printed.str(), "Error 7:  Timeout");
  EXPECT_STREQ(timeout.what(), "Timeout");
  EXPECT_EQ(timeout.getDescription(), "Timeout");
  EXPECT_EQ(timeout.getErrorId(), 7u);

  VelnorException empty(12, "");
  std::ostringstream emptyMessage;
  empty.printErrorMessage(emptyMessage);
  EXPECT_EQ(emptyMessage.str(), "Error 12:  ");
  EXPECT_STREQ(empty.what(), "");
}

// ---------------------------------------------------------------- register map

TEST(RegmapTest, TablesHaveTheirRecords) {
  // The tables carry no length: a record with a null name ends them. A table without that record
  // would be read past its end here and by anything else that walks it the same way.
  auto count = [](auto table) {
    int n = 0;
    while (table[n].name) ++n;
    return n;
  };
  EXPECT_EQ(count(regmap_registers), 27);
  EXPECT_EQ(count(regmap_bitfields), 45);
  EXPECT_EQ(count(regmap_groups), 3);
  // A group lists its registers by index into the register table and ends with -1. Index 26 is the
  // last of the 27 registers, so adding or removing a register shifts these numbers.
  EXPECT_EQ(regmap_groups[2].index[13], 26);
  EXPECT_EQ(regmap_groups[2].index[14], -1);
  const regmap_bitfield_t* trigger = regmap_find_bitfield("lfsr_load_seed");
  ASSERT_NE(trigger, nullptr);
  // A mask of 0 together with all ones in hi marks a trigger field: no bit of the given value
  // reaches the register, and the write itself is what counts. The set-option tests show such a
  // register written back unchanged.
  EXPECT_EQ(trigger->mask, 0u);
  EXPECT_EQ(trigger->hi, 0xFFFFFFFFu);
  // These two lookups differ in letter case and both succeed, so names are matched without regard
  // to case.
  EXPECT_EQ(regmap_find_register("fpga_dna")->attribute, 3u);
  EXPECT_EQ(regmap_find_register("WISHBONE_STATUS")->flags, 1u);
}

TEST(RegmapTest, FunctionsReportByCodeAndOnStandardOutput) {
  // Plain memory stands in for BAR2, as the functions take only a base address. Register offsets
  // are in bytes, hence the division by 8 to index the array.
  alignas(8) uint64_t bar2[0x5000 / 8] = {};
  const uint64_t base = reinterpret_cast<uint64_t>(bar2);
  // The interrupts field is bits 8 to 15 of this register: 0x1234 shifted right by 8 and cut to
  // one byte gives 0x12.
  bar2[0x40 / 8] = 0x1234;
  uint64_t value = 0;

  testing::internal::CaptureStdout();
  EXPECT_EQ(regmap_cfg_get_option(base, "generic_constants_interrupts", &value), REGMAP_OK);
  EXPECT_EQ(value, 0x12u);
  EXPECT_EQ(regmap_cfg_set_reg(base, "CARD_TYPE", 5), REGMAP_NOT_WRITABLE);
  EXPECT_EQ(regmap_cfg_get_reg(base, "No_Such", &value), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_set_reg(base, "No_Such", 1), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_get_option(base, "No_Such", &value), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_set_option(base, "No_Such", 1), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_set_option(base, "I2C_RD_I2C_EMPTY", 1), REGMAP_NOT_WRITABLE);
  fflush(stdout);
  // One message for each failing call, in call order. The get functions leave the name out and the
  // set functions include it, for registers as for bitfields.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Register not writable!\nRegister does not exist!\nRegister No_Such does not exist!\n"
            "Bitfield does not exist!\nBitfield No_Such does not exist!\nBitfield not writable!\n");

  // The field is the low byte. 0x1FF is cut to 0xFF and the bits above stay, so 0xABCD00 becomes
  // 0xABCDFF.
  bar2[0x30 / 8] = 0xABCD00;
  EXPECT_EQ(regmap_cfg_set_option(base, "status_leds", 0x1FF), REGMAP_OK);
  EXPECT_EQ(bar2[0x30 / 8], 0xABCDFFu);
  EXPECT_EQ(regmap_cfg_set_reg(base, "lfsr_seed_2", 0x1122334455667788), REGMAP_OK);
  EXPECT_EQ(bar2[0x1020 / 8], 0x1122334455667788u);
  EXPECT_EQ(regmap_cfg_get_reg(base, "Lfsr_Seed_2", &value), REGMAP_OK);
  EXPECT_EQ(value, 0x1122334455667788u);
}

// The C function updates a field in two read-modify-write rounds: the first clears it, the second
// puts the value in. The register therefore briefly holds 0 in that field, unlike with
// VelnorCard::cfg_set_option, which the trace further down shows writing once.
TEST(RegmapTest, SetOptionWritesTheFieldClearedFirst) {
  CardWorld world;
  VelnorCard card;
  card.card_open(0);
  const uint64_t base = reinterpret_cast<uint64_t>(card.openBackDoor(2));
  world.driver.card(0).poke(2, 0x30, 0xAB00);
  // The trigger field has mask 0, so neither round changes the value: 0x77 is written back twice
  // and the 9 passed below appears nowhere.
  world.driver.card(0).poke(2, 0x1050, 0x77);
  world.driver.clearTrace();
  EXPECT_EQ(regmap_cfg_set_option(base, "STATUS_LEDS", 0x5), REGMAP_OK);
  EXPECT_EQ(regmap_cfg_set_option(base, "LFSR_LOAD_SEED", 9), REGMAP_OK);
  EXPECT_THAT(world.trace(),
              ElementsAre("R64 BAR2+0x30", "W64 BAR2+0x30 0xab00", "R64 BAR2+0x30",
                          "W64 BAR2+0x30 0xab05", "R64 BAR2+0x1050", "W64 BAR2+0x1050 0x77",
                          "R64 BAR2+0x1050", "W64 BAR2+0x1050 0x77"));
  card.card_close();
}

// ---------------------------------------------------------------- open and close

TEST(CardDeviceTest, OpenSelectsMapsAndReadsTheModel) {
  CardWorld world(modelConfig(710));
  VelnorCard card;
  // The counter is static and shared by the whole process, so the test compares with the value it
  // found instead of assuming 0.
  const int before = VelnorCard::m_cards_open.load();
  card.card_open(1);
  EXPECT_TRUE(card.is_open());
  EXPECT_EQ(VelnorCard::m_cards_open.load(), before + 1);
  // Opening selects the card first and then reads one BAR2 register, the model. The register
  // access has to come after SETCARD and the mappings, since those decide which card's BARs are
  // reached.
  EXPECT_THAT(world.trace(), ElementsAre("ioctl SETCARD 1", "R64 BAR2+0x50"));
  EXPECT_EQ(card.card_model(), 710u);
  // One mapping for each of BAR0, BAR1 and BAR2. Closing must release all of them as well as the
  // descriptor.
  EXPECT_EQ(world.access.openMappings(), 3u);
  // The BARs of card 1 are its own.
  EXPECT_EQ(card.openBackDoor(0), world.driver.card(1).mappingStart(0));
  card.card_close();
  EXPECT_FALSE(card.is_open());
  EXPECT_EQ(VelnorCard::m_cards_open.load(), before);
  EXPECT_EQ(world.access.openMappings(), 0u);
  EXPECT_EQ(world.access.openFiles(), 0u);
  // Closed cards can be opened again, open ones not a second time.
  card.card_open(0);
  // The refused second open must leave the first link as it was: same count, one descriptor and
  // the mappings of card 0. Opening another card needs card_close first.
  VelnorException e = thrown([&] { card.card_open(1); });
  EXPECT_EQ(e.getErrorId(), 1u);
  EXPECT_STREQ(e.what(), "The link to the driver is already open");
  EXPECT_EQ(VelnorCard::m_cards_open.load(), before + 1);
  EXPECT_EQ(world.access.openFiles(), 1u);
  EXPECT_EQ(card.openBackDoor(0), world.driver.card(0).mappingStart(0));  // still card 0
  card.card_close();
  EXPECT_EQ(VelnorCard::m_cards_open.load(), before);
}

// mmap works in whole pages, so an unaligned BAR has to be mapped from its page start and the
// offset added to the pointer. Unmapping has to go back to the page start, which the mapping count
// at the end checks.
TEST(CardDeviceTest, BarsThatAreNotPageAlignedAreMappedAndUnmappedWhole) {
  SimVelnorCard::Config config;
  config.barPhysical[0] = 0xF7000800;
  // 0xF00 into its page, so the interrupt mask at offset 0x100 lies at 0x1000, the first byte of
  // the next page. A mapping of a single page would not reach it.
  config.barPhysical[1] = 0xF7100F00;
  config.barPhysical[2] = 0xF7200010;
  CardWorld world(config);
  VelnorCard card;
  card.card_open(0);
  auto* bar0 = static_cast<uint8_t*>(card.openBackDoor(0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bar0) & 4095, 0x800u);
  // The last DMA register of BAR0 and the interrupt mask in BAR1 are reached.
  card.registers_reset();
  EXPECT_EQ(world.trace().back(), "W32 BAR0+0x440 0x1");
  card.irq_enable(2);
  // Interrupt 2 is bit 2, so the mask reads 4. The register is accessed with 32 bits while peek
  // returns 64, hence the cut to the low half.
  EXPECT_EQ(world.driver.card(0).peek(1, VELNOR_IRQ_MASK) & 0xFFFFFFFF, 4u);
  card.cfg_set_reg("WISHBONE_WRITE", 3);
  EXPECT_EQ(world.driver.card(0).peek(2, 0x4010), 3u);
  card.card_close();
  EXPECT_EQ(world.access.openMappings(), 0u);
}

// Each block builds its own world and card, so that a simulated fault ends with the block and the
// next one starts from a working setup.
TEST(CardDeviceTest, OpenFailuresThrowAndCountOnlyOpenCards) {
  const int before = VelnorCard::m_cards_open.load();
  {
    CardWorld world(SimVelnorCard::Config(), 1, /*withCmem=*/true, /*withDriver=*/false);
    VelnorCard card;
    VelnorException e = thrown([&] { card.card_open(0); });
    EXPECT_EQ(e.getErrorId(), 1u);
    EXPECT_STREQ(e.what(), "Failed to open /dev/velnor.");
    EXPECT_FALSE(card.is_open());
    EXPECT_EQ(VelnorCard::m_cards_open.load(), before);
    // Nothing was opened, so there is nothing to release and closing is itself an error. The two
    // blocks below differ: there the descriptor is already open when card_open fails.
    EXPECT_EQ(thrown([&] { card.card_close(); }).getErrorId(), 1u);
  }
  {
    CardWorld world(SimVelnorCard::Config(), 1);
    VelnorCard card;
    VelnorException e = thrown([&] { card.card_open(5); });  // no such card
    EXPECT_EQ(e.getErrorId(), 4u);
    EXPECT_STREQ(e.what(), "Error from ioctl(SETCARD)");
    // The descriptor stays open until card_close releases it.
    EXPECT_TRUE(card.is_open());
    // The count rises as soon as the device node is open, before the card is selected. A caller
    // that catches this exception still has to call card_close, or the count stays too high.
    EXPECT_EQ(VelnorCard::m_cards_open.load(), before + 1);
    card.card_close();
    EXPECT_EQ(VelnorCard::m_cards_open.load(), before);
    EXPECT_EQ(world.access.openFiles(), 0u);
  }
  {
    SimVelnorCard::Config config;
    config.barPhysical[1] = 0xF7100A00;
    CardWorld world(config, 1);
    world.driver.failMmapOfBar(1);
    VelnorCard card;
    VelnorException e = thrown([&] { card.card_open(0); });
    // BAR1 starts at 0xF7100A00, but the message gives the address passed to mmap, rounded down to
    // the page: 0xF7100000, which is 4145020928 in decimal.
    EXPECT_EQ(e.getErrorId(), 2u);
    EXPECT_STREQ(e.what(),
                 "Error from mmap for pci_addr = 4145020928 and size = 4096");  // 0xF7100000
    card.card_close();  // unmaps BAR0, the only one mapped
    EXPECT_EQ(world.access.openMappings(), 0u);
    EXPECT_EQ(world.access.openFiles(), 0u);
  }
}

TEST(CardDeviceTest, CloseFailuresThrow) {
  CardWorld world;
  VelnorCard card;
  EXPECT_STREQ(thrown([&] { card.card_close(); }).what(),
               "The link to the driver is already closed (or has never been opened)");
  card.card_open(0);
  // A failed unmap leaves the card open, so card_close can be called again once the cause is gone.
  // Only after that second, successful call does closing count as an error of an unopened card.
  world.access.failMunmap = true;
  VelnorException e = thrown([&] { card.card_close(); });
  EXPECT_EQ(e.getErrorId(), 3u);
  EXPECT_STREQ(e.what(), "Error from munmap, errno = 0x16");  // EINVAL
  EXPECT_TRUE(card.is_open());
  world.access.failMunmap = false;
  card.card_close();
  EXPECT_EQ(thrown([&] { card.card_close(); }).getErrorId(), 1u);
}

// A device access whose descriptors start at 0, as a process that closed
// its standard input may see.
class ZeroFdAccess : public SimDeviceAccess {
 public:
  // Has to equal the first descriptor the base class hands out: 1000 becomes 0 here, and the other
  // calls add the shift again before passing the descriptor on. A call forwarded without the shift
  // would name an unknown descriptor.
  static constexpr int kShift = 1000;  // SimDeviceAccess's first descriptor
  int open(const char* path, int flags) override {
    int fd = SimDeviceAccess::open(path, flags);
    // Errors are negative and are passed through unshifted, so that the caller still sees a failed
    // open.
    return fd < 0 ? fd : fd - kShift;
  }
  int close(int fd) override { return SimDeviceAccess::close(fd + kShift); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    return SimDeviceAccess::ioctl(fd + kShift, request, arg);
  }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return SimDeviceAccess::mmap(addr, length, prot, flags, fd + kShift, offset);
  }
};

// Descriptor 0 is valid, so the closed state must be told by a negative value. Testing for a value
// above 0 would report this card as closed and leak its handle at close.
TEST(CardDeviceTest, DescriptorZeroIsAnOpenCard) {
  orvan4test::SimCardWorld<ZeroFdAccess> world(SimVelnorCard::Config(), 1, /*withCmem=*/false);
  const int before = VelnorCard::m_cards_open.load();
  VelnorCard card;
  card.card_open(0);
  EXPECT_TRUE(card.is_open());
  EXPECT_EQ(card.card_model(), 711u);
  card.card_close();
  EXPECT_EQ(world.driver.openHandles(), 0u);
  EXPECT_EQ(VelnorCard::m_cards_open.load(), before);
}

TEST(CardDeviceTest, TimerHandlerIsInstalledWhenNoCardIsOpen) {
  CardWorld world;
  // Passing a null new action makes sigaction only report the current handler without changing it.
  auto handler = [] {
    struct sigaction action = {};
    sigaction(SIGVTALRM, nullptr, &action);
    return action.sa_handler;
  };
  auto ignore = [] { signal(SIGVTALRM, SIG_IGN); };
  // The handler is installed when the count goes from 0 to 1, so a card left open by another test
  // in this process would make the checks below meaningless.
  ASSERT_EQ(VelnorCard::m_cards_open.load(), 0);
  ignore();
  VelnorCard first, second, third;
  first.card_open(0);
  EXPECT_EQ(handler(), &watchdogtimer_handler);
  // SIG_IGN serves as a marker: if opening the second card installed the handler again, the marker
  // would be gone.
  ignore();
  second.card_open(1);
  EXPECT_EQ(handler(), SIG_IGN);  // installed once
  first.card_close();
  second.card_close();
  EXPECT_EQ(VelnorCard::m_cards_open.load(), 0);
  // With both cards closed the count is back at 0, so this open is a first one again and replaces
  // the marker.
  third.card_open(0);
  EXPECT_EQ(handler(), &watchdogtimer_handler);
  third.card_close();
}

TEST(CardDeviceTest, NumberOfCards) {
  {
    CardWorld world(SimVelnorCard::Config(), 3);
    EXPECT_EQ(VelnorCard::number_of_cards(), 3);
    // The count query opens the device on its own, without a VelnorCard object. When the request
    // fails it reports 0 instead of throwing, and it still has to close its descriptor.
    world.driver.failRequest(VELNOR_GET_CARDS);
    EXPECT_EQ(VelnorCard::number_of_cards(), 0);
    EXPECT_EQ(world.access.openFiles(), 0u);
  }
  {
    CardWorld world(SimVelnorCard::Config(), 1, /*withCmem=*/true, /*withDriver=*/false);
    EXPECT_EQ(VelnorCard::number_of_cards(), 0);
  }
}

TEST(CardDeviceTest, BackDoorRange) {
  CardWorld world;
  VelnorCard card;
  card.card_open(0);
  // 3 is the first number past the BARs and -1 checks the lower bound. Both must be refused before
  // being used as an index.
  for (int bar : {3, -1}) {
    VelnorException e = thrown([&] { card.openBackDoor(bar); });
    EXPECT_EQ(e.getErrorId(), 5u);
    EXPECT_STREQ(e.what(), "Parameter bar is out of range");
  }
  EXPECT_EQ(card.openBackDoor(2), world.driver.card(0).mappingStart(2));
  card.card_close();
}

// ---------------------------------------------------------------- DMA

class CardDmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A running engine would change pointers and enable bits by itself. Paused, the registers show
    // just what the card layer wrote. The trace is cleared after card_open so that the expected
    // sequences need not include the opening accesses.
    world.driver.card(0).pauseEngine(true);  // registers stay as written
    card.card_open(0);
    world.driver.clearTrace();
  }
  void TearDown() override { card.card_close(); }
  SimVelnorCard& sim() { return world.driver.card(0); }

  CardWorld world;
  VelnorCard card;
};

TEST_F(CardDmaTest, ToHostProgramsTheDescriptorAndNudgesTheReadPointer) {
  // Descriptors are 0x20 bytes apart, so channel 2 starts at 0x40 with its control word at 0x10
  // and its read pointer at 0x18 from there. The high bits set here must survive the updates of
  // the control word.
  sim().poke(0, 0x40 + 0x10, 0xFFFFFFFFFFFFE000);  // channel 2 control: high bits set
  // Status records are 0x10 bytes apart from 0x200, so channel 2 has its status at 0x228 once the
  // 8 is added. Equal bits 1 and 2 make dma_to_host move the read pointer.
  sim().poke(0, 0x200 + 0x20 + 8, 0x6);            // status bits 1 and 2 equal
  // The end address is 0x10000 + 0x4000 = 0x14000. A TLP of 256 bytes is stored as 64 words, 0x40,
  // and wrap-around adds 0x1000. The nudge writes the pointer one lower, 0xffff, and then restores
  // 0x10000. The channel is disabled first and enabled last, as bit 2, so that it does not run on
  // a half-written descriptor.
  card.dma_to_host(2, 0x10000, 0x4000, 256, 1);
  EXPECT_THAT(
      world.trace(),
      ElementsAre("R32 BAR0+0x400", "W32 BAR0+0x400 0x0", "W64 BAR0+0x40 0x10000",
                  "W64 BAR0+0x48 0x14000", "R64 BAR0+0x50", "W64 BAR0+0x50 0xffffffffffffe040",
                  "R64 BAR0+0x50", "W64 BAR0+0x50 0xffffffffffffe040", "R64 BAR0+0x50",
                  "W64 BAR0+0x50 0xfffffffffffff040", "W64 BAR0+0x58 0x10000", "R64 BAR0+0x228",
                  "R64 BAR0+0x58", "W64 BAR0+0x58 0xffff", "R64 BAR0+0x58", "W64 BAR0+0x58 0x10000",
                  "R32 BAR0+0x400", "W32 BAR0+0x400 0x4"));

  world.driver.clearTrace();
  // Only bit 1 is set, so the bits differ. The trace then has 14 entries instead of 18, the
  // nudge's two reads and two writes being absent.
  sim().poke(0, 0x200 + 8, 0x2);  // channel 0: bits differ, no nudge
  card.dma_to_host(0, 0x10000, 0x1000, 4096, 0);
  std::vector<std::string> trace = world.trace();
  EXPECT_EQ(trace[5], "W64 BAR0+0x10 0x400");  // 4096 bytes = 1024 words
  EXPECT_EQ(trace[9], "W64 BAR0+0x10 0x400");  // no wrap-around
  EXPECT_EQ(trace[11], "R64 BAR0+0x208");
  EXPECT_EQ(trace[12], "R32 BAR0+0x400");
  EXPECT_EQ(trace.size(), 14u);
}

TEST_F(CardDmaTest, FromHostSetsTheDirectionAndChecks32ByteUnits) {
  card.dma_from_host(1, 0x20000, 384, 128, 0);
  // The low 13 bits hold the TLP size in words, 128 / 4 = 32, the direction bit 0x800 for
  // transfers from the host, and the wrap-around bit 0x1000, which is off here.
  EXPECT_EQ(sim().peek(0, 0x20 + 0x10) & 0x1FFF, 0x800u | 32u);
  EXPECT_EQ(sim().peek(0, 0x20 + 0x18), 0x20000u);
  EXPECT_THAT(world.trace(), ::testing::Not(::testing::Contains("R64 BAR0+0x218")));  // no nudge
  // Sizes from the host are checked against 32 bytes and not against the TLP: 384 is 12 units and
  // passes, while 200 leaves a remainder of 8.
  VelnorException e = thrown([&] { card.dma_from_host(1, 0x20000, 200, 8, 0); });
  EXPECT_STREQ(e.what(), "size is not a multiple of 32 bytes");
}

TEST_F(CardDmaTest, RejectedTransfersLeaveTheChannelStopped) {
  struct Case {
    uint32_t ch;
    uint64_t start, size;
    uint32_t tlp;
    const char* text;
  };
  // Each case breaks one rule. In the third, 1000 is three TLPs of 256 plus 232 bytes. The zero
  // TLP needs a check of its own, as the multiple test would otherwise divide by zero.
  const Case cases[] = {
      {0, 0, 4096, 256, "dst or size is zero"},
      {0, 0x10000, 0, 256, "dst or size is zero"},
      {0, 0x10000, 1000, 256, "size is not a multiple of tlp"},
      {0, 0x10000, 4096, 0, "tlp is zero"},
  };
  for (const Case& c : cases) {
    // The channel is enabled before each call, so the check below proves that it is stopped even
    // though the parameters are refused. An earlier transfer does not go on after a rejected one.
    sim().poke(0, VELNOR_DMA_ENABLE, 0x1);
    VelnorException e = thrown([&] { card.dma_to_host(c.ch, c.start, c.size, c.tlp, 1); });
    EXPECT_EQ(e.getErrorId(), 5u);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(sim().peek(0, VELNOR_DMA_ENABLE) & 1, 0u) << c.text;
  }
}

// Channels end at 15 and interrupts at 7. The number selects a register offset or a mask bit, so
// it has to be checked before use; the empty trace shows that neither a register nor the driver
// was touched.
TEST_F(CardDmaTest, ChannelAndInterruptNumbersAreCheckedBeforeAnyAccess) {
  const std::vector<std::function<void()>> channelCalls = {
      [&] { card.dma_to_host(16, 0x10000, 4096, 256, 1); },
      [&] { card.dma_from_host(99, 0x10000, 4096, 256, 1); },
      [&] { card.dma_stop(16); },
      [&] { card.dma_wait(16); },
      [&] { card.dma_advance_from_host_ptr(0xFFFFFFFF, 0x10000, 4096, 64); },
  };
  for (const auto& call : channelCalls) {
    VelnorException e = thrown(call);
    EXPECT_EQ(e.getErrorId(), 5u);
    EXPECT_STREQ(e.what(), "Parameter channel is out of range");
  }
  const std::vector<std::function<void()>> interruptCalls = {
      [&] { card.irq_enable(8); },         [&] { card.irq_disable(8); },
      [&] { card.irq_wait(8); },           [&] { card.irq_cancel(8); },
      [&] { card.irq_clear(0xFFFFFFFE); }, [&] { card.irq_reset_counters(100); },
  };
  for (const auto& call : interruptCalls) {
    VelnorException e = thrown(call);
    EXPECT_EQ(e.getErrorId(), 5u);
    EXPECT_STREQ(e.what(), "Parameter interrupt is out of range");
  }
  EXPECT_TRUE(world.trace().empty());
}

TEST_F(CardDmaTest, AdvanceFromHostPointerWrapsWithTwoWrites) {
  const uint64_t start = 0x10000, size = 0x1000;
  // The pointer starts at 0x10FE0. Adding 64 gives 0x11020, beyond the end at 0x11000, so a second
  // step takes off the size of 0x1000 and leaves 0x10020. Both values go through the register, as
  // the trace shows.
  sim().poke(0, 0x18, start + size - 32);
  card.dma_advance_from_host_ptr(0, start, size, 64);
  EXPECT_THAT(world.trace(), ElementsAre("R64 BAR0+0x18", "W64 BAR0+0x18 0x11020", "R64 BAR0+0x18",
                                         "W64 BAR0+0x18 0x10020"));
}

TEST_F(CardDmaTest, StopResetsAndWaits) {
  // Channels 0 and 2 are enabled. Stopping channel 2 must keep channel 0 running, so 0x5 becomes
  // 0x1.
  sim().poke(0, VELNOR_DMA_ENABLE, 0x5);
  card.dma_stop(2);
  card.dma_fifo_flush();
  card.dma_reset();
  card.soft_reset();
  card.registers_reset();
  EXPECT_THAT(world.trace(),
              ElementsAre("R32 BAR0+0x400", "W32 BAR0+0x400 0x1", "W32 BAR0+0x410 0x1",
                          "W32 BAR0+0x420 0x1", "W32 BAR0+0x430 0x1", "W32 BAR0+0x440 0x1"));
  card.dma_wait(2);  // already clear: returns at once
  // The wait uses this timer for its time-out. It has to be disarmed on return, or SIGVTALRM would
  // arrive later, in the middle of unrelated code.
  itimerval timer;
  getitimer(ITIMER_VIRTUAL, &timer);
  EXPECT_EQ(timer.it_value.tv_sec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);
}

TEST_F(CardDmaTest, WaitTimesOutAfterOneSecondOfProcessorTime) {
  // With the engine paused nothing clears the enable bit, so the wait can end only through its
  // timer. ITIMER_VIRTUAL counts processor time and not wall-clock time, so the wait must keep
  // using the processor to reach its limit.
  sim().poke(0, VELNOR_DMA_ENABLE, 0x1);
  VelnorException e = thrown([&] { card.dma_wait(0); });
  EXPECT_EQ(e.getErrorId(), 7u);
  EXPECT_STREQ(e.what(), "Timeout");
}

TEST_F(CardDmaTest, MaxTlpFromTheDriverCode) {
  // The size is 128 shifted left by the code, so code 5 gives 4096.
  const std::pair<int, int> codes[] = {{0, 128}, {1, 256}, {2, 512}, {5, 4096}};
  for (const auto& c : codes) {
    world.driver.setTlpCode(c.first);
    EXPECT_EQ(card.dma_max_tlp_bytes(), c.second);
  }
  // Codes outside 0 to 5 have to be refused before the shift: 6 would give 8192, and shifting by
  // 31 or by a negative number gives no usable int.
  for (int bad : {6, 31, -1}) {
    world.driver.setTlpCode(bad);
    VelnorException e = thrown([&] { card.dma_max_tlp_bytes(); });
    EXPECT_EQ(e.getErrorId(), 4u);
    EXPECT_THAT(e.what(), HasSubstr("out of range"));
  }
  world.driver.failRequest(VELNOR_GET_TLP);
  EXPECT_STREQ(thrown([&] { card.dma_max_tlp_bytes(); }).what(), "Error from ioctl(GET_TLP)");
}

// ---------------------------------------------------------------- interrupts

TEST_F(CardDmaTest, EnableAllSetsEachMaskBitBeforeItsRequest) {
  // Enabling all is done one interrupt at a time. For each, the mask register is read, written
  // with one more bit, 0x1, 0x3, 0x7 up to 0xff, and then the driver is asked to enable that
  // interrupt.
  card.irq_enable(VELNOR_ALL_IRQS);
  std::vector<std::string> expected;
  uint32_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    mask |= 1u << i;
    expected.push_back("R32 BAR1+0x100");
    expected.push_back("W32 BAR1+0x100 0x" + (std::stringstream() << std::hex << mask).str());
    expected.push_back("ioctl ENABLE_IRQ " + std::to_string(i));
    EXPECT_TRUE(world.driver.interruptEnabled(0, i));
  }
  EXPECT_THAT(world.trace(), ElementsAreArray(expected));

  world.driver.clearTrace();
  // All eight bits are set from the step before, so clearing bit 2 turns 0xff into 0xfb.
  card.irq_disable(2);
  EXPECT_THAT(world.trace(),
              ElementsAre("R32 BAR1+0x100", "W32 BAR1+0x100 0xfb", "ioctl DISABLE_IRQ 2"));
  world.driver.clearTrace();
  card.irq_clear(VELNOR_ALL_IRQS);
  card.irq_reset_counters(3);
  // Eight CLEAR_IRQ requests, one for each interrupt, and the single counter reset. None of them
  // touches a register.
  EXPECT_EQ(world.trace().size(), 9u);
  EXPECT_EQ(world.trace().back(), "ioctl RESET_IRQ_COUNTERS 3");
}

TEST_F(CardDmaTest, WaitIsReleasedByCancelAndSurvivesSignals) {
  // The first request fails with EINTR, as if a signal had arrived. irq_wait has to issue it again
  // instead of returning or throwing, which is why the trace shows the wait twice.
  world.driver.failRequestTimes(VELNOR_WAIT_IRQ, 1, EINTR);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    card.irq_wait(VELNOR_ALL_IRQS);
    done = true;
  });
  // The cancel may be sent only once the thread is inside the driver's wait; sent earlier, it
  // might release nobody and the join would hang.
  EXPECT_TRUE(orvan4test::waitFor([&] { return world.driver.waiters(0, 2) != 0; }));
  EXPECT_FALSE(done.load());
  // The thread waits for all interrupts, 4294967295 in the trace, and cancelling a single one, 2,
  // is enough to release it.
  card.irq_cancel(2);
  waiter.join();
  EXPECT_THAT(world.trace(), ElementsAre("ioctl WAIT_IRQ 4294967295", "ioctl WAIT_IRQ 4294967295",
                                         "ioctl CANCEL_IRQ_WAIT 2"));
}

TEST_F(CardDmaTest, FailedInterruptRequestsName) {
  // The loop pairs this table with the calls below by index, so both lists must stay in the same
  // order.
  const std::pair<unsigned long, const char*> cases[] = {
      {VELNOR_WAIT_IRQ, "Error from ioctl(WAIT_IRQ)"},
      {VELNOR_CANCEL_IRQ_WAIT, "Error from ioctl(CANCEL_IRQ_WAIT)"},
      {VELNOR_RESET_IRQ_COUNTERS, "Error from ioctl(RESET_IRQ_COUNTERS)"},
      {VELNOR_ENABLE_IRQ, "Error from ioctl(ENABLE_IRQ)"},
      {VELNOR_DISABLE_IRQ, "Error from ioctl(DISABLE_IRQ)"},
      {VELNOR_CLEAR_IRQ, "Error from ioctl(CLEAR_IRQ)"},
  };
  // All requests fail at once. Enabling and disabling write the mask register before their
  // request, so there the exception comes after the mask has already changed.
  for (const auto& c : cases) world.driver.failRequest(c.first);
  const std::vector<std::function<void()>> calls = {
      [&] { card.irq_wait(1); },           [&] { card.irq_cancel(1); },
      [&] { card.irq_reset_counters(1); }, [&] { card.irq_enable(1); },
      [&] { card.irq_disable(1); },        [&] { card.irq_clear(1); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    VelnorException e = thrown(calls[i]);
    EXPECT_EQ(e.getErrorId(), 4u);
    EXPECT_STREQ(e.what(), cases[i].second);
  }
}

// ---------------------------------------------------------------- BAR2 by name

TEST_F(CardDmaTest, RegistersAndBitfieldsByName) {
  EXPECT_EQ(card.cfg_get_option("card_type"), 711u);
  // The interrupts field is the upper byte of 0xA5C3, hence 0xA5, while the register read returns
  // the whole value.
  sim().poke(2, 0x40, 0xA5C3);
  EXPECT_EQ(card.cfg_get_option("GENERIC_CONSTANTS_INTERRUPTS"), 0xA5u);
  EXPECT_EQ(card.cfg_get_reg("Generic_Constants"), 0xA5C3u);

  sim().poke(2, 0x30, 0x123400);
  sim().poke(2, 0x1050, 0x42);
  world.driver.clearTrace();
  // 0x1FF is cut to the field's 8 bits, giving 0x1234ff with the upper bits kept. One read and one
  // write are enough here, with no cleared value in between.
  card.cfg_set_option("STATUS_LEDS", 0x1FF);
  // A trigger field with mask 0: the register is written back as read, 0x42, and the 7 is dropped.
  card.cfg_set_option("LFSR_LOAD_SEED", 7);
  EXPECT_THAT(world.trace(), ElementsAre("R64 BAR2+0x30", "W64 BAR2+0x30 0x1234ff",
                                         "R64 BAR2+0x1050", "W64 BAR2+0x1050 0x42"));

  // Messages repeat the name with the caller's own spelling, although the lookup ignores case.
  // Unknown names and read-only targets share error id 10 and differ only in the text.
  const std::pair<std::function<void()>, const char*> failures[] = {
      {[&] { card.cfg_get_reg("No_Such"); }, "Register No_Such does not exist!"},
      {[&] { card.cfg_set_reg("No_Such", 1); }, "Register No_Such does not exist!"},
      {[&] { card.cfg_set_reg("Card_Type", 1); }, "Register Card_Type not writeable!"},
      {[&] { card.cfg_get_option("No_Field"); }, "Bitfield No_Field does not exist!"},
      {[&] { card.cfg_set_option("No_Field", 1); }, "Bitfield No_Field does not exist!"},
      {[&] { card.cfg_set_option("i2c_rd_i2c_dout", 1); },
       "Bitfield i2c_rd_i2c_dout not writeable!"},
  };
  for (const auto& f : failures) {
    VelnorException e = thrown(f.first);
    EXPECT_EQ(e.getErrorId(), 10u);
    EXPECT_STREQ(e.what(), f.second);
  }
  // Names of any length are looked up and reported whole.
  const std::string longName = "status_leds" + std::string(5000, 'x');
  EXPECT_EQ(thrown([&] { card.cfg_get_option(longName.c_str()); }).what(),
            "Bitfield " + longName + " does not exist!");
  uint64_t value = 0;
  // Captured only to keep the 5000-character message out of the test's output; the text is thrown
  // away below.
  testing::internal::CaptureStdout();
  EXPECT_EQ(regmap_cfg_get_reg(reinterpret_cast<uint64_t>(card.openBackDoor(2)), longName.c_str(),
                               &value),
            REGMAP_NO_SUCH_NAME);
  testing::internal::GetCapturedStdout();
}

// A null name is handled as an unknown one. The message shows it as empty, which leaves two spaces
// in the text, and no register is accessed.
TEST_F(CardDmaTest, MissingNamesAreReportedAsUnknown) {
  const std::pair<std::function<void()>, const char*> failures[] = {
      {[&] { card.cfg_get_reg(nullptr); }, "Register  does not exist!"},
      {[&] { card.cfg_set_reg(nullptr, 1); }, "Register  does not exist!"},
      {[&] { card.cfg_get_option(nullptr); }, "Bitfield  does not exist!"},
      {[&] { card.cfg_set_option(nullptr, 1); }, "Bitfield  does not exist!"},
  };
  for (const auto& f : failures) {
    VelnorException e = thrown(f.first);
    EXPECT_EQ(e.getErrorId(), 10u);
    EXPECT_STREQ(e.what(), f.second);
  }
  const uint64_t base = reinterpret_cast<uint64_t>(card.openBackDoor(2));
  uint64_t value = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(regmap_cfg_get_reg(base, nullptr, &value), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_set_reg(base, nullptr, 1), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_get_option(base, nullptr, &value), REGMAP_NO_SUCH_NAME);
  EXPECT_EQ(regmap_cfg_set_option(base, nullptr, 1), REGMAP_NO_SUCH_NAME);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Register does not exist!\nRegister  does not exist!\n"
            "Bitfield does not exist!\nBitfield  does not exist!\n");
  EXPECT_TRUE(world.trace().empty());
  // Helpers given null: the first has to return without touching memory, the second reports -1
  // like a text without a colon.
  VelnorCard::str_upper(nullptr);
  uint64_t first = 0, second = 0;
  EXPECT_EQ(VelnorCard::check_digic_value2(nullptr, &first, &second), -1);
}

TEST(CardTextTest, UpperCaseAndDigicValues) {
  // The byte 0xe9 lies outside ASCII and is negative where char is signed. It must pass through
  // unchanged while the letters around it are raised.
  char text[] = "sfp2-1\xe9x";
  VelnorCard::str_upper(text);
  EXPECT_STREQ(text, "SFP2-1\xe9X");

  struct Case {
    const char* text;
    int result;
    uint64_t first, second;
  };
  // The prefix picks the number base: 0x10 is 16 and 010 is octal 8. Results are written as far as
  // parsing gets: -1 leaves both at 99, -2 has stored the 1 of "1x" but not the second number. A
  // second number of 0 gives -3, the same as a missing one.
  const Case cases[] = {
      {"12:34", 0, 12, 34}, {"0x10:010", 0, 16, 8}, {"12", -1, 99, 99},
      {"1x:34", -2, 1, 99}, {"12:0", -3, 12, 0},    {"12:", -3, 12, 0},
  };
  for (const Case& c : cases) {
    uint64_t first = 99, second = 99;
    EXPECT_EQ(VelnorCard::check_digic_value2(c.text, &first, &second), c.result) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
  }
}

// ---------------------------------------------------------------- I2C

using Transfer = SimVelnorCard::I2cTransfer;

TEST(CardI2cTest, DeviceWriteOnModel709SelectsBothSwitches) {
  CardWorld world(modelConfig(709));
  VelnorCard card;
  card.card_open(0);
  // On this model the name stands for a port on each of two switches. Each gets a mask with one
  // bit set, 16 for port 4 and 2 for port 1. Both have to be written before the device, which
  // answers only once its path is connected.
  card.i2c_devices_write("sfp2-1", 0x12, 0x34);
  EXPECT_THAT(world.driver.card(0).i2cTransfers(),
              ElementsAre(Transfer{Transfer::kWriteByte, 0x74, 16, 0},
                          Transfer{Transfer::kWriteByte, 0x75, 2, 0},
                          Transfer{Transfer::kWriteTwoBytes, 0x50, 0x12, 0x34}));
  EXPECT_EQ(world.driver.card(0).i2cRegister(0x50, 0x12), 0x34);
  card.card_close();
}

TEST(CardI2cTest, NumericDeviceReadPerModel) {
  for (int model : {711, 709}) {
    CardWorld world(modelConfig(model));
    VelnorCard card;
    card.card_open(0);
    world.driver.card(0).setI2cRegister(0x50, 0x07, 0xC8);
    world.driver.clearTrace();
    uint8_t value = 0;
    // Port 2 becomes the mask 1 << 2 = 4. Model 711 has one switch, at 0x70. Model 709 has two,
    // and the second is written with 0, so that no port left open there by an earlier access stays
    // connected.
    card.i2c_devices_read("2:0x50", 0x07, &value);
    EXPECT_EQ(value, 0xC8);
    std::vector<Transfer> expected;
    if (model == 711) {
      expected = {{Transfer::kWriteByte, 0x70, 4, 0}, {Transfer::kRead, 0x50, 0x07, 0}};
    } else {
      expected = {{Transfer::kWriteByte, 0x74, 4, 0},
                  {Transfer::kWriteByte, 0x75, 0, 0},
                  {Transfer::kRead, 0x50, 0x07, 0}};
    }
    EXPECT_THAT(world.driver.card(0).i2cTransfers(), ElementsAreArray(expected)) << model;
    // The read: command, pop, then the data word with the FIFO empty.
    std::vector<std::string> trace = world.trace();
    // The low byte is the address 0x50 shifted left with the read bit added, 0xa1, and the byte
    // above it is the register number 0x07.
    EXPECT_THAT(trace, ::testing::Contains("W64 BAR2+0x2310 0x10007a1"));
    EXPECT_THAT(trace, ::testing::Contains("W64 BAR2+0x2320 0x1"));
    EXPECT_EQ(trace.back(), "R64 BAR2+0x2320");
    card.card_close();
  }
}

TEST(CardI2cTest, DeviceTexts) {
  CardWorld world(modelConfig(709));
  VelnorCard card;
  card.card_open(0);
  struct Case {
    const char* text;
    int code;
    uint8_t mask1, mask2, address;
  };
  // Codes are 0 for success, 1 for an unknown name, 2 for a bad port and 3 for a bad address.
  // Parts parsed before the error keep their values: "1:2:3:4" has set masks 2 and 4 before its
  // address fails. Ports run from 0 to 7 and addresses up to 127, so "0:127" passes and "1:0x80"
  // does not.
  const Case cases[] = {
      {"usr_clk", 0, 1, 0, 0x5D}, {"REC_CLOCK", 0, 128, 0, 0x68}, {"sfp4-2", 0, 16, 8, 0x51},
      {"2:0x50", 0, 4, 0, 0x50},  {"1:2:0x50", 0, 2, 4, 0x50},    {"1:2:3:4", 3, 2, 4, 0},
      {"no_such", 1, 0, 0, 0},    {"CLOCK_RAM", 1, 0, 0, 0},      {"8:0x50", 2, 0, 0, 0},
      {"x:0x50", 2, 0, 0, 0},     {"1:-1:0x50", 2, 2, 0, 0},      {"1:0x80", 3, 2, 0, 0},
      {"1:fifty", 3, 2, 0, 0},    {"0:127", 0, 1, 0, 127},        {":5", 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a 0 in the table also shows that the parser did not set that output.
    uint8_t mask1 = 0, mask2 = 0, address = 0;
    EXPECT_EQ(card.i2c_parse_address(c.text, &mask1, &mask2, &address), c.code) << c.text;
    EXPECT_EQ(mask1, c.mask1) << c.text;
    EXPECT_EQ(mask2, c.mask2) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
  const std::pair<const char*, const char*> failures[] = {{"no_such", "Device does not exist"},
                                                          {"9:0x50", "Invalid port"},
                                                          {"1:0x99", "Invalid address"}};
  for (const auto& f : failures) {
    VelnorException e = thrown([&] { card.i2c_devices_write(f.first, 0, 0); });
    EXPECT_EQ(e.getErrorId(), 6u);
    EXPECT_STREQ(e.what(), f.second);
    uint8_t value;
    EXPECT_STREQ(thrown([&] { card.i2c_devices_read(f.first, 0, &value); }).what(), f.second);
  }
  // The text is parsed in full before anything is sent, so a bad address after a valid port, as in
  // "1:0x99", does not switch the bus either.
  EXPECT_TRUE(world.driver.card(0).i2cTransfers().empty());
  card.card_close();
}

// Slave addresses have 7 bits. A wider one would lose its top bit when shifted to make room for
// the read bit, 0x80 turning into address 0. The empty transfer list shows that the switches are
// not set either.
TEST(CardI2cTest, WideSlaveAddressesAreRefusedBeforeTheBus) {
  CardWorld world(modelConfig(709));
  VelnorCard card;
  card.card_open(0);
  const std::vector<std::function<void()>> calls = {
      [&] { card.i2c_write_byte(0x80, 1); },
      [&] { card.i2c_write_byte_to_addr(0xD0, 1, 2); },
      [&] { card.i2c_read_byte(0xFF, 1); },
      [&] { card.i2c_write(16, 2, 0x80, 1, 2); },
      [&] { card.i2c_read(16, 2, 0x81, 1); },
  };
  for (const auto& call : calls) {
    VelnorException e = thrown(call);
    EXPECT_EQ(e.getErrorId(), 6u);
    EXPECT_STREQ(e.what(), "Invalid address");
  }
  EXPECT_TRUE(world.driver.card(0).i2cTransfers().empty());
  card.card_close();
}

TEST(CardI2cTest, UnknownModelHasNoSwitchesAndNoDeviceNames) {
  CardWorld world(modelConfig(1234));
  VelnorCard card;
  card.card_open(0);
  uint8_t mask1 = 0, mask2 = 0, address = 0;
  EXPECT_EQ(card.i2c_parse_address("ADN2814", &mask1, &mask2, &address), 1);
  // With no switches known for this model, port 3 is accepted but selects nothing, and the only
  // transfer is the write to the device itself.
  card.i2c_devices_write("3:0x40", 1, 2);
  EXPECT_THAT(world.driver.card(0).i2cTransfers(),
              ElementsAre(Transfer{Transfer::kWriteTwoBytes, 0x40, 1, 2}));
  card.card_close();
}

TEST(CardI2cTest, ReadThatLeavesDataInTheFifoFails) {
  CardWorld world;
  VelnorCard card;
  card.card_open(0);
  // A read should take exactly one data word out of the FIFO. Anything left over would be returned
  // by the next read as its own result, so the call fails instead.
  world.driver.card(0).setI2cReadLeavesData(true);
  VelnorException e = thrown([&] { card.i2c_read_byte(0x50, 1); });
  EXPECT_EQ(e.getErrorId(), 6u);
  EXPECT_STREQ(e.what(), "i2c_read_byte has failed because I2C_EMPTY_FLAG was not set");
  card.card_close();
}

TEST(CardI2cTest, FullFifoTimesOut) {
  CardWorld world;
  VelnorCard card;
  card.card_open(0);
  world.driver.card(0).setI2cFifoStuckFull(true);
  // The time-out counts the whole process's processor time; burn some so
  // that the pausing wait ends soon.
  std::atomic<bool> stop{false};
  std::thread burner([&] {
    // volatile keeps the compiler from dropping a loop whose result is not used.
    volatile uint64_t x = 0;
    while (!stop.load()) ++x;
  });
  VelnorException e = thrown([&] { card.i2c_write_byte(0x70, 1); });
  // The thread is stopped and joined before the checks, so that it is gone however they turn out.
  stop = true;
  burner.join();
  EXPECT_EQ(e.getErrorId(), 7u);
  EXPECT_STREQ(e.what(), "Timeout");
  // The wait for space in the FIFO comes before the command is written, so after a time-out the
  // bus has seen nothing.
  EXPECT_TRUE(world.driver.card(0).i2cTransfers().empty());
  card.card_close();
}

}  // namespace
}  // namespace orvan4
