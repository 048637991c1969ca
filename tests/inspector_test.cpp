// Tests of DataInspector's reading side: opening run files, the chunk walk
// with its accept rule and names, JSON and register-contents bodies,
// truncation, and the word source from files and memory blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <png++/png.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "DataInspector.h"
#include "inspector_runfile.h"
#include "temp_dir_testing.h"

namespace orvan4 {
namespace {

using testing::PixelWord;
using testing::RunFileBuilder;
using orvan4test::TempDir;
using testing::WordBytes;

// Gives each test its own temporary directory, log stream and inspector. The inspector's messages
// land in log_, so a test can compare the exact text. log_ is declared before inspector_ because
// members are built in that order and the inspector is constructed with the stream.
class InspectorFileTest : public ::testing::Test {
 protected:
  // Keeps the path because some tests cut or extend the file after setFile() has opened it. A
  // second Open() in the same test uses the same file name and replaces the contents.
  bool Open(const std::string& bytes) {
    path_ = dir_.write("run.o4", bytes);
    return inspector_.setFile(path_);
  }
  bool Open(const RunFileBuilder& builder) { return Open(builder.Bytes()); }
  // Walks every chunk; returns the accepted chunks' names and sizes.
  std::vector<std::string> Walk() {
    std::vector<std::string> seen;
    // A rejected header makes nextChunk() return false, so it ends the list and does not appear in
    // it. The size shown is the one the header claims, even where the file holds less.
    while (inspector_.nextChunk())
      seen.push_back(inspector_.chunkTypeString() + " " +
                     std::to_string(inspector_.chunkBytes()));
    return seen;
  }
  // Pulls words until nextPixel() returns false. It does not rewind: a second call goes on from
  // where the first one stopped.
  std::vector<uint64_t> AllWords() {
    std::vector<uint64_t> words;
    uint64_t w;
    while (inspector_.nextPixel(&w)) words.push_back(w);
    return words;
  }

  TempDir dir_;
  std::string path_;
  std::ostringstream log_;
  DataInspector inspector_{log_, true};
};

TEST_F(InspectorFileTest, FileThatCannotBeOpened) {
  EXPECT_FALSE(inspector_.setFile(dir_.path() + "/missing"));
  EXPECT_EQ(log_.str(), "### Failed to open file " + dir_.path() + "/missing\n");
  EXPECT_TRUE(inspector_.hasError());
}

TEST_F(InspectorFileTest, FileShorterThanItsHeader) {
  // Five bytes cannot fill the eight-byte file header, so the open fails before the magic is
  // compared.
  EXPECT_FALSE(Open(std::string("ORVAN", 5)));
  EXPECT_EQ(log_.str(), "### Failed to read file header\n");
  EXPECT_TRUE(inspector_.hasError());
}

TEST_F(InspectorFileTest, WrongMagicShowsBothValuesInFull) {
  // One whole word, so the header read succeeds and the comparison of the magic is what fails. The
  // expected value is "ORVAN4" and two zero bytes read as a little-endian word.
  EXPECT_FALSE(Open(WordBytes({0x1234})));
  EXPECT_EQ(log_.str(),
            "### Doesn't look like a ORVAN4 data file:\n"
            "    expected header 0x0000344e4156524f, got 0x0000000000001234\n");
  EXPECT_TRUE(inspector_.hasError());
}

TEST_F(InspectorFileTest, MagicAloneIsAnEmptyRunFile) {
  ASSERT_TRUE(Open(RunFileBuilder()));
  EXPECT_EQ(inspector_.fileHeaderString(), "ORVAN4");
  EXPECT_EQ(inspector_.fileSize(), 8u);
  EXPECT_FALSE(inspector_.nextChunk());
  // A file that ends right after a complete item is a normal end: feof() is set while ferror() and
  // hasError() stay false.
  EXPECT_TRUE(inspector_.feof());
  EXPECT_FALSE(inspector_.ferror());
  EXPECT_FALSE(inspector_.hasError());
  EXPECT_EQ(inspector_.headerTotal(), 0u);
  EXPECT_EQ(inspector_.fileIndex(), 8u);
  EXPECT_EQ(log_.str(), "");
}

TEST_F(InspectorFileTest, SetFileStartsAfresh) {
  ASSERT_TRUE(Open(RunFileBuilder().Data(O4HDR_TPX4TOATOT, {1, 2})));
  EXPECT_EQ(AllWords().size(), 2u);
  ASSERT_TRUE(Open(RunFileBuilder()));
  // The totals are checked before anything is read from the second file, so setFile() itself must
  // have set them back to zero.
  EXPECT_EQ(inspector_.pixelCounterTotal(), 0u);
  EXPECT_EQ(inspector_.headerTotal(), 0u);
  EXPECT_EQ(inspector_.chunkBytesTotal(), 0u);
}

TEST_F(InspectorFileTest, SetFileClearsTheCountsOfTheLastScan) {
  // Hits in two columns with one ToA value, then a file with one other hit.
  ASSERT_TRUE(Open(RunFileBuilder().Data(
      O4HDR_TPX4TOATOT, {PixelWord(false, 3, 0, 0, 7), PixelWord(true, 200, 63, 7, 7)})));
  inspector_.processAllPixels();
  ASSERT_TRUE(Open(RunFileBuilder().Data(O4HDR_TPX4TOATOT,
                                         {PixelWord(false, 100, 1, 2, 9)})));
  inspector_.processAllPixels();
  std::ostringstream toa;
  inspector_.toaHistogram(toa, 1);
  // The single bin runs from 0 to 65536 and so takes the hits of either file. A count of 3 here
  // would mean that the first file's two hits were still included.
  EXPECT_EQ(toa.str(), "  ToA     Bin Count\n-------   ---------\n     0          1\n 65536\n\n");
  inspector_.savePixelCounterImage(dir_.path() + "/counts", false);
  png::image<png::gray_pixel_16> image(dir_.path() + "/counts.png");
  int hits = 0;
  // Counts the nonzero pixels over all 512 rows and 448 columns. The three hits of the two files
  // lie in different columns, so leftovers of the first scan would raise the number above 1.
  for (unsigned row = 0; row < 512; ++row)
    for (unsigned col = 0; col < 448; ++col) hits += image.get_pixel(col, row) != 0;
  EXPECT_EQ(hits, 1);
}

// One header word and what the walk must make of it. The header is the full 64 bits: type at the
// top, then the stream id, with the length in words in the low 32 bits.
struct AcceptCase {
  uint64_t header;
  bool accepted;
  const char* name;
};

class AcceptRuleTest : public InspectorFileTest,
                       public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptRuleTest, AcceptsAndNames) {
  const AcceptCase& c = GetParam();
  // The 16 bytes are enough for the longest length used in the cases, two words, so no case runs
  // into a truncated body.
  ASSERT_TRUE(Open(RunFileBuilder().Word(c.header).Raw(std::string(16, 'x'))));
  EXPECT_EQ(inspector_.nextChunk(), c.accepted);
  EXPECT_EQ(inspector_.chunkTypeString(), c.name);
  // Asked by type, the halves keep their own names.
  const uint64_t type = c.header & O4HDR_CHUNKTYPE_MASK;
  // The static function gets the whole header, stream id and length included, so it has to pick
  // out the type bits itself. The member function above instead reports the current chunk, where
  // both halves have become the combined type.
  EXPECT_EQ(DataInspector::chunkTypeString(c.header),
            type == O4HDR_TPX4TOATOT_TOP      ? "O4HDR_TPX4TOATOT_TOP"
            : type == O4HDR_TPX4TOATOT_BOTTOM ? "O4HDR_TPX4TOATOT_BOTTOM"
                                              : c.name);
  // The length counts 8-byte words, so 2 means 16 bytes. It is available for rejected headers too.
  EXPECT_EQ(inspector_.chunkBytes(), (c.header & 0xffffffff) * 8);
  // The board-info case has a body of x's, which is not JSON. That must not count as a file error,
  // and the log is compared only for rejected headers.
  EXPECT_EQ(inspector_.hasError(), !c.accepted);
  if (!c.accepted) {
    // Sixteen hex digits and the terminating zero. The message shows the type bits alone: header
    // 0x0010000000000002 is logged as 0x0010000000000000.
    char type[17];
    snprintf(type, sizeof type, "%016llx",
             static_cast<unsigned long long>(c.header & O4HDR_CHUNKTYPE_MASK));
    EXPECT_EQ(log_.str(),
              std::string("### Invalid header 0x") + type + " @ index=8\n");
    EXPECT_FALSE(inspector_.nextChunk()) << "the walk ends at a rejected header";
  }
}

// In the user headers, the low ten bits of the top 16 are the content number and the two bits
// above them choose the kind: 0x73ff is BIN with 0x3ff = 1023, 0x7403 would be JSON with 3, 0x7800
// is reserved and 0x7c05 is USER-encoded with 5. Plain 0x7000 has a name of its own. With the top
// bit set, as in 0xf7ff, the header is rejected.
INSTANTIATE_TEST_SUITE_P(
    Headers, AcceptRuleTest,
    ::testing::Values(
        // The three ToA/ToT types are all taken as the combined one.
        AcceptCase{0x0000000000000002, true, "O4HDR_TPX4TOATOT"},
        AcceptCase{0x0001000000000002, true, "O4HDR_TPX4TOATOT"},
        AcceptCase{0x0002000000000002, true, "O4HDR_TPX4TOATOT"},
        AcceptCase{0x0012000000000001, true, "O4HDR_TPX4PC24"},
        AcceptCase{0x0022000000000000, true, "O4HDR_TPX4FRAME8"},
        AcceptCase{0x0032000000000000, true, "O4HDR_TPX4FRAME16"},
        AcceptCase{0x1000000000000002, true, "O4HDR_TPX4PIXCFG"},
        AcceptCase{0x1001000000000000, true, "O4HDR_TPX4CFG"},
        AcceptCase{0x1403000000000000, true, "O4HDR_RUNINFO"},
        // The stream id is ignored.
        AcceptCase{0x0012ffff00000002, true, "O4HDR_TPX4PC24"},
        AcceptCase{0x7000000000000002, true, "USERHDR"},
        AcceptCase{0x7001000000000002, true, "USERHDR_BIN_Content1"},
        AcceptCase{0x73ff000000000002, true, "USERHDR_BIN_Content1023"},
        AcceptCase{0x7800000000000002, true, "USERHDR_<reserved>_Content0"},
        AcceptCase{0x7c05000000000002, true, "USERHDR_<USER-encoded>_Content5"},
        AcceptCase{0x0010000000000002, false, "???"},
        AcceptCase{0x0011000000000002, false, "???"},
        AcceptCase{0x0021000000000002, false, "???"},
        AcceptCase{0x0030000000000002, false, "???"},
        AcceptCase{0x0003000000000002, false, "???"},
        AcceptCase{0x1004000000000002, false, "???"},
        AcceptCase{0x1402000100000002, true, "O4HDR_BOARDINFO"},
        AcceptCase{0x2000000000000002, false, "???"},
        AcceptCase{0x6000000000000002, false, "???"},
        AcceptCase{0x8000000000000002, false, "???"},
        AcceptCase{0xf7ff000000000002, false, "???"}));

TEST_F(InspectorFileTest, WalkListsChunksAndCountsThem) {
  RunFileBuilder b;
  b.Json(O4HDR_BOARDINFO, "{}")
      .Data(O4HDR_TPX4TOATOT_BOTTOM, {1, 2, 3})
      .Chunk(0x7405000000000000, "")
      .Data(O4HDR_TPX4TOATOT, {})
      .Chunk(0x7000000000000000, "abc")
      .Data(O4HDR_TPX4PC24, {4});
  ASSERT_TRUE(Open(b));
  // Bodies are stored in whole words, so "{}" and "abc" both show up as 8 bytes. The bottom-half
  // chunk is listed under the combined name.
  EXPECT_EQ(Walk(), (std::vector<std::string>{
                        "O4HDR_BOARDINFO 8", "O4HDR_TPX4TOATOT 24",
                        "USERHDR_JSON_Content5 0", "O4HDR_TPX4TOATOT 0",
                        "USERHDR 8", "O4HDR_TPX4PC24 8"}));
  EXPECT_TRUE(inspector_.feof());
  EXPECT_EQ(inspector_.fileIndex(), b.Bytes().size());
  EXPECT_EQ(inspector_.headerTotal(), 6u);
  // Only the data chunks add to this total: 24 + 0 + 8 bytes. The 8 bytes of board info and the 8
  // of the user chunk are left out, while headerTotal() counts all six headers.
  EXPECT_EQ(inspector_.chunkBytesTotal(), 32u);
  inspector_.logChunkCounters();
  // The bottom-half chunk and the empty combined one share a counter, and so do the plain user
  // header and the JSON one.
  EXPECT_NE(log_.str().find("=> Chunk counters:\n"
                            "O4HDR_TPX4TOATOT         2\n"
                            "O4HDR_TPX4PC24           1\n"
                            "O4HDR_BOARDINFO          1\n"
                            "USERHDR                  2\n"),
            std::string::npos)
      << log_.str();
}

TEST_F(InspectorFileTest, NoChunkCountersWithoutChunks) {
  ASSERT_TRUE(Open(RunFileBuilder()));
  Walk();
  // Without any chunk even the heading of the table is left out.
  inspector_.logChunkCounters();
  EXPECT_EQ(log_.str(), "");
}

struct JsonCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores,
  // and each label must be unique.
  const char* label;
  std::string body;  // the chunk body as stored
  const char* text;  // jsonString afterwards; nullptr: the parse fails
};

class JsonChunkTest : public InspectorFileTest,
                      public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonChunkTest, ShowsTextOrReportsFailure) {
  const JsonCase& c = GetParam();
  // A chunk that parses comes first, so a failing one must not show its text.
  ASSERT_TRUE(Open(RunFileBuilder()
                       .Json(O4HDR_BOARDINFO, "[1]")
                       .Chunk(0x7403000000000000, c.body)));
  ASSERT_TRUE(inspector_.nextChunk());
  // nextChunk() itself reads and parses a JSON body, so the result can be checked straight after
  // it. This second call must also drop the text left by the first chunk.
  ASSERT_TRUE(inspector_.nextChunk());
  if (c.text != nullptr) {
    EXPECT_EQ(inspector_.jsonString(), c.text);
    EXPECT_EQ(log_.str(), "");
  } else {
    EXPECT_EQ(inspector_.jsonString(), "");
    EXPECT_EQ(log_.str(),
              "### Error reading JSON from chunk USERHDR_JSON_Content3\n");
  }
  EXPECT_FALSE(inspector_.hasError()) << "a parse failure is no file error";
  // After a failed parse the walk still stands at the end of the chunk, so the next call finds the
  // end of the file.
  EXPECT_FALSE(inspector_.nextChunk());
  EXPECT_TRUE(inspector_.feof());
}

std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string Padded(std::string text) {
  // Adds at least one zero byte, even when the text already fills whole words: 5 bytes become 8,
  // and 8 become 16. The parser therefore meets a zero after the text, which the no_zero_byte case
  // avoids by not calling this.
  text.resize((text.size() / 8 + 1) * 8, '\0');
  return text;
}

// The object is stored with "b" before "a" and comes out sorted by key and indented by two spaces.
// Nesting of 129 is one level past what is accepted, and 10000 must end in the same ordinary parse
// failure.
INSTANTIATE_TEST_SUITE_P(
    Bodies, JsonChunkTest,
    ::testing::Values(
        JsonCase{"object", Padded(R"({"b":[1,true],"a":"x"})"),
                 "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    true\n  ]\n}"},
        JsonCase{"utf8_unescaped", Padded("\"gr\xc3\xbc\xc3\x9f\""),
                 "\"gr\xc3\xbc\xc3\x9f\""},
        JsonCase{"no_zero_byte", "[1,2,3] ", "[\n  1,\n  2,\n  3\n]"},
        JsonCase{"text_ends_at_first_zero", std::string("[7]\0garbage", 11),
                 "[\n  7\n]"},
        JsonCase{"zeros", std::string(8, '\0'), nullptr},
        JsonCase{"empty", "", nullptr},
        JsonCase{"syntax_error", Padded("{\"a\":"), nullptr},
        JsonCase{"invalid_utf8", Padded("\"\xff\xfe\""), nullptr},
        JsonCase{"nesting_129", Padded(Nested(129)), nullptr},
        JsonCase{"nesting_10000", Padded(Nested(10000)), nullptr}),
    [](const ::testing::TestParamInfo<JsonCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(InspectorFileTest, JsonNestingOf128LevelsParses) {
  // The deepest nesting that still parses; the nesting_129 case above holds the other side of the
  // limit.
  ASSERT_TRUE(Open(RunFileBuilder().Json(O4HDR_RUNINFO, Nested(128))));
  ASSERT_TRUE(inspector_.nextChunk());
  EXPECT_EQ(log_.str(), "");
  EXPECT_FALSE(inspector_.jsonString().empty());
}

TEST_F(InspectorFileTest, JsonBodyPastTheEndIsAShortRead) {
  // The last argument is the length written into the header, in words: it claims 800 bytes where 8
  // follow.
  ASSERT_TRUE(Open(RunFileBuilder().Chunk(O4HDR_BOARDINFO, "[1]", 100)));
  // The chunk is still announced although its body could not be read in full. The walk ends at the
  // following call.
  EXPECT_TRUE(inspector_.nextChunk());
  EXPECT_FALSE(inspector_.nextChunk());
  EXPECT_EQ(log_.str(),
            "### Failed to read JSON chunk O4HDR_BOARDINFO\n"
            "### Truncated last chunk #1\n");
  EXPECT_TRUE(inspector_.hasError());
  // The position is clipped to the end of the file instead of the end that the header claims.
  EXPECT_EQ(inspector_.fileIndex(), inspector_.fileSize());
}

TEST_F(InspectorFileTest, RegisterContentsDisplay) {
  // Forty bytes, more than one row of the display: the first row takes 32, and the other 8 go on
  // an indented second row. No value in parentheses follows, unlike the registers of up to 8
  // bytes, whose bytes are combined lowest first: 34 12 gives 0x1234.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide.push_back(static_cast<char>(i));
  ASSERT_TRUE(Open(RunFileBuilder().Config({{0x4000, "\x34\x12"},
                                            {0x4100, wide},
                                            {0x12345, std::string(8, '\xab')},
                                            {0x7, std::string("\x01\x02\x03", 3)}})));
  ASSERT_TRUE(inspector_.nextChunk());
  ASSERT_TRUE(inspector_.chunkIsTpx4Config());
  std::ostringstream os;
  inspector_.displayTpx4Config(os);
  EXPECT_EQ(os.str(),
            "\n4000: 34 12         (0x1234)"
            "\n4100: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12"
            " 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n      20 21 22 23 24 25"
            " 26 27"
            "\n12345: AB AB AB AB AB AB AB AB   (0xABABABABABABABAB)"
            "\n0007: 01 02 03   (0x030201)\n");
  os.str("");
  // The display prints in upper-case hex. The 255 shows that the number base is restored, and the
  // small "a" that upper case is switched off as well.
  os << 255 << ' ' << std::hex << 10;
  EXPECT_EQ(os.str(), "255 a") << "the stream is back to decimal";
}

TEST_F(InspectorFileTest, RegisterRecordPastTheBodyIsNotShown) {
  // The second record claims 64 bytes; only 8 follow.
  std::string body = WordBytes({(2ULL << 32) | 0x10, 0x0102,
                                (64ULL << 32) | 0x20, 0});
  ASSERT_TRUE(Open(RunFileBuilder().Chunk(O4HDR_TPX4CFG, body)));
  ASSERT_TRUE(inspector_.nextChunk());
  std::ostringstream os;
  inspector_.displayTpx4Config(os);
  EXPECT_EQ(os.str(), "\n0010: 02 01         (0x0102)\n");
}

TEST_F(InspectorFileTest, RegisterContentsCutInThePaddingOfTheLastRecord) {
  const std::string body = WordBytes({(2ULL << 32) | 0x10}) + "\x01\x02";
  // The header claims two words, but the file ends after the record word and its two content
  // bytes. Only padding is missing, so the record is still shown complete.
  ASSERT_TRUE(Open(RunFileBuilder().Word(O4HDR_TPX4CFG | 2).Raw(body)));
  EXPECT_TRUE(inspector_.nextChunk());
  std::ostringstream os;
  inspector_.displayTpx4Config(os);
  EXPECT_EQ(os.str(), "\n0010: 01 02         (0x0201)\n");
}

TEST_F(InspectorFileTest, RegisterContentsPastTheEndAreAShortRead) {
  // The claimed length is close to 32 GiB while 16 bytes follow. The record that did arrive must
  // still be displayed.
  ASSERT_TRUE(Open(RunFileBuilder().Chunk(O4HDR_TPX4CFG,
                                          WordBytes({(1ULL << 32) | 0x10, 5}),
                                          0xffffffff)));
  EXPECT_TRUE(inspector_.nextChunk());
  EXPECT_TRUE(inspector_.hasError());
  std::ostringstream os;
  inspector_.displayTpx4Config(os);
  EXPECT_EQ(os.str(), "\n0010: 05         (0x05)\n");
  // After a single nextChunk() the log holds just the read failure; no line about a truncated
  // chunk has been added at this point.
  EXPECT_EQ(log_.str(), "### Failed to read TPX4-config chunk O4HDR_TPX4CFG\n");
}

TEST_F(InspectorFileTest, TruncatedLastDataChunkIsClippedToTheFile) {
  ASSERT_TRUE(Open(RunFileBuilder()
                       .Json(O4HDR_BOARDINFO, "{}")
                       .Chunk(O4HDR_TPX4TOATOT, std::string(40, 'd'), 100)));
  // The walk reports the claimed 100 words, 800 bytes, while the byte total below counts the 40
  // that exist.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"O4HDR_BOARDINFO 8",
                                              "O4HDR_TPX4TOATOT 800"}));
  EXPECT_EQ(log_.str(), "### Truncated last chunk #2\n");
  EXPECT_EQ(inspector_.chunkBytesTotal(), 40u);  // what the file holds
  EXPECT_EQ(inspector_.fileIndex(), inspector_.fileSize());
  EXPECT_TRUE(inspector_.feof());
  EXPECT_TRUE(inspector_.hasError());
}

TEST_F(InspectorFileTest, PartialChunkHeaderIsReported) {
  // Covers every incomplete header length, from one byte to seven. The index in the message is
  // where the partial header starts: 8 bytes of magic, 8 of chunk header and 8 of data make 24.
  for (size_t extra = 1; extra < 8; ++extra) {
    log_.str("");
    RunFileBuilder b;
    b.Data(O4HDR_TPX4TOATOT, {1});
    ASSERT_TRUE(Open(b.Raw(std::string(extra, '\x01'))));
    EXPECT_EQ(Walk().size(), 1u);
    EXPECT_EQ(log_.str(), "### Truncated chunk header @ index=24\n") << extra;
    EXPECT_TRUE(inspector_.hasError());
    EXPECT_TRUE(inspector_.feof());
  }
}

TEST_F(InspectorFileTest, FileThatShrinksDuringTheWalk) {
  ASSERT_TRUE(Open(RunFileBuilder()
                       .Data(O4HDR_TPX4TOATOT, {1, 2})
                       .Data(O4HDR_TPX4TOATOT, {3})));
  // Cuts the file from 48 to 20 bytes after setFile() has taken its size. What remains is the
  // magic, the first chunk header and 4 of its 16 data bytes, so the inspector has to correct its
  // size during the walk.
  ASSERT_EQ(truncate(path_.c_str(), 20), 0);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"O4HDR_TPX4TOATOT 16"}));
  EXPECT_EQ(log_.str(), "### Truncated last chunk #1\n");
  EXPECT_EQ(inspector_.chunkBytesTotal(), 4u);  // what is left of the chunk
  EXPECT_EQ(inspector_.fileIndex(), 20u);
  EXPECT_EQ(inspector_.fileSize(), 20u);
  EXPECT_TRUE(inspector_.hasError());
  EXPECT_TRUE(inspector_.feof());
}

// A file still being written is reported as it was when it was opened: the
// walk and the scan end at the size taken then, whatever the writer adds
// meanwhile, and count nothing beyond it. A chunk that the writer had not
// finished is cut there, and its line says why.
TEST_F(InspectorFileTest, FileThatGrowsIsReportedAsItWasOpened) {
  const std::string whole = RunFileBuilder().Data(O4HDR_TPX4TOATOT, {1, 2}).Bytes();
  // Dropping the first 8 bytes removes the magic, which leaves a bare chunk that can be appended
  // to an existing file.
  const std::string next = RunFileBuilder().Data(O4HDR_TPX4TOATOT, {3, 4, 5}).Bytes().substr(8);
  const std::string json = RunFileBuilder().Json(O4HDR_BOARDINFO, "{\"k\":2}").Bytes().substr(8);
  struct Case {
    size_t nextBytesAtOpen;  // of the chunk the writer is writing
    std::string log;
    uint64_t dataBytes;
    std::vector<uint64_t> words;
  };
  // In the first case the file ends on a chunk boundary when opened, so nothing is wrong with it.
  // In the second, 16 bytes of the next chunk are there, its header and the word 3, which gives 16
  // + 8 = 24 data bytes and an error.
  const Case cases[] = {
      {0, "", 16, {1, 2}},
      {16,
       "### Truncated last chunk #2 (the file has grown since it was opened: it is being "
       "written)\n",
       24, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    for (const bool scan : {false, true}) {
      SCOPED_TRACE(std::to_string(c.nextBytesAtOpen) + (scan ? " scan" : " walk"));
      log_.str("");
      const std::string opened = whole + next.substr(0, c.nextBytesAtOpen);
      ASSERT_TRUE(Open(opened));
      // The stream is a temporary, so it is flushed and closed at the end of this statement and
      // the added bytes are in the file before reading starts.
      std::ofstream(path_, std::ios::binary | std::ios::app)
          << next.substr(c.nextBytesAtOpen) << json;
      if (scan) {
        EXPECT_EQ(AllWords(), c.words);
      } else {
        Walk();
      }
      EXPECT_EQ(log_.str(), c.log);
      EXPECT_EQ(inspector_.chunkBytesTotal(), c.dataBytes);
      EXPECT_EQ(inspector_.fileSize(), opened.size());
      EXPECT_EQ(inspector_.fileIndex(), opened.size());
      EXPECT_TRUE(inspector_.feof());
      EXPECT_EQ(inspector_.hasError(), !c.log.empty());
      // The appended board-info chunk lies beyond the size taken at opening, so its text must not
      // turn up.
      EXPECT_EQ(inspector_.jsonString(), "");
    }
  }
}

TEST_F(InspectorFileTest, ScanReadsDataChunksAndStepsOverOthers) {
  RunFileBuilder b;
  b.Data(O4HDR_TPX4TOATOT, {1, 2})
      .Json(O4HDR_BOARDINFO, "{\"a\":1}")
      .Data(O4HDR_TPX4PC24, {})
      .Config({{0x4000, "\x01"}})
      .Data(O4HDR_TPX4FRAME8, {3})
      // A per-half type is reported, its body still read as words.
      .Chunk(0x0010000000000000, WordBytes({4, 5}))
      .Data(O4HDR_TPX4TOATOT, {6});
  ASSERT_TRUE(Open(b));
  // Words 4 and 5 come from the chunk with the rejected type. The walk with nextChunk() would end
  // at such a header, whereas the scan reports it and goes on.
  EXPECT_EQ(AllWords(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(inspector_.pixelCounterTotal(), 6u);
  // Chunks that the scan steps over are still read: the JSON text and the register contents stay
  // available after the last word.
  EXPECT_EQ(inspector_.jsonString(), "{\n  \"a\": 1\n}");
  std::ostringstream os;
  inspector_.displayTpx4Config(os);
  EXPECT_EQ(os.str(), "\n4000: 01         (0x01)\n");
  // The index is that of the rejected header: 8 for the magic, then chunks of 24, 16, 8, 24 and 16
  // bytes, which add up to 96.
  EXPECT_EQ(log_.str(), "### Invalid header 0x0010000000000000 @ index=96\n");
  EXPECT_FALSE(inspector_.nextPixel());
}

TEST_F(InspectorFileTest, ScanEndsAtARejectedNonDataHeader) {
  ASSERT_TRUE(Open(RunFileBuilder()
                       .Data(O4HDR_TPX4TOATOT, {1})
                       .Chunk(0x8000000000000000, "")
                       .Data(O4HDR_TPX4TOATOT, {2})));
  EXPECT_EQ(AllWords(), (std::vector<uint64_t>{1}));
  // A caller that asks again (a skip that ran out, a check's seed) never
  // gets the words behind the rejected header.
  EXPECT_EQ(AllWords(), (std::vector<uint64_t>{}));
  EXPECT_EQ(log_.str(), "### Invalid header 0x8000000000000000 @ index=24\n");
}

TEST_F(InspectorFileTest, ScanOfATruncatedDataChunkDeliversWhatIsThere) {
  ASSERT_TRUE(Open(RunFileBuilder()
                       .Word(O4HDR_TPX4TOATOT | 0xffffffff)
                       .Raw(WordBytes({7, 8}) + "abc")));
  // The three bytes after the second word do not make a whole word and are not delivered.
  EXPECT_EQ(AllWords(), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(log_.str(), "### Truncated last chunk #1\n");
  EXPECT_FALSE(inspector_.nextPixel());
}

TEST_F(InspectorFileTest, ScanCrossesReadPieces) {
  // More words than one read piece holds.
  const uint64_t n = DataInspector::SUBCHUNKSIZE / 8 + 3;
  std::vector<uint64_t> words(n);
  // Multiplying by an odd constant modulo 2^64 gives a different value for each index, so a word
  // lost, repeated or moved where two pieces meet shows up.
  for (uint64_t i = 0; i < n; ++i) words[i] = i * 0x9E3779B97F4A7C15ULL;
  ASSERT_TRUE(Open(RunFileBuilder().Data(O4HDR_TPX4TOATOT, words)));
  uint64_t w, i = 0;
  bool same = true;
  while (inspector_.nextPixel(&w)) same = same && w == words[i++];
  // Once a word differs, the && no longer evaluates words[i++], so i then stays just past the
  // first mismatch.
  EXPECT_EQ(i, n);
  EXPECT_TRUE(same);
}

TEST_F(InspectorFileTest, ByteReversal) {
  ASSERT_TRUE(Open(RunFileBuilder().Data(O4HDR_TPX4TOATOT,
                                                 {0x0807060504030201ULL})));
  inspector_.setReverseBytes(true);
  uint64_t w = 0;
  ASSERT_TRUE(inspector_.nextPixel(&w));
  EXPECT_EQ(w, 0x0102030405060708ULL);
}

TEST(InspectorBlockTest, MemoryBlocksAreReadInPlaceAndLeftUnchanged) {
  std::ostringstream log;
  DataInspector inspector(log, false);
  EXPECT_FALSE(inspector.pixelIsFromTop()) << "no word read yet";
  EXPECT_FALSE(inspector.pixelIsData());
  // An odd address: blocks need no alignment.
  std::string storage = "x" + WordBytes({0x8000000000000001ULL, 2}) + "tail";
  const std::string before = storage;
  // Twenty bytes hold two words and four bytes of "tail", which are ignored.
  inspector.setDataChunk(&storage[1], 20);
  inspector.setReverseBytes(true);
  uint64_t w = 0;
  ASSERT_TRUE(inspector.nextPixel(&w));
  EXPECT_EQ(w, 0x0100000000000080ULL);
  // The answer follows the word as delivered: the top bit was set in memory but is clear once the
  // bytes are reversed. Further down, the same word read without reversal counts as from the top.
  EXPECT_FALSE(inspector.pixelIsFromTop());
  ASSERT_TRUE(inspector.nextPixel(&w));
  EXPECT_EQ(w, 0x0200000000000000ULL);
  EXPECT_FALSE(inspector.nextPixel(&w));
  EXPECT_FALSE(inspector.nextPixel(&w)) << "no new block";
  EXPECT_EQ(storage, before) << "the caller's memory is never altered";
  // Reversal stays on across blocks until it is switched off, and the last block below needs its
  // word unreversed.
  inspector.setReverseBytes(false);

  inspector.setDataChunk(storage.data(), 7);
  EXPECT_FALSE(inspector.nextPixel()) << "less than a word";
  inspector.setDataChunk(&storage[1], 8);
  EXPECT_TRUE(inspector.processNextPixel());
  EXPECT_TRUE(inspector.pixelIsFromTop());
  EXPECT_FALSE(inspector.processNextPixel());
  // Two words of the first block and one of the last. Unlike setFile(), setDataChunk() leaves the
  // running total alone.
  EXPECT_EQ(inspector.pixelCounterTotal(), 3u);
  EXPECT_EQ(log.str(), "");
}

TEST_F(InspectorFileTest, NonRegularFileEndsTheWalkWithoutHanging) {
  ASSERT_TRUE(Open(RunFileBuilder()));  // any valid name for the fixture
  // The path is a directory. setFile() has to refuse it, and both ways of reading must then return
  // false at once instead of retrying.
  EXPECT_FALSE(inspector_.setFile(dir_.path()));
  EXPECT_TRUE(inspector_.hasError());
  EXPECT_FALSE(inspector_.nextChunk());
  EXPECT_FALSE(inspector_.nextPixel());
}

}  // namespace
}  // namespace orvan4
