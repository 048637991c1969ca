/*
 * Computes the padding and the chunk type for user data chunks.
 */
#include "UserData.h"

#include "RunFileFormat.h"

namespace orvan4 {

uint64_t paddingFor(uint64_t length, bool json) {
  // For a length of 16 this gives 8, where binary data gets 0.
  if (json) return 8 - length % 8;
  return (8 - length % 8) % 8;
}

uint64_t UserData::chunkType() const {
  const uint64_t encoding =
      type == kJson ? O4HDR_ENCODING_JSON : O4HDR_ENCODING_BINARY;
  return O4HDR_GROUPID_USER | encoding |
         ((static_cast<uint64_t>(contentId) & 0x3ff) << O4HDR_CHUNKTYPE_SHIFT);
}

}  // namespace orvan4
