// FileWriter: byte-exact run files, naming (never over an earlier run's
// file), rollover, the start/stop hand-over, the drain at stop (to a slow
// reader), user data taken out, write failures and a real UDP receiver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "FileWriter.h"
#include "OrvanIpReceiver.h"
#include "RunFileFormat.h"
#include "consumer_testing.h"

namespace {

using orvan4::FileWriter;
using orvan4::UserData;
using namespace orvan4test;

// The bytes come out in the host's own order, so the expected files are little-endian as long as
// the test runs on a little-endian machine. The parameter is a copy, which is why its address can
// be taken even for a constant.
std::string le(uint64_t value) { return std::string(reinterpret_cast<char*>(&value), 8); }

// A chunk as the writer must lay it out: header, body, zero padding.
std::string chunk(uint64_t type, const std::string& body, size_t padding) {
  // The low bits of the header hold the length in 8-byte words, padding included and the header
  // itself not. The caller has to choose the padding so that the sum is a multiple of 8: a 13-byte
  // body with 3 zeros gives 16 / 8 = 2 words.
  return le(type | (body.size() + padding) / 8) + body + std::string(padding, '\0');
}

// The writer keeps working on the source and the log from its own thread, so both must outlive it.
// That holds here because each test owns its writer as a local, which is gone before the fixture's
// members are destroyed.
class FileWriterTest : public ::testing::Test {
 protected:
  // A writer without a board and without date stamps in its names.
  std::unique_ptr<FileWriter> makeWriter(uint64_t customHeader = 0) {
    auto writer = std::make_unique<FileWriter>(&source, "", 0, customHeader, log);
    writer->setAddDateTime(false);
    return writer;
  }

  TempDir dir;
  // 8 MiB leaves room for the largest amount pushed without waiting, the 6,000,124 bytes of the
  // drain test.
  TestSource source{8 << 20};
  SyncLog log;
};

TEST_F(FileWriterTest, SmallRunFileIsByteExact) {
  auto writer = makeWriter();
  EXPECT_EQ(writer->consumerType(), 0);
  // A status query is never stored. Its return value tells whether items are waiting: false on the
  // empty queue here, true further down with two items queued, and the count stays at 2.
  UserData query(0, UserData::kStatusQuery, "");
  EXPECT_FALSE(writer->queueUserData(query));
  EXPECT_EQ(writer->queueUserCount(), 0);

  const std::string binary = pattern(13, 7);
  const std::string json = "{\"a\":1,\"b\":\"xy\"}";  // 16 bytes
  ASSERT_TRUE(writer->queueUserData(UserData(0x7ff, UserData::kBinary, binary)));
  // The JSON text already fills two whole words, yet it must get a further word of zeros, since a
  // reader relies on the zero byte at its end. The binary item before it gets just the 3 bytes
  // that complete its second word.
  ASSERT_TRUE(writer->queueUserData(UserData(5, UserData::kJson, json)));
  EXPECT_TRUE(writer->queueUserData(query));
  EXPECT_EQ(writer->queueUserCount(), 2);

  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "tpx4", 0, false)) << writer->errorString();
  // The start returns after the queued items have been written, so the count can be checked
  // without waiting.
  EXPECT_EQ(writer->queueUserCount(), 0);
  const std::string first = pattern(600, 1);
  source.push(first);
  // Waiting here keeps the two pushes apart. If both were in the ring together, the writer could
  // put them into one chunk and the byte-exact comparison would fail.
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 600; }));
  // Found between two data chunks, once the ring is empty.
  const std::string between = pattern(8, 3);
  writer->queueUserData(UserData(3, UserData::kBinary, between));
  // The second block may not be pushed before the item has left the queue, or the order of the two
  // in the file would be open.
  ASSERT_TRUE(waitFor([&] { return writer->queueUserCount() == 0; }));
  const std::string second = pattern(4096, 2);
  source.push(second);
  // 600 + 4096 = 4696: user data does not count as bytes handled.
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 4696; }));
  ASSERT_TRUE(writer->stopRecording());

  // The word counts that chunk() adds are 2 and 3 for the queued items, 75 for the 600 bytes, 1
  // for the item in between and 512 for the last block.
  const std::string expected =
      le(orvan4::O4HDR_MAGIC) +
      chunk(0x73ff000000000000, binary, 3) +   // content id cut to 10 bits
      chunk(0x7405000000000000, json, 8) +     // JSON ends in a zero byte
      chunk(orvan4::O4HDR_TPX4TOATOT, first, 0) +
      chunk(0x7003000000000000, between, 0) +
      chunk(orvan4::O4HDR_TPX4TOATOT, second, 0);
  // Run number 0 leaves the run number out of the name, so the file index follows the base name
  // directly.
  EXPECT_EQ(readFile(dir / "tpx4-1.dat"), expected);
  EXPECT_EQ(writer->getFileNames(), std::vector<std::string>{dir / "tpx4-1.dat"});
  EXPECT_FALSE(writer->hasError());
}

// With no body the word count in the header is 0 and no padding follows. The recording gets no
// data at all, so the file is exactly two words long.
TEST_F(FileWriterTest, EmptyUserItemIsAHeaderAlone) {
  auto writer = makeWriter();
  writer->queueUserData(UserData(1, UserData::kBinary, ""));
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "empty", 0, false));
  ASSERT_TRUE(writer->stopRecording());
  EXPECT_EQ(readFile(dir / "empty-1.dat"),
            le(orvan4::O4HDR_MAGIC) + le(0x7001000000000000));
}

TEST_F(FileWriterTest, CustomHeaderAndPaddedRemainderAtStop) {
  // The low 32 bits belong to the chunk length. The 0x1234 must vanish from the file, while the 5
  // above it has to survive.
  const uint64_t custom = orvan4::O4HDR_TPX4PC24 | (uint64_t{5} << 32) | 0x1234;
  auto writer = makeWriter(custom);
  const std::string data = pattern(605);
  // Booked before the recording starts: kept in the ring for it.
  source.push(data);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "custom", 0, false));
  // The 5-byte remainder goes out at the stop without the ten waits.
  ASSERT_TRUE(writer->stopRecording());
  // 605 bytes split into 600, which is 75 whole words, and a remainder of 5 that is filled up with
  // 3 zeros to one more word. Whole words are never held back for the remainder, hence two chunks.
  const std::string expected = le(orvan4::O4HDR_MAGIC) +
                               chunk(custom & ~0xffffffffULL, data.substr(0, 600), 0) +
                               chunk(custom & ~0xffffffffULL, data.substr(600), 3);
  EXPECT_EQ(readFile(dir / "custom-1.dat"), expected);
  // The count is of source bytes, without the 3 bytes of padding.
  EXPECT_EQ(writer->bytesHandled(), 605u);
  EXPECT_FALSE(source.hasData());
}

TEST_F(FileWriterTest, ChunkSizeIsCutToWholeWords) {
  auto writer = makeWriter();
  // 1001 is rounded down to 1000 bytes, or 125 words. A chunk that ended inside a word could not
  // be described by the word count in its header.
  writer->setFileChunkSize(1001);
  writer->setFileChunkSize(0);  // keeps 1000
  const std::string data = pattern(2600);
  // All data is in the ring before the writer runs, so the split does not depend on timing: 1000 +
  // 1000 + 600 bytes, or 125, 125 and 75 words.
  source.push(data);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "words", 0, false));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 2600; }));
  ASSERT_TRUE(writer->stopRecording());
  const std::vector<Chunk> chunks = chunksOf(dir / "words-1.dat");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].words(), 125u);
  EXPECT_EQ(chunks[1].words(), 125u);
  EXPECT_EQ(chunks[2].words(), 75u);
  EXPECT_EQ(dataOf(chunks), data);
}

TEST_F(FileWriterTest, DataAfterTheRecordingIsDropped) {
  auto writer = makeWriter();
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "drop", 0, false));
  source.push(pattern(4096));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 4096; }));
  ASSERT_TRUE(writer->stopRecording());
  source.push(pattern(8192));
  // The worker goes on emptying the source after the recording has ended, so that the ring does
  // not fill up. Such bytes reach neither the file nor the count of bytes handled.
  EXPECT_TRUE(waitFor([&] { return !source.hasData(); }));
  EXPECT_EQ(writer->bytesHandled(), 4096u);
  EXPECT_EQ(dataOf(chunksOf(dir / "drop-1.dat")).size(), 4096u);
}

// No wait stands between the pushes and the stop, so most of the work may still lie ahead when
// stopRecording() is called. It may return true only when the ring has been written out.
TEST_F(FileWriterTest, StopWritesOutEverythingBooked) {
  auto writer = makeWriter();
  writer->setFileChunkSize(1 << 20);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "drain", 0, false));
  std::string pushed;
  // Each block has another length and pattern, so a lost or swapped block shows up. The lengths
  // are all multiples of 8, which leaves the 4 bytes pushed last as the one partial word.
  for (int i = 0; i < 6; ++i) {
    const std::string block = pattern(1000000 + 8 * i, i);
    ASSERT_EQ(source.push(block), block.size());
    pushed += block;
  }
  source.push("tail");  // a last partial word
  pushed += "tail";
  ASSERT_TRUE(writer->stopRecording());
  const std::string data = dataOf(chunksOf(dir / "drain-1.dat"));
  EXPECT_EQ(data.substr(0, pushed.size()), pushed);
  EXPECT_EQ(data.size(), pushed.size() + 4);  // the tail padded to a word
  EXPECT_EQ(writer->bytesHandled(), pushed.size());
}

// A file long enough for the writer to wait on its writeback (beyond
// 136 MiB) and a rollover after it: the files still hold every byte once,
// in order.
TEST_F(FileWriterTest, LargeFilesAcrossWritebackStepsAreExact) {
  auto writer = makeWriter();
  writer->setFileChunkSize(1 << 20);
  // The limit is checked after a chunk is written, and a chunk has at most 1 MiB, so the first
  // file closes at no more than 145 MiB of data. The rest of the 150 MiB then goes into exactly
  // one more file.
  writer->setFileMaxSize(144 << 20);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "steps", 0, false));
  std::string pushed;
  for (int i = 0; i < 150; ++i) {
    const std::string block = pattern(1 << 20, i);
    // The test produces far more than the ring holds. Pushing only below half full means at least
    // 4 MiB are free, so a 1 MiB block is always taken whole.
    ASSERT_TRUE(waitFor([&] { return source.bufferFullPercentage() < 50; }));
    ASSERT_EQ(source.push(block), block.size());
    pushed += block;
  }
  ASSERT_TRUE(writer->stopRecording());
  EXPECT_FALSE(writer->hasError()) << writer->errorString();
  const std::vector<std::string> names = writer->getFileNames();
  ASSERT_EQ(names.size(), 2u);
  std::string joined;
  // The names are listed in the order the files were opened, so joining their data restores the
  // stream.
  for (const std::string& name : names) joined += dataOf(chunksOf(name));
  EXPECT_EQ(joined, pushed);
}

// A FIFO whose reader takes 4 KiB every 20 ms: the end of the recording
// takes about 10 s and goes on as long as the reader takes data.
TEST_F(FileWriterTest, SlowReaderGetsEverythingBooked) {
  auto writer = makeWriter();
  writer->setFileChunkSize(4096);
  const std::string fifo = dir / "slow-1.dat";
  // The FIFO has to carry the very name the writer will build for run 0 and index 1, and it must
  // exist before the start, or a regular file would be created instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  std::string received;
  // Opening a FIFO for reading blocks until a writer opens it, so the reader needs its own thread.
  // Its loop ends when the writer closes the file and read() returns 0.
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "slow", 0, false));
  // 2 MiB are 512 reads of 4 KiB, and with 20 ms after each of them that makes about 10.2 s. A
  // stop with a fixed short limit would lose data here.
  const std::string pushed = pattern(2 << 20);
  ASSERT_EQ(source.push(pushed), pushed.size());
  EXPECT_TRUE(writer->stopRecording()) << writer->errorString();
  // The received string belongs to the reader thread until the join; it may not be looked at
  // earlier.
  reader.join();
  bool complete = false;
  EXPECT_EQ(dataOf(parseRunFile(received, &complete)), pushed);
  EXPECT_TRUE(complete);
  EXPECT_EQ(writer->bytesHandled(), pushed.size());
  EXPECT_FALSE(writer->hasError()) << writer->errorString();
  EXPECT_EQ(log.text().find("left behind"), std::string::npos) << log.text();
}

TEST_F(FileWriterTest, RollsOverAfterTheSizeLimit) {
  auto writer = makeWriter();
  writer->setAddDateTime(true);
  writer->setFileMaxSize(4096);
  writer->setFileChunkSize(4096);
  // The 21280 bytes make five full chunks and one of 800 bytes. The third file takes 4096 + 800 =
  // 4896 bytes, which passes the limit too, so a fourth file is opened and stays without chunks.
  const std::string data = pattern(5 * 4096 + 800);
  source.push(data);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "roll", 3, false));
  // 4096 is not more than the limit, 8192 is: two chunks per file, and the
  // next file opens as soon as the limit is passed, after the last chunk.
  ASSERT_TRUE(waitFor([&] {
    // Both conditions are needed: the last bytes may be counted a moment before the fourth file is
    // open, and a stop in between would leave three names.
    return writer->bytesHandled() == data.size() &&
           writer->getFileNames().size() == 4;
  }));
  ASSERT_TRUE(writer->stopRecording());

  const std::vector<std::string> names = writer->getFileNames();
  ASSERT_EQ(names.size(), 4u);
  std::string joined;
  const std::vector<size_t> chunkCounts = {2, 2, 2, 0};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<Chunk> chunks = chunksOf(names[i]);
    EXPECT_EQ(chunks.size(), chunkCounts[i]) << names[i];
    joined += dataOf(chunks);
  }
  EXPECT_EQ(joined, data);
  // The stamp is captured from the first name and required in the later ones. It is therefore
  // fixed once per recording, and files of one recording differ in the index alone.
  const std::regex first(dir.path() + R"(/roll(-\d{6}-\d{6})-3-1\.dat)");
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(names[0], stamp, first)) << names[0];
  EXPECT_EQ(names[1], dir / ("roll" + stamp[1].str() + "-3-2.dat"));
  EXPECT_EQ(names[3], dir / ("roll" + stamp[1].str() + "-3-4.dat"));
}

// The same name and run number again continue at index 2 and add to the list of names. A new run
// number starts at index 1 with a fresh list.
TEST_F(FileWriterTest, RunNumberDecidesWhetherTheIndexGoesOn) {
  auto writer = makeWriter();
  writer->start();
  const std::string name = dir / "run";
  ASSERT_TRUE(writer->startRecording(name, 9, false));
  ASSERT_TRUE(writer->startRecording(name, 9, false));  // stops the first
  EXPECT_EQ(writer->getFileNames(),
            (std::vector<std::string>{name + "-9-1.dat", name + "-9-2.dat"}));
  ASSERT_TRUE(writer->startRecording(name, 10, false));
  EXPECT_EQ(writer->getFileNames(), std::vector<std::string>{name + "-10-1.dat"});
  ASSERT_TRUE(writer->stopRecording());
}

// A file of an earlier run is never replaced: the recording takes the
// next free index, while a FIFO at the name is written as before.
TEST_F(FileWriterTest, NeverReplacesAnEarlierRunsFile) {
  auto writer = makeWriter();
  writer->start();
  const std::string name = dir / "run";
  const std::string earlier = pattern(100, 9);
  // The temporary stream closes at the end of the statement, so the earlier file is complete on
  // disk before the writer looks for a free name.
  std::ofstream(name + "-9-1.dat") << earlier;
  ASSERT_TRUE(writer->startRecording(name, 9, false));
  source.push(pattern(1024, 1));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 1024; }));
  // A new run number starts the index again at 1: taken by both files now.
  ASSERT_TRUE(writer->startRecording(name, 10, false));
  // Going back to run 9 after run 10 restarts the index at 1. Names 1 and 2 are both taken by now,
  // so this recording must arrive at 3.
  ASSERT_TRUE(writer->startRecording(name, 9, false));
  source.push(pattern(1024, 2));
  // The count of bytes handled runs on across recordings: 1024, then 2048, and 2560 after the FIFO
  // part below.
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 2048; }));
  ASSERT_TRUE(writer->stopRecording());

  EXPECT_EQ(readFile(name + "-9-1.dat"), earlier);
  EXPECT_EQ(dataOf(chunksOf(name + "-9-2.dat")), pattern(1024, 1));
  EXPECT_EQ(dataOf(chunksOf(name + "-9-3.dat")), pattern(1024, 2));
  EXPECT_EQ(writer->getFileNames(), std::vector<std::string>{name + "-9-3.dat"});
  // One line per recording, however many names it skipped.
  const std::string text = log.text();
  const std::string line = "### FileWriter4711: \"" + name +
                           "-9-1.dat\" exists already; the recording takes the next file index (";
  EXPECT_NE(text.find(line + "1 name skipped): \"" + name + "-9-2.dat\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(line + "2 names skipped): \"" + name + "-9-3.dat\"\n"), std::string::npos)
      << text;
  size_t lines = 0;
  for (size_t at = text.find("exists already"); at != std::string::npos;
       at = text.find("exists already", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << text;

  const std::string fifo = dir / "fifo-1.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  std::string received;
  // The reader has to be on its way before the start, because the writer's open waits for a
  // reader. The file's close at the stop is what lets readFile() return.
  std::thread reader([&] { received = readFile(fifo); });
  ASSERT_TRUE(writer->startRecording(dir / "fifo", 0, false));
  source.push(pattern(512, 3));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 2560; }));
  ASSERT_TRUE(writer->stopRecording());
  reader.join();
  bool complete = false;
  EXPECT_EQ(dataOf(parseRunFile(received, &complete)), pattern(512, 3));
  EXPECT_TRUE(complete);
  EXPECT_EQ(writer->getFileNames(), std::vector<std::string>{fifo});
}

TEST_F(FileWriterTest, TakeUserDataMovesTheWaitingItemsOut) {
  auto writer = makeWriter();
  writer->queueUserData(UserData(1, UserData::kBinary, "first"));
  writer->queueUserData(UserData(2, UserData::kJson, "{}"));
  // The items come out in the order they were queued, and the queue is left empty in both count
  // and bytes. Nothing of them may appear in a later file.
  const std::vector<UserData> taken = writer->takeUserData();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].data, "first");
  EXPECT_EQ(taken[1].contentId, 2u);
  EXPECT_EQ(writer->queueUserCount(), 0);
  EXPECT_EQ(writer->queueUserBytes(), 0u);
  EXPECT_TRUE(writer->takeUserData().empty());

  // Queued after a recording has ended: into the next recording's file.
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "one", 0, false));
  ASSERT_TRUE(writer->stopRecording());
  writer->queueUserData(UserData(3, UserData::kBinary, "later"));
  ASSERT_TRUE(writer->startRecording(dir / "two", 1, false));
  ASSERT_TRUE(writer->stopRecording());
  // The first file was already closed when the item was queued, so it holds no chunk.
  EXPECT_EQ(chunksOf(dir / "one-1.dat").size(), 0u);
  const std::vector<Chunk> chunks = chunksOf(dir / "two-1-1.dat");
  ASSERT_EQ(chunks.size(), 1u);
  // The body includes the padding, here three zeros after the five letters, so just the start is
  // compared.
  EXPECT_EQ(chunks[0].body.substr(0, 5), "later");
}

// One row of the naming table. The test field becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct NameCase {
  const char* test;
  const char* name;
  uint32_t run;
  bool dateStamp;
  const char* expected;  // a regular expression, relative to the working dir
};

// Relative names are resolved against the working directory, which belongs to the whole process.
// Each test moves it into its own temporary directory and has to put it back for the tests that
// follow.
class FileWriterNames : public ::testing::TestWithParam<NameCase> {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // TearDown() runs before the members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes away.
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir dir_;
  std::filesystem::path previous_;
};

TEST_P(FileWriterNames, NamesTheFirstFile) {
  const NameCase& c = GetParam();
  TestSource source;
  SyncLog log;
  // The writer is declared last and so destroyed first, while the source and log it uses still
  // exist.
  FileWriter writer(&source, "", 0, 0, log);
  writer.setAddDateTime(c.dateStamp);
  writer.start();
  ASSERT_TRUE(writer.startRecording(c.name, c.run, false)) << writer.errorString();
  ASSERT_TRUE(writer.stopRecording());
  const std::vector<std::string> names = writer.getFileNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(c.expected))) << names[0];
  EXPECT_TRUE(std::filesystem::exists(names[0]));
}

// The rows show the rules: a backslash separates directories, a name without a directory gets
// "./", the text after the last dot is the extension and moves behind the index, and run 0 is left
// out. The largest 32-bit run number must not turn negative.
INSTANTIATE_TEST_SUITE_P(
    Table, FileWriterNames,
    ::testing::Values(
        NameCase{"StampAndRun", "run", 5, true, R"(\./run-\d{6}-\d{6}-5-1\.dat)"},
        NameCase{"BackslashDirAndExtension", "out\\data.bin", 0, true,
                 R"(out/data-\d{6}-\d{6}-1\.bin)"},
        NameCase{"PlainName", "tpx4", 0, false, R"(\./tpx4-1\.dat)"},
        NameCase{"LastDotIsTheExtension", "sub/x.y.z", 7, false, R"(sub/x\.y-7-1\.z)"},
        NameCase{"UnsignedRunNumber", "big", 4294967295u, false,
                 R"(\./big-4294967295-1\.dat)"}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      return std::string(info.param.test);
    });

TEST_F(FileWriterTest, LeadingSlashMeansTheRootDirectory) {
  auto writer = makeWriter();
  writer->start();
  // The process id keeps test processes running at the same time from using the same name in the
  // root directory.
  const std::string name = "/o4-filewriter-test-" + std::to_string(::getpid());
  // Fails where / is not writable; either way the file was meant for /.
  if (writer->startRecording(name, 0, false)) {
    EXPECT_EQ(writer->getFileNames(), std::vector<std::string>{name + "-1.dat"});
  } else {
    // rfind() with position 0 tests for a prefix. The reason after it depends on the system and
    // the user, so it is left open.
    EXPECT_EQ(writer->errorString().rfind(
                  "FileWriter4711: Failed to open file \"" + name + "-1.dat\": ", 0),
              0u)
        << writer->errorString();
  }
  writer->stopRecording();
  ::unlink((name + "-1.dat").c_str());
}

TEST_F(FileWriterTest, DirectoryProblemsRefuseTheRecording) {
  auto writer = makeWriter();
  writer->start();
  // One level is created.
  ASSERT_TRUE(writer->startRecording(dir / "new/run", 0, false));
  ASSERT_TRUE(writer->stopRecording());
  EXPECT_TRUE(std::filesystem::exists(dir / "new/run-1.dat"));

  // Here "a" is missing as well. Creating "a/b" alone fails with the system's "No such file or
  // directory", which must appear in the error.
  EXPECT_FALSE(writer->startRecording(dir / "a/b/run", 0, false));
  EXPECT_EQ(writer->errorString(),
            "FileWriter4711: Failed to create dir \"" + (dir / "a/b") +
                "\": No such file or directory");
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(writer->startRecording(dir / "plain/run", 0, false));
  EXPECT_EQ(writer->errorString(),
            "FileWriter4711: File \"" + (dir / "plain") + "\" exists, not a directory");
}

// The start fails at once with the system's reason, lists no file, and the
// data is dropped.
TEST_F(FileWriterTest, UnopenableFileIsReportedAndDataDropped) {
  ::mkdir((dir / "taken-1.dat").c_str(), 0777);  // a directory in the way
  // 300 characters are beyond the 255 bytes that common file systems allow for one name, so the
  // open itself fails.
  const std::string longName = std::string(300, 'n');
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {{dir / "taken", "Is a directory"},
               {dir / longName, "File name too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto writer = makeWriter();
    // Both cases share the fixture's source, so the wait for an empty source further down also
    // gives the second case a clean start.
    source.push(pattern(4096));
    writer->start();
    EXPECT_FALSE(writer->startRecording(c.name, 0, false));
    const std::string file = c.name + "-1.dat";
    EXPECT_EQ(writer->errorString(),
              "FileWriter4711: Failed to open file \"" + file + "\": " + c.reason);
    EXPECT_NE(log.text().find("### Failed to open file \"" + file +
                              "\"\n    errno = " + c.reason + "\n"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(writer->getFileNames().empty());
    EXPECT_TRUE(waitFor([&] { return !source.hasData(); }));
    EXPECT_EQ(writer->bytesHandled(), 0u);
    // Stopping after a failed start is no error: there is nothing to close.
    EXPECT_TRUE(writer->stopRecording());
  }
}

TEST_F(FileWriterTest, HandOverTimesOut) {
  auto writer = makeWriter();
  // Without its thread the writer opens nothing.
  EXPECT_FALSE(writer->startRecording(dir / "idle", 0, false));
  // The request is handed to the worker thread, and since start() was not called nobody answers
  // it. The caller gives up after its own limit instead of blocking for good.
  EXPECT_EQ(writer->errorString(),
            "FileWriter4711: Time-out (>2s) opening file in dir \"" + dir.path() + "\"");
  EXPECT_TRUE(writer->stopRecording());

  // A FIFO that no reader opens holds the worker no longer than the bound
  // for it, and the error says why; the FIFO stays, and a reader that
  // comes later gets nothing.
  const std::string fifo = dir / "fifo-1.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  writer->start();
  EXPECT_FALSE(writer->startRecording(dir / "fifo", 0, false));
  EXPECT_EQ(writer->errorString(),
            "FileWriter4711: Failed to open file \"" + fifo +
                "\": No such device or address: no reader opened the FIFO within 2000 ms");
  EXPECT_TRUE(writer->stopRecording());
  // With O_NONBLOCK this open returns at once although nobody has the FIFO open for writing. The
  // read below then returns 0 for end of file; a writer still holding it would give -1 instead.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer->stop();
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer, nothing written
  ::close(reader);
  struct stat info;
  // The failed start must neither remove the FIFO nor put a regular file in its place.
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Runs check() in a child process under a file-size limit of `bytes` and
// returns its exit code; the writer is gone before the child exits.
int underFileSizeLimit(rlim_t bytes, const std::function<int()>& check) {
  // The limit applies to a whole process, so it is set in a child and the test process keeps its
  // own. Fork carries over just the calling thread, so check() has to create and start its own
  // writer.
  const pid_t child = ::fork();
  if (child == 0) {
    // By default this signal would kill the child at the limit. Ignored, it lets the write fail
    // with EFBIG, "File too large", which is the error under test.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit code. 128 stands for that and cannot be mixed up with
  // the small codes that check() returns for its steps.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(FileWriterTest, WriteFailureLeavesAReadableFile) {
  const std::string name = dir / "full";
  const std::string data = pattern(4 * 4096);
  // The magic word and two chunks take 8 + 2 * (8 + 4096) = 8216 bytes; a third would end at
  // 12320, beyond the limit of 10000. So two chunks fit, and whatever part of the third was
  // written must be gone again.
  ASSERT_EQ(underFileSizeLimit(10000, [&]() -> int {
              TestSource ring{1 << 20};
              SyncLog childLog;
              FileWriter writer(&ring, "", 0, 0, childLog);
              writer.setAddDateTime(false);
              writer.setFileChunkSize(4096);
              writer.inspectPixels(true);
              writer.start();
              if (!writer.startRecording(name, 0, false)) return 2;
              ring.push(data);
              if (!waitFor([&] { return writer.hasError(); })) return 3;
              const std::string expected =
                  "Failed to write file \"" + name + "-1.dat\": File too large";
              if (writer.errorString() != "FileWriter4711: " + expected) return 4;
              if (childLog.text().find("### FileWriter4711: " + expected + "\n") ==
                  std::string::npos) {
                return 5;
              }
              // The recording has ended and later data is dropped.
              if (!writer.stopRecording()) return 6;
              // The remaining blocks have to be taken from the ring before the inspector's count
              // is compared: 16384 / 8 = 2048 words, although just 8192 bytes count as handled.
              if (!waitFor([&] { return !ring.hasData(); })) return 7;
              if (writer.bytesHandled() != 2 * 4096) return 8;
              // Every block taken once, the one that failed too.
              return writer.pixelCounter() == data.size() / 8 ? 0 : 9;
            }),
            0);
  EXPECT_EQ(dataOf(chunksOf(name + "-1.dat")), data.substr(0, 2 * 4096));
}

TEST_F(FileWriterTest, FileThatCannotTakeItsFirstChunksFailsTheStart) {
  const std::string name = dir / "nospace";
  ASSERT_EQ(underFileSizeLimit(100, [&]() -> int {
              TestSource ring{1 << 20};
              SyncLog childLog;
              FileWriter writer(&ring, "", 0, 0, childLog);
              writer.setAddDateTime(false);
              // The item needs 8 + 200 bytes after the magic word, 216 in all against a limit of
              // 100. It is written during the start, so the start itself has to fail.
              writer.queueUserData(UserData(1, UserData::kBinary, pattern(200)));
              writer.start();
              if (writer.startRecording(name, 0, false)) return 2;
              if (writer.errorString() !=
                  "FileWriter4711: Failed to write file \"" + name +
                      "-1.dat\": File too large") {
                return 3;
              }
              // The item waits for a file that can take it.
              return writer.queueUserCount() == 1 ? 0 : 4;
            }),
            0);
  // Cut back to the magic word.
  EXPECT_EQ(readFile(name + "-1.dat"), le(orvan4::O4HDR_MAGIC));
}

TEST_F(FileWriterTest, InspectorCountsTheWordsTaken) {
  auto writer = makeWriter();
  EXPECT_EQ(writer->pixelCounter(), 0u);
  EXPECT_EQ(writer->heartbeatCounter(), 0u);
  writer->inspectPixels(true);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "inspect", 0, false));
  source.push(pattern(4096));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 4096; }));
  // The inspector counts 8-byte words: 4096 / 8 = 512, and the 800 dropped bytes below add 100 to
  // make 612.
  EXPECT_EQ(writer->pixelCounter(), 512u);
  ASSERT_TRUE(writer->stopRecording());
  source.push(pattern(800));  // dropped, still counted
  ASSERT_TRUE(waitFor([&] { return !source.hasData(); }));
  EXPECT_EQ(writer->pixelCounter(), 612u);
  // Switching the inspector off also discards its count; the getter returns 0 again.
  writer->inspectPixels(false);
  EXPECT_EQ(writer->pixelCounter(), 0u);
}

TEST(FileWriterEndToEnd, WritesWhatAUdpReceiverGets) {
  TempDir dir;
  SyncLog log;
  const uint16_t port = freePort();
  orvan4::OrvanIpReceiver receiver("127.0.0.1", port, 16 << 20, log);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  FileWriter writer(&receiver, "", 0, 0, log);
  writer.setAddDateTime(false);
  writer.setFileChunkSize(64 << 10);
  // A file closes after passing 1 MiB with chunks of at most 64 KiB, so it holds at most 1,114,112
  // bytes. The 3,200,000 bytes sent therefore need at least three files.
  writer.setFileMaxSize(1 << 20);
  // The receiver is declared before the writer that reads from it, so it is also destroyed after
  // it.
  receiver.start();
  writer.start();
  ASSERT_TRUE(writer.startRecording(dir / "udp", 42, false));

  const std::string sent = sendPatternDatagrams(port, 400, 8000, receiver);
  ASSERT_EQ(sent.size(), 400u * 8000);
  // UDP gives no promise of delivery, so the test first makes sure that every byte has arrived. A
  // difference in the files can then only come from the receiver's buffer or the writer.
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == sent.size(); }));
  // The receiver stops first so that nothing new is booked while the recording drains. The
  // writer's thread must still run at that point, because stopRecording() depends on it to write
  // the rest.
  receiver.stop();
  ASSERT_TRUE(writer.stopRecording());
  writer.stop();

  std::string written;
  for (const std::string& name : writer.getFileNames()) written += dataOf(chunksOf(name));
  EXPECT_GE(writer.getFileNames().size(), 3u);
  EXPECT_EQ(written, sent);
  EXPECT_EQ(writer.bytesHandled(), sent.size());
}

}  // namespace
