// The register and bitfield tables of the Timepix4 chip: TPX4_REG names
// every register with its address, instances and width, TPX4_FIELD every
// bitfield with its register, bit position and access. Constant data, read
// from any thread; Tpx4Connection selects and describes rows of them.
#ifndef ORVAN4_TPX4REGISTERTABLES_H_
#define ORVAN4_TPX4REGISTERTABLES_H_

#include <cstdint>

namespace orvan4 {

// One row of TPX4_REG.
struct tpx4reg_s {
  uint32_t address;         // address of instance 0
  const char* name;         // empty in the end row
  int count;                // instances at address .. address + count - 1
  int width;                // bytes per instance
  const char* description;
};

// One row of TPX4_FIELD.
struct tpx4field_s {
  uint32_t address;         // address of instance 0 of the holding register
  const char* name;         // empty in the end row
  int count;                // equal to the holding register's
  int bitOffset;            // lowest bit in the register value
  int bitCount;
  bool readOnly;
  const char* description;
};

// Registers (125 rows) and their bitfields (328 rows) in table order; each
// walk ends at the row with an empty name.
extern const tpx4reg_s TPX4_REG[];
extern const tpx4field_s TPX4_FIELD[];

}  // namespace orvan4

#endif  // ORVAN4_TPX4REGISTERTABLES_H_
