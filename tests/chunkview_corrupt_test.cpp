// Damaged and hostile run files through every chunkview mode: each run must
// end normally with exit code 0, within bounded memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RunFileFormat.h"
#include "inspector_runfile.h"
#include "program_testing.h"
#include "temp_dir_testing.h"

namespace orvan4 {
namespace {

using orvan4test::ProgramRun;
using orvan4test::TempDir;
using testing::ControlWord;
using testing::FrameWord;
using testing::PixelWord;
using testing::RunFileBuilder;
using testing::WordBytes;

// chunkview's read buffer is 16 MiB; twice that with the kept bodies is the
// most a run may take.
constexpr long kMaxRssKb = 64 * 1024;

// One command line of chunkview. The label becomes the suffix of the test name, so it must be
// unique among the modes and hold only letters, digits and underscores.
struct Mode {
  const char* label;
  std::vector<std::string> options;
};

// A valid file with a chunk of every kind and words of every kind.
RunFileBuilder ValidFile() {
  RunFileBuilder b;
  b.Json(O4HDR_BOARDINFO, R"({"a":[1,{"b":"c"}]})")
      .Config({{0x4000, "\x34\x12"}, {0x4100, std::string(9, '\x55')}})
      .Data(O4HDR_TPX4TOATOT,
            {PixelWord(false, 3, 2, 1, 77, 0x3ff), PixelWord(true, 200, 63, 7, 65535),
             ControlWord(false, 224, 9), ControlWord(true, 226, 4), 0x1e,
             0xFFFFFFFF00000000ULL, ControlWord(false, 255, 3)})
      .Chunk(0x7003000000000000, "binary user data")
      .Json(0x7401000000000000, "[1,2]")
      .Data(O4HDR_TPX4FRAME8, {FrameWord(240, 0, 2), FrameWord(242, 1, 2),
                               0x0102030405060708ULL, FrameWord(243, 1, 2)})
      .Data(O4HDR_TPX4PC24, {PixelWord(false, 1, 1, 1, 0, 0xabcdef)});
  return b;
}

// Offsets of the header words (the magic and every chunk header).
std::vector<size_t> HeaderOffsets(const std::string& bytes) {
  // Offset 0 is the magic, which has no body, so the first chunk header follows at 8.
  std::vector<size_t> offsets{0};
  // Relies on intact sizes, so call it on the undamaged bytes. A header at 8 with a size of 7
  // words puts the next one at 8 + 8 + 56 = 72.
  for (size_t at = 8; at + 8 <= bytes.size();) {
    offsets.push_back(at);
    uint64_t header = 0;
    // Words are little-endian, so the last byte is taken first. Without the cast to uint8_t, a
    // negative char would sign-extend and set all the higher bits.
    for (int i = 7; i >= 0; --i) header = header << 8 | static_cast<uint8_t>(bytes[at + i]);
    at += 8 + (header & O4HDR_CHUNKSIZE_MASK) * 8;
  }
  return offsets;
}

// Each TEST_P below runs once per Mode, with a fresh fixture and thus its own dir_.
class CorruptFileTest : public ::testing::TestWithParam<Mode> {
 protected:
  // Runs the mode on the bytes; returns a description of what went wrong.
  std::string Check(const std::string& path) {
    // A copy, because the path has to follow the options.
    std::vector<std::string> args = GetParam().options;
    args.push_back(path);
    ProgramRun run = orvan4test::runProgram(CHUNKVIEW_BIN, args, dir_.path());
    if (run.exitCode != 0) return "exit code " + std::to_string(run.exitCode);
    if (run.maxRssKb > kMaxRssKb) return "rss " + std::to_string(run.maxRssKb) + " kB";
    // Even an empty or unreadable file has to make chunkview print something.
    if (run.out.empty()) return "no output";
    return "";
  }
  std::string Check(const std::string& name, const std::string& bytes) {
    return Check(dir_.write(name, bytes));
  }

  TempDir dir_;
};

TEST_P(CorruptFileTest, ValidFileCutAtEveryLength) {
  const std::string bytes = ValidFile().Bytes();
  int failures = 0;
  // Both ends count: length 0 is an empty file, and the full length is the intact file, which must
  // pass too.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const std::string problem = Check("cut.o4", bytes.substr(0, length));
    // Only the first five problems are reported, so that a general breakage doesn't flood the log;
    // the loop still goes on to the end.
    if (!problem.empty() && ++failures <= 5)
      ADD_FAILURE() << "cut at " << length << ": " << problem;
  }
}

TEST_P(CorruptFileTest, EveryHeaderBitFlipped) {
  const std::string bytes = ValidFile().Bytes();
  int failures = 0;
  for (size_t at : HeaderOffsets(bytes)) {
    for (int bit = 0; bit < 64; ++bit) {
      // Starts from the intact bytes each time, so exactly one bit is wrong per run.
      std::string flipped = bytes;
      // Bit 13, for example, is mask 0x20 in byte 1, which is bit 13 of the little-endian word.
      flipped[at + bit / 8] ^= static_cast<char>(1 << (bit % 8));
      const std::string problem = Check("flip.o4", flipped);
      if (!problem.empty() && ++failures <= 5)
        ADD_FAILURE() << "bit " << bit << " of the header at " << at << ": "
                      << problem;
    }
  }
}

TEST_P(CorruptFileTest, LargestSizesOnEveryBodyKind) {
  for (uint64_t type : {O4HDR_BOARDINFO, O4HDR_TPX4CFG, O4HDR_TPX4TOATOT,
                        uint64_t{0x7405000000000000}, uint64_t{0x7000000000000000}}) {
    RunFileBuilder b;
    // The header claims 0xffffffff words, almost 32 GiB, but only two follow. An allocation filled
    // to the claimed size would break the memory limit.
    b.Data(O4HDR_TPX4TOATOT, {1, 2}).Word(type | 0xffffffff).Raw(WordBytes({3, 4}));
    EXPECT_EQ(Check("huge.o4", b.Bytes()), "") << std::hex << type;
  }
}

TEST_P(CorruptFileTest, DeeplyNestedJson) {
  // A parser that recurses once per bracket would need 100000 nested calls here and could exhaust
  // the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(Check("deep.o4", RunFileBuilder().Json(O4HDR_RUNINFO, deep).Bytes()), "");
  // The same depth with nothing closed, so the input ends at the innermost level.
  EXPECT_EQ(Check("deep.o4", RunFileBuilder().Json(0x7401000000000000, std::string(
                                                        100000, '{')).Bytes()),
            "");
}

TEST_P(CorruptFileTest, SparseFileOf32GiB) {
  // The magic, a board-information chunk of the largest size (a hole of
  // 32 GiB), four data words and a register-contents chunk cut short.
  const std::string path = dir_.path() + "/sparse.o4";
  // 0xffffffff words are 34359738360 bytes, 8 short of 32 GiB. The tail starts right after them,
  // where the next header is due.
  const off_t hole = static_cast<off_t>(0xffffffffULL * 8);
  const std::string head = WordBytes({O4HDR_MAGIC, O4HDR_BOARDINFO | 0xffffffff});
  const std::string tail =
      WordBytes({O4HDR_TPX4TOATOT | 4, 1, 2, 3, 4, O4HDR_TPX4CFG | 0xffffffff,
                 (2ULL << 32) | 0x4000, 0x1234});
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Writing past the end leaves a gap that reads as zeros and needs no disk space where sparse
  // files are supported. A short write counts as failure.
  const bool written =
      pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
      pwrite(fd, tail.data(), tail.size(), head.size() + hole) ==
          static_cast<ssize_t>(tail.size());
  // Closed before the skip, which returns from the test.
  close(fd);
  if (!written) GTEST_SKIP() << "no sparse file of 32 GiB here";
  // Passes the path, since the other overload would need the whole content in memory.
  EXPECT_EQ(Check(path), "");
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CorruptFileTest,
    ::testing::Values(Mode{"walk", {"-f", "-j", "-c", "-H", "3"}},
                      Mode{"statistics", {"-p", "-e", "-H", "5"}},
                      Mode{"display", {"-P", "-R", "-C"}},
                      Mode{"testgen", {"-Q", "-L", "2"}},
                      Mode{"counters", {"-q", "-L", "3"}},
                      Mode{"reversed", {"-p", "-r", "-s", "3"}}),
    [](const ::testing::TestParamInfo<Mode>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace orvan4
