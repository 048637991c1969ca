// AvailableMemory tells how much more memory this process can take before
// the kernel's out-of-memory killer steps in: the host's MemAvailable, cut
// to what the process's memory cgroup (v1 or v2) and its parents still allow.
#ifndef ORVAN4_AVAILABLEMEMORY_H
#define ORVAN4_AVAILABLEMEMORY_H

#include <cstdint>
#include <limits>
#include <string>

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

}  // namespace orvan4

#endif  // ORVAN4_AVAILABLEMEMORY_H
