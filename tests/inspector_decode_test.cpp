// Tests of DataInspector's word side: the one-line word display, the
// test-generator and counter checks, the counters, both histograms and the
// pixel-count image.
#include <dirent.h>
#include <gtest/gtest.h>

#include <iostream>
#include <png++/png.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "DataInspector.h"
#include "inspector_runfile.h"
#include "temp_dir_testing.h"

namespace orvan4 {
namespace {

using testing::ControlWord;
using testing::FrameWord;
using testing::kEmptyPacket;
using testing::kIdle;
using testing::kTestGenPattern;
using testing::PixelWord;
using testing::RunFileBuilder;
using orvan4test::TempDir;

// Standard output, captured while it lives.
class CoutCapture {
 public:
  // The initialisers run in declaration order, so `out_` exists by the time its buffer is handed
  // to `std::cout`. Declaring `old_` first would pass on the buffer of a stream not yet built.
  CoutCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  // Restores the former buffer before `out_` is destroyed, so `std::cout` is not left pointing at
  // a dead buffer, even when an assertion ends the test early.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

// Shared fixture: each test writes a run file into its own temporary directory and scans it with
// one inspector whose messages land in `log_`. The inspector is declared last, so it is destroyed
// before the stream it writes to.
class DecodeTest : public ::testing::Test {
 protected:
  // Opens a file holding the builder's chunks.
  void Open(const RunFileBuilder& builder) {
    // A failed ASSERT returns from this helper alone; the calling test carries on and fails at its
    // own checks. A second call in the same test overwrites run.o4 and points the inspector at it
    // again.
    ASSERT_TRUE(inspector_.setFile(dir_.write("run.o4", builder.Bytes())));
  }
  void OpenData(uint64_t type, const std::vector<uint64_t>& words) {
    Open(RunFileBuilder().Data(type, words));
  }

  TempDir dir_;
  std::ostringstream log_;
  DataInspector inspector_{log_, true};
};

// One row of the display table: the words of a single chunk and the exact text expected for them.
// The three flags go to `displayPixel` in the order counter, raw, info; with the defaults a line
// holds the decoded text without number or hex word.
struct DisplayCase {
  const char* label;
  uint64_t chunkType;
  std::vector<uint64_t> words;
  std::string lines;
  bool counter = false;
  bool raw = false;
  bool info = true;
};

class DisplayPixelTest : public DecodeTest,
                         public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayPixelTest, WritesOneLinePerWord) {
  const DisplayCase& c = GetParam();
  OpenData(c.chunkType, c.words);
  CoutCapture capture;
  // Incremented before each call, so the first word is number 7. The number shows up in the cases
  // that set `counter`, as in "   7: ".
  uint64_t index = 6;
  while (inspector_.nextPixel()) inspector_.displayPixel(++index, c.counter, c.raw, c.info);
  EXPECT_EQ(capture.Text(), c.lines);
}

// Every field gets a different value, so two swapped fields would show. From the top: ultra-fine
// stop a, ultra-fine start 5, fine rise 1f, fine fall 3, ToT 7ff, and pile-up in bit 0.
const uint64_t kFineFields = (0xaULL << 26) | (0x5ULL << 22) | (0x1fULL << 17) |
                             (0x3ULL << 12) | (0x7ffULL << 1) | 1;
// Byte i holds the value i, so the printed digits reveal the order in which a frame word's bytes
// are taken: 07 05 03 01 06 04 02 00.
const uint64_t kBytes0To7 = 0x0706050403020100ULL;

INSTANTIATE_TEST_SUITE_P(
    Words, DisplayPixelTest,
    ::testing::Values(
        DisplayCase{"toatot_origin_both_halves", O4HDR_TPX4TOATOT,
                    {PixelWord(false, 0, 0, 0, 0), PixelWord(true, 0, 0, 0, 0)},
                    "top=0 eoc= 0 pixnr=  0 (x=  0 y=  0) toa=   0 "
                    "uftoa-sta/sto=0,0 ftoa-f/r= 0, 0 tot=  0 pileup=0\n"
                    "top=1 eoc= 0 pixnr=  0 (x=447 y=511) toa=   0 "
                    "uftoa-sta/sto=0,0 ftoa-f/r= 0, 0 tot=  0 pileup=0\n"},
        DisplayCase{"toatot_all_fields", O4HDR_TPX4TOATOT_BOTTOM,
                    {PixelWord(false, 10, 3, 5, 0x1234, kFineFields)},
                    "top=0 eoc= a pixnr= 1d (x= 21 y= 13) toa=1234 "
                    "uftoa-sta/sto=5,a ftoa-f/r= 3,1f tot=7ff pileup=1\n"},
        DisplayCase{"pc24", O4HDR_TPX4PC24,
                    {PixelWord(false, 10, 3, 5, 0x1234, 0xabcdef)},
                    "top=0 eoc= a pixnr= 1d (x= 21 y= 13) pc=abcdef\n"},
        DisplayCase{"heartbeats_per_half", O4HDR_TPX4TOATOT,
                    {ControlWord(true, 224, 150), ControlWord(true, 224, 100),
                     ControlWord(false, 224, 5), ControlWord(true, 224, 130)},
                    "HEARTBEAT T 150\nHEARTBEAT T 100 (diff=reset)\n"
                    "HEARTBEAT B 5\nHEARTBEAT T 130 (diff=30)\n"},
        DisplayCase{"shutter", O4HDR_TPX4PC24,
                    {ControlWord(false, 226, 1300), ControlWord(false, 225, 1000),
                     ControlWord(true, 225, 50), ControlWord(false, 226, 1300),
                     ControlWord(false, 226, 1400)},
                    "SHUTTER_FALL B 1300 (diff=?\?)\nSHUTTER_RISE B 1000\n"
                    "SHUTTER_RISE T 50\nSHUTTER_FALL B 1300 (diff=300)\n"
                    "SHUTTER_FALL B 1400 (diff=?\?)\n"},
        DisplayCase{"ctrl_data_t0_testgen", 0,
                    {ControlWord(true, 234, 7), ControlWord(true, 234, 9),
                     ControlWord(false, 227, 42), ControlWord(false, 255, 5),
                     ControlWord(false, 255, 8)},
                    "CTRL-DATA T 7\nCTRL-DATA T 9 (diff=2)\nT0_SYNC B 42\n"
                    "TESTGEN-HEARTBEAT 5 (diff=0)\nTESTGEN-HEARTBEAT 8 (diff=3)\n"},
        DisplayCase{"special_words", O4HDR_TPX4TOATOT,
                    {kIdle, kEmptyPacket}, "IDLE\nORVAN4-EMPTY-PACKET\n"},
        DisplayCase{"unhandled", O4HDR_TPX4FRAME8,
                    {ControlWord(false, 228, 1), ControlWord(false, 229, 1),
                     ControlWord(true, 250, 1), PixelWord(false, 12, 0, 0, 0)},
                    "### Unhandled EoC=228 (SIGNAL_RISE)\n"
                    "### Unhandled EoC=229 (SIGNAL_FALL)\n"
                    "### Unhandled EoC=250 (???\?)\n"
                    "### Unhandled data type 22000000000000 @ EoC=12\n"},
        DisplayCase{"frame8_segment", O4HDR_TPX4FRAME8,
                    {FrameWord(240, 0, 2), FrameWord(242, 3, 2), kBytes0To7,
                     kBytes0To7},
                    "FRAME_START (8-bit) top=0 header=f0 segment_addr=0 "
                    "readout_mode=2\n"
                    "SEGMENT_START top=0 header=f2 segment_addr=3 readout_mode=2\n"
                    "FRAME8 pixel, segm=3 index=0, pix0-7: 07 05 03 01 06 04 02 00\n"
                    "FRAME8 pixel, segm=3 index=8, pix0-7: 07 05 03 01 06 04 02 00\n"},
        DisplayCase{"frame16_segment", O4HDR_TPX4FRAME16,
                    {FrameWord(240, 0, 3), FrameWord(242, 1, 3), kBytes0To7,
                     kIdle},
                    "FRAME_START (16-bit) top=0 header=f0 segment_addr=0 "
                    "readout_mode=3\n"
                    "SEGMENT_START top=0 header=f2 segment_addr=1 readout_mode=3\n"
                    "FRAME16 pixel, segm=1 index=0, pix0-3: 0705 0301 0604 0200\n"
                    "FRAME16 pixel, segm=1 index=4, pix0-3: 0000 0000 0000 001e\n"},
        DisplayCase{"frame_words_out_of_place", O4HDR_TPX4TOATOT,
                    {FrameWord(240, 0, 0), FrameWord(241, 0, 0),
                     FrameWord(242, 1, 0), FrameWord(243, 1, 0)},
                    "FRAME_START (### Mismatched chunk type: O4HDR_TPX4TOATOT) "
                    "top=0 header=f0 segment_addr=0 readout_mode=0\n"
                    "FRAME_END (### Unexpected) top=0 header=f1 segment_addr=0 "
                    "readout_mode=0\n"
                    "SEGMENT_START (### Unexpected) top=0 header=f2 "
                    "segment_addr=1 readout_mode=0\n"
                    "SEGMENT_END (### Unexpected) top=0 header=f3 "
                    "segment_addr=1 readout_mode=0\n"},
        DisplayCase{"frame_restarted_and_ended", O4HDR_TPX4FRAME16,
                    {FrameWord(240, 0, 3), FrameWord(240, 0, 3),
                     FrameWord(241, 0, 3), FrameWord(241, 0, 3)},
                    "FRAME_START (16-bit) top=0 header=f0 segment_addr=0 "
                    "readout_mode=3\n"
                    "FRAME_START (### Already started) (16-bit) top=0 header=f0 "
                    "segment_addr=0 readout_mode=3\n"
                    "FRAME_END (16-bit) top=0 header=f1 segment_addr=0 "
                    "readout_mode=3\n"
                    "FRAME_END (### Unexpected) top=0 header=f1 segment_addr=0 "
                    "readout_mode=3\n"},
        DisplayCase{"counter_and_raw", O4HDR_TPX4TOATOT, {1, 0x1e},
                    "   7: 0000000000000001\n   8: 000000000000001e\n", true,
                    true, false},
        DisplayCase{"counter_raw_and_info", O4HDR_TPX4TOATOT, {kIdle},
                    "   7: 000000000000001e IDLE\n", true, true, true}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) {
      // The label becomes part of the test's name, so it must be unique in the table and made of
      // letters, digits and underscores.
      return std::string(info.param.label);
    });

// Covers both ends of the data range, 0 and 223, the named control codes, and codes without a name
// such as 230 and 244, which give four question marks.
TEST_F(DecodeTest, PixelTypeNames) {
  const std::pair<uint64_t, const char*> names[] = {
      {0, "DATA"},           {223, "DATA"},          {224, "HEARTBEAT"},
      {225, "SHUTTER_RISE"}, {226, "SHUTTER_FALL"},  {227, "T0_SYNC"},
      {228, "SIGNAL_RISE"},  {229, "SIGNAL_FALL"},   {230, "????"},
      {234, "CTRL_DATA_TEST"}, {240, "FRAME_START"}, {241, "FRAME_END"},
      {242, "SEGMENT_START"}, {243, "SEGMENT_END"},  {244, "????"},
      {255, "ORVAN4_EMPTY_PACKET"}};
  for (const auto& n : names)
    EXPECT_EQ(DataInspector::pixelTypeString(n.first), n.second) << n.first;
  // The overload without an argument describes the current word, so `nextPixel` has to succeed
  // first. The word has bit 63 set and code 241, which makes it a top-half word but not pixel
  // data.
  OpenData(O4HDR_TPX4TOATOT, {ControlWord(true, 241, 0)});
  ASSERT_TRUE(inspector_.nextPixel());
  EXPECT_EQ(inspector_.pixelTypeString(), "FRAME_END");
  EXPECT_TRUE(inspector_.pixelIsFromTop());
  EXPECT_FALSE(inspector_.pixelIsData());
}

// Test-generator words of `links` links, interleaved, continuing each link's
// count from the given EoC and pixel number.
class TestGenStream {
 public:
  // Splits the 224 data EoCs into equal windows, one per link: with 8 links the step is 28, so
  // link 1 runs from 28 to 55. The state arrays have room for 8 links, and `links` must be at
  // least 1.
  explicit TestGenStream(int links) : links_(links), step_(224 / links) {
    for (int l = 0; l < links; ++l) eoc_[l] = l * step_;
  }
  // Moves a link to another position but leaves its ToA count and the turn alone. The EoC should
  // lie in the link's own window, since the wrap in `Next` returns to the start of whichever
  // window the EoC is in.
  void Start(int link, uint64_t eoc, uint64_t pixnr) {
    eoc_[link] = eoc;
    pixnr_[link] = pixnr;
  }
  // The next word of the next link in turn.
  uint64_t Next() {
    const int l = turn_;
    turn_ = (turn_ + 1) % links_;
    // The word is built from the link's state before the state advances, so the first word carries
    // exactly the position given to `Start`. Bit 63 stays clear: these are bottom-half words.
    const uint64_t word = (eoc_[l] << 55) | (pixnr_[l] << 46) |
                          (toa_[l] << 30) | kTestGenPattern;
    // ToA wraps on its own at 16 bits, independently of the pixel number and the EoC.
    toa_[l] = (toa_[l] + 1) % 65536;
    pixnr_[l] = (pixnr_[l] + 1) % 512;
    // The EoC moves on only when the pixel number has wrapped to 0, because the second operand is
    // not evaluated otherwise. On reaching the next window it steps back by a whole window: with
    // step 28, EoC 55 becomes 56 and then 28.
    if (pixnr_[l] == 0 && ++eoc_[l] % step_ == 0) eoc_[l] -= step_;
    return word;
  }
  // Continues from where the previous call stopped, as the turn and the link counts persist. For
  // whole rounds `n` must be a multiple of the number of links.
  std::vector<uint64_t> Take(int n) {
    std::vector<uint64_t> words;
    for (int i = 0; i < n; ++i) words.push_back(Next());
    return words;
  }

 private:
  int links_;
  uint64_t step_;
  // Link that supplies the next word; it steps round after every word, which gives the
  // interleaving.
  int turn_ = 0;
  uint64_t eoc_[8] = {}, pixnr_[8] = {}, toa_[8] = {};
};

// Sets every field directly, for streams that are meant to break the sequence. Passing 0 as the
// pattern makes the fixed part wrong while the counting fields stay right.
uint64_t TestGenWord(uint64_t eoc, uint64_t pixnr, uint64_t toa,
                     uint64_t pattern = kTestGenPattern) {
  return (eoc << 55) | (pixnr << 46) | (toa << 30) | pattern;
}

TEST_F(DecodeTest, TestGenCheckPassesCleanStreamsAcrossEocWraps) {
  for (int links = 1; links <= 8; ++links) {
    TestGenStream gen(links);
    // Starting at pixel number 500, a link reaches 511 after 12 words, so its 40 words cross both
    // the pixel wrap and the EoC's return to the start of the window.
    for (int l = 0; l < links; ++l)
      gen.Start(l, (l + 1) * (224 / links) - 1, 500);  // last EoC of its window
    std::vector<uint64_t> words = gen.Take(40 * links);
    // Puts a test-generator heartbeat with value 0 after three full rounds. It must not use up a
    // link's turn: with several links, the words behind it would then be compared with the wrong
    // link and reported.
    words.insert(words.begin() + 3 * links, TestGenWord(0, 0, 0, 0) | (255ULL << 55));
    OpenData(O4HDR_TPX4TOATOT, words);
    std::ostringstream os;
    // The first word of each link only sets the starting point and is not counted, while the
    // heartbeat is: for 2 links, 81 words give 79.
    EXPECT_EQ(inspector_.checkAsTestGenPixels(os, links), words.size() - links);
    EXPECT_EQ(os.str(), "HEARTBEAT packets: 1\n") << links << " links";
  }
}

// The third word jumps from the expected pixel number 12 (c) to 20 (14 hex), a difference of 8,
// while its ToA fits. The check then continues from the received word, so 21 passes. A single
// error gets no line about consecutive errors, and the idle word is shown and tallied.
TEST_F(DecodeTest, TestGenCheckReportsAMismatchWithItsDifferences) {
  OpenData(O4HDR_TPX4TOATOT,
           {TestGenWord(5, 10, 100), TestGenWord(5, 11, 101),
            TestGenWord(5, 20, 102), TestGenWord(5, 21, 103), kIdle});
  std::ostringstream os;
  EXPECT_EQ(inspector_.checkAsTestGenPixels(os, 1), 4u);
  EXPECT_EQ(os.str(),
            "###       3: pixnr= 14 (  c), eoc= 5 ( 5), toa    66 (   66) "
            "(diffs = 8, 0, pix=3)\nIDLE\nIDLE packets: 1\n");
}

TEST_F(DecodeTest, TestGenCheckNamesTheLinkAndTheBrokenPattern) {
  TestGenStream gen(2);
  std::vector<uint64_t> words = gen.Take(6);
  // Replaces the low 30 bits and keeps EoC, pixel number and ToA, so the pattern is the one thing
  // wrong. Index 3 is reported as word 4, because the report counts from 1, and EoC 70 hex is 112,
  // the start of link 1's window.
  words[3] = (words[3] & ~0x3fffffffULL) | 0x1234;  // link 1, second word
  OpenData(O4HDR_TPX4TOATOT, words);
  std::ostringstream os;
  EXPECT_EQ(inspector_.checkAsTestGenPixels(os, 2), 4u);
  EXPECT_EQ(os.str(),
            "###       4: pixnr=  1 (  1), eoc=70 (70), toa     1 (    1), "
            "fixed=    1234 (lnk=1)\n");
}

TEST_F(DecodeTest, TestGenCheckToleratesToa51AndReportsRunsOfErrors) {
  std::vector<uint64_t> words = {TestGenWord(0, 0, 49),
                                 TestGenWord(9, 1, 51)};  // tolerated: EoC off
  // Seven words with a broken pattern in a row, then a good one.
  for (uint64_t i = 0; i < 7; ++i) words.push_back(TestGenWord(9, 2 + i, 52 + i, 0));
  // An intact word at position 10 ends the run, which is why the summary says cnt=10.
  words.push_back(TestGenWord(9, 9, 59));
  // Heartbeats 7, 8, 10 are checked against 0, 8 and 9.
  for (uint64_t h : {7, 8, 10}) words.push_back((255ULL << 55) | h);
  // The stream ends inside this run, so the summary has to come from the end of the scan rather
  // than from a good word.
  for (uint64_t i = 0; i < 3; ++i) words.push_back(TestGenWord(9, 20 + i, i, 0));
  OpenData(O4HDR_TPX4TOATOT, words);
  std::ostringstream os;
  inspector_.checkAsTestGenPixels(os, 1);
  std::string expected;
  for (uint64_t i = 0; i < 5; ++i) {
    char line[128];
    // The word number is decimal, while pixel number, EoC and ToA are hexadecimal, each followed
    // by the expected value in brackets. The casts make the arguments match `%llu` and `%llx`
    // whatever type `uint64_t` is.
    snprintf(line, sizeof line,
             "### %7llu: pixnr=%3llx (%3llx), eoc= 9 ( 9), toa %5llx (%5llx), "
             "fixed=       0 (diffs = 0, 0, pix=1)\n",
             static_cast<unsigned long long>(3 + i),
             static_cast<unsigned long long>(2 + i),
             static_cast<unsigned long long>(2 + i),
             static_cast<unsigned long long>(52 + i),
             static_cast<unsigned long long>(52 + i));
    // The first error counts from the start of the stream.
    if (i == 0) {
      std::string s = line;
      s.replace(s.find("pix=1"), 5, "pix=3");
      expected += s;
    } else {
      expected += line;
    }
  }
  expected += "### Consecutive errs : 7 (cnt=10)\n";
  // After a mismatch the expected heartbeat restarts from the received one: 7 is reported against
  // 0, then 8 fits, then 10 is reported against 9.
  expected += "### HEARTBEAT 7 (0)\n### HEARTBEAT 10 (9)\n";
  // Word 14 has ToA 0 where 60 (3c hex) was due, and the difference wraps at 16 bits: 65536-60 =
  // 65476. `pix` is the distance from the previous error, word 9, and includes the three
  // heartbeats: 14-9 = 5.
  expected +=
      "###      14: pixnr= 14 (  a), eoc= 9 ( 9), toa     0 (   3c), "
      "fixed=       0 (diffs = 10, 65476, pix=5)\n"
      "###      15: pixnr= 15 ( 15), eoc= 9 ( 9), toa     1 (    1), "
      "fixed=       0 (diffs = 0, 0, pix=1)\n"
      "###      16: pixnr= 16 ( 16), eoc= 9 ( 9), toa     2 (    2), "
      "fixed=       0 (diffs = 0, 0, pix=1)\n"
      "### Consecutive errs (lnk=0): 3 (cnt=16)\n"
      "HEARTBEAT packets: 3\n";
  EXPECT_EQ(os.str(), expected);
}

// Two words for two links, one of them idle, leave nothing to compare. The output stays empty,
// without even the idle tally that a longer stream gets.
TEST_F(DecodeTest, TestGenCheckOfTooShortAStreamExaminesNothing) {
  OpenData(O4HDR_TPX4TOATOT, {kIdle, TestGenWord(0, 0, 0)});
  std::ostringstream os;
  EXPECT_EQ(inspector_.checkAsTestGenPixels(os, 2), 0u);
  EXPECT_EQ(os.str(), "");
}

TEST_F(DecodeTest, CounterCheck) {
  // Two interleaved counters: link 0 carries 10, 11, 13 and link 1 carries 20, 21, 22. Word 5 is
  // 13 where 12 was due, and the first word of each link is not counted, which gives 6-2 = 4.
  OpenData(O4HDR_TPX4TOATOT, {10, 20, 11, 21, 13, 22});
  std::ostringstream os;
  EXPECT_EQ(inspector_.checkAsCounters(os, 2), 4u);
  EXPECT_EQ(os.str(), "### 0000005: 0000000d, expected 0000000c\n");

  // Each expected value is the previous word plus one, even after an error: 5 is checked against
  // 2, then 9 against 6. Word 14 fits and closes a run of three; the last two words form a run
  // that the end of the stream closes.
  OpenData(O4HDR_TPX4TOATOT, {1, 5, 9, 13, 14, 20, 30});
  os.str("");
  EXPECT_EQ(inspector_.checkAsCounters(os, 1), 6u);
  EXPECT_EQ(os.str(),
            "### 0000002: 00000005, expected 00000002\n"
            "### 0000003: 00000009, expected 00000006\n"
            "### 0000004: 0000000d, expected 0000000a\n"
            "### Consecutive errs : 3 (cnt=5)\n"
            "### 0000006: 00000014, expected 0000000f\n"
            "### 0000007: 0000001e, expected 00000015\n"
            "### Consecutive errs (lnk=0): 2 (cnt=7)\n");
  os << 5;
  EXPECT_EQ(os.str().back(), '5') << "fill restored";
}

TEST_F(DecodeTest, CountersMatchTheWordsScanned) {
  RunFileBuilder b;
  // Mixes the corner cases of the EoC tally: both halves under one EoC, the highest pixel address,
  // idle words, heartbeats from both halves and a code without a name. The JSON chunk in between
  // must add neither words nor data bytes.
  b.Data(O4HDR_TPX4TOATOT,
         {PixelWord(false, 0, 0, 0, 7), PixelWord(true, 0, 0, 0, 7),
          PixelWord(false, 223, 63, 7, 65535), kIdle, kIdle,
          ControlWord(false, 224, 1), ControlWord(true, 224, 2),
          ControlWord(false, 230, 1), ControlWord(false, 230, 2),
          ControlWord(false, 230, 3)})
      .Json(O4HDR_BOARDINFO, "{}")
      .Data(O4HDR_TPX4PC24, {PixelWord(false, 5, 1, 1, 9, 0xffffff)})
      .Data(O4HDR_TPX4FRAME8, {PixelWord(false, 5, 1, 1, 9)});
  Open(b);
  while (inspector_.processNextPixel()) {
  }
  // The builder tallied these numbers from the words while the file was put together, so they do
  // not depend on the inspector's decoding.
  const testing::ExpectedCounts& e = b.Expected();
  EXPECT_EQ(inspector_.pixelCounterTotal(), e.words);
  EXPECT_EQ(inspector_.heartbeatCounter(), 2u);
  EXPECT_EQ(inspector_.chunkBytesTotal(), e.dataBytes);

  inspector_.logEocCounters();
  std::istringstream lines(log_.str());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "EoC counters:");
  // All 256 codes get a line, zero counts included. Codes above 223 carry their name; a code
  // without a name is marked with three question marks, and then only if it occurred, so 230 is
  // marked and 231 is bare.
  for (int code = 0; code < 256; ++code) {
    ASSERT_TRUE(std::getline(lines, line));
    std::ostringstream want;
    want << std::setw(3) << code << "  " << e.eoc[code];
    const std::string name = DataInspector::pixelTypeString(code);
    if (code > 223 && name != "????") want << "  (" << name << ")";
    if (code > 223 && name == "????" && e.eoc[code] != 0) want << "  (??\?)";
    EXPECT_EQ(line, want.str());
  }
  EXPECT_NE(log_.str().find("\n230  3  (??\?)\n"), std::string::npos);
  EXPECT_NE(log_.str().find("\n231  0\n"), std::string::npos);
  EXPECT_NE(log_.str().find("\n  0  4\n"), std::string::npos)
      << "idle words count under EoC 0";
}

// Runs the same input through `processNextPixel` and `processAllPixels` and demands identical
// results, so a change to how one of them counts must be made in the other too.
TEST_F(DecodeTest, CountingAllWordsAtOnceCountsAsWordByWord) {
  std::vector<uint64_t> words;
  uint64_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    // A linear congruential generator with a fixed start, wrapping at 64 bits: the words look
    // random, yet every run tests the same ones. Every seventh word is replaced by an idle word.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    words.push_back(i % 7 == 0 ? kIdle : state);
  }
  // The words are split over two data chunk types with a JSON chunk between them, so the bulk scan
  // has to cross chunk borders and change the way it counts on the way.
  const std::string path = dir_.write(
      "run.o4", RunFileBuilder()
                    .Data(O4HDR_TPX4TOATOT, std::vector<uint64_t>(words.begin(), words.begin() + 3000))
                    .Json(O4HDR_BOARDINFO, "{}")
                    .Data(O4HDR_TPX4PC24, std::vector<uint64_t>(words.begin() + 3000, words.end()))
                    .Bytes());
  // Statistics of one inspector, as text and image.
  auto report = [&](DataInspector& inspector) {
    // Collects the ToA and chunk-size histograms, the word total, the half of the last word and
    // the bytes of the image. Each call overwrites image.png and reads it back at once, so the
    // reports can share one file name.
    std::ostringstream os;
    inspector.toaHistogram(os, 65536);
    inspector.chunkSizesHistogram(os, 3);
    inspector.logEocCounters();
    inspector.savePixelCounterImage(dir_.path() + "/image", false);
    return os.str() + std::to_string(inspector.pixelCounterTotal()) +
           (inspector.pixelIsFromTop() ? " top " : " bottom ") +
           orvan4test::readFile(dir_.path() + "/image.png");
  };
  for (bool reverse : {false, true}) {
    std::ostringstream log1, log2;
    DataInspector byWord(log1, true), atOnce(log2, true);
    ASSERT_TRUE(byWord.setFile(path));
    ASSERT_TRUE(atOnce.setFile(path));
    byWord.setReverseBytes(reverse);
    atOnce.setReverseBytes(reverse);
    while (byWord.processNextPixel()) {
    }
    atOnce.processAllPixels();
    // The bulk scan must leave the file used up, just as the word loop does.
    EXPECT_FALSE(atOnce.processNextPixel());
    EXPECT_EQ(report(byWord) + log1.str(), report(atOnce) + log2.str());
  }
  // Memory blocks: the live-statistics path.
  std::ostringstream log1, log2;
  DataInspector byWord(log1, false), atOnce(log2, false);
  const std::string block = testing::WordBytes(words);
  for (int pass = 0; pass < 2; ++pass) {
    // The start is shifted by one byte and then by two, so the words are not aligned in memory,
    // and the length ends in five bytes that do not fill a word.
    byWord.setDataChunk(block.data() + 1 + pass, 8 * 100 + 5);
    atOnce.setDataChunk(block.data() + 1 + pass, 8 * 100 + 5);
    while (byWord.processNextPixel()) {
    }
    atOnce.processAllPixels();
  }
  // 100 whole words per block, twice: the leftover bytes are not counted, and the totals carry on
  // from one block to the next.
  EXPECT_EQ(atOnce.pixelCounterTotal(), 200u);
  EXPECT_EQ(report(byWord) + log1.str(), report(atOnce) + log2.str());
}

TEST_F(DecodeTest, ToaHistogramBinWidths) {
  std::vector<uint64_t> words;
  // Ten bins over 65536 values need a width of 6554, rounded up. The values sit on the borders:
  // 6553 is the last in the first bin, 6554 the first in the second, and 65535 lands in the last
  // bin, which starts at 58986.
  for (uint64_t toa : {0, 6553, 6554, 65535}) words.push_back(PixelWord(false, 1, 1, 1, toa));
  words.push_back(PixelWord(false, 1, 1, 1, 6554));
  OpenData(O4HDR_TPX4TOATOT, words);
  while (inspector_.processNextPixel()) {
  }
  std::ostringstream os;
  inspector_.toaHistogram(os, 10);
  EXPECT_EQ(os.str(),
            "  ToA     Bin Count\n-------   ---------\n"
            "     0          2\n  6554          2\n 13108          0\n"
            " 19662          0\n 26216          0\n 32770          0\n"
            " 39324          0\n 45878          0\n 52432          0\n"
            " 58986          1\n 65540\n\n");
  os.str("");
  inspector_.toaHistogram(os, 65536);
  const std::string all = os.str();
  // Two heading lines, one line per bin, the closing upper edge without a count, and an empty
  // line.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 + 65536 + 1 + 1);
  EXPECT_NE(all.find("\n  6554          2\n  6555          0\n"), std::string::npos);
  EXPECT_NE(all.find("\n 65535          1\n 65536\n\n"), std::string::npos);
}

TEST_F(DecodeTest, ChunkSizesHistogram) {
  // The bodies are 8, 16 and 1000 bytes long. Four bins get the width 1000/4+1 = 251; with a width
  // of 250 the largest chunk would fall on the upper edge, outside the last bin.
  Open(RunFileBuilder()
           .Data(O4HDR_TPX4TOATOT, {1})
           .Data(O4HDR_TPX4PC24, {1, 2})
           .Data(O4HDR_TPX4TOATOT, std::vector<uint64_t>(125, 0)));
  while (inspector_.nextChunk()) {
  }
  std::ostringstream os;
  inspector_.chunkSizesHistogram(os, 4);
  EXPECT_EQ(os.str(),
            "Chunk Size   Bin Count\n----------   ---------\n"
            "        0           2\n      251           0\n"
            "      502           0\n      753           1\n     1004\n\n");
}

TEST_F(DecodeTest, ChunkSizesHistogramOfOneLargeChunkAndOfNone) {
  // The whole body is needed: a chunk cut short counts with what is there.
  Open(RunFileBuilder().Chunk(O4HDR_TPX4TOATOT, std::string(16777216, 'd')));
  while (inspector_.nextChunk()) {
  }
  std::ostringstream os;
  inspector_.chunkSizesHistogram(os, 1);
  EXPECT_EQ(os.str(),
            "Chunk Size   Bin Count\n----------   ---------\n"
            "        0           1\n 16777217\n\n");

  // Opening another file drops the large chunk's entry, and a JSON chunk adds none. With no sizes
  // at all the bin width is still 1, so the edges read 0, 1, 2.
  Open(RunFileBuilder().Json(O4HDR_BOARDINFO, "{}"));
  while (inspector_.nextChunk()) {
  }
  os.str("");
  inspector_.chunkSizesHistogram(os, 2);
  EXPECT_EQ(os.str(),
            "Chunk Size   Bin Count\n----------   ---------\n"
            "        0           0\n        1           0\n        2\n\n");
}

class ImageTest : public DecodeTest {
 protected:
  // `savePixelCounterImage` is given the path without the extension and adds ".png" itself.
  std::string ImagePath() const { return dir_.path() + "/image.png"; }

  // The image as the words should give it, mapped independently of the
  // inspector's pixel numbering.
  png::image<png::gray_pixel_16> Expected(const std::vector<uint64_t>& words,
                                          bool mirror) {
    // 448 columns of pixel data, two white columns and a ten-column grey scale make up the width
    // of 460.
    png::image<png::gray_pixel_16> image(460, 512);
    uint64_t counts[448][512] = {};
    uint64_t max = 0;
    for (uint64_t w : words) {
      const uint64_t eoc = (w >> 55) & 0xff;
      // An idle word has 0 in its EoC bits and would pass as a hit on the first pixel, so it needs
      // a test of its own.
      if (eoc > 223 || w == kIdle) continue;
      // The top bit of the three-bit pixel number selects the column within the double column, the
      // lower two the row within the super-pixel. Bit 63 is not looked at, so hits from both
      // halves add up in one place.
      uint64_t x = 2 * eoc + ((w >> 48) & 1);
      uint64_t y = 4 * ((w >> 49) & 0x3f) + ((w >> 46) & 3);
      if (mirror) {
        x = 447 - x;
        y = 511 - y;
      }
      // Image rows run downwards while y runs upwards, hence 511-y. Mirroring has already turned y
      // round, so the two cancel: a pixel at x 21, y 13 goes to column 426, row 13 when mirrored.
      max = std::max(max, ++counts[x][511 - y]);
    }
    for (unsigned row = 0; row < 512; ++row) {
      // The highest count becomes 65535 and the others are scaled to it, with fractions cut off.
      // Without hits the maximum is 0, and the test on it avoids dividing by zero.
      for (unsigned col = 0; col < 448; ++col)
        image.set_pixel(col, row,
                        max ? static_cast<png::gray_pixel_16>(
                                  counts[col][row] * 65535.0 / max)
                            : 0);
      image.set_pixel(448, row, 65535);
      image.set_pixel(449, row, 65535);
      // The grey scale falls by 128 per row, from 65535 at the top to 127 in row 511, so it does
      // not go below zero.
      for (unsigned col = 450; col < 460; ++col)
        image.set_pixel(col, row, static_cast<png::gray_pixel_16>(65535 - 128 * row));
    }
    return image;
  }

  void ExpectImage(const png::image<png::gray_pixel_16>& want) {
    png::image<png::gray_pixel_16> got(ImagePath());
    // The size checks end the helper on a mismatch, which keeps the pixel loops below within the
    // image.
    ASSERT_EQ(got.get_width(), 460u);
    ASSERT_EQ(got.get_height(), 512u);
    int mismatches = 0;
    // The counter goes up for a differing pixel and not otherwise. The first four are printed with
    // their position and the rest just counted, so a wholly wrong image does not flood the output.
    for (unsigned row = 0; row < 512; ++row)
      for (unsigned col = 0; col < 460; ++col)
        if (got.get_pixel(col, row) != want.get_pixel(col, row) &&
            ++mismatches < 5)
          ADD_FAILURE() << "pixel (" << col << "," << row << "): "
                        << got.get_pixel(col, row) << " instead of "
                        << want.get_pixel(col, row);
    EXPECT_EQ(mismatches, 0);
  }

  // Lists the directory so that tests can detect files left behind by saving. Names are sorted
  // because `readdir` promises no order; entries starting with a dot are skipped, `.` and `..`
  // among them.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ImageTest, PixelCountsScaledToTheBrightest) {
  // The four idle words carry the same address bits as the pixel with three hits. Counted as hits,
  // they would raise the maximum to 7 and darken all the single hits.
  const std::vector<uint64_t> words = {
      PixelWord(false, 0, 0, 0, 1), PixelWord(false, 0, 0, 0, 2),
      PixelWord(true, 0, 0, 0, 3),  PixelWord(false, 10, 3, 5, 4),
      PixelWord(false, 223, 63, 7, 5), PixelWord(false, 100, 20, 6, 6),
      ControlWord(false, 224, 9), kIdle, kIdle, kIdle, kIdle};
  for (bool mirror : {false, true}) {
    OpenData(O4HDR_TPX4TOATOT, words);
    while (inspector_.processNextPixel()) {
    }
    inspector_.savePixelCounterImage(dir_.path() + "/image", mirror);
    ExpectImage(Expected(words, mirror));
  }
  png::image<png::gray_pixel_16> got(ImagePath());
  // Bottom half, EoC 0, super-pixel 0, pixel 0: column 0 of the bottom row;
  // three hits (top and bottom halves add up) make it the brightest.
  EXPECT_EQ(got.get_pixel(447, 0), 65535) << "mirrored";
  // The file now holds the mirrored image, the last one saved. This is the pixel at x 21, y 13
  // with one hit against a maximum of three, so it gets 21845.
  EXPECT_EQ(got.get_pixel(447 - 21, 13), 65535 / 3);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"image.png", "run.o4"}));
  EXPECT_EQ(log_.str(), "");
}

// Counts run on past 16 bits, whichever scan takes the words: a pixel and
// a ToA value hit twice 65536 times count in full.
TEST_F(ImageTest, CountsGoOnPastSixteenBits) {
  // 65536 is the first count that a 16-bit counter would show as 0, so wrapping would be plain to
  // see. The three extra words give a second pixel and a second ToA value with a small count.
  std::vector<uint64_t> block(65536, PixelWord(false, 3, 2, 1, 7));
  block.insert(block.end(), 3, PixelWord(false, 200, 40, 6, 9));
  Open(RunFileBuilder()
           .Data(O4HDR_TPX4TOATOT, block)
           .Data(O4HDR_TPX4TOATOT, block));
  // Takes exactly the first chunk word by word and leaves the second to the bulk scan, so both add
  // to the same counters: 2*65536 = 131072 for ToA 7 and 2*3 = 6 for ToA 9.
  for (size_t i = 0; i < block.size(); ++i)
    ASSERT_TRUE(inspector_.processNextPixel());
  inspector_.processAllPixels();

  std::ostringstream os;
  inspector_.toaHistogram(os, 65536);
  EXPECT_NE(os.str().find("\n     7     131072\n     8          0\n"
                          "     9          6\n"),
            std::string::npos);
  inspector_.savePixelCounterImage(dir_.path() + "/image", false);
  std::vector<uint64_t> words(block);
  words.insert(words.end(), block.begin(), block.end());
  ExpectImage(Expected(words, false));
}

TEST_F(ImageTest, IdleWordsAreNoHits) {
  // With no hits the maximum count is 0, so scaling must cope with that and still write a complete
  // image.
  OpenData(O4HDR_TPX4TOATOT, {kIdle, kIdle});
  while (inspector_.processNextPixel()) {
  }
  inspector_.savePixelCounterImage(dir_.path() + "/image", false);
  ExpectImage(Expected({}, false));  // black data area, columns still drawn
}

TEST_F(ImageTest, ReplacesAnOldImageAndReportsAFailedWrite) {
  // The old file is not a PNG, so reading the image back succeeds only if the save really replaced
  // it.
  dir_.write("image.png", "old");
  OpenData(O4HDR_TPX4TOATOT, {PixelWord(false, 1, 1, 1, 1)});
  while (inspector_.processNextPixel()) {
  }
  inspector_.savePixelCounterImage(dir_.path() + "/image", false);
  ExpectImage(Expected({PixelWord(false, 1, 1, 1, 1)}, false));

  // The directory does not exist, so the write must fail. The error goes to the log, which has to
  // begin with it, and the image saved before stays the only one.
  inspector_.savePixelCounterImage(dir_.path() + "/missing/image", false);
  EXPECT_EQ(log_.str().rfind("### PNG error: ", 0), 0u) << log_.str();
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"image.png", "run.o4"}));
}

}  // namespace
}  // namespace orvan4
