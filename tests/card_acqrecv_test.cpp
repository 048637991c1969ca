// acqrecv with PCIe sources, run with the simulated card through the
// preload library: the card's stream arrives exactly at a loopback sink,
// polling or with interrupts; without the driver the receiver's error ends
// the program with exit code 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "card_programs_test.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace {

using orvan4test::Process;

const std::string kAcqrecv = std::string(O4_BIN_DIR) + "/src/acqrecv";

using CardAcqrecvTest = orvan4test::TempDirTest;

class CardAcqrecvStreamTest : public CardAcqrecvTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CardAcqrecvStreamTest, ForwardsTheCardsStreamExactly) {
  const bool interrupts = GetParam();
  const uint64_t words = 3 * 65536;  // 1.5 MiB through a 1 MiB ring
  daqtest::UdpSink sink;
  std::vector<std::string> program{kAcqrecv, "-b", "1", "-t", "1"};
  if (interrupts) program.push_back("-I");
  program.push_back("0");
  program.push_back("127.0.0.1:" + std::to_string(sink.port()));
  Process acqrecv(
      cardtest::withSimulatedCard(
          {"O4SIM_VELNOR_WORDS=" + std::to_string(words), "O4SIM_VELNOR_RATE=4000000"}, program),
      dir_);
  std::string received;
  for (const std::string& datagram : sink.receive(words * 8)) received += datagram;
  EXPECT_EQ(acqrecv.wait(), 0) << acqrecv.out() << acqrecv.err();
  EXPECT_EQ(received.size(), words * 8);
  EXPECT_TRUE(received == cardtest::streamBytes(words));
  const std::string out = acqrecv.out();
  for (const char* line :
       {"Forward ORVAN4 data\n", "OrvanDmaReceiver0 @ Dev#0:DMA#0\n",
        "Started ORVAN4 receiver 0 (buffersize=1MiB)\n",
        "-> Totals #0: Recvd 1 MB (1572864 B), Sent 1 MB (1572864 B)\n", "Exiting..\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("###"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(PollingAndInterrupts, CardAcqrecvStreamTest,
                         ::testing::Values(false, true));

TEST_F(CardAcqrecvTest, MissingDriverEndsWithTheReceiversError) {
  struct Case {
    bool preload;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true, {"### OrvanDmaReceiver0: Velnor open: Failed to open /dev/velnor.\n"}},
      {false,
       {"OrvanReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n",
        "### OrvanDmaReceiver0: cmem_rcc memory required for PCIe DMA!\n"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> program{kAcqrecv, "-b", "1", "0", "127.0.0.1:9"};
    Process acqrecv(
        c.preload ? cardtest::withSimulatedCard({"O4SIM_VELNOR_CARDS=0"}, program) : program, dir_);
    EXPECT_EQ(acqrecv.wait(), 1);
    const std::string out = acqrecv.out();
    size_t at = 0;
    for (const std::string& line : c.expected) {
      at = out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("Started ORVAN4 receiver"), std::string::npos) << out;
  }
}

// Two receivers on one card would reset it under each other: refused, as
// a UDP port named twice is.
TEST_F(CardAcqrecvTest, CardNamedTwiceIsRefused) {
  Process acqrecv(cardtest::withSimulatedCard(
                      {}, {kAcqrecv, "-b", "1", "-t", "2", "0,1,0", "127.0.0.1:9",
                           "127.0.0.1:9", "127.0.0.1:9"}),
                  dir_);
  EXPECT_EQ(acqrecv.wait(), 1);
  EXPECT_NE(acqrecv.out().find("### PCIe stream 0 is named twice: one receiver per card\n"),
            std::string::npos)
      << acqrecv.out();
  EXPECT_EQ(acqrecv.out().find("Started ORVAN4 receiver"), std::string::npos);
}

// Faults of the card that arise while the data flows, made from outside
// through the preload's hooks: each is printed once on a "### " line; a
// failed interrupt wait falls back to polling and loses nothing; a card
// reset stops the source with nothing stale forwarded.
TEST_F(CardAcqrecvTest, CardFaultsDuringTheRunArePrintedOnce) {
  const std::string pause = dir_ + "/pause";
  const std::string reset = dir_ + "/reset";
  struct Case {
    std::string fault;  // the hook's setting
    bool resetMidRun;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"O4SIM_VELNOR_FAIL=WAIT_IRQ", false, "### OrvanDmaReceiver0: Error from ioctl(WAIT_IRQ)\n"},
      {"O4SIM_VELNOR_RESET=" + reset, true,
       "### OrvanDmaReceiver0: Velnor card 0 DMA channel 0: its position went from 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const uint64_t words = 2 * 65536;
    daqtest::UdpSink sink;
    Process acqrecv(
        cardtest::withSimulatedCard(
            {"O4SIM_VELNOR_WORDS=" + std::to_string(words), "O4SIM_VELNOR_RATE=2000000",
             "O4SIM_VELNOR_PAUSE=" + pause, c.fault},
            {kAcqrecv, "-b", "1", "-t", c.resetMidRun ? "30" : "2", c.resetMidRun ? "-D" : "-I", "0",
             "127.0.0.1:" + std::to_string(sink.port())}),
        dir_);
    std::string received;
    if (c.resetMidRun) {
      for (const std::string& datagram : sink.receive(words * 4)) received += datagram;
      std::ofstream(pause).put('\n');
      std::ofstream(reset).put('\n');
      ASSERT_TRUE(orvan4test::waitFor(
          [&] { return acqrecv.out().find(c.line) != std::string::npos; }, 10))
          << acqrecv.out();
      std::remove(pause.c_str());  // the card writes over the ring's start again
      acqrecv.signal(SIGINT);
    }
    EXPECT_EQ(acqrecv.wait(), 0) << acqrecv.out();
    for (const std::string& datagram : sink.receive(words * 8, 1000)) received += datagram;
    const std::string out = acqrecv.out();
    EXPECT_EQ(out.find(c.line), out.rfind(c.line)) << out;
    ASSERT_NE(out.find(c.line), std::string::npos) << out;
    if (c.resetMidRun) {
      EXPECT_TRUE(received == cardtest::streamBytes(received.size() / 8)) << received.size();
    } else {
      EXPECT_TRUE(received == cardtest::streamBytes(words)) << received.size();
    }
  }
}

// A driver whose interrupt-wait cancel fails cannot hold the program: a stop
// request, by signal or by the time limit, ends the run within a bound while
// the receive thread sits in the wait for an interrupt the idle card never
// raises; the program says so, forwards everything and prints its totals.
TEST_F(CardAcqrecvTest, StopEndsTheRunWhenTheInterruptWaitCannotBeCancelled) {
  struct Case {
    const char* stop;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {{"SIGINT", {}}, {"time limit", {"-t", "3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    const uint64_t words = 65536;  // half the ring: all of it fits
    daqtest::UdpSink sink;
    std::vector<std::string> program{kAcqrecv, "-b", "1", "-I"};
    program.insert(program.end(), c.options.begin(), c.options.end());
    program.push_back("0");
    program.push_back("127.0.0.1:" + std::to_string(sink.port()));
    Process acqrecv(cardtest::withSimulatedCard({"O4SIM_VELNOR_WORDS=" + std::to_string(words),
                                                 "O4SIM_VELNOR_FAIL=CANCEL_IRQ_WAIT"},
                                                program),
                    dir_);
    std::string received;
    for (const std::string& datagram : sink.receive(words * 8)) received += datagram;
    EXPECT_TRUE(received == cardtest::streamBytes(words)) << received.size();
    if (c.options.empty()) {
      // A status line after the last word: the receive thread has long
      // been waiting for the next interrupt.
      const std::string status = acqrecv.out();
      ASSERT_TRUE(orvan4test::waitFor([&] { return acqrecv.out().size() > status.size(); }, 10))
          << status;
      acqrecv.signal(SIGINT);
    }
    ASSERT_EQ(acqrecv.wait(20), 0) << acqrecv.out();
    const std::string out = acqrecv.out();
    for (const char* line :
         {"### OrvanDmaReceiver0: Error from ioctl(CANCEL_IRQ_WAIT); the receive thread could not "
          "be released from the driver's interrupt wait; the receiver stopped without it\n",
          "-> Totals #0: Recvd 0 MB (524288 B), Sent 0 MB (524288 B)\n", "Exiting..\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
  }
}

}  // namespace
