// The edges of a run in acqserver, as a client meets them: a Start refused
// for one stream leaves no file of that run in any stream, and the user
// data queued for it waits for the next run; Stop after a run that ended
// by itself answers that run as it ended, whatever came in between.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RunFileFormat.h"
#include "acqserver_fault_testing.h"
#include "daq.grpc.pb.h"
#include "daq_test_support.h"
#include "wait_testing.h"

namespace {

using namespace acqservertest;

// The bodies of the user chunks in run files.
std::vector<std::string> userBodies(const std::vector<std::string>& paths) {
  std::vector<std::string> bodies;
  for (const std::string& path : paths)
    for (const daqtest::Chunk& chunk : daqtest::readRunFile(path))
      if (chunk.group() == orvan4::O4HDR_GROUPID_USER) bodies.push_back(chunk.body);
  return bodies;
}

// A JSON user chunk's body holds the text and its zero padding.
bool holdsJson(const std::string& body, const std::string& text) {
  return body.rfind(text + '\0', 0) == 0;
}

// Every status snapshot published from its making on, as a client that
// follows the run reads them.
class StatusFollower {
 public:
  explicit StatusFollower(orvan4::rpc::Daq::Stub& stub)
      : reader_(stub.GetStatus(&context_, orvan4::rpc::Empty())) {
    reader_->WaitForInitialMetadata();
    thread_ = std::thread([this] {
      orvan4::rpc::DaqStatus snapshot;
      while (reader_->Read(&snapshot)) {
        std::lock_guard<std::mutex> guard(mutex_);
        last_ = snapshot.SerializeAsString();
      }
    });
  }
  ~StatusFollower() {
    context_.TryCancel();
    thread_.join();
    reader_->Finish();
  }
  std::string last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<orvan4::rpc::DaqStatus>> reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_;
};

// Fills the file system of `dir` until a write fails.
void fill(const std::string& dir) {
  std::ofstream filler(dir + "/filler", std::ios::binary);
  const std::string block(64 << 10, 'f');
  while (filler.write(block.data(), block.size())) {
  }
}

// Stream 1 cannot start, in several ways; stream 0, which could, has a JSON
// item queued and data waiting in its socket. Start fails with stream 1's
// reason and leaves no file of the run: stream 0's first file, opened
// already, goes, and a FIFO or a full disk stays as it was. The items all
// reach the next good run's file, each once, before its data.
TEST_F(AcqServerFaultTest, RefusedStartLeavesNoFileAndKeepsTheUserData) {
  startServer(privateDisks());
  const uint16_t port0 = daqtest::freePort();
  const uint16_t port1 = daqtest::freePort();
  const std::string p0 = std::to_string(port0);
  const std::string p1 = std::to_string(port1);
  const std::string stream0 = "udp=127.0.0.1:" + p0 + ",buffer=4,file=a/run,nodate";
  std::filesystem::create_directories(dir_ + "/fifo");
  struct Case {
    const char* what;
    std::string base;  // stream 1's base name
    std::string error;
  };
  std::vector<Case> cases = {
      {"directory that cannot be made", "none/sub/run",
       "FileWriter" + p1 + ": Failed to create dir \"none/sub\": No such file or directory"},
      {"FIFO that no reader opens", "fifo/run",
       "FileWriter" + p1 + ": Failed to open file \"fifo/run-" + p1 +
           "-2-1.dat\": No such device or address: no reader opened the FIFO within 2000 ms"},
  };
  const bool fullDisk = readOnly_;  // privateDisks() gave its tmpfs mounts
  if (fullDisk) {
    fill(serverPath("disk"));
    cases.push_back({"full disk", "disk/run",
                     "FileWriter" + p1 + ": Failed to write file \"disk/run-" + p1 +
                         "-3-1.dat\": No space left on device"});
  }
  const std::string fifo = dir_ + "/fifo/run-" + p1 + "-2-1.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

  uint32_t run = 0;
  std::vector<std::string> items;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++run;
    const std::string r = std::to_string(run);
    ASSERT_EQ(client({"config", stream0,
                      "udp=127.0.0.1:" + p1 + ",buffer=4,file=" + c.base + ",nodate"})
                  .exitCode,
              0);
    items.push_back("{\"run\":" + r + "}");
    ASSERT_EQ(client({"userdata", "0", "json", items.back()}).exitCode, 0);
    daqtest::sendUdp(port0, daqtest::bytesOf(daqtest::words((1 << 20) / 8)));
    const ProgramRun started = client({"start", r});
    EXPECT_NE(started.exitCode, 0);
    EXPECT_NE(started.err.find("Run " + r + " not started: " + c.error + " (code 9)"),
              std::string::npos)
        << started.err;
    EXPECT_EQ(client({"running"}).out, "idle\n");
    EXPECT_TRUE(stop().files.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/a/run-" + p0 + "-" + r + "-1.dat"));
    expectErrorLogged("DAQ error: " + c.error);
  }
  // The FIFO is still one, and no writer has it: a reader that comes now
  // gets nothing of the refused run.
  struct stat info;
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  if (fullDisk) {
    EXPECT_FALSE(std::filesystem::exists(serverPath("disk/run-" + p1 + "-3-1.dat")));
  }

  // The next good run gets every item, each once, before its data.
  config(stream0);
  const std::string r = std::to_string(++run);
  ASSERT_EQ(client({"start", r}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words(4096));
  daqtest::sendUdp(port0, sent);
  const FinalStatus final = stop();
  ASSERT_EQ(final.files, std::vector<std::string>{"a/run-" + p0 + "-" + r + "-1.dat"});
  const std::string path = dir_ + "/" + final.files[0];
  const std::vector<std::string> bodies = userBodies({path});
  ASSERT_EQ(bodies.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(holdsJson(bodies[i], items[i])) << i;
  const std::vector<daqtest::Chunk> chunks = daqtest::readRunFile(path);
  ASSERT_GT(chunks.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(chunks[i].group(), orvan4::O4HDR_GROUPID_USER) << i;
}

// A run ends by itself (its run length, a file that reaches the file-size
// limit, a rollover that cannot open its file); user data inserted after
// it renews the pipeline for the next run. Stop still answers the run that
// ended: its final status, the same as its last GetStatus snapshot. The
// item goes into the next run's file, not the ended run's.
TEST_F(AcqServerFaultTest, StopAnswersARunThatEndedByItselfAsItEnded) {
  startServer(fileSizeLimit());
  auto stub = orvan4::rpc::Daq::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  struct Case {
    const char* what;
    std::string settings;  // more stream settings
    std::string secs;      // the run length, "" for none
    size_t sendBytes;
    int blockedFile;  // a directory in the way of this file (0: none)
  };
  const std::vector<Case> cases = {
      {"run length", "", "1", 1 << 20, 0},
      {"file-size limit", ",chunk=1", "", 8 << 20, 0},
      {"rollover that cannot open its file", ",filesize=1,chunk=1", "", 3 << 20, 2},
  };
  uint32_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = daqtest::freePort();
    const std::string p = std::to_string(port);
    const std::string ended = std::to_string(++run);
    const std::string next = std::to_string(++run);
    if (c.blockedFile > 0)
      std::filesystem::create_directories(dir_ + "/ends/run-" + p + "-" + ended + "-" +
                                          std::to_string(c.blockedFile) + ".dat");
    config("udp=127.0.0.1:" + p + ",buffer=32,file=ends/run,nodate" + c.settings);

    StatusFollower follower(*stub);

    std::vector<std::string> start{"start", ended};
    if (!c.secs.empty()) start.push_back(c.secs);
    const std::string data = daqtest::bytesOf(daqtest::words(c.sendBytes / 8));
    // A run that ends by the clock finds its data waiting in the socket,
    // however late a loaded machine lets the test send.
    if (!c.secs.empty()) daqtest::sendUdp(port, data);
    ASSERT_EQ(client(start).exitCode, 0);
    if (c.secs.empty()) daqtest::sendUdp(port, data);
    ASSERT_TRUE(awaitIdle());
    const std::string item = "{\"after\":" + ended + "}";
    ASSERT_EQ(client({"userdata", "0", "json", item}).exitCode, 0);

    grpc::ClientContext stopContext;
    orvan4::rpc::DaqStatus final;
    ASSERT_TRUE(stub->Stop(&stopContext, orvan4::rpc::Empty(), &final).ok());
    ASSERT_EQ(final.stream_stats_size(), 1);
    EXPECT_TRUE(final.stopping());
    EXPECT_GT(final.stream_stats(0).received(), 0u);
    const auto& names = final.stream_stats(0).consumer_stats(0).artifacts();
    const std::vector<std::string> files(names.begin(), names.end());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0], "ends/run-" + p + "-" + ended + "-1.dat");
    // The last snapshot published is the run's final one.
    EXPECT_TRUE(orvan4test::waitFor([&] { return follower.last() == final.SerializeAsString(); }))
        << final.DebugString();

    ASSERT_EQ(client({"start", next}).exitCode, 0);
    const FinalStatus after = stop();
    ASSERT_EQ(after.files, std::vector<std::string>{"ends/run-" + p + "-" + next + "-1.dat"});
    const std::vector<std::string> nextBodies = userBodies({dir_ + "/" + after.files[0]});
    ASSERT_EQ(nextBodies.size(), 1u);
    EXPECT_TRUE(holdsJson(nextBodies[0], item));
    std::vector<std::string> endedPaths;
    for (const std::string& f : files) endedPaths.push_back(serverPath(f));
    EXPECT_TRUE(userBodies(endedPaths).empty());
  }
}

}  // namespace
