// FileWriter against storage that is slow, stalls or fails, through a
// file system of its own (fault_run_files.h): the end of a recording goes
// on while it makes progress and gives up without, flush and write
// failures are reported, the write-back keeps its window, and a recording
// that cannot start says why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "ChunkFile.h"
#include "FileWriter.h"
#include "RunFileFormat.h"
#include "consumer_testing.h"
#include "fault_run_files.h"

namespace {

using orvan4::FileWriter;
using orvan4::UserData;
using namespace orvan4test;

class FileWriterFaults : public ::testing::Test {
 protected:
  std::unique_ptr<FileWriter> makeWriter() {
    auto writer = std::make_unique<FileWriter>(&source, "", 0, 0, log, &files);
    writer->setAddDateTime(false);
    writer->setFileChunkSize(4096);
    return writer;
  }
  // Flush threads may outlive their writer; the test's files must not go
  // before they have returned.
  void TearDown() override {
    faults().writes.open();
    faults().syncs.open();
    EXPECT_TRUE(waitFor([&] { return faults().callsInside == 0; }));
  }
  RunFileFaults& faults() { return *files.faults; }

  TempDir dir;
  TestSource source{8 << 20};
  SyncLog log;
  FaultRunFileSystem files;
};

// Writes that take 1 KiB at a time and wait before each: the end of the
// recording follows them to the last byte and writes the waiting user data
// after it, its progress growing meanwhile.
TEST_F(FileWriterFaults, SlowWritesGoOnToTheEnd) {
  auto writer = makeWriter();
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "slow", 0, false));
  faults().writeSlice = 1024;
  faults().writeDelayMs = 2;
  const std::string data = pattern(256 << 10);
  ASSERT_EQ(source.push(data), data.size());
  writer->queueUserData(UserData(4, UserData::kBinary, "last"));
  writer->beginFinish();
  std::set<uint64_t> progressSeen;
  ASSERT_TRUE(waitFor([&] {
    progressSeen.insert(writer->progress());
    return writer->finishDone();
  }));
  EXPECT_GT(progressSeen.size(), 2u);
  const std::vector<Chunk> chunks = chunksOf(dir / "slow-1.dat");
  EXPECT_EQ(dataOf(chunks), data);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().type(), 0x7004000000000000u);
  EXPECT_EQ(writer->bytesHandled(), data.size());
  EXPECT_FALSE(writer->hasError()) << writer->errorString();
}

// A write that never returns: the end makes no progress and is not done;
// abandoned, the worker ends once the write returns, taking nothing more
// from the ring and giving nothing back to it; the file stays whole, and
// what was left is told apart: in the ring, and in the write in flight.
TEST_F(FileWriterFaults, StalledWriteIsAbandoned) {
  auto writer = makeWriter();
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "stall", 0, false));
  faults().writes.close();
  const std::string data = pattern(4 * 4096);
  ASSERT_EQ(source.push(data), data.size());
  ASSERT_TRUE(faults().writes.waitHeld(1));
  writer->beginFinish();
  const uint64_t progress = writer->progress();
  EXPECT_FALSE(writer->finishDone());
  writer->abandon();
  EXPECT_EQ(writer->leftBehind().inRing, 3u * 4096);
  EXPECT_EQ(writer->leftBehind().inFlight, 4096u);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    writer->stop();
    stopped = true;
  });
  EXPECT_FALSE(stopped);  // held in the write
  EXPECT_EQ(writer->progress(), progress);
  faults().writes.open();
  stopper.join();
  EXPECT_EQ(writer->leftBehind().inFlightHandled, 4096u);
  EXPECT_EQ(source.bytesUnread(), 4u * 4096);
  EXPECT_EQ(dataOf(chunksOf(dir / "stall-1.dat")), data.substr(0, 4096));
}

// A first file whose open never returns (a FIFO nobody reads): the
// recording does not start; abandoned, the writer writes nothing into the
// file once it opens, and the ring keeps all it held.
TEST_F(FileWriterFaults, FileThatOpensAfterTheWriterWasGivenUpTakesNothing) {
  auto writer = makeWriter();
  writer->queueUserData(UserData(4, UserData::kJson, "{}"));
  const std::string data = pattern(4 * 4096);
  ASSERT_EQ(source.push(data), data.size());
  faults().opens.close();
  writer->start();
  EXPECT_FALSE(writer->startRecording(dir / "late", 0, false));
  ASSERT_TRUE(faults().opens.waitHeld(1));
  writer->beginFinish();
  writer->abandon();
  EXPECT_EQ(writer->leftBehind().inRing, data.size());
  EXPECT_EQ(writer->leftBehind().inFlight, 0u);
  std::thread stopper([&] { writer->stop(); });
  faults().opens.open();
  stopper.join();
  EXPECT_EQ(source.bytesUnread(), data.size());
  EXPECT_TRUE(waitFor([&] { return faults().callsInside == 0; }));
  EXPECT_TRUE(std::filesystem::exists(dir / "late-1.dat"));
  EXPECT_EQ(readFile(dir / "late-1.dat"), "");
}

// A flush that never returns: stopRecording gives up after the bound,
// saying what was left, and the destructor leaves the flush behind.
TEST_F(FileWriterFaults, StuckFlushBoundsStopAndDestructor) {
  auto writer = makeWriter();
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "hung", 0, false));
  faults().syncs.close();
  source.push(pattern(4096));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 4096; }));
  const std::string file = dir / "hung-1.dat";
  EXPECT_FALSE(writer->stopRecording());
  EXPECT_EQ(writer->errorString(),
            "FileWriter4711: Time-out (>10 s) closing file: nothing done for 10 s, "
            "left: 0 bytes in the ring, 0 user-data items, the flush of \"" + file + "\"");
  writer.reset();
  EXPECT_NE(log.text().find("### FileWriter4711: the flush of \"" + file +
                            "\" never returned\n"),
            std::string::npos)
      << log.text();
  faults().syncs.open();
  EXPECT_TRUE(waitFor([&] { return faults().callsInside == 0; }));
  EXPECT_EQ(dataOf(chunksOf(file)), pattern(4096));
}

TEST_F(FileWriterFaults, FailedFlushIsReported) {
  auto writer = makeWriter();
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "eio", 0, false));
  faults().syncError = EIO;
  source.push(pattern(4096));
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == 4096; }));
  EXPECT_TRUE(writer->stopRecording());
  const std::string text =
      "Failed to flush file \"" + (dir / "eio-1.dat") + "\": Input/output error";
  EXPECT_EQ(writer->errorString(), "FileWriter4711: " + text);
  EXPECT_NE(log.text().find("### FileWriter4711: " + text + "\n"), std::string::npos)
      << log.text();
}

// A full disk or file-size limit in the middle of a chunk: the file is cut
// back to its last whole chunk and the recording ends; later data is
// dropped.
TEST_F(FileWriterFaults, WriteFailureCutsBackToTheLastWholeChunk) {
  for (const int error : {ENOSPC, EFBIG, EDQUOT}) {
    SCOPED_TRACE(std::strerror(error));
    auto writer = makeWriter();
    faults().space = 8 + 2 * (8 + 4096) + 100;
    faults().spaceError = error;
    writer->start();
    const std::string name = dir / ("full" + std::to_string(error));
    ASSERT_TRUE(writer->startRecording(name, 0, false));
    const std::string data = pattern(4 * 4096);
    source.push(data);
    ASSERT_TRUE(waitFor([&] { return writer->hasError(); }));
    EXPECT_EQ(writer->errorString(), "FileWriter4711: Failed to write file \"" +
                                         name + "-1.dat\": " + std::strerror(error));
    ASSERT_TRUE(waitFor([&] { return !source.hasData(); }));
    writer->beginFinish();
    EXPECT_TRUE(waitFor([&] { return writer->finishDone(); }));
    EXPECT_EQ(writer->bytesHandled(), 2u * 4096);
    EXPECT_EQ(dataOf(chunksOf(name + "-1.dat")), data.substr(0, 2 * 4096));
    faults().space = UINT64_MAX;
  }
}

// 200 MiB into one file: every 8 MiB start their write-back, and the
// writer waits for the older part so that no more than the 128-MiB window
// (and the step and chunk on their way) is ever unwritten.
TEST_F(FileWriterFaults, WriteBackKeepsItsWindow) {
  auto writer = makeWriter();
  writer->setFileChunkSize(1 << 20);
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "window", 0, false));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(waitFor([&] { return source.bufferFullPercentage() < 50; }));
    ASSERT_EQ(source.push(pattern(1 << 20, i)), 1u << 20);
  }
  ASSERT_TRUE(writer->stopRecording());
  EXPECT_FALSE(writer->hasError()) << writer->errorString();
  const uint64_t step = orvan4::ChunkFile::kWritebackStep;
  const uint64_t length = 8 + 200 * ((1 << 20) + 8);
  EXPECT_GE(faults().writeBackStarts, 200u * (1 << 20) / step - 1);
  EXPECT_GE(faults().startedUpTo, length - step - (1 << 20) - 8);
  EXPECT_GT(faults().writeBackWaits, 0u);
  EXPECT_LE(faults().mostUnwaited,
            orvan4::ChunkFile::kWritebackLag + 2 * step + (1 << 20));
  EXPECT_EQ(std::filesystem::file_size(dir / "window-1.dat"), length);
}

// An exception that leaves the worker (memory that runs out in a write)
// is the writer's error: the file keeps its whole chunks, the end of the
// recording is done at once, and the process goes on.
TEST_F(FileWriterFaults, ExceptionInTheWorkerIsTheWritersError) {
  auto writer = makeWriter();
  writer->start();
  ASSERT_TRUE(writer->startRecording(dir / "thrown", 0, false));
  const std::string before = pattern(8192);
  ASSERT_EQ(source.push(before), before.size());
  ASSERT_TRUE(waitFor([&] { return writer->bytesHandled() == before.size(); }));
  faults().writeThrows = true;
  ASSERT_EQ(source.push(pattern(8192)), 8192u);
  ASSERT_TRUE(waitFor([&] { return writer->hasError(); }));
  EXPECT_EQ(writer->errorString(),
            "FileWriter4711: its thread ended on an exception: std::bad_alloc");
  EXPECT_NE(log.text().find("### FileWriter4711: its thread ended on an exception: "
                            "std::bad_alloc\n"),
            std::string::npos)
      << log.text();
  writer->beginFinish();
  EXPECT_TRUE(waitFor([&] { return writer->finishDone(); }));
  writer->stop();
  EXPECT_EQ(dataOf(chunksOf(dir / "thrown-1.dat")), before);
}

struct StartCase {
  const char* test;
  int openError;
  uint64_t space;  // bytes the first file can take
  int spaceError;
  const char* failure;  // "open" or "write"
};

class FileWriterStartFaults : public FileWriterFaults,
                              public ::testing::WithParamInterface<StartCase> {};

// startRecording fails at once with the system's reason; nothing waits.
TEST_P(FileWriterStartFaults, FirstFileFailureFailsTheStart) {
  const StartCase& c = GetParam();
  faults().openError = c.openError;
  faults().space = c.space;
  faults().spaceError = c.spaceError;
  auto writer = makeWriter();
  writer->queueUserData(UserData(1, UserData::kBinary, "kept"));
  writer->start();
  const std::string name = dir / "start";
  EXPECT_FALSE(writer->startRecording(name, 0, false));
  const int reason = c.openError != 0 ? c.openError : c.spaceError;
  EXPECT_EQ(writer->errorString(), "FileWriter4711: Failed to " + std::string(c.failure) +
                                       " file \"" + name + "-1.dat\": " +
                                       std::strerror(reason));
  EXPECT_EQ(writer->queueUserCount(), 1);
  writer->beginFinish();
  EXPECT_TRUE(waitFor([&] { return writer->finishDone(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileWriterStartFaults,
    ::testing::Values(StartCase{"ReadOnly", EROFS, UINT64_MAX, 0, "open"},
                      StartCase{"Permission", EACCES, UINT64_MAX, 0, "open"},
                      StartCase{"NoSpaceToCreate", ENOSPC, UINT64_MAX, 0, "open"},
                      StartCase{"DiskFull", 0, 4, ENOSPC, "write"},
                      StartCase{"QuotaAtTheUserData", 0, 12, EDQUOT, "write"}),
    [](const ::testing::TestParamInfo<StartCase>& info) {
      return std::string(info.param.test);
    });

}  // namespace
