// The simulated board's own map of Timepix4 register addresses, instance
// counts and widths, kept apart from the board client's tables so that a
// slip in either shows up as a disagreement in the tests.
#ifndef ORVAN4SIM_SIMBOARDTPX4REGISTERS_H_
#define ORVAN4SIM_SIMBOARDTPX4REGISTERS_H_

#include <cstdint>
#include <vector>

namespace orvan4sim {

struct Tpx4RegisterSpan {
  uint32_t address;  // address of instance 0
  int count;         // instances at address .. address + count - 1
  int width;         // bytes per instance
  const char* name;
};

// Packet-readout registers of the two chip halves, read by polling.
constexpr uint32_t kPacketReadBottom = 0x4203;
constexpr uint32_t kPacketReadTop = 0xC203;
constexpr int kPacketReadWidth = 32;
// Chip identifier register (4 bytes).
constexpr uint32_t kChipIdRegister = 0x9000;

// Every register of the chip, in the order of the chip's register list.
const std::vector<Tpx4RegisterSpan>& tpx4Registers();

// The register whose instances hold the address, or null.
const Tpx4RegisterSpan* findTpx4Register(uint32_t address);

}  // namespace orvan4sim

#endif  // ORVAN4SIM_SIMBOARDTPX4REGISTERS_H_
