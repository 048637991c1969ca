// A stream that acqserver gave up at the end of a run, as a client and the
// run file meet it: a FIFO whose reader pauses beyond the give-up bound.
// The writer finishes at most the write it was in and takes nothing more;
// the log's numbers add up with the file; and the server ends cleanly on
// SIGTERM whenever the stuck write returns (run under AddressSanitizer too).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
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

class AcqServerSetAsideTest : public AcqServerFaultTest {
 protected:
  // Runs a stream into a FIFO whose reader is paused, sends `bytes` and
  // stops: the writer is given up and the stream set aside.
  void giveUpAStream(uint64_t bytes) {
    startServer();
    port_ = daqtest::freePort();
    config(fileStream(port_, "run", ",buffer=16,chunk=1"));
    disk_ = std::make_unique<FifoReader>(firstFile("run", port_, 1));
    ASSERT_EQ(client({"start", "1"}).exitCode, 0);
    sent_ = daqtest::bytesOf(daqtest::words(bytes / 8));
    daqtest::sendUdp(port_, sent_);
    ASSERT_TRUE(orvan4test::waitFor(
        [&] { return parseStatus(client({"status"}).out).received == sent_.size(); }));
    const ProgramRun stopped = client({"stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  }

  // The numbers of the first log line that matches `pattern` (a group per
  // number), waiting for the line to come; none when it does not.
  std::vector<uint64_t> logNumbers(const std::string& pattern) {
    const std::regex line(pattern);
    std::vector<uint64_t> numbers;
    std::string log;
    orvan4test::waitFor([&] {
      log = daqtest::readFile(logFile());
      std::smatch match;
      if (!std::regex_search(log, match, line)) return false;
      for (size_t i = 1; i < match.size(); ++i) numbers.push_back(std::stoull(match[i]));
      return true;
    });
    EXPECT_FALSE(numbers.empty()) << pattern << "\n" << log;
    return numbers;
  }

  std::unique_ptr<FifoReader> disk_;
  std::string sent_;
};

// The reader pauses beyond the bound, then reads everything: the set-aside
// line tells the bytes left in the ring from those of the write in flight;
// once the write returns, the next line says they reached the file, which
// holds all that was sent but the ring's rest.
TEST_F(AcqServerSetAsideTest, GivenUpWriterEndsWithTheWriteInFlight) {
  giveUpAStream(4 << 20);
  const std::string p = std::to_string(port_);
  const std::vector<uint64_t> left = logNumbers(
      " ERROR \\[default\\] DAQ error: stream 0: FileWriter" + p +
      " \\(file \"\\./run-" + p + "-1-1\\.dat\"\\) got nothing done for 10 s at the end of "
      "the run; (\\d+) bytes left behind in its ring buffer; set aside until its thread "
      "returns; (\\d+) bytes taken from the ring were in a write that had not returned\n");
  ASSERT_EQ(left.size(), 2u);
  const uint64_t inRing = left[0];
  const uint64_t inFlight = left[1];
  EXPECT_GT(inRing, 0u);
  EXPECT_GT(inFlight, 0u);

  // A new pipeline sets the stream aside; the server goes on meanwhile.
  const uint16_t next = daqtest::freePort();
  config(fileStream(next, "next"));
  disk_->setPace(FifoReader::kFullSpeed);
  const std::string data = orvan4test::dataOfBytes(dir_, disk_->content());
  const std::vector<uint64_t> freed = logNumbers(
      " INFO The stream of receiver id " + p +
      " that was set aside has ended and is freed; of the (\\d+) bytes in the write that "
      "had not returned, (\\d+) reached the file\n");
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_EQ(freed[0], inFlight);
  EXPECT_EQ(freed[1], inFlight);
  ASSERT_LE(inRing, sent_.size());
  EXPECT_EQ(data.size(), sent_.size() - inRing);
  EXPECT_TRUE(data == sent_.substr(0, sent_.size() - inRing));
}

// SIGTERM while a stream is set aside, its write returning at moments
// across the server's end (ms after the signal): the server exits 0, with
// no sanitizer report. The log says which end it took: the stream's thread
// returned before the server ended, or the server ended without running
// the destructors that thread could still meet (the logger's above all).
class AcqServerSetAsideExitTest : public AcqServerSetAsideTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(AcqServerSetAsideExitTest, SigtermWithAStreamSetAsideEndsCleanly) {
  giveUpAStream(2 << 20);
  // The log stream stays: the server's end waits up to 1 s for it, so the
  // moments fall before, during and after the end of the service.
  server_->signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  disk_->setPace(FifoReader::kFullSpeed);
  EXPECT_EQ(server_->wait(60), 0) << server_->err();
  const std::string err = server_->err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  const std::string log = daqtest::readFile(logFile());
  EXPECT_TRUE(log.find("that was set aside has ended and is freed") != std::string::npos ||
              log.find("1 streams set aside have not returned; they end with the "
                       "server") != std::string::npos)
      << log;
  server_.reset();
}

INSTANTIATE_TEST_SUITE_P(ReleaseAfter, AcqServerSetAsideExitTest,
                         ::testing::Values(10, 300, 1500));

}  // namespace
