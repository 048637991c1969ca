// The register map of the Velnor card's BAR2: tables of its named 64-bit
// registers, their bitfields and register groups, and lookups by name that
// report by return code and on standard output.
#ifndef REGMAP_SYMBOL_H
#define REGMAP_SYMBOL_H

#include <cstdint>

#define REGMAP_REG_READ 1
#define REGMAP_REG_WRITE 2
#define REGMAP_GROUP_MAX_REGISTERS 1000

// Return codes of the regmap_cfg_* functions.
#define REGMAP_OK 0
#define REGMAP_NOT_READABLE 1
#define REGMAP_NOT_WRITABLE 2
#define REGMAP_NO_SUCH_NAME 3

extern "C" {

typedef struct {
  const char* name;  // upper case
  const char* description;
  uint64_t offset;  // byte offset from the BAR2 base
  uint32_t flags;   // REGMAP_REG_READ | REGMAP_REG_WRITE
  uint32_t attribute;
} regmap_register_t;

typedef struct {
  const char* name;  // register name, or register name "_" field name
  const char* description;
  uint64_t offset;  // of the register that holds the field
  uint64_t mask;    // 0 for a trigger field: the write is the effect
  uint32_t lo;      // shift of the field
  uint32_t hi;      // 0xFFFFFFFF for a trigger field
  uint32_t flags;
  uint32_t attribute;
} regmap_bitfield_t;

typedef struct {
  const char* name;
  const char* description;
  int index[REGMAP_GROUP_MAX_REGISTERS];  // into regmap_registers, ended by -1
} regmap_group_t;

// Each table ends with a record whose name is null.
extern const regmap_register_t regmap_registers[];
extern const regmap_bitfield_t regmap_bitfields[];
extern const regmap_group_t regmap_groups[];

// base is the BAR2 base in the process; names match without regard to case.
int regmap_cfg_get_reg(uint64_t base, const char* name, uint64_t* value);
int regmap_cfg_set_reg(uint64_t base, const char* name, uint64_t value);
int regmap_cfg_get_option(uint64_t base, const char* name, uint64_t* value);
int regmap_cfg_set_option(uint64_t base, const char* name, uint64_t value);

// The lookups shared with the card class: null when the name is unknown.
const regmap_register_t* regmap_find_register(const char* name);
const regmap_bitfield_t* regmap_find_bitfield(const char* name);
// Upper-cases a text in place, byte by byte.
void regmap_str_upper(char* text);
// The value of a bitfield within its register's word.
uint64_t regmap_field_value(const regmap_bitfield_t* field, uint64_t word);

}  // extern "C"

#endif  // REGMAP_SYMBOL_H
