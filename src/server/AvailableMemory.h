// AvailableMemory tells how much more memory this process can take before
// the kernel's out-of-memory killer steps in: the host's MemAvailable, cut
// to what the process's memory cgroup (v1 or v2) and its parents still allow;
// and how much of a set of ring buffers would have to come from it rather
// than from the cmem_rcc driver's own pool. Called on the thread that builds
// receivers, before it builds them.
#ifndef ORVAN4_AVAILABLEMEMORY_H
#define ORVAN4_AVAILABLEMEMORY_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvan4 {

struct AvailableMemory {
  // Bytes; the largest value when nothing could be read.
  uint64_t bytes = std::numeric_limits<uint64_t>::max();
  // What sets the bound, for messages: "MemAvailable" or
  // "memory cgroup <path>".
  std::string limitedBy;
};

// Reads /proc/meminfo, /proc/self/cgroup and the cgroup files under
// /sys/fs/cgroup, each path prefixed with root ("" for the live system).
// A cgroup's room is its limit less its usage, page cache that can be
// dropped (inactive_file) not counted as used.
AvailableMemory availableMemory(const std::string& root = "");

// What a set of rings asks of the memory the process can take.
struct RingMemory {
  uint64_t heapBytes = 0;     // rings the driver would not give
  uint64_t driverBytes = 0;   // rings it would give
  AvailableMemory available;  // read while the driver's rings were held
};

// Asks the cmem_rcc driver (through DeviceAccess) for each ring (sizes in
// bytes, in building order) and holds what it gives, as building the
// receivers will; reads availableMemory(root) meanwhile (a driver that takes
// its buffers from the system's memory has taken them then), and gives
// every buffer back. A ring the driver refuses is a heap ring: every
// receiver falls back to the heap (a PCIe receiver refuses the heap ring
// only once it has it).
RingMemory ringMemory(const std::vector<uint64_t>& rings, const std::string& root = "");

// "" when heapBytes leave `headroom` bytes of what is available, else the
// reason (for the refusal of a pipeline).
std::string ringShortfall(const RingMemory& memory, uint64_t headroom);

}  // namespace orvan4

#endif  // ORVAN4_AVAILABLEMEMORY_H
