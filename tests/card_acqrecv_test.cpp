// acqrecv with PCIe sources, run with the simulated card through the
// preload library: the card's stream arrives exactly at a loopback sink,
// polling or with interrupts; without the driver the receiver's error ends
// the program with exit code 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_programs_test.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"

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

}  // namespace
