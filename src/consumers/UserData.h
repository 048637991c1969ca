// UserData is one item of client data for a run file (binary bytes or JSON
// text under a content id), or a query whether items are still waiting.
#ifndef ORVAN4_USERDATA_H
#define ORVAN4_USERDATA_H

#include <cstdint>
#include <queue>
#include <string>

namespace orvan4 {

class UserData {
 public:
  enum Type : uint32_t {
    kBinary = 0,
    kJson = 1,
    kStatusQuery = 2,  // asks whether items are waiting; never queued
  };

  UserData() = default;
  UserData(uint32_t contentId, uint32_t type, std::string data)
      : contentId(contentId), type(type), data(std::move(data)) {}

  // The chunk type of the user chunk that holds this item: group USER, the
  // JSON or binary encoding, and the content id cut to its 10 bits.
  uint64_t chunkType() const;
  // Memory the item takes while it waits in a queue: its bytes and its
  // bookkeeping.
  uint64_t queuedBytes() const { return sizeof(UserData) + data.size(); }

  uint32_t contentId = 0;  // only the low 10 bits reach a file
  uint32_t type = kBinary;
  std::string data;        // the bytes or the JSON text; empty for a query
};

// Zero bytes a chunk body of `length` bytes needs to fill whole 64-bit
// words; a JSON text needs at least one (its terminator).
uint64_t paddingFor(uint64_t length, bool json);

using userdataqueue = std::queue<UserData>;

}  // namespace orvan4

#endif  // ORVAN4_USERDATA_H
