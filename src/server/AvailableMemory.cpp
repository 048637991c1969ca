#include "AvailableMemory.h"

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "CmemRecord.h"
#include "DeviceAccess.h"

namespace orvan4 {

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// The files of one kind of memory cgroup hierarchy.
struct Hierarchy {
  const char* mount;
  const char* limit;
  const char* usage;
  const char* dropCache;  // memory.stat key of page cache that can be dropped
};
const Hierarchy kV2[] = {
    {"/sys/fs/cgroup", "memory.max", "memory.current", "inactive_file"},
    // The hybrid layout mounts the v2 hierarchy here.
    {"/sys/fs/cgroup/unified", "memory.max", "memory.current", "inactive_file"},
};
const Hierarchy kV1 = {"/sys/fs/cgroup/memory", "memory.limit_in_bytes",
                       "memory.usage_in_bytes", "total_inactive_file"};

bool readText(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// The number after `key` on its line ("MemAvailable: 123 kB", "cache 45").
bool fieldValue(const std::string& text, const std::string& key,
                uint64_t* value) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    uint64_t number = 0;
    if (words >> name >> number && name == key) {
      *value = number;
      return true;
    }
  }
  return false;
}

// A file that holds one number; false for "max", a missing file or text.
bool numberIn(const std::string& path, uint64_t* value) {
  std::string text;
  return readText(path, &text) && std::istringstream(text) >> *value;
}

// What the cgroup in directory dir still allows; kUnlimited without a limit.
uint64_t roomIn(const std::string& dir, const Hierarchy& files) {
  uint64_t limit = 0;
  if (!numberIn(dir + "/" + files.limit, &limit)) return kUnlimited;
  uint64_t usage = 0;
  numberIn(dir + "/" + files.usage, &usage);
  std::string stat;
  uint64_t cache = 0;
  if (readText(dir + "/memory.stat", &stat))
    fieldValue(stat, files.dropCache, &cache);
  const uint64_t used = usage > cache ? usage - cache : 0;
  return limit > used ? limit - used : 0;
}

// The cgroup path and its parents up to "/": a limit on any of them holds.
// Where the hierarchy is mounted at the process's own cgroup (a container)
// the deeper paths do not exist there and "/" is the one that counts.
std::vector<std::string> pathAndParents(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path != "/") {
    out.push_back(path);
    path.erase(path.rfind('/'));
  }
  out.push_back("/");
  return out;
}

}  // namespace

AvailableMemory availableMemory(const std::string& root) {
  AvailableMemory result;
  std::string text;
  uint64_t kib = 0;
  if (readText(root + "/proc/meminfo", &text) &&
      fieldValue(text, "MemAvailable:", &kib)) {
    result.bytes = kib * 1024;
    result.limitedBy = "MemAvailable";
  }
  if (!readText(root + "/proc/self/cgroup", &text)) return result;
  // Lines "<id>:<controllers>:<path>"; v2 has id 0 and no controllers.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::vector<const Hierarchy*> hierarchies;
    if (line.rfind("0::", 0) == 0) {
      for (const Hierarchy& h : kV2) hierarchies.push_back(&h);
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      hierarchies.push_back(&kV1);
    }
    for (const Hierarchy* h : hierarchies) {
      for (const std::string& level : pathAndParents(path)) {
        const uint64_t room =
            roomIn(root + h->mount + (level == "/" ? "" : level), *h);
        if (room < result.bytes) {
          result.bytes = room;
          result.limitedBy = "memory cgroup " + level;
        }
      }
    }
  }
  return result;
}

RingMemory ringMemory(const std::vector<uint64_t>& rings, const std::string& root) {
  RingMemory result;
  DeviceAccess& device = DeviceAccess::current();
  const int fd = device.open(cmem::kDevice, O_RDWR);
  std::vector<uint32_t> held;
  for (uint64_t bytes : rings) {
    uint8_t record[cmem::kRecordBytes];
    cmem::prepareGetBuffer(record, bytes, "ring check");
    if (fd >= 0 && device.ioctl(fd, cmem::kGetBuffer, record) >= 0) {
      held.push_back(cmem::field<uint32_t>(record, cmem::kHandle));
      result.driverBytes += bytes;
    } else {
      result.heapBytes += bytes;
    }
  }
  result.available = availableMemory(root);
  for (uint32_t handle : held) device.ioctl(fd, cmem::kFree, &handle);
  if (fd >= 0) device.close(fd);
  return result;
}

std::string ringShortfall(const RingMemory& memory, uint64_t headroom) {
  const uint64_t available = memory.available.bytes;
  if (memory.heapBytes == 0 ||
      (headroom <= available && memory.heapBytes <= available - headroom))
    return "";
  const std::string besides =
      memory.driverBytes == 0
          ? ""
          : " (besides " + std::to_string(memory.driverBytes) + " bytes from " + cmem::kDevice + ")";
  return "Ring buffers of " + std::to_string(memory.heapBytes) + " bytes in all" + besides +
         " exceed the memory available to the server: " +
         std::to_string(available) + " bytes (" + memory.available.limitedBy +
         "), less " + std::to_string(headroom) + " bytes kept for the server itself";
}

}  // namespace orvan4
