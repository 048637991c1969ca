// Tests of the chunkview program as users run it: options and their errors,
// the mode line, the chunk walk and the scans, checked on the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <png++/png.hpp>
#include <string>
#include <vector>

#include "RunFileFormat.h"
#include "inspector_runfile.h"
#include "program_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace orvan4 {
namespace {

using orvan4test::ProgramRun;
using orvan4test::TempDir;
using testing::ControlWord;
using testing::PixelWord;
using testing::RunFileBuilder;
using testing::WordBytes;

// Compared byte for byte: the -h output must equal this text whole, and the malformed-value cases
// below append it to their error line. A changed space or line break in the program's help
// therefore fails all of those tests at once.
const char kUsage[] =
    "chunkview version 22101300\n"
    "Inspect the data in a file containing ORVAN4 data.\n"
    "\n"
    "Usage: chunkview [-h|V] [-c] [-C] [-e] [-f] [-j] [-H <bins>] [-L <links>]\n"
    "                [-p|P|Q|q|R] [-s <cnt>] <filename>\n"
    "  -h         : Show this help text.\n"
    "  -V         : Show version.\n"
    "  -c         : In case of a chunk containing a Timepix4 configuration,\n"
    "               display the contents, i.e. each register setting.\n"
    "  -C         : Display a pixel packet counter as the first number (with options -P/R/Q).\n"
    "  -e         : Display a list of EoC counters (with option -p).\n"
    "  -f         : Display individual chunk headers and sizes (without options -p/P/Q).\n"
    "  -j         : Show JSON string in case of JSON-formatted chunks (without options -p/P/Q).\n"
    "  -H <bins>  : Display a histogram with <bins> bins (lines of text) of:\n"
    "               ToA (with option -p) or data chunk sizes (without -p).\n"
    "  -L <links> : Number of (Timepix4) links (with option -Q or -q) *or*\n"
    "               the stride when displaying pixels (with option -P;\n"
    "               use option -s to start from a pixel other than the first).\n"
    "  -p         : Scan the pixels, collecting statistics\n"
    "               on ToA and EoC and pixel x/y 'hits'\n"
    "               (a greyscale image representation of the x/y counters is generated).\n"
    "  -P         : Scan the pixels, display info on each pixel.\n"
    "  -R         : Scan the pixels, display raw 64-bit value (hex) of each pixel.\n"
    "  -Q         : Scan the pixels, checking for ...\n"
    "               (NB currently: check for test-generator format)\n"
    "  -q         : Scan 8-byte packets, checking for being an incrementing counter value per link.\n"
    "  -s <cnt>   : Skip <cnt> pixels before starting the pixel scan (with option -p/P/Q).\n"
    " <filename>: Name of data file.\n";

// GoogleTest builds a fresh fixture for each test and for each parameter case, so each one has its
// own temp directory and file names can be reused freely between tests.
class ChunkviewTest : public ::testing::Test {
 protected:
  // Hands the temp directory to the runner as well, and the statistics test later reads the
  // generated inspect.png from that same directory.
  ProgramRun Run(const std::vector<std::string>& args) {
    return orvan4test::runProgram(CHUNKVIEW_BIN, args, dir_.path());
  }
  // Uses one fixed file name, so a test that needs a second file beside the first writes it
  // through dir_ under another name, as the cut.o4 cases do. The returned path serves twice: as
  // the program's argument and inside the expected opening lines.
  std::string Write(const RunFileBuilder& builder) {
    return dir_.write("run.o4", builder.Bytes());
  }
  // The mode line and the three file lines.
  static std::string Opening(const std::string& mode, const std::string& path,
                             size_t size) {
    // The size is the whole file in bytes, magic word and chunk headers included: a file with one
    // chunk of a single word gives 8 + 8 + 8 = 24.
    return mode + "\nFile opened: " + path + "\nFile header: ORVAN4\n" +
           "File size  : " + std::to_string(size) + " bytes\n";
  }

  TempDir dir_;
};

TEST_F(ChunkviewTest, WithoutFileName) {
  // A missing file name is answered with a message and exit code 0, unlike the option errors
  // below, which end with 1.
  ProgramRun run = Run({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "### Provide a file name\n");
}

TEST_F(ChunkviewTest, HelpAndVersion) {
  ProgramRun run = Run({"-h"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kUsage);
  // The 99 would be a range error with exit code 1 if it were looked at. Getting the version and
  // exit code 0 shows that -V ends the run before later options are judged and before a file is
  // opened.
  run = Run({"-V", "-L", "99", "file"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Version 22101300\n");
}

// Holds no exit code because the test body expects 1 for every case.
struct OptionErrorCase {
  std::vector<std::string> args;
  std::string out;
};

// Joins the chunkview fixture with the parameter interface, so that the test body has Run and its
// temp directory next to GetParam.
class ChunkviewOptionErrorTest
    : public ChunkviewTest,
      public ::testing::WithParamInterface<OptionErrorCase> {};

TEST_P(ChunkviewOptionErrorTest, EndsWithExitCodeOne) {
  ProgramRun run = Run(GetParam().args);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, GetParam().out);
}

// Three kinds of answer are kept apart. A well-formed number outside the range gives the range
// line alone, a malformed value gives the error line followed by the usage, and an unknown option
// or a missing value gives the usage alone. A negative number counts as out of range for -H but as
// malformed for -s. The value 18446744073709551616 is 2^64, one more than the largest count that
// -s takes. The file f is never created: the exact output shows that options are judged before a
// file is opened, also when they follow its name.
INSTANTIATE_TEST_SUITE_P(
    Options, ChunkviewOptionErrorTest,
    ::testing::Values(
        OptionErrorCase{{"-L", "9", "f"}, "### -L: argument not in range (1..8)\n"},
        OptionErrorCase{{"-L", "0", "f"}, "### -L: argument not in range (1..8)\n"},
        OptionErrorCase{{"-H", "65537", "f"},
                        "### -H: argument not in range (1..65536)\n"},
        OptionErrorCase{{"-H", "99999999999", "f"},
                        "### -H: argument not in range (1..65536)\n"},
        OptionErrorCase{{"-H", "-1", "f"},
                        "### -H: argument not in range (1..65536)\n"},
        OptionErrorCase{{"-H", "x", "f"},
                        std::string("### -H: error in argument\n") + kUsage},
        OptionErrorCase{{"f", "-s", "many"},
                        std::string("### -s: error in argument\n") + kUsage},
        OptionErrorCase{{"f", "-s", "-5"},
                        std::string("### -s: error in argument\n") + kUsage},
        OptionErrorCase{{"f", "-s", "-99999999999999999999"},
                        std::string("### -s: error in argument\n") + kUsage},
        // A number is the whole value: nothing after it, nothing left out.
        OptionErrorCase{{"-H", "16x", "f"},
                        std::string("### -H: error in argument\n") + kUsage},
        OptionErrorCase{{"-H", "", "f"},
                        std::string("### -H: error in argument\n") + kUsage},
        OptionErrorCase{{"-L", "0x2", "f"},
                        std::string("### -L: error in argument\n") + kUsage},
        OptionErrorCase{{"f", "-s", "1k"},
                        std::string("### -s: error in argument\n") + kUsage},
        OptionErrorCase{{"f", "-s", ""},
                        std::string("### -s: error in argument\n") + kUsage},
        OptionErrorCase{{"f", "-s", "18446744073709551616"},
                        std::string("### -s: error in argument\n") + kUsage},
        OptionErrorCase{{"-x", "f"}, kUsage},
        OptionErrorCase{{"f", "-H"}, kUsage}));

TEST_F(ChunkviewTest, FileThatIsNoRunFile) {
  const std::string path = dir_.write("text", "hello, world\n");
  ProgramRun run = Run({"-p", path});
  EXPECT_EQ(run.exitCode, 0);
  // The value shown is the first eight bytes read as a little-endian word: "hello, w" is 68 65 6c
  // 6c 6f 2c 20 77, which prints as 0x77202c6f6c6c6568. The expected word is "ORVAN4" with two
  // zero bytes in the same order. Neither the mode line nor the file lines appear for such a file,
  // even with -p.
  EXPECT_EQ(run.out,
            "### Doesn't look like a ORVAN4 data file:\n"
            "    expected header 0x0000344e4156524f, got 0x77202c6f6c6c6568\n");
  // A file that can't be opened also leaves the exit code at 0, so the text is what tells this
  // outcome from a successful run.
  run = Run({dir_.path() + "/missing"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "### Failed to open file " + dir_.path() + "/missing\n");
}

TEST_F(ChunkviewTest, MagicOnly) {
  const std::string path = Write(RunFileBuilder());
  // With no chunk in the file, -f writes no list heading and the chunk counters are left out, but
  // the histogram still appears. Its bin width fits largest size / bins + 1, here 0 / 2 + 1 = 1,
  // which gives the edges 0, 1 and 2 and keeps the width from being zero.
  ProgramRun run = Run({"-f", "-H", "2", path});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, Opening("=> ORVAN4 data file check", path, 8) +
                         "=> End-of-file reached (index=8)\n"
                         "Chunks = 0, Total data bytes = 0 (0 pixels)\n"
                         "Chunk Size   Bin Count\n----------   ---------\n"
                         "        0           0\n        1           0\n"
                         "        2\n\nExiting..\n");
}

// One row of the mode table: the options without the file name, the complete first output line
// they must give, and a text to look for in the rest of the output.
struct ModeCase {
  std::vector<std::string> options;
  std::string modeLine;
  std::string runs;  // a line only that mode writes
};

class ChunkviewModeTest : public ChunkviewTest,
                          public ::testing::WithParamInterface<ModeCase> {};

// One decision picks the mode; the mode line names what then runs.
TEST_P(ChunkviewModeTest, ModeLineNamesWhatRuns) {
  // The idle word 0x1e stands last on purpose. The -P case looks for it as IDLE, and the -R case
  // with stride 3 shows the third word of each group of three, which is this one.
  const std::string path = Write(RunFileBuilder().Data(
      O4HDR_TPX4TOATOT, {PixelWord(false, 1, 1, 1, 1), PixelWord(false, 1, 1, 1, 2),
                         0x1e}));
  // A copy, because GetParam returns a const reference and the path has to be added at the end.
  std::vector<std::string> args = GetParam().options;
  args.push_back(path);
  ProgramRun run = Run(args);
  EXPECT_EQ(run.exitCode, 0);
  // Cuts the output at the first newline and compares the whole line, so a missing or extra suffix
  // such as "(bytes reversed)" fails.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), GetParam().modeLine);
  EXPECT_NE(run.out.find(GetParam().runs), std::string::npos) << run.out;
}

// The pairs fix which of two mode options decides: -Q over -q, -q over -p, -P over -Q and -R over
// -p. In each pair the deciding option is given second, so a change to option handling should keep
// both order and precedence in mind. The value of -L appears as the link count in the check modes
// and as the stride in the display modes, and is 1 when not given. Without a scan, -r leaves the
// mode line unchanged.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChunkviewModeTest,
    ::testing::Values(
        ModeCase{{}, "=> ORVAN4 data file check", "Exiting..\n"},
        ModeCase{{"-r"}, "=> ORVAN4 data file check", "Exiting..\n"},
        ModeCase{{"-Q"}, "=> Check TestGenerator pixel format (#links=1)",
                 "Total pixelpackets = 3 (heartbeats = 0)\n"},
        ModeCase{{"-Q", "-r", "-L", "2"},
                 "=> Check TestGenerator pixel format (#links=2) (bytes reversed)",
                 "Total pixelpackets = 3 (heartbeats = 0)\n"},
        ModeCase{{"-q", "-Q"}, "=> Check TestGenerator pixel format (#links=1)",
                 "(heartbeats = 0)\n"},
        ModeCase{{"-p", "-q"}, "=> Check TestGenerator counter (#links=1)",
                 "Total 'packets' = 3\n"},
        ModeCase{{"-Q", "-P"}, "=> Display pixels (using stride=1)", "\nIDLE\n"},
        ModeCase{{"-p", "-R", "-L", "3"}, "=> Display pixels (using stride=3)",
                 "\n000000000000001e\n"},
        ModeCase{{"-p", "-r"}, "=> Scan pixels gathering statistics (bytes reversed)",
                 "Total pixelpackets = 3\n"}));

TEST_F(ChunkviewTest, DisplayWithStrideSkipAndCounter) {
  std::vector<uint64_t> words;
  // Each word equals its one-based position in the file, so the displayed value shows directly
  // which word was picked.
  for (uint64_t i = 1; i <= 12; ++i) words.push_back(i);
  const std::string path = Write(RunFileBuilder().Data(O4HDR_TPX4TOATOT, words));
  ProgramRun run = Run({"-R", "-C", "-L", "3", "-s", "2", path});
  EXPECT_EQ(run.exitCode, 0);
  // The size is 8 + 8 + 12 * 8 = 112. Skipping two words moves 16 bytes, printed in hex as 10.
  // Stride 3 then shows the last word of each group of three: 2 + 3 = 5, then 8 and 11, while word
  // 12 is left over. The -C number counts from the start of the file, skipped words included.
  EXPECT_EQ(run.out, Opening("=> Display pixels (using stride=3)", path, 112) +
                         "Skip to pixel 3 (bytes 10)\n"
                         "   5: 0000000000000005\n"
                         "   8: 0000000000000008\n"
                         "  11: 000000000000000b\n");
}

TEST_F(ChunkviewTest, ChunkWalkWithEveryDisplay) {
  RunFileBuilder b;
  // The JSON text has 15 characters and is padded to 16 bytes. The header 0x7405000000000000 with
  // an empty body stands for a JSON user chunk with content id 5 and nothing to parse.
  b.Json(O4HDR_BOARDINFO, R"({"serial":"0A"})")
      .Config({{0x4000, "\x34\x12"}})
      .Data(O4HDR_TPX4TOATOT, {1, 2})
      .Chunk(0x7405000000000000, "")
      .Data(O4HDR_TPX4PC24, {3});
  const std::string path = Write(b);
  const std::string opening =
      Opening("=> ORVAN4 data file check", path, b.Bytes().size());
  // Both runs below end in this same summary. Only the two data chunks count as data, 16 + 8 = 24
  // bytes, and the counter lines come in a fixed order that differs from the order in the file.
  // The user chunk is counted under the general name USERHDR.
  const std::string summary =
      "=> End-of-file reached (index=" + std::to_string(b.Bytes().size()) +
      ")\nChunks = 5, Total data bytes = 24 (3 pixels)\n"
      "=> Chunk counters:\n"
      "O4HDR_TPX4TOATOT         1\n"
      "O4HDR_TPX4PC24           1\n"
      "O4HDR_TPX4CFG            1\n"
      "O4HDR_BOARDINFO          1\n"
      "USERHDR                  1\n";

  // With -f the contents of a chunk follow its list line, but the JSON error of the empty chunk
  // comes before that chunk's line. The failed parse does not count as an error in the file, since
  // no such line follows the summary.
  ProgramRun run = Run({"-f", "-j", "-c", path});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, opening +
                         "--> List of chunks:\n"
                         "Chunk Header               Size [bytes]\n"
                         "------------               ------------\n"
                         "O4HDR_BOARDINFO            16\n"
                         "{\n  \"serial\": \"0A\"\n}\n"
                         "O4HDR_TPX4CFG              16\n"
                         "\n4000: 34 12         (0x1234)\n"
                         "O4HDR_TPX4TOATOT           16\n"
                         "### Error reading JSON from chunk USERHDR_JSON_Content5\n"
                         "USERHDR_JSON_Content5      0\n"
                         "<empty>\n"
                         "O4HDR_TPX4PC24             8\n" +
                         summary + "Exiting..\n");

  // Without -f each displayed chunk brings its own "=>" line, and the data chunks stay silent. The
  // histogram takes data chunks alone: sizes 16 and 8 both fall into the single bin, whose width
  // is 16 / 1 + 1 = 17.
  run = Run({"-j", "-c", "-H", "1", path});
  EXPECT_EQ(run.out, opening +
                         "=> O4HDR_BOARDINFO:\n"
                         "{\n  \"serial\": \"0A\"\n}\n"
                         "=> O4HDR_TPX4CFG (size=16):"
                         "\n4000: 34 12         (0x1234)\n"
                         "### Error reading JSON from chunk USERHDR_JSON_Content5\n"
                         "=> USERHDR_JSON_Content5:\n"
                         "<empty>\n" +
                         summary +
                         "Chunk Size   Bin Count\n----------   ---------\n"
                         "        0           2\n       17\n\n"
                         "Exiting..\n");
}

TEST_F(ChunkviewTest, ChunkWalkReportsErrorsInTheFile) {
  RunFileBuilder b;
  // The rejected header sits at 8 + 8 + 8 = 24. It still raises the chunk count to 2 but gets no
  // counter line, and the walk stops there, so the data chunk behind it adds nothing to the
  // totals.
  b.Data(O4HDR_TPX4TOATOT, {1}).Chunk(0x0010000000000000, "").Data(O4HDR_TPX4TOATOT, {2});
  const std::string path = Write(b);
  ProgramRun run = Run({path});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, Opening("=> ORVAN4 data file check", path, b.Bytes().size()) +
                         "### Invalid header 0x0010000000000000 @ index=24\n"
                         "### Not at end-of-file?\n"
                         "Chunks = 2, Total data bytes = 8 (1 pixels)\n"
                         "=> Chunk counters:\n"
                         "O4HDR_TPX4TOATOT         1\n"
                         "### There were errors in this file\n"
                         "Exiting..\n");

  // Twenty bytes are the magic word, one header and half of the only data word. The four bytes are
  // counted as data but make no whole pixel. The cut also drops the rejected header, so the
  // truncation is the one error left.
  const std::string cut = dir_.write("cut.o4", b.Bytes().substr(0, 20));
  run = Run({cut});
  EXPECT_EQ(run.out, Opening("=> ORVAN4 data file check", cut, 20) +
                         "### Truncated last chunk #1\n"
                         "=> End-of-file reached (index=20)\n"
                         "Chunks = 1, Total data bytes = 4 (0 pixels)\n"
                         "=> Chunk counters:\n"
                         "O4HDR_TPX4TOATOT         1\n"
                         "### There were errors in this file\n"
                         "Exiting..\n");
}

TEST_F(ChunkviewTest, CutLastChunkCountsTheBytesTheFileHolds) {
  // Two data chunks of 512 KiB, the file cut at 1,000,000 bytes: the second
  // holds 1000000 - 8 - 2 * 8 - 524288 = 475688 bytes.
  const std::string body(524288, 'd');
  // Uncut, the file would have 8 + 2 * (8 + 524288) = 1048600 bytes, so the cut falls inside the
  // second body and leaves both headers whole.
  const std::string bytes = RunFileBuilder()
                                .Chunk(O4HDR_TPX4TOATOT, body)
                                .Chunk(O4HDR_TPX4TOATOT, body)
                                .Bytes()
                                .substr(0, 1000000);
  const std::string path = dir_.write("cut.o4", bytes);
  ProgramRun run = Run({"-f", "-H", "2", path});
  EXPECT_EQ(run.exitCode, 0);
  // The list and the histogram use the size each header states, whereas the total uses the bytes
  // present: 524288 + 475688 = 999976, or 124997 pixels. The bin width is 524288 / 2 + 1 = 262145,
  // which puts both chunks into the second bin.
  EXPECT_EQ(run.out, Opening("=> ORVAN4 data file check", path, 1000000) +
                         "--> List of chunks:\n"
                         "Chunk Header               Size [bytes]\n"
                         "------------               ------------\n"
                         "O4HDR_TPX4TOATOT           524288\n"
                         "O4HDR_TPX4TOATOT           524288\n"
                         "### Truncated last chunk #2\n"
                         "=> End-of-file reached (index=1000000)\n"
                         "Chunks = 2, Total data bytes = 999976 (124997 pixels)\n"
                         "=> Chunk counters:\n"
                         "O4HDR_TPX4TOATOT         2\n"
                         "Chunk Size   Bin Count\n----------   ---------\n"
                         "        0           0\n   262145           2\n"
                         "   524290\n\n"
                         "### There were errors in this file\n"
                         "Exiting..\n");

  // The words that are there are scanned; the largest skip count skips them
  // all.
  run = Run({"-q", path});
  // Searched for instead of compared whole, because a body of repeated letters is no counting
  // sequence and only the total matters here.
  EXPECT_NE(run.out.find("Total 'packets' = 124997\n"), std::string::npos) << run.out;
  // The argument is 2^64 - 1, the largest count accepted. The reported position must stop at the
  // words present instead of overflowing: 124997 words are 999976 bytes, or f4228 in hex, and the
  // next pixel would be 124998.
  run = Run({"-R", "-s", "18446744073709551615", path});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Skip to pixel 124998 (bytes f4228)\n"), std::string::npos)
      << run.out;
}

// chunkview on a file that its writer adds to while chunkview reads it:
// the report is the file as it was opened, and counts nothing beyond the
// size it names. The file's name is so long that the lines before the walk
// do not fit the pipe chunkview writes to: it waits there, after taking
// the size, while the file grows.
TEST_F(ChunkviewTest, FileThatGrowsIsReportedAsItWasOpened) {
  // The second chunk is being written: one of its three words is there.
  const std::string atOpen = RunFileBuilder()
                                 .Data(O4HDR_TPX4TOATOT, {1, 2})
                                 .Chunk(O4HDR_TPX4TOATOT, WordBytes({3}), 3)
                                 .Bytes();
  // The first two words complete the second chunk, and a whole third chunk follows. Dropping the
  // first 8 bytes removes the builder's magic word, which belongs only at the start of a file.
  // Once appended, the file would read as complete, so counting past the opening size would show
  // up in the totals.
  const std::string later =
      WordBytes({4, 5}) + RunFileBuilder().Data(O4HDR_TPX4TOATOT, {6}).Bytes().substr(8);
  // Repeating "./" lengthens the path without changing the file it names. It reaches 4080 + 7 =
  // 4087 characters, still below the Linux path limit of 4096 with its closing zero byte.
  std::string name;
  while (name.size() < 4080) name += "./";
  name += "grow.o4";
  const std::string cut =
      "### Truncated last chunk #2 (the file has grown since it was opened: it is being "
      "written)\n";
  for (const std::string mode : {"", "-p"}) {
    SCOPED_TRACE(mode);
    // Puts the short file back, since the previous pass of the loop has appended to it.
    dir_.write("grow.o4", atOpen);
    int out[2];
    // With close-on-exec set on both ends, the program keeps only the copy that dup2 makes as its
    // standard output, because dup2 does not carry the flag over.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string opening = Opening("=> ORVAN4 data file check", name, atOpen.size());
    // The kernel may round the capacity up and returns what it really set. If that were enough for
    // the opening lines, the program would not block and the test would prove nothing, so it fails
    // here instead. The mode line of -p is longer than the one used for this bound, so the check
    // holds for both modes.
    ASSERT_LT(::fcntl(out[1], F_SETPIPE_SZ, 4096), static_cast<int>(opening.size()));
    // The argument pointers and the directory are prepared before the fork, which leaves the child
    // nothing but system calls. The strings they point into must stay alive and unchanged until
    // then, and execv needs the closing null pointer.
    std::vector<const char*> argv{CHUNKVIEW_BIN};
    if (!mode.empty()) argv.push_back(mode.c_str());
    argv.push_back(name.c_str());
    argv.push_back(nullptr);
    const std::string workdir = dir_.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      // The long name is relative, so the child has to enter the temp directory first. If that or
      // the exec fails, _exit ends the child without running the test program's exit handlers, and
      // the 127 shows up in the status check below.
      if (::chdir(workdir.c_str()) == 0) ::execv(argv[0], const_cast<char**>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    // Output has come: the size is taken, and the walk waits for the reader.
    int waiting = 0;
    // FIONREAD reports the unread bytes without taking them. Reading here would make room in the
    // pipe and let the program go on before the file has grown.
    ASSERT_TRUE(orvan4test::waitFor(
        [&] { return ::ioctl(out[0], FIONREAD, &waiting) == 0 && waiting > 0; }));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it.
    // The new bytes are therefore in the file before the first read lets the program continue.
    std::ofstream(workdir + "/grow.o4", std::ios::binary | std::ios::app) << later;
    std::string text;
    char piece[4096];
    // Ends when read returns 0, which happens only after every write end is closed. That is why
    // the parent closes its own copy right after the fork; otherwise this loop would wait forever.
    for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) text.append(piece, n);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    // From the size line on; the name is long.
    const std::string report = text.substr(std::min(text.size(), text.find("File size")));
    const std::string size = "File size  : " + std::to_string(atOpen.size()) + " bytes\n";
    if (mode.empty()) {
      // The index is the opening size, 48 bytes. Of the second chunk only the word 3 counts, so
      // the data are 3 words or 24 bytes, although the file holds more by the time it is walked.
      EXPECT_EQ(report, size + cut + "=> End-of-file reached (index=" +
                            std::to_string(atOpen.size()) +
                            ")\n"
                            "Chunks = 2, Total data bytes = 24 (3 pixels)\n"
                            "=> Chunk counters:\n"
                            "O4HDR_TPX4TOATOT         2\n"
                            "### There were errors in this file\n"
                            "Exiting..\n");
    } else {
      EXPECT_EQ(report, size + cut +
                            "Total pixelpackets = 3\n"
                            "=> Chunk counters:\n"
                            "O4HDR_TPX4TOATOT         2\n");
    }
  }
}

TEST_F(ChunkviewTest, StatisticsWriteTheImageAndTheCounters) {
  RunFileBuilder b;
  // Six words in all, in two data chunks with a JSON chunk between them, so the statistics must
  // carry on across a chunk that holds no pixels.
  b.Data(O4HDR_TPX4TOATOT, {PixelWord(false, 0, 0, 0, 100), ControlWord(false, 224, 1),
                            PixelWord(false, 0, 0, 0, 100), 0x1e,
                            ControlWord(false, 230, 5)})
      .Json(O4HDR_BOARDINFO, "{}")
      // The last word comes from the top half: the image is mirrored.
      .Data(O4HDR_TPX4PC24, {PixelWord(true, 3, 0, 0, 0)});
  const std::string path = Write(b);
  ProgramRun run = Run({"-p", "-e", "-H", "2", path});
  EXPECT_EQ(run.exitCode, 0);
  std::string eoc = "EoC counters:\n";
  for (int code = 0; code < 256; ++code) {
    // Code 0 is hit three times: by the two equal pixel words and by 0x1e, whose upper bits are
    // zero. With one hit each for 3, 224 and 230, the sum is the six words of the total line.
    const uint64_t count = code == 0 ? 3 : code == 3 ? 1 : code == 224 || code == 230 ? 1 : 0;
    char line[64];
    snprintf(line, sizeof line, "%3d  %llu", code, static_cast<unsigned long long>(count));
    eoc += line;
    const char* names[] = {"HEARTBEAT", "SHUTTER_RISE", "SHUTTER_FALL", "T0_SYNC",
                           "SIGNAL_RISE", "SIGNAL_FALL"};
    if (code >= 224 && code <= 229) eoc += std::string("  (") + names[code - 224] + ")";
    if (code == 230) eoc += "  (??\?)";
    if (code == 234) eoc += "  (CTRL_DATA_TEST)";
    if (code == 240) eoc += "  (FRAME_START)";
    if (code == 241) eoc += "  (FRAME_END)";
    if (code == 242) eoc += "  (SEGMENT_START)";
    if (code == 243) eoc += "  (SEGMENT_END)";
    if (code == 255) eoc += "  (ORVAN4_EMPTY_PACKET)";
    eoc += "\n";
  }
  // All 256 codes are listed, also those with no hits. Of the six words only two enter the ToA
  // histogram, whose two bins split the 65536 values at 32768.
  EXPECT_EQ(run.out, Opening("=> Scan pixels gathering statistics", path,
                             b.Bytes().size()) +
                         eoc +
                         "  ToA     Bin Count\n-------   ---------\n"
                         "     0          2\n 32768          0\n 65536\n\n"
                         "Total pixelpackets = 6\n"
                         "=> Chunk counters:\n"
                         "O4HDR_TPX4TOATOT         1\n"
                         "O4HDR_TPX4PC24           1\n"
                         "O4HDR_BOARDINFO          1\n");
  png::image<png::gray_pixel_16> image(dir_.path() + "/inspect.png");
  // Mirrored: pixel 0 of EoC 0 sits at column 447 of the top row.
  EXPECT_EQ(image.get_pixel(447, 0), 65535);
  // Greys are scaled to the pixel with the most hits: two hits give 65535, so a single hit gives
  // 65535 / 2 = 32767.
  EXPECT_EQ(image.get_pixel(447 - 6, 0), 32767);
  EXPECT_EQ(image.get_pixel(0, 511), 0);
  // The hits lie at columns 447 and 441, so the greys at columns 449 and 455 come from the strip
  // beside the pixels and not from hit counts.
  EXPECT_EQ(image.get_pixel(449, 100), 65535);
  EXPECT_EQ(image.get_pixel(455, 511), 127);
}

TEST_F(ChunkviewTest, ChecksThatFindNothingToCheckSaySo) {
  // The empty JSON object is padded to one word, which makes the file 24 bytes long without a
  // single data word.
  const std::string path = Write(RunFileBuilder().Json(O4HDR_BOARDINFO, "{}"));
  ProgramRun run = Run({"-Q", path});
  EXPECT_EQ(run.out,
            Opening("=> Check TestGenerator pixel format (#links=1)", path, 24) +
                "Total pixelpackets = 0 (heartbeats = 0)\n"
                "### Nothing was actually checked: check file contents\n");
  run = Run({"-q", "-L", "8", path});
  EXPECT_EQ(run.out, Opening("=> Check TestGenerator counter (#links=8)", path, 24) +
                         "Total 'packets' = 0\n"
                         "### Nothing was actually checked: check file contents\n");
  // Statistics over no pixels are a valid result, so the "Nothing was actually checked" line of
  // the two checks does not appear here.
  run = Run({"-p", path});
  EXPECT_EQ(run.out, Opening("=> Scan pixels gathering statistics", path, 24) +
                         "Total pixelpackets = 0\n=> Chunk counters:\n"
                         "O4HDR_BOARDINFO          1\n");
}

TEST_F(ChunkviewTest, ScansEndAtARejectedHeader) {
  // The skip and the counter check's seed run out at the group-8 header;
  // what runs after them reads nothing behind it.
  const std::string path = Write(RunFileBuilder()
                                     .Data(O4HDR_TPX4TOATOT, {1, 2})
                                     .Chunk(0x8000000000000000, "")
                                     .Data(O4HDR_TPX4TOATOT, {3, 4, 5}));
  const std::string invalid = "### Invalid header 0x8000000000000000 @ index=32\n";
  // Five words are asked for but two stand before the rejected header at 8 + 8 + 16 = 32. The
  // position names the place the skip really reached, pixel 3 after 16 bytes (hex 10), and none of
  // the words 3, 4 and 5 is displayed.
  ProgramRun run = Run({"-R", "-s", "5", path});
  EXPECT_EQ(run.out, Opening("=> Display pixels (using stride=1)", path, 72) +
                         invalid + "Skip to pixel 3 (bytes 10)\n");
  // Three links need three words as starting values, and only two can be read. The total still
  // counts those two, but no word is left to compare.
  run = Run({"-q", "-L", "3", path});
  EXPECT_EQ(run.out, Opening("=> Check TestGenerator counter (#links=3)", path, 72) +
                         invalid + "Total 'packets' = 2\n"
                         "### Nothing was actually checked: check file contents\n");
}

TEST_F(ChunkviewTest, CounterCheckWithReversedBytes) {
  // Counters stored big-endian read right only with -r; the skipped word is
  // not reversed.
  std::vector<uint64_t> words;
  // On a little-endian machine the swapped value is stored with its highest byte first: 1 becomes
  // the bytes 00 00 00 00 00 00 00 01.
  for (uint64_t i = 1; i <= 4; ++i) words.push_back(__builtin_bswap64(i));
  const std::string path = Write(RunFileBuilder().Data(O4HDR_TPX4TOATOT, words));
  // The total is 4 although one word is skipped, so the skipped word is counted too. No mismatch
  // line may appear, as the output is compared whole.
  ProgramRun run = Run({"-q", "-r", "-s", "1", path});
  EXPECT_EQ(run.out,
            Opening("=> Check TestGenerator counter (#links=1) (bytes reversed)", path,
                    48) +
                "Skip to pixel 2 (bytes 8)\nTotal 'packets' = 4\n");
}

}  // namespace
}  // namespace orvan4
