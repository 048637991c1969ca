// acqserver under faults, as a client meets them: a ring that runs full, a
// full disk and run files that cannot be opened end the run with one error
// line in the log file and in GetLogging, and the files hold exactly what
// was written; a forwarder that gave up is logged once and the run goes on;
// Stop reports the run it stopped while user data comes in; rings beyond the
// memory available and user data beyond its limit are refused.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SimBoard.h"
#include "daq.grpc.pb.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace {

using orvan4test::Process;
using orvan4test::ProgramRun;

const std::string kServer = std::string(O4_BIN_DIR) + "/src/acqserver";
const std::string kClient = std::string(O4_BIN_DIR) + "/sim/daqclient";
constexpr uint64_t kDiskBytes = 4 << 20;
constexpr uint64_t kLargestRing = uint64_t{32} << 30;  // buffer=32768

// What `daqclient stop` prints of stream 0.
struct FinalStatus {
  uint64_t received = 0;
  uint64_t consumed = 0;
  std::vector<std::string> files;
};

FinalStatus parseStatus(const std::string& out) {
  FinalStatus status;
  std::smatch match;
  for (const std::string& line : daqtest::lines(out)) {
    if (std::regex_match(line, match, std::regex(R"(stream 0: received (\d+) bytes)")))
      status.received = std::stoull(match[1]);
    else if (std::regex_match(line, match, std::regex(R"(  consumer 0: consumed (\d+) .*)")))
      status.consumed = std::stoull(match[1]);
    else if (line.rfind("    file: ", 0) == 0)
      status.files.push_back(line.substr(10));
  }
  return status;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AcqServerFaultTest : public orvan4test::TempDirTest {
 protected:
  void TearDown() override {
    if (logStream_) logStream_->signal(SIGTERM);
    if (server_) {
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait(), 0);
    }
  }

  // Runs acqserver behind the command `launcher` (may be empty) on address_
  // (unset: a free loopback port), and a GetLogging client that follows it
  // from the start.
  void startServer(const std::vector<std::string>& launcher = {}) {
    if (address_.empty())
      address_ = "127.0.0.1:" + std::to_string(daqtest::freePort(SOCK_STREAM));
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {kServer, "-s", address_});
    server_ = std::make_unique<Process>(argv, dir_);
    ASSERT_TRUE(daqtest::waitForText(logFile(), "AcqServer - started on"))
        << server_->out() << server_->err();
    logStream_ = std::make_unique<Process>(
        std::vector<std::string>{kClient, "-s", address_, "-t", "120", "log", "100000"},
        dir_);
    ASSERT_TRUE(daqtest::waitForText(logStream_->errPath(), "(subscribed)"));
  }

  // A launcher under which acqserver's directory "disk" is full after
  // 4 MiB and "ro" is a read-only file system: tmpfs mounts in a mount
  // namespace of its own. Where that is not permitted, a limit on file
  // sizes (SIGXFSZ ignored) fills "disk" and there is no "ro"; empty when
  // neither can be had.
  std::vector<std::string> privateDisks() {
    ::mkdir((dir_ + "/disk").c_str(), 0777);
    ::mkdir((dir_ + "/ro").c_str(), 0777);
    const std::string mounts = "mount -t tmpfs -o size=" + std::to_string(kDiskBytes) +
                               " none disk && mount -t tmpfs -o ro none ro";
    if (system(("cd " + dir_ + " && unshare -m sh -c '" + mounts + "' 2>/dev/null").c_str()) == 0) {
      readOnly_ = true;
      fullDisk_ = "No space left on device";
      return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mounts + " && exec \"$@\"", "sh"};
    }
    if (system("prlimit --fsize=1 true 2>/dev/null") != 0) return {};
    fullDisk_ = "File too large";
    return {"/bin/sh", "-c",
            "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(kDiskBytes) + " \"$@\"",
            "sh"};
  }

  ProgramRun client(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-s", address_};
    all.insert(all.end(), args.begin(), args.end());
    return orvan4test::runProgram(kClient, all, dir_);
  }
  void config(const std::string& stream) {
    ProgramRun r = client({"config", stream});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Waits until the run has ended by itself.
  bool awaitIdle() {
    return orvan4test::waitFor([&] { return client({"running"}).out == "idle\n"; }, 30);
  }
  FinalStatus stop() {
    ProgramRun r = client({"stop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parseStatus(r.out);
  }

  // The server's log line at Error level, once in its log file and in the
  // log stream.
  void expectErrorLogged(const std::string& message) {
    const std::string line = " ERROR [default] " + message + "\n";
    EXPECT_EQ(occurrences(daqtest::readFile(logFile()), line), 1)
        << daqtest::readFile(logFile());
    EXPECT_TRUE(daqtest::waitForText(logStream_->outPath(), line))
        << logStream_->out();
  }

  std::string logFile() const { return dir_ + "/myeasylog.log"; }
  // A file of the server's working directory as the server sees it (in its
  // own mount namespace).
  std::string serverPath(const std::string& name) const {
    return "/proc/" + std::to_string(server_->pid()) + "/root" + dir_ + "/" + name;
  }

  std::string address_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> logStream_;
  bool readOnly_ = false;  // privateDisks() gave a read-only "ro"
  std::string fullDisk_;   // the system's reason when "disk" is full
};

// The run's writer waits 2 s for the board's readout mode when it opens its
// file, so the 2 MiB that wait in the socket fill the 1 MiB ring meanwhile.
TEST_F(AcqServerFaultTest, RingThatRanFullEndsTheRun) {
  orvan4sim::SimBoard board;
  board.start();
  startServer();
  const std::string port = std::to_string(daqtest::freePort());
  config("udp=127.0.0.1:" + port + ",buffer=1,file=full/run,nodate,board=" +
         board.address());
  board.calls().setFault("ReadoutGetConfig",
                         orvan4sim::Fault::delayed(std::chrono::seconds(2)));
  const std::string sent = daqtest::bytesOf(daqtest::words((2 << 20) / 8));
  daqtest::sendUdp(static_cast<uint16_t>(std::stoi(port)), sent);
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  ASSERT_TRUE(awaitIdle());
  const FinalStatus final = stop();
  expectErrorLogged("DAQ error: stream 0 (receiver id " + port +
                    "): its ring buffer of 1048576 bytes ran full and takes no "
                    "more data; the run ends");
  // What the ring took before it ran full is written, nothing after.
  EXPECT_GT(final.received, 0u);
  EXPECT_LT(final.received, sent.size());
  EXPECT_EQ(final.consumed, final.received);
  ASSERT_EQ(final.files.size(), 1u);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + final.files[0]}) ==
              sent.substr(0, final.received));
}

TEST_F(AcqServerFaultTest, FullDiskEndsTheRun) {
  const std::vector<std::string> launcher = privateDisks();
  if (launcher.empty())
    GTEST_SKIP() << "neither a mount namespace nor a file-size limit is permitted";
  startServer(launcher);
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  config("udp=127.0.0.1:" + p + ",buffer=32,file=disk/run,nodate,chunk=1");
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words((8 << 20) / 8));
  daqtest::sendUdp(port, sent);
  ASSERT_TRUE(awaitIdle());
  const FinalStatus final = stop();
  const std::string file = "disk/run-" + p + "-1-1.dat";
  expectErrorLogged("DAQ error: FileWriter" + p + ": Failed to write file \"" +
                    file + "\": " + fullDisk_);
  ASSERT_EQ(final.files, std::vector<std::string>{file});
  // Cut back to its last whole chunk: the file reads to its end and holds
  // the start of the stream, as much as the status says was written.
  const std::string data = daqtest::dataOf({serverPath(file)});
  EXPECT_GT(data.size(), 0u);
  EXPECT_LT(data.size(), kDiskBytes);
  EXPECT_EQ(data.size(), final.consumed);
  EXPECT_LT(final.consumed, final.received);
  EXPECT_TRUE(data == sent.substr(0, data.size()));
}

// A file that cannot be opened, at the start or at a rollover, ends the run
// at once with the system's reason; the status lists only files that exist.
TEST_F(AcqServerFaultTest, FileThatCannotBeOpenedEndsTheRun) {
  startServer(privateDisks());
  struct Case {
    const char* what;
    std::string base;      // the file consumer's base name
    std::string settings;  // more stream settings
    std::string reason;
    int badFile;           // the index of the file that cannot be opened
  };
  std::vector<Case> cases = {
      {"over-long name", "./" + std::string(300, 'n'), "", "File name too long", 1},
      {"directory in the way at the rollover", "roll/run", ",filesize=1,chunk=1",
       "Is a directory", 2},
  };
  if (readOnly_) cases.push_back({"read-only file system", "ro/run", "", "Read-only file system", 1});
  uint32_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = daqtest::freePort();
    const std::string stem = c.base + "-" + std::to_string(port) + "-" + std::to_string(++run);
    const std::string badFile = stem + "-" + std::to_string(c.badFile) + ".dat";
    if (c.badFile > 1)  // a directory in the way of the rollover
      std::filesystem::create_directories(dir_ + "/" + badFile);
    config("udp=127.0.0.1:" + std::to_string(port) + ",buffer=8,file=" + c.base +
           ",nodate" + c.settings);
    ASSERT_EQ(client({"start", std::to_string(run)}).exitCode, 0);
    const std::string sent = daqtest::bytesOf(daqtest::words((3 << 20) / 8));
    daqtest::sendUdp(port, sent);
    ASSERT_TRUE(awaitIdle());
    const FinalStatus final = stop();
    expectErrorLogged("DAQ error: FileWriter" + std::to_string(port) +
                      ": Failed to open file \"" + badFile + "\": " + c.reason);
    std::vector<std::string> files;
    for (int i = 1; i < c.badFile; ++i) files.push_back(stem + "-" + std::to_string(i) + ".dat");
    EXPECT_EQ(final.files, files);
    std::vector<std::string> paths;
    for (const std::string& f : files) paths.push_back(dir_ + "/" + f);
    const std::string written = daqtest::dataOf(paths);
    EXPECT_EQ(written.size(), final.consumed);
    EXPECT_TRUE(written == sent.substr(0, written.size()));
  }
  EXPECT_EQ(daqtest::readFile(logFile()).find("Time-out"), std::string::npos);
}

// A forwarder whose network goes away mid-run gives up: that is logged once
// and the run goes on, receiving everything and discarding it, so that the
// ring never runs full behind the dead destination; Stop then ends the run.
// Inside a network namespace of the test's own, where 127.0.0.1 can be taken
// off lo: the server listens on [::1] and the stream comes to 127.0.0.2.
TEST_F(AcqServerFaultTest, ForwarderThatGaveUpIsLoggedOnceAndTheRunGoesOn) {
  RUN_INSIDE_OWN_NAMESPACES();
  ASSERT_EQ(system("ip addr add 127.0.0.2/32 dev lo"), 0);
  address_ = "[::1]:50051";
  startServer();
  daqtest::UdpSink sink;
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  config("udp=127.0.0.2:" + p + ",buffer=4,fwd=127.0.0.1:" + std::to_string(sink.port()));
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string forwarded = daqtest::bytesOf(daqtest::words((1 << 20) / 8));
  auto arrival = std::async(std::launch::async, [&] { return sink.receive(forwarded.size()); });
  daqtest::sendUdp(port, forwarded, 8192, "127.0.0.2");
  std::string arrived;
  for (const std::string& datagram : arrival.get()) arrived += datagram;
  ASSERT_TRUE(arrived == forwarded) << arrived.size() << " bytes arrived";

  ASSERT_EQ(system("ip addr del 127.0.0.1/8 dev lo"), 0);
  // Four times the ring in each round; the rounds span several of the
  // server's 500-ms checks. The datagrams leave a few bytes before the
  // ring's end at each wrap (4 MiB = 511 * 8208 + 16), which must not hold
  // up the discarding either.
  uint64_t sent = forwarded.size();
  for (int round = 0; round < 4; ++round) {
    const std::string more = daqtest::bytesOf(daqtest::words((16 << 20) / 8, sent / 8));
    daqtest::sendUdp(port, more, 8208, "127.0.0.2");
    sent += more.size();
    ASSERT_EQ(client({"running"}).out, "running\n") << "round " << round;
  }
  const FinalStatus final = stop();
  EXPECT_EQ(client({"running"}).out, "idle\n");
  expectErrorLogged("DAQ error: DataSender" + p +
                    ": send(): \"Network is unreachable\"; now flushing data");
  EXPECT_EQ(final.received, sent);
  EXPECT_EQ(final.consumed, forwarded.size());  // sent before the network went
  const std::string log = daqtest::readFile(logFile());
  EXPECT_EQ(occurrences(log, " ERROR "), 1) << log;
  EXPECT_EQ(occurrences(log, " INFO DAQ stopped\n"), 1) << log;
}

// InsertUserData calls that come in while Stop runs wait for it: Stop's
// answer always describes the run it stopped, never a pipeline renewed for
// the next run in between.
TEST_F(AcqServerFaultTest, StopReportsTheRunItStoppedWhileUserDataComesIn) {
  startServer();
  const std::string port = std::to_string(daqtest::freePort());
  config("udp=127.0.0.1:" + port + ",buffer=4,file=runs/run,nodate");
  auto stub = orvan4::rpc::Daq::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  for (uint32_t run = 1; run <= 30; ++run) {
    SCOPED_TRACE(run);
    grpc::ClientContext startContext;
    orvan4::rpc::RunProperties request, echo;
    request.set_run_no(run);
    ASSERT_TRUE(stub->Start(&startContext, request, &echo).ok());
    std::atomic<bool> stopped{false};
    std::vector<std::thread> inserters;
    for (int i = 0; i < 3; ++i) {
      inserters.emplace_back([&] {
        while (!stopped) {
          orvan4::rpc::UserDataFrame frame;
          frame.set_json("{}");
          grpc::ClientContext context;
          orvan4::rpc::BoolValue reply;
          EXPECT_TRUE(stub->InsertUserData(&context, frame, &reply).ok());
        }
      });
    }
    grpc::ClientContext stopContext;
    orvan4::rpc::DaqStatus final;
    const grpc::Status status = stub->Stop(&stopContext, orvan4::rpc::Empty(), &final);
    stopped = true;
    for (std::thread& t : inserters) t.join();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(final.stopping());
    ASSERT_EQ(final.stream_stats_size(), 1);
    ASSERT_EQ(final.stream_stats(0).consumer_stats_size(), 1);
    const auto& artifacts = final.stream_stats(0).consumer_stats(0).artifacts();
    EXPECT_EQ(std::vector<std::string>(artifacts.begin(), artifacts.end()),
              std::vector<std::string>{"runs/run-" + port + "-" + std::to_string(run) + "-1.dat"});
  }
}

// Rings beyond the memory the server can take are refused before any is
// made; user data beyond its limit per stream is refused until the writer
// has written what waits.
TEST_F(AcqServerFaultTest, MemoryLimits) {
  startServer();
  // Enough 32-GiB rings to pass any memory available here.
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  while (meminfo >> name >> kib && name != "MemAvailable:") meminfo.ignore(256, '\n');
  ASSERT_EQ(name, "MemAvailable:");
  const std::string port = std::to_string(daqtest::freePort());
  std::vector<std::string> args{"config"};
  for (uint64_t total = 0; total <= kib * 1024; total += kLargestRing)
    args.push_back("udp=127.0.0.1:" + port + ",buffer=32768");
  ProgramRun refused = client(args);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(std::regex_search(
      refused.err,
      std::regex("### ConfigPipeline: Ring buffers of \\d+ bytes in all exceed the memory "
                 "available to the server: \\d+ bytes \\((MemAvailable|memory cgroup /.*)\\), "
                 "less \\d+ bytes kept for the server itself \\(code 8\\)\n")))
      << refused.err;

  config("udp=127.0.0.1:" + port + ",buffer=4,file=user/run,nodate");
  grpc::ChannelArguments channelArgs;
  channelArgs.SetMaxSendMessageSize(16 << 20);
  auto stub = orvan4::rpc::Daq::NewStub(grpc::CreateCustomChannel(
      address_, grpc::InsecureChannelCredentials(), channelArgs));
  const auto insert = [&](const std::string& bytes, bool* value = nullptr) {
    orvan4::rpc::UserDataFrame frame;
    frame.set_binary(bytes);
    grpc::ClientContext context;
    orvan4::rpc::BoolValue reply;
    grpc::Status status = stub->InsertUserData(&context, frame, &reply);
    if (value != nullptr) *value = reply.value();
    return status;
  };
  const std::string item(15 << 20, 'u');
  int accepted = 0;
  grpc::Status status;
  while (accepted < 10 && (status = insert(item)).ok()) ++accepted;
  EXPECT_EQ(accepted, 4);  // 64 MiB in all
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(std::regex_match(
      status.error_message(),
      std::regex("User data of stream 0 refused: \\d+ bytes are waiting, the limit is "
                 "67108864 bytes")))
      << status.error_message();
  orvan4::rpc::UserDataFrame query;
  query.set_status(0);
  grpc::ClientContext queryContext;
  orvan4::rpc::BoolValue waiting;
  ASSERT_TRUE(stub->InsertUserData(&queryContext, query, &waiting).ok());
  EXPECT_TRUE(waiting.value());

  // The run writes them out; then there is room again.
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  EXPECT_TRUE(orvan4test::waitFor([&] { return insert(item).ok(); }, 30));
  const FinalStatus final = stop();
  ASSERT_EQ(final.files.size(), 1u);
  int userChunks = 0;
  for (const daqtest::Chunk& chunk : daqtest::readRunFile(dir_ + "/" + final.files[0]))
    if (chunk.group() == orvan4::O4HDR_GROUPID_USER && chunk.body == item) ++userChunks;
  EXPECT_EQ(userChunks, accepted + 1);
}

}  // namespace
