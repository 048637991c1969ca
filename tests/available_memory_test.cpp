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
#include "temp_dir_testing.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
const std::string kMeminfo =
    "MemTotal:       24680220 kB\nMemFree:         1809088 kB\n"
    "MemAvailable:    8388608 kB\nBuffers:           12345 kB\n";  // 8 GiB
const std::string kV1Unlimited = "9223372036854771712\n";

struct Case {
  const char* what;
  std::map<std::string, std::string> files;  // path under the root: text
  uint64_t bytes;
  std::string limitedBy;
};

TEST(AvailableMemory, ReadsMemAvailableAndTheCgroupLimits) {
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
    orvan4test::TempDir root;
    for (const auto& file : c.files) {
      const std::filesystem::path path = root.path() + file.first;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << file.second;
    }
    const orvan4::AvailableMemory memory = orvan4::availableMemory(root.path());
    EXPECT_EQ(memory.bytes, c.bytes);
    EXPECT_EQ(memory.limitedBy, c.limitedBy);
  }
}

}  // namespace
