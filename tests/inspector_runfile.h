// Builds run files for the inspector tests, word by word, and keeps the
// counts an inspector should arrive at when it scans them.
#ifndef ORVAN4_TESTS_INSPECTOR_RUNFILE_H
#define ORVAN4_TESTS_INSPECTOR_RUNFILE_H


#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "RunFileFormat.h"

namespace orvan4 {
namespace testing {

constexpr uint64_t kIdle = 0x1E;
constexpr uint64_t kEmptyPacket = 0xFFFFFFFF00000000ULL;
constexpr uint64_t kTestGenPattern = 0x2AEBA954;

// A pixel word: half, double column, super-pixel, pixel, ToA and low bits
// (bits 29..0: ToT, fine and ultra-fine ToA, pile-up; or the 24-bit count).
inline uint64_t PixelWord(bool top, uint64_t eoc, uint64_t superPixel,
                          uint64_t pixel, uint64_t toa, uint64_t low = 0) {
  return (uint64_t{top} << 63) | (eoc << 55) | (superPixel << 49) |
         (pixel << 46) | (toa << 30) | low;
}

// A control word: EoC code >= 224 and a 55-bit value.
inline uint64_t ControlWord(bool top, uint64_t code, uint64_t value) {
  return (uint64_t{top} << 63) | (code << 55) | (value & ((1ULL << 55) - 1));
}

// A frame or segment word with its segment address and readout mode.
inline uint64_t FrameWord(uint64_t code, uint64_t segment, uint64_t mode) {
  return (code << 55) | (segment << 52) | (mode << 50);
}

// Little-endian bytes of words.
inline std::string WordBytes(const std::vector<uint64_t>& words) {
  std::string bytes;
  bytes.reserve(words.size() * 8);
  for (uint64_t w : words)
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(w >> (8 * i)));
  return bytes;
}

// What a statistics scan of the built file should count.
struct ExpectedCounts {
  uint64_t words = 0;
  uint64_t headers = 0;
  uint64_t dataBytes = 0;
  uint64_t eoc[256] = {};
  std::map<uint64_t, uint64_t> pixels;  // pixel number -> hits
  std::map<uint64_t, uint64_t> toa;     // ToA -> hits
  std::map<uint64_t, uint64_t> chunks;  // counted type -> chunks
};

class RunFileBuilder {
 public:
  RunFileBuilder() { Word(O4HDR_MAGIC); }

  // A chunk with a body given as bytes, zero-padded to whole words unless
  // sizeWords overrides the header's size field.
  RunFileBuilder& Chunk(uint64_t type, const std::string& body,
                        int64_t sizeWords = -1, uint64_t streamId = 0) {
    std::string padded = body;
    padded.resize((body.size() + 7) / 8 * 8, '\0');
    const uint64_t size =
        sizeWords >= 0 ? static_cast<uint64_t>(sizeWords) : padded.size() / 8;
    Word(type | (streamId << 32) | size);
    bytes_ += padded;
    ++expected_.headers;
    Count(type);
    return *this;
  }

  // A JSON chunk as the writer forms it: text, at least one zero byte.
  RunFileBuilder& Json(uint64_t type, const std::string& text) {
    std::string body = text;
    body.resize((text.size() / 8 + 1) * 8, '\0');
    return Chunk(type, body);
  }

  // A register-contents chunk from (address, register bytes) records.
  RunFileBuilder& Config(
      const std::vector<std::pair<uint32_t, std::string>>& registers) {
    std::string body;
    for (const auto& reg : registers) {
      body += WordBytes({(uint64_t{reg.second.size()} << 32) | reg.first});
      std::string value = reg.second;
      value.resize((value.size() + 7) / 8 * 8, '\0');
      body += value;
    }
    return Chunk(O4HDR_TPX4CFG, body);
  }

  // A data chunk of words, counted as a statistics scan counts them.
  RunFileBuilder& Data(uint64_t type, const std::vector<uint64_t>& words) {
    const uint64_t folded =
        type <= O4HDR_TPX4TOATOT ? O4HDR_TPX4TOATOT : type;
    for (uint64_t w : words) {
      const uint64_t eoc = (w >> 55) & 0xff;
      ++expected_.eoc[eoc];
      if (eoc <= 223 && w != kIdle) {
        ++expected_.pixels[(w >> 46) & 0x1ffff];
        if (folded == O4HDR_TPX4TOATOT) ++expected_.toa[(w >> 30) & 0xffff];
      }
    }
    expected_.words += words.size();
    expected_.dataBytes += words.size() * 8;
    return Chunk(type, WordBytes(words));
  }

  RunFileBuilder& Word(uint64_t word) {
    bytes_ += WordBytes({word});
    return *this;
  }
  RunFileBuilder& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }

  const std::string& Bytes() const { return bytes_; }
  const ExpectedCounts& Expected() const { return expected_; }

 private:
  void Count(uint64_t type) {
    const uint64_t t = type & O4HDR_CHUNKTYPE_MASK;
    if (t <= O4HDR_TPX4TOATOT)
      ++expected_.chunks[O4HDR_TPX4TOATOT];
    else if ((t & O4HDR_GROUPID_MASK) == O4HDR_GROUPID_USER)
      ++expected_.chunks[O4HDR_GROUPID_USER];
    else
      ++expected_.chunks[t];
  }

  std::string bytes_;
  ExpectedCounts expected_;
};

}  // namespace testing
}  // namespace orvan4

#endif  // ORVAN4_TESTS_INSPECTOR_RUNFILE_H
