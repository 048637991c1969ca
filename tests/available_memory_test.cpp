// availableMemory() on made-up /proc and cgroup trees: MemAvailable, cgroup
// v2 and v1 limits on the process's own cgroup or a parent, page cache that
// can be dropped, and a container whose hierarchy is mounted at its own
// cgroup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "AvailableMemory.h"
#include "DeviceAccess.h"
#include "SimCmemDriver.h"
#include "SimDeviceAccess.h"
#include "temp_dir_testing.h"

namespace {

// Checks how much memory the server may use and whether a pipeline's ring buffers fit in it. The
// first test writes small file trees under a temporary root and passes that root to
// availableMemory(), so the host's own /proc and cgroups do not affect the expected numbers. The
// second feeds hand-made RingMemory values to ringShortfall() and compares the exact message,
// where an empty string means that the rings fit. The last runs ringMemory() against a simulated
// driver, which is installed process-wide through DeviceAccess and has to be taken out again at
// the end.
constexpr uint64_t kMiB = 1 << 20;
const std::string kMeminfo =
    "MemTotal:       24680220 kB\nMemFree:         1809088 kB\n"
    "MemAvailable:    8388608 kB\nBuffers:           12345 kB\n";  // 8 GiB
// 2^63 less 4096: a v1 cgroup without a limit shows a huge number where v2 shows the word "max",
// so it has to lose the comparison by its size.
const std::string kV1Unlimited = "9223372036854771712\n";

// One file tree and the answer expected from it; a file left out of the map does not exist under
// the root.
struct Case {
  const char* what;
  std::map<std::string, std::string> files;  // path under the root: text
  uint64_t bytes;
  // Names the tightest limit, and stays empty when nothing could be read and bytes is UINT64_MAX.
  std::string limitedBy;
};

TEST(AvailableMemory, ReadsMemAvailableAndTheCgroupLimits) {
  // Room in a cgroup is its limit less its usage, with inactive page cache taken off the usage:
  // the first v2 case gives 1024 - (512 - 128) = 640 MiB. Usage above the limit gives 0 instead of
  // wrapping round. The container case gives 1024 - (768 - 256) = 512 MiB, which needs
  // total_inactive_file; the inactive_file line of 1 byte is there to catch a mix-up of the two.
  // The smallest figure wins, so a 16 GiB limit leaves MemAvailable in force.
  const std::vector<Case> cases = {
      {"nothing readable", {}, UINT64_MAX, ""},
      {"MemAvailable alone", {{"/proc/meminfo", kMeminfo}}, 8192 * kMiB,
       "MemAvailable"},
      {"v2 limit on the own cgroup, inactive page cache not counted",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app.slice/daq.service\n"},
        {"/sys/fs/cgroup/app.slice/daq.service/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/app.slice/daq.service/memory.current", "536870912\n"},
        {"/sys/fs/cgroup/app.slice/daq.service/memory.stat",
         "anon 268435456\nfile 268435456\ninactive_file 134217728\n"}},
       640 * kMiB, "memory cgroup /app.slice/daq.service"},
      {"v2 without a limit of its own, under a limited parent",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app.slice/daq.service\n"},
        {"/sys/fs/cgroup/app.slice/daq.service/memory.max", "max\n"},
        {"/sys/fs/cgroup/app.slice/daq.service/memory.current", "100\n"},
        {"/sys/fs/cgroup/app.slice/memory.max", "2147483648\n"},
        {"/sys/fs/cgroup/app.slice/memory.current", "1073741824\n"}},
       1024 * kMiB, "memory cgroup /app.slice"},
      {"v1 memory controller among others, usage above the limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "5:cpu,memory:/batch/job7\n0::/\n"},
        {"/sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "104857600\n"},
        {"/sys/fs/cgroup/memory/batch/job7/memory.usage_in_bytes", "209715200\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1Unlimited}},
       0, "memory cgroup /batch/job7"},
      {"v1 in a container: the hierarchy is mounted at its own cgroup",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "4:memory:/docker/4c42f7d2\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "805306368\n"},
        {"/sys/fs/cgroup/memory/memory.stat",
         "cache 300000000\ninactive_file 1\ntotal_inactive_file 268435456\n"}},
       512 * kMiB, "memory cgroup /"},
      {"a cgroup limit above MemAvailable",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/big\n"},
        {"/sys/fs/cgroup/unified/big/memory.max", "17179869184\n"},
        {"/sys/fs/cgroup/unified/big/memory.current", "0\n"}},
       8192 * kMiB, "MemAvailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case, so that files of an earlier case cannot leak into the next.
    orvan4test::TempDir root;
    for (const auto& file : c.files) {
      // Joined as strings on purpose: the keys begin with a slash, and the path operator / would
      // drop the root before an absolute path.
      const std::filesystem::path path = root.path() + file.first;
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // availableMemory() reads it.
      std::ofstream(path) << file.second;
    }
    const orvan4::AvailableMemory memory = orvan4::availableMemory(root.path());
    EXPECT_EQ(memory.bytes, c.bytes);
    EXPECT_EQ(memory.limitedBy, c.limitedBy);
  }
}

// The check of a pipeline's heap rings against what is available, less the
// headroom kept for the server.
TEST(RingShortfall, HeapRingsMustLeaveTheHeadroom) {
  constexpr uint64_t kGiB = 1024 * kMiB;
  const auto memory = [](uint64_t heap, uint64_t driver, uint64_t available) {
    orvan4::RingMemory m;
    m.heapBytes = heap;
    m.driverBytes = driver;
    m.available.bytes = available;
    m.available.limitedBy = "MemAvailable";
    return m;
  };
  // Fits only cases with 8 GiB available and 256 MiB of headroom; the case with another headroom
  // spells out its whole message.
  const std::string tail = " exceed the memory available to the server: 8589934592 bytes "
                           "(MemAvailable), less 268435456 bytes kept for the server itself";
  struct Case {
    const char* what;
    orvan4::RingMemory memory;
    uint64_t headroom;
    std::string shortfall;
  };
  // The boundary is inclusive: 7936 + 256 MiB is exactly 8 GiB and passes, one byte more fails.
  // With 9 GiB of headroom a plain unsigned 8 - 9 GiB would wrap to a huge value and let the rings
  // through. Driver bytes do not count against the available memory, so 64 GiB of them pass even
  // with 0 bytes available.
  const std::vector<Case> cases = {
      {"rings and headroom just fit", memory(7936 * kMiB, 0, 8 * kGiB), 256 * kMiB, ""},
      {"one byte more", memory(7936 * kMiB + 1, 0, 8 * kGiB), 256 * kMiB,
       "Ring buffers of 8321499137 bytes in all" + tail},
      {"the headroom alone is more than there is", memory(1, 0, 8 * kGiB), 9 * kGiB,
       "Ring buffers of 1 bytes in all exceed the memory available to the server: "
       "8589934592 bytes (MemAvailable), less 9663676416 bytes kept for the server itself"},
      {"driver rings are named beside the heap ones", memory(8 * kGiB, 32 * kGiB, 8 * kGiB),
       256 * kMiB,
       "Ring buffers of 8589934592 bytes in all (besides 34359738368 bytes from "
       "/dev/cmem_rcc)" + tail},
      {"no heap ring: nothing to check", memory(0, 64 * kGiB, 0), 256 * kMiB, ""},
      {"nothing readable", memory(16 * 32 * kGiB, 0, UINT64_MAX), 256 * kMiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(orvan4::ringShortfall(c.memory, c.headroom), c.shortfall);
  }
}

// Which rings the cmem_rcc driver gives: asked in order and held until all
// are asked, so that a pool too small for all of them leaves the rest to
// the heap. Every buffer is given back, and the available memory is read
// meanwhile.
TEST(RingMemory, RingsTheDriverRefusesComeFromTheHeap) {
  orvan4test::TempDir root;
  std::filesystem::create_directories(root.path() + "/proc");
  std::ofstream(root.path() + "/proc/meminfo") << kMeminfo;
  // The order matters: with a pool of 16 MiB, 8 and 4 are granted, the second 8 finds only 4 left
  // and is refused, the next 4 empties the pool, and the 2 is refused.
  const std::vector<uint64_t> rings = {8 * kMiB, 4 * kMiB, 8 * kMiB, 4 * kMiB, 2 * kMiB};

  orvan4::SimCmemDriver cmem;
  cmem.setPoolBytes(16 * kMiB);
  orvan4::SimDeviceAccess devices;
  devices.addDriver(orvan4::SimCmemDriver::kPath, &cmem);
  orvan4::DeviceAccess::install(&devices);
  orvan4::RingMemory memory = orvan4::ringMemory(rings, root.path());
  EXPECT_EQ(memory.driverBytes, 16 * kMiB);  // 8, 4 and the second 4
  EXPECT_EQ(memory.heapBytes, 10 * kMiB);    // the second 8 and the 2
  EXPECT_EQ(memory.available.bytes, 8192 * kMiB);
  // The query must not keep driver memory, or the rings allocated later would find the pool
  // already taken.
  EXPECT_EQ(cmem.buffersHeld(), 0u);

  // Without the driver every ring is a heap ring.
  orvan4::SimDeviceAccess noDriver;
  orvan4::DeviceAccess::install(&noDriver);
  memory = orvan4::ringMemory(rings, root.path());
  // Takes the pointer to the local noDriver out of use before that object is destroyed; the checks
  // above are EXPECT, so a failed one still gets here.
  orvan4::DeviceAccess::install(nullptr);
  EXPECT_EQ(memory.driverBytes, 0u);
  // The sum of all five rings, 8 + 4 + 8 + 4 + 2 MiB.
  EXPECT_EQ(memory.heapBytes, 26 * kMiB);
}

}  // namespace
