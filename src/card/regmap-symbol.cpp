/*
 * Holds the tables that describe a block of 64-bit device registers and the functions that read
 * and write them by name. A call looks the name up in a table, checks the record's access flags,
 * and only then touches the device through DeviceAccess at base plus offset. Register calls move
 * the whole word, while bitfield calls use the record's mask and shift to pick out or replace part
 * of it. The tables are constant, so the only state that changes is in the device itself.
 */
#include "regmap-symbol.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "DeviceAccess.h"

namespace {

// These short names keep the table rows narrow; they are the flag sets, the full 64-bit mask and
// the high-bit marker of trigger fields.
constexpr uint32_t R = REGMAP_REG_READ;
constexpr uint32_t RW = REGMAP_REG_READ | REGMAP_REG_WRITE;
constexpr uint64_t ALL = ~0ULL;
constexpr uint32_t TRIGGER_HI = 0xFFFFFFFF;

const char* const FULL = "Full Register";

// The base travels as an integer, so the byte offset is added before the cast and no pointer
// scaling comes in: offset 0x2310 is 0x2310 bytes. The volatile pointer marks each access as one
// with side effects.
volatile void* registerAddress(uint64_t base, uint64_t offset) {
  return reinterpret_cast<volatile void*>(base + offset);
}

// The access object is fetched anew on each call, here and in writeWord(), so neither helper keeps
// a reference to it between calls.
uint64_t readWord(uint64_t base, uint64_t offset) {
  return orvan4::DeviceAccess::current().read64(registerAddress(base, offset));
}

void writeWord(uint64_t base, uint64_t offset, uint64_t value) {
  orvan4::DeviceAccess::current().write64(registerAddress(base, offset), value);
}

// Shared by both tables, since it needs nothing of a record but its name. The scan is linear and
// compares whole names, so the start of a name finds nothing. A null name becomes an empty text,
// which equals no table name and gives null.
template <typename Record>
const Record* findByName(const Record* table, const char* name) {
  std::string upper(name ? name : "");
  // Works on a copy, so the caller's text stays as it is. For an empty string &upper[0] points at
  // the terminator, where the loop stops at once.
  regmap_str_upper(&upper[0]);
  // The record with the null name ends the scan; a table without it would be read past its end.
  for (const Record* record = table; record->name; ++record) {
    if (upper == record->name) return record;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// clang-format off
const regmap_register_t regmap_registers[] = {
    {"REG_MAP_VERSION", FULL, 0x0000, R, 1},
    {"BOARD_ID_TIMESTAMP", FULL, 0x0010, R, 1},
    {"BOARD_ID_SVN", FULL, 0x0020, R, 1},
    {"STATUS_LEDS", FULL, 0x0030, RW, 1},
    {"GENERIC_CONSTANTS", FULL, 0x0040, R, 1},
    {"CARD_TYPE", FULL, 0x0050, R, 1},
    {"LFSR_SEED_0", FULL, 0x1000, RW, 3},
    {"LFSR_SEED_1", FULL, 0x1010, RW, 3},
    {"LFSR_SEED_2", FULL, 0x1020, RW, 3},
    {"LFSR_SEED_3", FULL, 0x1030, RW, 3},
    {"APP_MUX", FULL, 0x1040, RW, 3},
    {"LFSR_LOAD_SEED", FULL, 0x1050, RW, 3},
    {"APP_ENABLE", FULL, 0x1060, RW, 3},
    {"MMCM_MAIN_PLL_LOCK", FULL, 0x2300, R, 1},
    {"I2C_WR", FULL, 0x2310, RW, 1},
    {"I2C_RD", FULL, 0x2320, RW, 1},
    {"FPGA_CORE_TEMP", FULL, 0x2330, R, 1},
    {"FPGA_CORE_VCCINT", FULL, 0x2340, R, 1},
    {"FPGA_CORE_VCCAUX", FULL, 0x2350, R, 1},
    {"FPGA_CORE_VCCBRAM", FULL, 0x2360, R, 1},
    {"FPGA_DNA", FULL, 0x2370, R, 3},
    {"INT_TEST_4", FULL, 0x2800, RW, 1},
    {"INT_TEST_5", FULL, 0x2810, RW, 1},
    {"WISHBONE_CONTROL", FULL, 0x4000, RW, 1},
    {"WISHBONE_WRITE", FULL, 0x4010, RW, 1},
    {"WISHBONE_READ", FULL, 0x4020, RW, 1},
    {"WISHBONE_STATUS", FULL, 0x4030, R, 1},
    {nullptr, nullptr, 0, 0, 0},
};

// Reading and writing use mask and lo, so these two must agree in each row: the slave address has
// mask 0xFE and therefore lo 1. A field's flags may be narrower than its register's:
// I2C_WR_I2C_FULL is read-only inside the writable I2C_WR. The extern declarations in the header
// give these const tables external linkage, which C++ would otherwise not do.
const regmap_bitfield_t regmap_bitfields[] = {
    {"REG_MAP_VERSION", "Register Map Version, 1.0 formatted as 0x0100", 0x0000, 0xFFFF, 0, 15, R, 1},
    {"BOARD_ID_TIMESTAMP", "Board ID Date / Time in BCD format YYMMDDhhmm", 0x0010, 0xFFFFFFFFFF, 0, 39, R, 1},
    {"BOARD_ID_SVN", "Board ID SVN Revision", 0x0020, 0xFFFF, 0, 15, R, 1},
    {"STATUS_LEDS", "Board GPIO Leds", 0x0030, 0xFF, 0, 7, RW, 1},
    {"GENERIC_CONSTANTS_INTERRUPTS", "Number of Interrupts", 0x0040, 0xFF00, 8, 15, R, 1},
    {"GENERIC_CONSTANTS_DESCRIPTORS", "Number of Descriptors", 0x0040, 0xFF, 0, 7, R, 1},
    {"CARD_TYPE", "Card type: 709 (0x2C5), 710 (0x2C6) or 711 (0x2C7)", 0x0050, ALL, 0, 63, R, 1},
    {"LFSR_SEED_0", "Least significant 64 bits of the LFSR seed", 0x1000, ALL, 0, 63, RW, 3},
    {"LFSR_SEED_1", "Bits 127 downto 64 of the LFSR seed", 0x1010, ALL, 0, 63, RW, 3},
    {"LFSR_SEED_2", "Bits 191 downto 128 of the LFSR seed", 0x1020, ALL, 0, 63, RW, 3},
    {"LFSR_SEED_3", "Bits 255 downto 192 of the LFSR seed", 0x1030, ALL, 0, 63, RW, 3},
    {"APP_MUX", "Switch between multiplier or LFSR. 0 = LFSR, 1 = loopback", 0x1040, 0x1, 0, 0, RW, 3},
    {"LFSR_LOAD_SEED",
     "Writing any value to this register triggers the LFSR module to reset to the LFSR_SEED value",
     0x1050, 0, 0, TRIGGER_HI, RW, 3},
    {"APP_ENABLE", "1 enables the LFSR module or the loopback (depending on APP_MUX), 0 disables the application",
     0x1060, 0x1, 0, 0, RW, 3},
    {"MMCM_MAIN_PLL_LOCK", "Main MMCM PLL Lock Status", 0x2300, 0x1, 0, 0, R, 1},
    {"I2C_WR_I2C_WREN", "Any write to this register triggers an I2C read or write sequence", 0x2310, 0, 0,
     TRIGGER_HI, RW, 1},
    {"I2C_WR_I2C_FULL", "I2C FIFO full", 0x2310, 0x2000000, 25, 25, R, 1},
    {"I2C_WR_WRITE_2BYTES", "Write two bytes", 0x2310, 0x1000000, 24, 24, RW, 1},
    {"I2C_WR_DATA_BYTE2", "Data byte 2", 0x2310, 0xFF0000, 16, 23, RW, 1},
    {"I2C_WR_DATA_BYTE1", "Data byte 1", 0x2310, 0xFF00, 8, 15, RW, 1},
    {"I2C_WR_SLAVE_ADDRESS", "Slave address", 0x2310, 0xFE, 1, 7, RW, 1},
    {"I2C_WR_READ_NOT_WRITE", "1 = read, 0 = write", 0x2310, 0x1, 0, 0, RW, 1},
    {"I2C_RD_I2C_RDEN", "Any write to this register pops the last I2C data from the FIFO", 0x2320, 0, 0,
     TRIGGER_HI, RW, 1},
    {"I2C_RD_I2C_EMPTY", "I2C FIFO Empty", 0x2320, 0x100, 8, 8, R, 1},
    {"I2C_RD_I2C_DOUT", "I2C READ Data", 0x2320, 0xFF, 0, 7, R, 1},
    {"FPGA_CORE_TEMP",
     "XADC temperature monitor of the FPGA core: degrees C = value * 503.975 / 4096 - 273.15 (Virtex-7), "
     "value * 502.9098 / 4096 - 273.8195 (Kintex UltraScale)",
     0x2330, 0xFFF, 0, 11, R, 1},
    {"FPGA_CORE_VCCINT", "XADC voltage measurement VCCINT = (FPGA_CORE_VCCINT *3.0)/4096", 0x2340, 0xFFF, 0, 11,
     R, 1},
    {"FPGA_CORE_VCCAUX", "XADC voltage measurement VCCAUX = (FPGA_CORE_VCCAUX *3.0)/4096", 0x2350, 0xFFF, 0, 11,
     R, 1},
    {"FPGA_CORE_VCCBRAM", "XADC voltage measurement VCCBRAM = (FPGA_CORE_VCCBRAM *3.0)/4096", 0x2360, 0xFFF, 0,
     11, R, 1},
    {"FPGA_DNA", "Unique identifier of the FPGA", 0x2370, ALL, 0, 63, R, 3},
    {"INT_TEST_4", "Fire a test MSIx interrupt #4", 0x2800, 0, 0, TRIGGER_HI, RW, 1},
    {"INT_TEST_5", "Fire a test MSIx interrupt #5", 0x2810, 0, 0, TRIGGER_HI, RW, 1},
    {"WISHBONE_CONTROL_WRITE_NOT_READ", "wishbone write command wishbone read command", 0x4000, 0x100000000,
     32, 32, RW, 1},
    {"WISHBONE_CONTROL_ADDRESS", "Slave address for Wishbone bus", 0x4000, 0xFFFFFFFF, 0, 31, RW, 1},
    {"WISHBONE_WRITE_WRITE_ENABLE",
     "Any write to this register triggers a write to the Velnor to Wishbone fifo", 0x4010, 0, 0, TRIGGER_HI,
     RW, 1},
    {"WISHBONE_WRITE_FULL", "Wishbone", 0x4010, 0x100000000, 32, 32, R, 1},
    {"WISHBONE_WRITE_DATA", "Wishbone", 0x4010, 0xFFFFFFFF, 0, 31, RW, 1},
    {"WISHBONE_READ_READ_ENABLE",
     "Any write to this register triggers a read from the Wishbone to Velnor fifo", 0x4020, 0, 0, TRIGGER_HI,
     RW, 1},
    {"WISHBONE_READ_EMPTY", "Indicates that the Wishbone to Velnor fifo is empty", 0x4020, 0x100000000, 32, 32,
     R, 1},
    {"WISHBONE_READ_DATA", "Wishbone read data", 0x4020, 0xFFFFFFFF, 0, 31, R, 1},
    {"WISHBONE_STATUS_INT", "interrupt", 0x4030, 0x10, 4, 4, R, 1},
    {"WISHBONE_STATUS_RETRY", "Interface is not ready to accept data cycle should be retried", 0x4030, 0x8, 3,
     3, R, 1},
    {"WISHBONE_STATUS_STALL", "When pipelined mode slave can't accept additional transactions in its queue",
     0x4030, 0x4, 2, 2, R, 1},
    {"WISHBONE_STATUS_ACKNOWLEDGE", "Indicates the termination of a normal bus cycle", 0x4030, 0x2, 1, 1, R, 1},
    {"WISHBONE_STATUS_ERROR", "Address not mapped by the crossbar", 0x4030, 0x1, 0, 0, R, 1},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

// The numbers are positions in regmap_registers, counted from 0: 6 is LFSR_SEED_0 and 13 is
// MMCM_MAIN_PLL_LOCK. A register inserted in the middle of that table shifts those behind it, so
// these lists must be changed along with it.
const regmap_group_t regmap_groups[] = {
    {"GEN", "Generic Board Information", {0, 1, 2, 3, 4, 5, -1}},
    {"APP", "Application specific registers", {6, 7, 8, 9, 10, 11, 12, -1}},
    {"HKC", "House Keeping Controls and Monitors", {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, -1}},
    {nullptr, nullptr, {-1}},
};
// clang-format on

void regmap_str_upper(char* text) {
  if (!text) return;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char above 0x7F may be.
  for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

const regmap_register_t* regmap_find_register(const char* name) {
  return findByName(regmap_registers, name);
}

const regmap_bitfield_t* regmap_find_bitfield(const char* name) {
  return findByName(regmap_bitfields, name);
}

// Masks first and shifts afterwards, so the result starts at bit 0. With word 0x0804,
// GENERIC_CONSTANTS_INTERRUPTS gives (0x0804 & 0xFF00) >> 8 = 8. A trigger field has mask 0 and
// gives 0. The remainder by 64 keeps the shift count within what C++ defines for a 64-bit word.
uint64_t regmap_field_value(const regmap_bitfield_t* field, uint64_t word) {
  return (word & field->mask) >> (field->lo % 64);
}

// Stores through value only on REGMAP_OK; on the other codes the caller's variable keeps its old
// content and the device is not accessed. The pointer is not checked, so it must be valid.
int regmap_cfg_get_reg(uint64_t base, const char* name, uint64_t* value) {
  const regmap_register_t* reg = regmap_find_register(name);
  if (!reg) {
    std::puts("Register does not exist!");
    return REGMAP_NO_SUCH_NAME;
  }
  if (!(reg->flags & REGMAP_REG_READ)) {
    std::puts("Register not readable!");
    return REGMAP_NOT_READABLE;
  }
  *value = readWord(base, reg->offset);
  return REGMAP_OK;
}

// Replaces the whole 64-bit word, including bits that belong to other fields of the register;
// regmap_cfg_set_option() is the call that keeps those.
int regmap_cfg_set_reg(uint64_t base, const char* name, uint64_t value) {
  const regmap_register_t* reg = regmap_find_register(name);
  if (!reg) {
    // A null name is printed as an empty text, because passing null for %s is undefined.
    std::printf("Register %s does not exist!\n", name ? name : "");
    return REGMAP_NO_SUCH_NAME;
  }
  if (!(reg->flags & REGMAP_REG_WRITE)) {
    std::puts("Register not writable!");
    return REGMAP_NOT_WRITABLE;
  }
  writeWord(base, reg->offset, value);
  return REGMAP_OK;
}

// The flags tested are those of the field, not those of the register around it. The full word is
// read and regmap_field_value() cuts the field out.
int regmap_cfg_get_option(uint64_t base, const char* name, uint64_t* value) {
  const regmap_bitfield_t* field = regmap_find_bitfield(name);
  if (!field) {
    std::puts("Bitfield does not exist!");
    return REGMAP_NO_SUCH_NAME;
  }
  if (!(field->flags & REGMAP_REG_READ)) {
    std::puts("Bitfield not readable!");
    return REGMAP_NOT_READABLE;
  }
  *value = regmap_field_value(field, readWord(base, field->offset));
  return REGMAP_OK;
}

// Changes one field and writes the register's other bits back as they were read. Bits of value
// that do not fit the field are dropped and the result is still REGMAP_OK: 0x1FF for
// I2C_WR_DATA_BYTE1 becomes 0x1FF00 after the shift and 0xFF00 after the mask.
int regmap_cfg_set_option(uint64_t base, const char* name, uint64_t value) {
  const regmap_bitfield_t* field = regmap_find_bitfield(name);
  if (!field) {
    std::printf("Bitfield %s does not exist!\n", name ? name : "");
    return REGMAP_NO_SUCH_NAME;
  }
  if (!(field->flags & REGMAP_REG_WRITE)) {
    std::puts("Bitfield not writable!");
    return REGMAP_NOT_WRITABLE;
  }
  // Two writes: the field cleared first, then the new value added.
  writeWord(base, field->offset, readWord(base, field->offset) & ~field->mask);
  // OR can only set bits, so it gives the right value because the write before has cleared the
  // field. The word is read again here, so this step builds on what the device returns after that
  // first write.
  writeWord(base, field->offset,
            readWord(base, field->offset) | ((value << (field->lo % 64)) & field->mask));
  return REGMAP_OK;
}

}  // extern "C"
