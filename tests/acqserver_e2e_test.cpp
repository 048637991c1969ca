// The whole chain as programs: the simulated board (boardsim) streams over
// UDP into acqserver, driven by daqclient; the run files hold exactly the
// stream the board sent, with the client's user data and the board's
// information.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "SimBoardUdpStream.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"

namespace {

using orvan4test::Process;

const std::string kBin = O4_BIN_DIR;
const std::string kServer = kBin + "/src/acqserver";
const std::string kClient = kBin + "/sim/daqclient";
const std::string kBoard = kBin + "/sim/boardsim";

// Each test gets its own acqserver and boardsim, both started in dir_, so the server's log and run
// files land there. SetUp learns both addresses, client() sends one command to the server, and
// stream() feeds the UDP port and returns once the data is written.
class AcqServerChainTest : public orvan4test::TempDirTest {
 protected:
  void SetUp() override {
    address_ = "127.0.0.1:" + std::to_string(daqtest::freePort(SOCK_STREAM));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{kServer, "-s", address_}, dir_);
    // The client must not be called before this line is logged, or it could find no server at
    // address_.
    ASSERT_TRUE(daqtest::waitForText(dir_ + "/myeasylog.log",
                                     "AcqServer - started on"));
    board_ = std::make_unique<Process>(std::vector<std::string>{kBoard}, dir_);
    ASSERT_TRUE(daqtest::waitForText(board_->outPath(), "boardsim listening on "));
    std::smatch match;
    // A named string is needed, since match keeps iterators into it; a temporary would leave them
    // dangling.
    std::string out = board_->out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("listening on (\\S+)")));
    boardAddress_ = match[1];
  }
  void TearDown() override {
    // An exit code of 0 shows that the program ended by itself on SIGTERM. The server goes first,
    // so the board is still there while it shuts down.
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0);
    board_->signal(SIGTERM);
    EXPECT_EQ(board_->wait(), 0);
  }

  std::string client(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-s", address_};
    all.insert(all.end(), args.begin(), args.end());
    const orvan4test::ProgramRun run = orvan4test::runProgram(kClient, all, dir_);
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result; a
    // failed command is recorded and its output still returned.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  }

  // Sends `bytes` of the board's stream to the UDP port and waits until
  // acqserver has written `total` bytes in this run.
  void stream(uint16_t port, uint64_t bytes, uint64_t total) {
    // This sender is a second boardsim process, separate from board_, which goes on serving the
    // board's information.
    Process sender({kBoard, "-d", "127.0.0.1:" + std::to_string(port), "-b",
                    std::to_string(bytes), "-r", "20000000", "-x"},
                   dir_);
    ASSERT_EQ(sender.wait(), 0) << sender.err();
    ASSERT_NE(sender.out().find("stream done: " + std::to_string(bytes)),
              std::string::npos);
    // The count runs over the whole run: 6291456 after the first call in the test below, 8388608
    // after the second.
    const std::string written = "consumed " + std::to_string(total) + " bytes";
    for (int i = 0; i < 20; ++i)
      if (client({"-t", "30", "status", "1"}).find(written) != std::string::npos)
        return;
    FAIL() << "acqserver did not write " << total << " bytes";
  }

  std::string address_;
  std::string boardAddress_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> board_;
};

TEST_F(AcqServerChainTest, BoardStreamIsRecordedExactly) {
  uint16_t port = daqtest::freePort();
  // The 32 MiB ring is larger than the 8 MiB sent in all, so a slow writer cannot make it run
  // full.
  client({"config", "udp=127.0.0.1:" + std::to_string(port) +
                        ",buffer=32,file=chain/run,nodate,board=" + boardAddress_});
  EXPECT_EQ(client({"userdata", "0", "json", "{\"operator\":\"test\"}", "1"}),
            "true\n");
  client({"start", "33"});
  const uint64_t first = 6 << 20, second = 2 << 20;
  stream(port, first, first);
  // stream() has waited until the first part was written, so this item lands in the file between
  // the two parts and marks their border.
  EXPECT_EQ(client({"userdata", "0", "binary", "mark", "2"}), "true\n");
  stream(port, second, first + second);  // the stream starts at word 0 again
  std::string final = client({"stop"});

  std::vector<std::string> files;
  // The prefix is 10 characters long, so substr(10) leaves the path, which is relative to dir_.
  for (const std::string& line : daqtest::lines(final))
    if (line.rfind("    file: ", 0) == 0) files.push_back(dir_ + "/" + line.substr(10));
  ASSERT_EQ(files.size(), 1u) << final;
  EXPECT_NE(final.find("stream 0: received " + std::to_string(first + second)),
            std::string::npos);

  std::vector<daqtest::Chunk> chunks = daqtest::readRunFile(files[0]);
  std::string data[2];
  int part = 0;
  bool boardInfo = false;
  std::vector<uint64_t> userIds;
  for (const daqtest::Chunk& chunk : chunks) {
    if (chunk.group() == orvan4::O4HDR_GROUPID_DATA) {
      data[part] += chunk.body;
    } else if (chunk.group() == orvan4::O4HDR_GROUPID_USER) {
      userIds.push_back(chunk.contentId());
      // Data chunks after the mark go to data[1].
      if (chunk.contentId() == 2) part = 1;
    } else if ((chunk.header & orvan4::O4HDR_CHUNKTYPE_MASK) ==
               orvan4::O4HDR_BOARDINFO) {
      boardInfo = chunk.body.rfind("{", 0) == 0;
    }
  }
  EXPECT_TRUE(boardInfo) << "no board information chunk";
  // Comparing the whole list also catches a repeated item or a wrong order.
  EXPECT_EQ(userIds, (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(data[0].size(), first);
  ASSERT_EQ(data[1].size(), second);
  std::string error;
  // Each part is checked from word 0, as each sender starts there; one check over both would fail
  // at the border.
  EXPECT_TRUE(orvan4sim::verifyStreamBytes(
      reinterpret_cast<const uint8_t*>(data[0].data()), data[0].size(), 0, &error))
      << error;
  EXPECT_TRUE(orvan4sim::verifyStreamBytes(
      reinterpret_cast<const uint8_t*>(data[1].data()), data[1].size(), 0, &error))
      << error;
}

}  // namespace
