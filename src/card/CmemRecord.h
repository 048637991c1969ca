// The cmem_rcc driver as this system talks to it: its device node, its
// requests and the layout of the 104-byte buffer record they carry.
#ifndef ORVAN4_CMEMRECORD_H_
#define ORVAN4_CMEMRECORD_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvan4 {
namespace cmem {

constexpr const char* kDevice = "/dev/cmem_rcc";
constexpr unsigned long kGetBuffer = 0x80687801;
constexpr unsigned long kSetUserAddress = 0x40687806;
constexpr unsigned long kFree = 0x40047802;  // takes the handle alone

// Byte offsets of the record's fields; the name runs to the record's end.
constexpr size_t kRecordBytes = 104;
constexpr size_t kPhysical = 0;
constexpr size_t kUser = 8;
constexpr size_t kSize = 24;
constexpr size_t kOrder = 32;
constexpr size_t kType = 40;
constexpr size_t kHandle = 48;
constexpr size_t kZero = 52;
constexpr size_t kName = 60;
// The only buffer type asked for.
constexpr uint32_t kBufferType = 4;

template <typename T>
T field(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

template <typename T>
void setField(uint8_t* record, size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// Makes record the request for one buffer of size bytes under name (cut to
// fit the record); every other byte zero.
inline void prepareGetBuffer(uint8_t* record, uint64_t size, const std::string& name) {
  std::memset(record, 0, kRecordBytes);
  std::memcpy(record + kName, name.c_str(), std::min(name.size(), kRecordBytes - kName - 1));
  setField<uint64_t>(record, kSize, size);
  setField<uint32_t>(record, kOrder, 0);
  setField<uint32_t>(record, kType, kBufferType);
  setField<uint32_t>(record, kZero, 0);
}

}  // namespace cmem
}  // namespace orvan4

#endif  // ORVAN4_CMEMRECORD_H_
