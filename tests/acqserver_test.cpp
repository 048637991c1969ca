// The acqserver program as users meet it: options and exit codes, its log
// lines on standard output and in "myeasylog.log", signals idle and during a
// run, bind failures, open streams at shut-down and the message size limit.
// Driven by the daqclient program and, where it has no command, the stub.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimBoard.h"
#include "daq.grpc.pb.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"

namespace {

using orvan4test::Process;
using orvan4test::ProgramRun;
using orvan4test::runProgram;

const std::string kServer = std::string(O4_BIN_DIR) + "/src/acqserver";
const std::string kClient = std::string(O4_BIN_DIR) + "/sim/daqclient";

const char* const kHelp =
    "acqserver - ORVAN4 Data Acquisition Server\n"
    "\n"
    "  Usage:\n"
    "    acqserver [-h] [-s <bind-addr>]\n"
    "\n"
    "  Where:\n"
    "    -h               This help\n"
    "    -s <bind-addr>   An address/port to bind on in the form of <adapter "
    "ip:port>.\n"
    "                     The default is 0.0.0.0:50051\n"
    "  ";

// The log lines of a text without their time stamps ("INFO <message>",
// "ERROR [default] <message>"); other lines are left out.
std::vector<std::string> logLines(const std::string& text) {
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ((INFO|ERROR) .*)$)");
  std::vector<std::string> out;
  for (const std::string& l : daqtest::lines(text)) {
    std::smatch match;
    if (std::regex_match(l, match, line)) out.push_back(match[1]);
  }
  return out;
}

// Whether `expected` appear in `all` in this order (other lines between).
bool inOrder(const std::vector<std::string>& all,
             const std::vector<std::string>& expected) {
  auto at = all.begin();
  for (const std::string& e : expected) {
    at = std::find(at, all.end(), e);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

class AcqServerTest : public orvan4test::TempDirTest {
 protected:
  void TearDown() override { server_.reset(); }

  ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    return runProgram(program, args, dir_);
  }

  // Starts acqserver behind the command `launcher` (may be empty) on a
  // free loopback port and waits until it serves.
  void startServer(const std::vector<std::string>& launcher = {}) {
    port_ = daqtest::freePort(SOCK_STREAM);
    address_ = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {kServer, "-s", address_});
    server_ = std::make_unique<Process>(argv, dir_);
    ASSERT_TRUE(daqtest::waitForText(logFile(), "AcqServer - started on"))
        << server_->out() << server_->err();
  }
  // Stops it with sig and returns its exit code.
  int stopServer(int sig = SIGTERM) {
    server_->signal(sig);
    return server_->wait();
  }

  ProgramRun client(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-s", address_};
    full.insert(full.end(), args.begin(), args.end());
    return run(kClient, full);
  }

  std::string logFile() const { return dir_ + "/myeasylog.log"; }

  uint16_t port_ = 0;
  std::string address_;
  std::unique_ptr<Process> server_;
};

TEST_F(AcqServerTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // what standard error begins with
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"-x"}, 0, kServer + ": invalid option -- 'x'"},
      {{"-s"}, 0, kServer + ": option requires an argument -- 's'"},
      {{"-s", "127.0.0.1:1", "stray"}, 1, "Unexpected non-option arguments found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramRun r = run(kServer, c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Nothing was logged: the logger is set up after the options.
  EXPECT_EQ(daqtest::readFile(logFile()), "");
}

// The client refuses bad arguments before it calls the server (none runs
// here): a message, the help text and exit code 2, never a wait.
TEST_F(AcqServerTest, ClientRefusesBadArguments) {
  address_ = "127.0.0.1:1";
  const std::vector<std::vector<std::string>> cases = {
      {"--", "status", "-1"}, {"log", "x"}, {"start"},
      {"config", "udp=8192"}, {"userdata", "0", "xml"}, {"bogus"},
      // Numbers are read whole, and ports up to 65535.
      {"start", "0x10"}, {"start", "12abc"}, {"start", ""}, {"--", "start", "-1"},
      {"start", "1", "5s"}, {"status", "2x"},
      {"config", "udp=127.0.0.1:8192,buffer=1G"},
      {"config", "udp=127.0.0.1:70000"}, {"config", "udp=127.0.0.1:"},
      {"config", "pci=0,file=run,chunk=16M"},
      {"-s", "127.0.0.1", "version"}, {"-s", "127.0.0.1:70000", "version"},
      {"-s", "127.0.0.1:50051x", "version"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += " '" + a + "'";
    SCOPED_TRACE(joined);
    ProgramRun r = client(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind("### ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  Commands:"), std::string::npos);
  }
}

TEST_F(AcqServerTest, StartUpAndIdleShutdownLines) {
  startServer();
  ProgramRun version = client({"version"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  // "ORVAN4 AcqServer <n.n.n> <version> <date>"
  std::vector<std::string> words;
  std::string word;
  for (std::stringstream in(version.out); in >> word;) words.push_back(word);
  ASSERT_EQ(words.size(), 5u) << version.out;

  EXPECT_EQ(stopServer(SIGTERM), 0);
  const std::vector<std::string> expected = {
      "INFO ORVAN4 Data Acquisition Server",
      "INFO Build " + words[3] + " / " + words[4],
      "INFO AcqServer - started on " + address_,
      "INFO AcqServer - Shutting down...",
      "INFO AcqServer - Shutdown completed",
  };
  EXPECT_EQ(logLines(daqtest::readFile(logFile())), expected);
  EXPECT_EQ(logLines(server_->out()), expected);
  EXPECT_TRUE(std::regex_match(words[4], std::regex(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// SIGINT and SIGHUP (a closed terminal) during a run end the server like
// SIGTERM; the run is stopped after the server, its files closed; a second
// signal changes nothing.
TEST_F(AcqServerTest, SignalDuringARunClosesTheRunFiles) {
  struct Case {
    int signal;
    int count;
  };
  int run = 0;
  for (const Case& c : {Case{SIGINT, 1}, Case{SIGINT, 2}, Case{SIGHUP, 1}}) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + strsignal(c.signal));
    startServer();
    uint16_t udp = daqtest::freePort();
    ASSERT_EQ(client({"config", "udp=127.0.0.1:" + std::to_string(udp) +
                                    ",buffer=4,file=sig,nodate"})
                  .exitCode,
              0);
    ASSERT_EQ(client({"start", std::to_string(++run)}).exitCode, 0);
    std::string sent = daqtest::bytesOf(daqtest::words(3000));
    daqtest::sendUdp(udp, sent);
    ASSERT_EQ(client({"status", "2"}).exitCode, 0);  // one second of the run

    for (int i = 0; i < c.count; ++i) server_->signal(c.signal);
    EXPECT_EQ(server_->wait(), 0);
    EXPECT_TRUE(inOrder(logLines(server_->out()),
                        {"INFO AcqServer - Shutting down...",
                         "INFO AcqServer - Shutdown completed",
                         "INFO Stopping DAQ...", "INFO DAQ stopped"}))
        << server_->out();
    std::string file = dir_ + "/sig-" + std::to_string(udp) + "-" +
                       std::to_string(run) + "-1.dat";
    EXPECT_TRUE(daqtest::dataOf({file}) == sent);
    std::remove(logFile().c_str());
  }
}

// A server started with hang-ups ignored (as by nohup) keeps serving after
// SIGHUP.
TEST_F(AcqServerTest, HangUpIgnoredFromTheStartStaysIgnored) {
  startServer({"/usr/bin/env", "--ignore-signal=HUP"});
  server_->signal(SIGHUP);
  EXPECT_EQ(client({"running"}).out, "idle\n");
  EXPECT_EQ(daqtest::readFile(logFile()).find("Shutting down"), std::string::npos);
  EXPECT_EQ(stopServer(SIGTERM), 0);
}

// The board-information chunk of a run file, as JSON.
nlohmann::json boardInfoOf(const std::string& file) {
  for (const daqtest::Chunk& chunk : daqtest::readRunFile(file))
    if ((chunk.header & orvan4::O4HDR_CHUNKTYPE_MASK) == orvan4::O4HDR_BOARDINFO)
      return nlohmann::json::parse(chunk.body.substr(0, chunk.body.find('\0')));
  return nullptr;
}

// Whether step, which must not hang, ended within a generous 30 s.
bool endsWithin30s(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
}

// A board that takes the connection and never answers holds nothing up:
// configuring a stream that names it, a run's start and stop, and SIGTERM
// during the next run; the run file is written, its board information
// saying that the board was not connected.
TEST_F(AcqServerTest, BoardThatNeverAnswersHoldsNothingUp) {
  orvan4sim::SimBoard board;
  board.start();
  board.calls().setFault(orvan4sim::CallRecorder::kAnyMethod,
                         orvan4sim::Fault::delayed(std::chrono::hours(1)));
  startServer();
  uint16_t udp = daqtest::freePort();
  ProgramRun config, start, stop;
  EXPECT_TRUE(endsWithin30s([&] {
    config = client({"config", "udp=127.0.0.1:" + std::to_string(udp) +
                                   ",buffer=4,file=hung,nodate,board=" + board.address()});
  }));
  ASSERT_EQ(config.exitCode, 0) << config.err;
  EXPECT_TRUE(endsWithin30s([&] { start = client({"start", "1"}); }));
  ASSERT_EQ(start.exitCode, 0) << start.err;
  std::string sent = daqtest::bytesOf(daqtest::words(3000));
  daqtest::sendUdp(udp, sent);
  ASSERT_EQ(client({"status", "2"}).exitCode, 0);
  EXPECT_TRUE(endsWithin30s([&] { stop = client({"stop"}); }));
  ASSERT_EQ(stop.exitCode, 0) << stop.err;

  const std::string file = dir_ + "/hung-" + std::to_string(udp) + "-1-1.dat";
  EXPECT_TRUE(daqtest::dataOf({file}) == sent);
  EXPECT_EQ(boardInfoOf(file),
            nlohmann::json::parse("{\"ORVAN4\":{\"address\":\"" + board.address() +
                                  "\",\"chipCount\":0,\"chipId\":4294967295,"
                                  "\"chipIdString\":\"0xFFFFFFFF\",\"chipIndex\":0,"
                                  "\"version\":\"<disconnected>\"}}"));

  // The next run builds its pipeline anew, with a new connection.
  EXPECT_TRUE(endsWithin30s([&] { start = client({"start", "2"}); }));
  ASSERT_EQ(start.exitCode, 0) << start.err;
  int exitCode = -1;
  EXPECT_TRUE(endsWithin30s([&] { exitCode = stopServer(SIGTERM); }));
  EXPECT_EQ(exitCode, 0);
}

// A board that answered at configuration and then stops answering the
// query of its readout mode, which a run-file writer makes as it opens a
// file: Stop, and SIGTERM while the writer waits for the board, end within
// 30 s; a connection asks the board once, not again for each file.
TEST_F(AcqServerTest, BoardThatStopsAnsweringHoldsNothingUp) {
  orvan4sim::SimBoard board;
  board.start();
  startServer();
  uint16_t udp = daqtest::freePort();
  ProgramRun config = client({"config", "udp=127.0.0.1:" + std::to_string(udp) +
                                            ",buffer=4,file=late,nodate,board=" +
                                            board.address()});
  ASSERT_EQ(config.exitCode, 0) << config.err;
  board.calls().setFault("ReadoutGetConfig",
                         orvan4sim::Fault::delayed(std::chrono::hours(1)));
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  ProgramRun stop;
  EXPECT_TRUE(endsWithin30s([&] { stop = client({"stop"}); }));
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_NE(server_->out().find("### Timepix4::ReadoutGetConfig(): Deadline Exceeded\n"),
            std::string::npos)
      << server_->out();
  EXPECT_EQ(board.calls().count("ReadoutGetConfig"), 1u);
  // The writer waited out the deadline and recorded: no error ended the run.
  EXPECT_EQ(daqtest::readFile(logFile()).find("DAQ error"), std::string::npos)
      << daqtest::readFile(logFile());
  EXPECT_NE(stop.out.find("late-" + std::to_string(udp) + "-1-1.dat"), std::string::npos)
      << stop.out;

  // The next run has a new writer and connection, whose query hangs in turn.
  ASSERT_EQ(client({"start", "2"}).exitCode, 0);
  ASSERT_TRUE(orvan4test::waitFor(
      [&] { return board.calls().count("ReadoutGetConfig") == 2; }));
  int exitCode = -1;
  EXPECT_TRUE(endsWithin30s([&] { exitCode = stopServer(SIGTERM); }));
  EXPECT_EQ(exitCode, 0);
}

// A board that answers every call slowly, each within the call deadline:
// the run-file writer's connection reads the board's identity under one
// deadline, so ConfigPipeline is held up for that once (at most three calls
// at 2 s), not for every call of the identity and the chip id.
TEST_F(AcqServerTest, SlowBoardHoldsConfigPipelineOneDeadline) {
  orvan4sim::SimBoard board;
  board.start();
  board.calls().setFault(orvan4sim::CallRecorder::kAnyMethod,
                         orvan4sim::Fault::delayed(std::chrono::milliseconds(2000)));
  startServer();
  ProgramRun config = client({"config", "udp=127.0.0.1:" + std::to_string(daqtest::freePort()) +
                                            ",buffer=4,file=slow,nodate,board=" +
                                            board.address()});
  EXPECT_EQ(config.exitCode, 0) << config.err;
  EXPECT_LE(board.calls().calls().size(), 3u);
  EXPECT_EQ(stopServer(SIGTERM), 0);
}

// Without -s the server listens on 0.0.0.0:50051: run inside a network
// namespace of its own, so that it never takes the host's port.
TEST_F(AcqServerTest, DefaultAddressInsideANetworkNamespace) {
  if (system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "network namespaces are not permitted here";
  server_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "-rn", kServer}, dir_);
  ASSERT_TRUE(daqtest::waitForText(logFile(), "AcqServer - started on"))
      << server_->out() << server_->err();
  EXPECT_EQ(stopServer(SIGTERM), 0);
  EXPECT_TRUE(inOrder(logLines(server_->out()),
                      {"INFO AcqServer - started on 0.0.0.0:50051",
                       "INFO AcqServer - Shutdown completed"}))
      << server_->out();
}

// A bind address that is not <host>:<port> with a port in 0..65535 is
// refused before anything is logged.
TEST_F(AcqServerTest, BindAddressMustBeHostAndPort) {
  for (const std::string address :
       {"127.0.0.1", "127.0.0.1:", ":50051", "127.0.0.1:notaport", "127.0.0.1:80x",
        "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:65536",
        "127.0.0.1:99999", "127.0.0.1:4294967296"}) {
    SCOPED_TRACE(address);
    ProgramRun r = run(kServer, {"-s", address});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid bind address \"" + address +
                         "\": expected <host>:<port> with a port in 0..65535\n");
  }
  EXPECT_EQ(daqtest::readFile(logFile()), "");
}

// Port 0: the system picks a free port, and the started line names it.
TEST_F(AcqServerTest, PortZeroNamesThePortBound) {
  server_ = std::make_unique<Process>(
      std::vector<std::string>{kServer, "-s", "127.0.0.1:0"}, dir_);
  ASSERT_TRUE(daqtest::waitForText(logFile(), "AcqServer - started on"))
      << server_->out() << server_->err();
  std::smatch match;
  const std::string log = daqtest::readFile(logFile());
  ASSERT_TRUE(std::regex_search(log, match, std::regex(
      R"(INFO AcqServer - started on 127\.0\.0\.1:(\d+)\n)")))
      << log;
  address_ = "127.0.0.1:" + match[1].str();
  EXPECT_NE(match[1].str(), "0");
  ProgramRun version = client({"version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(stopServer(), 0);
}

// A port in use: the Error line names the address and the reason, exit
// code 1.
TEST_F(AcqServerTest, BindFailureNamesTheAddressAndTheReason) {
  startServer();
  ProgramRun r = run(kServer, {"-s", address_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(inOrder(logLines(r.out),
                      {"INFO ORVAN4 Data Acquisition Server",
                       "ERROR [default] Failed to start server on " + address_ +
                           ": Address already in use"}))
      << r.out;
  ProgramRun version = client({"version"});  // the first server still serves
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(stopServer(), 0);
}

// The log file may be rotated by copying and truncating it: the server goes
// on writing at the start of the emptied file, with no hole before.
TEST_F(AcqServerTest, LogFileRotatedByCopyAndTruncate) {
  startServer();
  const uint16_t port = daqtest::freePort();
  const auto configLine = [&](const std::string& base) {
    EXPECT_EQ(client({"config", "udp=127.0.0.1:" + std::to_string(port) + ",buffer=1,file=" +
                                    base}).exitCode,
              0);
    return "Configuring file consumer for file base name: " + base + "-";
  };
  const std::string before = configLine("before");
  std::filesystem::copy_file(logFile(), dir_ + "/rotated.log");
  std::filesystem::resize_file(logFile(), 0);
  const std::string after = configLine("after");
  EXPECT_EQ(stopServer(), 0);
  EXPECT_NE(daqtest::readFile(dir_ + "/rotated.log").find(before), std::string::npos);
  const std::string log = daqtest::readFile(logFile());
  EXPECT_EQ(log.find(before), std::string::npos) << log;
  EXPECT_NE(log.find(after), std::string::npos) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos)
      << "a hole of " << log.find_first_not_of('\0') << " zero bytes";
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d )"))) << log;
}

// Clients that keep a status or log stream open do not hold up shut-down.
TEST_F(AcqServerTest, ShutdownEndsOpenStreams) {
  startServer();
  std::vector<std::unique_ptr<Process>> streams;
  for (const char* command : {"status", "log"}) {
    streams.push_back(std::make_unique<Process>(
        std::vector<std::string>{kClient, "-s", address_, "-t", "120",
                                 command, "1000"},
        dir_));
    ASSERT_TRUE(daqtest::waitForText(streams.back()->errPath(), "(subscribed)"));
  }
  ASSERT_EQ(client({"config"}).exitCode, 0);
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  EXPECT_EQ(stopServer(SIGTERM), 0);
  for (auto& stream : streams) {
    EXPECT_EQ(stream->wait(), 1);  // ended before its 1000 items
    EXPECT_NE(stream->err().find("stream ended early"), std::string::npos)
        << stream->err();
  }
}

// The logging library's crash handler stays in force for the signals other
// than SIGINT: a crash leaves its reason in the log before the abort.
TEST_F(AcqServerTest, CrashSignalLeavesItsReasonInTheLog) {
  startServer();
  EXPECT_EQ(stopServer(SIGSEGV), 128 + SIGABRT);
  EXPECT_NE(daqtest::readFile(logFile()).find(
                " FATAL [default] CRASH HANDLED; Application has crashed due "
                "to [SIGSEGV] signal"),
            std::string::npos)
      << daqtest::readFile(logFile());
}

TEST_F(AcqServerTest, RequestsAboveTheMessageLimitAreRefused) {
  startServer();
  auto channelArgs = grpc::ChannelArguments();
  channelArgs.SetMaxSendMessageSize(64 << 20);
  auto stub = orvan4::rpc::Daq::NewStub(grpc::CreateCustomChannel(
      address_, grpc::InsecureChannelCredentials(), channelArgs));
  for (size_t size : {size_t{17} << 20, size_t{15} << 20}) {
    orvan4::rpc::UserDataFrame frame;
    frame.set_binary(std::string(size, 'u'));
    grpc::ClientContext context;
    orvan4::rpc::BoolValue reply;
    grpc::Status status = stub->InsertUserData(&context, frame, &reply);
    if (size > 16u << 20) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    } else {  // within the limit: the service's own answer
      EXPECT_EQ(status.error_message(), "stream_idx out of range (no streams are configured) was=0");
    }
  }
  stub.reset();
  EXPECT_EQ(stopServer(), 0);
}

// A run driven by the client: files written where asked, the final status
// listing them, the data as sent.
TEST_F(AcqServerTest, ClientDrivenRun) {
  startServer();
  uint16_t udp = daqtest::freePort();
  ProgramRun config = client({"config", "udp=127.0.0.1:" + std::to_string(udp) +
                                        ",buffer=4,file=runs/run,nodate"});
  ASSERT_EQ(config.exitCode, 0) << config.err;
  EXPECT_EQ(client({"userdata", "0", "json", "{\"k\":1}", "4"}).out, "true\n");
  ASSERT_EQ(client({"start", "21"}).out, "Run 21 started\n");
  EXPECT_EQ(client({"running"}).out, "running\n");
  std::string sent = daqtest::bytesOf(daqtest::words(10000));
  daqtest::sendUdp(udp, sent);
  ProgramRun bad = client({"start", "22"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("DAQ already running"), std::string::npos);
  ASSERT_EQ(client({"status", "2"}).exitCode, 0);
  ProgramRun stop = client({"stop"});
  ASSERT_EQ(stop.exitCode, 0);
  std::string file = "runs/run-" + std::to_string(udp) + "-21-1.dat";
  EXPECT_NE(stop.out.find("stream 0: received " + std::to_string(sent.size()) +
                          " bytes"),
            std::string::npos)
      << stop.out;
  EXPECT_NE(stop.out.find("    file: " + file + "\n"), std::string::npos);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + file}) == sent);
  EXPECT_EQ(client({"running"}).out, "idle\n");
  EXPECT_EQ(stopServer(), 0);
}

}  // namespace
