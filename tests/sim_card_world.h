// Test fixture: a simulated machine whose Velnor cards DMA into the buffers
// of a simulated cmem_rcc, installed as the process's device access while it
// lives.
#ifndef ORVAN4_TESTS_SIM_CARD_WORLD_H
#define ORVAN4_TESTS_SIM_CARD_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceAccess.h"
#include "SimCmemDriver.h"
#include "SimDeviceAccess.h"
#include "SimVelnorDriver.h"

namespace orvan4test {

// Access is the device access to install: SimDeviceAccess or a test's
// variant of it.
template <typename Access = orvan4::SimDeviceAccess>
class SimCardWorld {
 public:
  // Without cmem or without the driver the machine lacks /dev/cmem_rcc or
  // /dev/velnor.
  explicit SimCardWorld(
      const orvan4::SimVelnorCard::Config& config = orvan4::SimVelnorCard::Config(),
      int cards = 2, bool withCmem = true, bool withDriver = true)
      : driver(
            cards, [this](uint64_t p, uint64_t n) { return cmem.memoryAt(p, n); }, config) {
    if (withCmem) access.addDriver(orvan4::SimCmemDriver::kPath, &cmem);
    if (withDriver) access.addDriver(orvan4::SimVelnorDriver::kPath, &driver);
    orvan4::DeviceAccess::install(&access);
  }
  ~SimCardWorld() { orvan4::DeviceAccess::install(nullptr); }

  SimCardWorld(const SimCardWorld&) = delete;
  SimCardWorld& operator=(const SimCardWorld&) = delete;

  // The driver's trace, one line an event.
  std::vector<std::string> trace() {
    std::vector<std::string> lines;
    for (const auto& event : driver.trace()) lines.push_back(event.text());
    return lines;
  }

  orvan4::SimCmemDriver cmem;
  orvan4::SimVelnorDriver driver;
  Access access;
};

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_SIM_CARD_WORLD_H
