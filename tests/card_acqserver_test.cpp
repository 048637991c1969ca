// acqserver with a PCIe stream, run with the simulated card through the
// preload library: the run file holds the card's stream exactly; without
// the driver the pipeline is refused with the receiver's error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "card_programs_test.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace {

using orvan4test::Process;
using orvan4test::ProgramRun;
using orvan4test::runProgram;

const std::string kServer = std::string(O4_BIN_DIR) + "/src/acqserver";
const std::string kClient = std::string(O4_BIN_DIR) + "/sim/daqclient";

// Fixture for the tests below. startServer() launches the server and stores its address in
// address_, and client() sends each command to that address. The tests that loop over cases stop
// and reset the server themselves, so server_ may be empty by the time of teardown.
class CardAcqServerTest : public orvan4test::TempDirTest {
 protected:
  // Null when a test has already reset the server. Otherwise the process gets SIGTERM and is
  // waited for, so that none outlives its test.
  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait();
    }
    server_.reset();
  }

  // Starts acqserver with the simulated card (or without any preload when
  // settings is null) and waits until it serves.
  void startServer(const std::vector<std::string>* settings) {
    // A fresh port for each start. It has to be set before the program list is built and before
    // client() is used, since both read address_.
    address_ = "127.0.0.1:" + std::to_string(daqtest::freePort(SOCK_STREAM));
    std::vector<std::string> program{kServer, "-s", address_};
    server_ = std::make_unique<Process>(
        settings ? cardtest::withSimulatedCard(*settings, program) : program, dir_);
    // Blocks until the log shows the server listening. The text is searched in the whole file, so
    // a log left by an earlier server in the same directory would end the wait too soon. Tests
    // that start several servers therefore delete it in between.
    ASSERT_TRUE(daqtest::waitForText(dir_ + "/myeasylog.log", "AcqServer - started on"))
        << server_->out() << server_->err();
  }

  // Runs one client command to its end and returns its exit code and output, so consecutive calls
  // in a test reach the server one after the other.
  ProgramRun client(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-s", address_};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(kClient, all, dir_);
  }

  std::string address_;
  std::unique_ptr<Process> server_;
};

TEST_F(CardAcqServerTest, PciStreamIsRecordedExactly) {
  const uint64_t words = 3 * 65536;  // 1.5 MiB through a 1 MiB ring
  const std::vector<std::string> settings{"O4SIM_VELNOR_WORDS=" + std::to_string(words),
                                          "O4SIM_VELNOR_RATE=4000000"};
  startServer(&settings);
  ProgramRun config = client({"config", "pci=0,buffer=1,file=pcie,nodate"});
  ASSERT_EQ(config.exitCode, 0) << config.err;
  ASSERT_EQ(client({"start", "7"}).exitCode, 0);
  // 196608 words are 1572864 bytes, which at 4000000 bytes per second gives the 0.4 s. The status
  // command has to outlast that, because stop follows directly and the file is compared with the
  // full stream.
  ASSERT_EQ(client({"status", "3"}).exitCode, 0);  // the stream takes about 0.4 s
  ProgramRun stop = client({"stop"});
  ASSERT_EQ(stop.exitCode, 0) << stop.err;
  // The second number in the file name is the run number given to start, here 7.
  EXPECT_NE(stop.out.find("pcie-0-7-1.dat"), std::string::npos) << stop.out;
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/pcie-0-7-1.dat"}) == cardtest::streamBytes(words));
  EXPECT_NE(server_->out().find("Configuring DMA receiver with channel 0 and buffer-size 1048576"),
            std::string::npos);
  EXPECT_NE(server_->out().find("OrvanDmaReceiver0 @ Dev#0:DMA#0"), std::string::npos);
}

// A driver that cannot cancel the interrupt wait does not hold Stop: the
// run ends with the whole stream recorded and the failure logged once.
TEST_F(CardAcqServerTest, StopAnswersWhenTheInterruptWaitCannotBeCancelled) {
  // 524288 bytes, half of the 1 MiB ring. The card then falls idle, so Stop finds the receiver
  // waiting for an interrupt that does not come.
  const uint64_t words = 65536;
  const std::vector<std::string> settings{"O4SIM_VELNOR_WORDS=" + std::to_string(words),
                                          "O4SIM_VELNOR_FAIL=CANCEL_IRQ_WAIT"};
  startServer(&settings);
  ASSERT_EQ(client({"config", "pci=0,buffer=1,file=pcie,nodate"}).exitCode, 0);
  ASSERT_EQ(client({"start", "3"}).exitCode, 0);
  const std::string all = "stream 0: received " + std::to_string(words * 8) + " bytes";
  // Stop is sent only once the status reports all 524288 bytes, so the file comparison below does
  // not depend on timing.
  ASSERT_TRUE(orvan4test::waitFor(
      [&] { return client({"status", "1"}).out.find(all) != std::string::npos; }, 20));
  ProgramRun stop = client({"stop"});
  ASSERT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/pcie-0-3-1.dat"}) == cardtest::streamBytes(words));
  const std::string line =
      "DAQ error: stream 0 (receiver id 0): OrvanDmaReceiver0: Error from ioctl(CANCEL_IRQ_WAIT)";
  const std::string log = daqtest::readFile(dir_ + "/myeasylog.log");
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Equal first and last positions mean a single occurrence. Two misses would be equal as well,
  // which is why the line above checks for presence first.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST_F(CardAcqServerTest, MissingDriverRefusesThePipeline) {
  struct Case {
    bool preload;
    std::vector<std::string> settings;
    std::string error;
  };
  // With the preload the ring memory is granted and opening the card fails, as zero cards are
  // simulated. Without it the receiver already fails at the ring memory.
  const std::vector<Case> cases = {
      {true,
       {"O4SIM_VELNOR_CARDS=0"},
       "OrvanDmaReceiver0: Velnor open: Failed to open /dev/velnor."},
      {false, {}, "OrvanDmaReceiver0: cmem_rcc memory required for PCIe DMA!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    startServer(c.preload ? &c.settings : nullptr);
    ProgramRun config = client({"config", "pci=0,buffer=1,file=pcie"});
    EXPECT_EQ(config.exitCode, 1);
    // rfind with position 0 tests for a prefix: the message must begin with this text, while the
    // code number after it stays open.
    EXPECT_EQ(config.err.rfind("### ConfigPipeline: " + c.error + " (code ", 0), 0u) << config.err;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0);
    server_.reset();
    std::remove((dir_ + "/myeasylog.log").c_str());  // the next server logs afresh
  }
}

TEST_F(CardAcqServerTest, PipelinesTheCardCannotServeAreRefused) {
  struct Case {
    std::vector<std::string> settings;
    std::vector<std::string> streams;
    std::string error;
  };
  // In the first case streams 0 and 2 share card 0, and the message names them by position in the
  // command. In the second, buffer=2 asks for 2097152 bytes from a pool of 1048576.
  const std::vector<Case> cases = {
      {{},
       {"pci=0,buffer=1,file=a", "pci=1,buffer=1,file=b", "pci=0,buffer=1,file=c"},
       "### ConfigPipeline: pci_channel 0 is named by stream 0 and stream 2: one stream per "
       "card (code 3)"},
      {{"O4SIM_CMEM_POOL=1048576"},
       {"pci=0,buffer=2,file=a"},
       "### ConfigPipeline: OrvanDmaReceiver0: cmem_rcc memory required for PCIe DMA! "
       "(/dev/cmem_rcc could not give the 2097152 bytes asked for the ring: its pool has not "
       "that much left) (code 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    startServer(&c.settings);
    std::vector<std::string> args{"config"};
    args.insert(args.end(), c.streams.begin(), c.streams.end());
    ProgramRun config = client(args);
    EXPECT_EQ(config.exitCode, 1);
    EXPECT_EQ(config.err.rfind(c.error, 0), 0u) << config.err;
    if (c.streams.size() > 1) {  // refused before anything is built
      EXPECT_EQ(server_->out().find("Configuring DMA receiver"), std::string::npos);
    }
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0);
    server_.reset();
    std::remove((dir_ + "/myeasylog.log").c_str());
  }
}

// Run 1's run file stalls (a FIFO whose reader paused), so its stream is set
// aside at Stop; run 2 on the same card records. When run 1's reader goes on
// and its stream is freed, run 2's DMA goes on too, and its file holds all
// it received.
TEST_F(CardAcqServerTest, SetAsideStreamLeavesTheCardToTheNextRun) {
  const std::vector<std::string> settings{"O4SIM_VELNOR_RATE=4000000"};
  startServer(&settings);
  const std::string fifo = dir_ + "/stuck-0-1-1.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A non-blocking open for reading succeeds without a writer, and gives the server's file a
  // reader to open against. Nothing is read until the drain thread starts, so the pipe fills and
  // the writer stalls.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(client({"config", "pci=0,buffer=1,file=stuck,nodate"}).exitCode, 0);
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  ASSERT_EQ(client({"stop"}).exitCode, 0);  // after the 10-s stall bound
  const std::string log = dir_ + "/myeasylog.log";
  ASSERT_TRUE(daqtest::waitForText(log, "set aside until its thread returns", 5));

  ASSERT_EQ(client({"config", "pci=0,buffer=4,file=next,nodate"}).exitCode, 0);
  ASSERT_EQ(client({"start", "2"}).exitCode, 0);
  // Bytes received by stream 0 according to a status command, or 0 while the line is missing, so
  // that polling simply goes on. 19 is the length of "stream 0: received ".
  const auto received = [&] {
    const std::string out = client({"status", "1"}).out;
    const size_t at = out.find("stream 0: received ");
    return at == std::string::npos ? 0ull : std::stoull(out.substr(at + 19));
  };
  ASSERT_TRUE(orvan4test::waitFor([&] { return received() > (1u << 20); }, 20));
  // Clearing the flags makes reads block. With O_NONBLOCK still set, an empty pipe would return -1
  // and end the loop early. Now it ends when the writer closes its end.
  std::thread drain([reader] {
    ::fcntl(reader, F_SETFL, 0);
    char block[65536];
    while (::read(reader, block, sizeof block) > 0) {
    }
  });
  ASSERT_TRUE(daqtest::waitForText(log, "that was set aside has ended and is freed", 20));
  // Taken after run 1's stream is freed, so the growth demanded next, over 2097152 bytes, can only
  // have been received after that moment.
  const unsigned long long freed = received();
  EXPECT_TRUE(orvan4test::waitFor([&] { return received() > freed + (2u << 20); }, 20))
      << "run 2 froze at " << freed << " bytes";
  ProgramRun stop = client({"stop"});
  // Joined before the descriptor is closed, as the thread reads from it, and before the next
  // ASSERT, whose early return would destroy a thread that is still joinable.
  drain.join();
  ::close(reader);
  ASSERT_EQ(stop.exitCode, 0) << stop.err;
  const std::string data = daqtest::dataOf({dir_ + "/next-0-2-1.dat"});
  EXPECT_NE(stop.out.find("stream 0: received " + std::to_string(data.size()) + " bytes"),
            std::string::npos)
      << stop.out;
  EXPECT_EQ(daqtest::readFile(log).find("DAQ error: stream 0 (receiver id 0)"), std::string::npos);
}

}  // namespace
