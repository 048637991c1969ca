// The end of a run in acqserver, as a client meets it with a run file on a
// slow or stalled file system (a FIFO whose reader the test paces): every
// byte the rings took reaches the files while the writers make progress; a
// writer that makes none is given up, logged and set aside, and the server
// goes on; the streams stop together; user data that was accepted reaches a
// file or is logged as discarded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "acqserver_fault_testing.h"
#include "daq_test_support.h"
#include "fifo_reader.h"
#include "wait_testing.h"

namespace {

using namespace acqservertest;
using orvan4test::FifoReader;
using orvan4test::dataOfBytes;

// Whether a receiver still holds the UDP port.
bool portTaken(uint16_t port) {
  const int fd = orvan4test::boundSocket(SOCK_DGRAM, port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

class AcqServerEndTest : public AcqServerFaultTest {
 protected:
  // The user chunks' bodies in files.
  static std::vector<std::string> userBodies(const std::vector<std::string>& paths) {
    std::vector<std::string> bodies;
    for (const std::string& path : paths)
      for (const daqtest::Chunk& chunk : daqtest::readRunFile(path))
        if (chunk.group() == orvan4::O4HDR_GROUPID_USER) bodies.push_back(chunk.body);
    return bodies;
  }
};

// A run file that takes its data slowly, with a pause shorter than the
// give-up bound at the start of the end: Stop waits for the last byte.
TEST_F(AcqServerEndTest, SlowRunFileGetsEveryByteTheRingTook) {
  startServer();
  const uint16_t port = daqtest::freePort();
  config(fileStream(port, "run", ",buffer=64,chunk=1"));
  FifoReader disk(firstFile("run", port, 1));
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words((24 << 20) / 8));
  daqtest::sendUdp(port, sent);
  // Stop ends the receiver: what still waits in its socket then is never
  // the ring's, however late a loaded machine lets the receiver run.
  ASSERT_TRUE(orvan4test::waitFor(
      [&] { return parseStatus(client({"status"}).out).received == sent.size(); }));

  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  disk.setPace(400 << 10);  // 4 MB/s: the rest takes longer than 5 s
  const FinalStatus final = stopped.get();
  EXPECT_EQ(final.received, sent.size());
  EXPECT_EQ(final.consumed, sent.size());
  EXPECT_TRUE(dataOfBytes(dir_, disk.content()) == sent);
  EXPECT_EQ(daqtest::readFile(logFile()).find(" ERROR "), std::string::npos)
      << daqtest::readFile(logFile());
}

// A run file whose reader stopped: the end of the run gives the writer up
// after the bound, Stop answers, the log names the stream, its file and the
// bytes left; the server configures and runs again at once, and SIGTERM ends
// it although the writer's thread is still stuck in the kernel.
TEST_F(AcqServerEndTest, StalledRunFileIsSetAsideAndTheServerGoesOn) {
  startServer();
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  config(fileStream(port, "run", ",buffer=16"));
  FifoReader stalled(firstFile("run", port, 1));
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  daqtest::sendUdp(port, daqtest::bytesOf(daqtest::words((4 << 20) / 8)));
  const orvan4test::ProgramRun stopped = client({"stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  const std::string log = daqtest::readFile(logFile());
  EXPECT_NE(log.find(" ERROR [default] DAQ error: stream 0: FileWriter" + p +
                     " (file \"./run-" + p + "-1-1.dat\") got nothing done for 10 s at "
                     "the end of the run; "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" bytes left behind in its ring buffer; set aside until its thread "
                     "returns; "),
            std::string::npos);

  const uint16_t next = daqtest::freePort();
  config(fileStream(next, "next"));
  ASSERT_EQ(client({"start", "2"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words((1 << 20) / 8));
  daqtest::sendUdp(next, sent);
  EXPECT_EQ(stop().consumed, sent.size());
  EXPECT_TRUE(daqtest::dataOf({firstFile("next", next, 2)}) == sent);

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(30), 0);
  server_.reset();
}

// A run file that is a FIFO whose reader goes away mid-run: the next write
// fails with the system's reason and ends the run, the server goes on, and
// the other stream's file holds all that stream received.
TEST_F(AcqServerEndTest, RunFileWhoseReaderLeavesEndsTheRun) {
  startServer();
  const uint16_t whole = daqtest::freePort();
  const uint16_t broken = daqtest::freePort();
  const std::string b = std::to_string(broken);
  ASSERT_EQ(client({"config", fileStream(whole, "whole", ",buffer=8"),
                    fileStream(broken, "broken", ",buffer=8,chunk=1")})
                .exitCode,
            0);
  FifoReader reader(firstFile("broken", broken, 1));
  reader.setPace(FifoReader::kFullSpeed);
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words((2 << 20) / 8));
  daqtest::sendUdp(whole, sent);
  daqtest::sendUdp(broken, sent);
  ASSERT_TRUE(orvan4test::waitFor([&] { return reader.bytesRead() > (1u << 20); }));
  ASSERT_TRUE(orvan4test::waitFor(
      [&] { return parseStatus(client({"status"}).out).received == sent.size(); }));
  reader.leave();
  daqtest::sendUdp(broken, sent);
  ASSERT_TRUE(awaitIdle());
  const FinalStatus final = stop();
  expectErrorLogged("DAQ error: FileWriter" + b + ": Failed to write file \"./broken-" + b +
                    "-1-1.dat\": Broken pipe");
  EXPECT_EQ(final.received, sent.size());
  EXPECT_EQ(final.consumed, sent.size());
  EXPECT_TRUE(daqtest::dataOf({firstFile("whole", whole, 1)}) == sent);
  EXPECT_EQ(client({"running"}).out, "idle\n");
}

// The streams stop taking data together: while one stream's writer still
// waits for its disk, the other stream's receiver has already let its port
// go.
TEST_F(AcqServerEndTest, StreamsStopTogether) {
  startServer();
  const uint16_t slow = daqtest::freePort();
  const uint16_t quick = daqtest::freePort();
  ASSERT_EQ(client({"config", fileStream(slow, "slow", ",buffer=8"),
                    fileStream(quick, "quick", ",buffer=8")})
                .exitCode,
            0);
  FifoReader disk(firstFile("slow", slow, 1));
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words((2 << 20) / 8));
  daqtest::sendUdp(slow, sent);
  daqtest::sendUdp(quick, sent);

  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  const bool quickStopped = orvan4test::waitFor([&] { return !portTaken(quick); }, 8);
  const bool stopStillWaiting =
      stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  disk.setPace(FifoReader::kFullSpeed);
  EXPECT_EQ(stopped.get().consumed, sent.size());
  EXPECT_TRUE(quickStopped);
  EXPECT_TRUE(stopStillWaiting);
  EXPECT_TRUE(dataOfBytes(dir_, disk.content()) == sent);
  EXPECT_TRUE(daqtest::dataOf({firstFile("quick", quick, 1)}) == sent);
}

// Runs under a run number that earlier runs used (the files have no date)
// find the first names taken: each goes on under the next free index, the
// earlier files keep their data, and each recording says in one line how
// many names it skipped.
TEST_F(AcqServerEndTest, RunFilesNeverReplaceEachOther) {
  startServer();
  const uint16_t port = daqtest::freePort();
  config(fileStream(port, "run"));
  const std::string name = "./run-" + std::to_string(port) + "-1-";
  constexpr int kEarlier = 300;
  for (int index = 1; index <= kEarlier; ++index)
    std::ofstream(dir_ + "/" + name + std::to_string(index) + ".dat") << "earlier";
  const std::string first = daqtest::bytesOf(daqtest::words((1 << 20) / 8));
  const std::string second = daqtest::bytesOf(daqtest::words((1 << 20) / 8, 1 << 20));
  std::vector<std::vector<std::string>> files;
  for (const std::string* sent : {&first, &second}) {
    ASSERT_EQ(client({"start", "1"}).exitCode, 0);
    daqtest::sendUdp(port, *sent);
    ASSERT_TRUE(orvan4test::waitFor([&] {
      return parseStatus(client({"status"}).out).consumed == sent->size();
    }));
    files.push_back(stop().files);
  }
  const std::string taken[] = {name + std::to_string(kEarlier + 1) + ".dat",
                               name + std::to_string(kEarlier + 2) + ".dat"};
  EXPECT_EQ(files[0], std::vector<std::string>{taken[0]});
  EXPECT_EQ(files[1], std::vector<std::string>{taken[1]});
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + files[0][0]}) == first);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + files[1][0]}) == second);
  EXPECT_EQ(daqtest::readFile(dir_ + "/" + name + "1.dat"), "earlier");
  const std::string log = daqtest::readFile(logFile());
  EXPECT_EQ(occurrences(log, "exists already"), 2) << log.size() << " log bytes";
  const std::string line = " WARNING FileWriter" + std::to_string(port) + ": \"" + name +
                           "1.dat\" exists already; the recording takes the next file index (";
  EXPECT_NE(log.find(line + std::to_string(kEarlier) + " names skipped): \"" + taken[0] + "\"\n"),
            std::string::npos);
  EXPECT_NE(log.find(line + std::to_string(kEarlier + 1) + " names skipped): \"" + taken[1] +
                     "\"\n"),
            std::string::npos);
}

// User data that InsertUserData accepted reaches a file: across a new
// configuration of the same streams, and also when it comes in while a run
// is ending by itself after its writer closed its file. Where it cannot (a
// stream that goes, the server's end) an Error line counts it. JSON that
// does not parse is refused.
TEST_F(AcqServerEndTest, AcceptedUserDataReachesAFileOrIsLogged) {
  startServer();
  const uint16_t first = daqtest::freePort();
  const uint16_t second = daqtest::freePort();
  ASSERT_EQ(client({"config", fileStream(first, "a"), fileStream(second, "b")}).exitCode, 0);
  ASSERT_EQ(client({"userdata", "0", "json", "{\"kept\":1}"}).exitCode, 0);
  ASSERT_EQ(client({"userdata", "1", "binary", "gone"}).exitCode, 0);
  const orvan4test::ProgramRun bad = client({"userdata", "0", "json", "{\"open\":"});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.err.find("JSON user data refused, the text does not parse: "),
            std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("(code 3)"), std::string::npos) << bad.err;

  // One stream less: the second stream's item is counted as discarded.
  const uint16_t slow = daqtest::freePort();
  ASSERT_EQ(client({"config", fileStream(first, "a"), fileStream(slow, "slow")}).exitCode, 0);
  ASSERT_EQ(client({"config", fileStream(first, "a")}).exitCode, 0);
  expectErrorLogged("DAQ error: stream 1: 1 user-data items (4 bytes) waiting for a run "
                    "file are discarded: the new pipeline has fewer streams");

  // A run that ends by itself while its second stream's disk is paused: the
  // first stream's writer has closed its file when the item comes.
  ASSERT_EQ(client({"config", fileStream(first, "a"), fileStream(slow, "slow")}).exitCode, 0);
  FifoReader disk(firstFile("slow", slow, 1));
  ASSERT_EQ(client({"start", "1", "1"}).exitCode, 0);
  daqtest::sendUdp(slow, daqtest::bytesOf(daqtest::words((1 << 20) / 8)));
  ASSERT_TRUE(orvan4test::waitFor([&] { return !portTaken(first); }, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(client({"userdata", "0", "json", "{\"late\":1}"}).exitCode, 0);
  disk.setPace(FifoReader::kFullSpeed);
  ASSERT_TRUE(awaitIdle());
  ASSERT_EQ(client({"start", "2"}).exitCode, 0);
  stop();
  const std::vector<std::string> bodies =
      userBodies({firstFile("a", first, 1), firstFile("a", first, 2)});
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& body : bodies) n += body.rfind(text, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("{\"kept\":1}"), 1);
  EXPECT_EQ(count("{\"late\":1}"), 1);

  // What waits when the server ends is counted.
  ASSERT_EQ(client({"userdata", "0", "binary", "left"}).exitCode, 0);
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(30), 0);
  server_.reset();
  EXPECT_EQ(occurrences(daqtest::readFile(logFile()),
                        " ERROR [default] DAQ error: stream 0: 1 user-data items (4 bytes) "
                        "waiting for a run file are discarded: the server is shutting "
                        "down\n"),
            1);
}

}  // namespace
