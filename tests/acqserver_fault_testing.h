// The fixture of the tests that run acqserver as a client meets it under
// faults: the server behind an optional launcher (private disks), its log
// followed from the start, and daqclient for every call.
#ifndef ORVAN4_TESTS_ACQSERVER_FAULT_TESTING_H
#define ORVAN4_TESTS_ACQSERVER_FAULT_TESTING_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace acqservertest {

using orvan4test::Process;
using orvan4test::ProgramRun;

inline const std::string kServer = std::string(O4_BIN_DIR) + "/src/acqserver";
inline const std::string kClient = std::string(O4_BIN_DIR) + "/sim/daqclient";
constexpr uint64_t kDiskBytes = 4 << 20;
constexpr uint64_t kLargestRing = uint64_t{32} << 30;  // buffer=32768

// What `daqclient stop` prints of stream 0.
struct FinalStatus {
  uint64_t received = 0;
  uint64_t consumed = 0;
  std::vector<std::string> files;
};

inline FinalStatus parseStatus(const std::string& out) {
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

inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AcqServerFaultTest : public orvan4test::TempDirTest {
 protected:
  void TearDown() override {
    if (server_) stopServer();
  }

  // Runs acqserver behind the command `launcher` (may be empty) on address_
  // (unset: a free loopback port), its standard output to `outFd` when one
  // is given, and a GetLogging client that follows it from the start.
  void startServer(const std::vector<std::string>& launcher = {}, int outFd = -1) {
    if (address_.empty())
      address_ = "127.0.0.1:" + std::to_string(daqtest::freePort(SOCK_STREAM));
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {kServer, "-s", address_});
    server_ = std::make_unique<Process>(argv, dir_, outFd);
    ASSERT_TRUE(daqtest::waitForText(logFile(), "AcqServer - started on"))
        << server_->out() << server_->err();
    logStream_ = std::make_unique<Process>(
        std::vector<std::string>{kClient, "-s", address_, "-t", "120", "log", "100000"},
        dir_);
    ASSERT_TRUE(daqtest::waitForText(logStream_->errPath(), "(subscribed)"));
  }

  // A launcher under which acqserver's directory "disk" is full after
  // 4 MiB and "ro" is a read-only file system: tmpfs mounts in a mount
  // namespace of its own. Empty where that is not permitted.
  std::vector<std::string> privateDisks() {
    ::mkdir((dir_ + "/disk").c_str(), 0777);
    ::mkdir((dir_ + "/ro").c_str(), 0777);
    const std::string mounts = "mount -t tmpfs -o size=" + std::to_string(kDiskBytes) +
                               " none disk && mount -t tmpfs -o ro none ro";
    if (system(("cd " + dir_ + " && unshare -m sh -c '" + mounts + "' 2>/dev/null").c_str()) != 0)
      return {};
    readOnly_ = true;
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mounts + " && exec \"$@\"", "sh"};
  }
  // A launcher under which acqserver may write files of 4 MiB at most, as a
  // user sets it; SIGXFSZ keeps its default action, which ends a program
  // that has not asked to ignore it.
  static std::vector<std::string> fileSizeLimit() {
    return {"/usr/bin/env", "--default-signal=XFSZ", "/usr/bin/prlimit",
            "--fsize=" + std::to_string(kDiskBytes)};
  }

  // Ends the server with SIGTERM; it must still be there to end cleanly.
  // Its log file goes, so that a next server starts one of its own.
  void stopServer() {
    if (logStream_) logStream_->signal(SIGTERM);
    logStream_.reset();
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0) << server_->out();
    server_.reset();
    std::filesystem::remove(logFile());
  }

  // "udp=127.0.0.1:<port>,file=<base>,nodate" and more settings.
  static std::string fileStream(uint16_t port, const std::string& base,
                                const std::string& more = "") {
    return "udp=127.0.0.1:" + std::to_string(port) + ",file=" + base + ",nodate" + more;
  }
  // The first file of run `run` of a stream with base name `base`.
  std::string firstFile(const std::string& base, uint16_t port, int run) const {
    return dir_ + "/" + base + "-" + std::to_string(port) + "-" + std::to_string(run) +
           "-1.dat";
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

  // The ring of the stream that startForwarding() sets up, and what it may
  // hold before the receiver counts it as full and the run ends: it keeps an
  // eighth free.
  static constexpr uint64_t kForwardingRing = 4 << 20;
  static constexpr uint64_t kForwardingRingRoom = kForwardingRing - kForwardingRing / 8;

  // Inside a network namespace of the test's own, where 127.0.0.1 can be
  // taken off lo: a server on [::1] runs a stream that comes to 127.0.0.2
  // and is forwarded to `sink` on 127.0.0.1; forwarded_, the first 1 MiB of
  // the stream, has arrived there. Returns the stream's port (port_).
  uint16_t startForwarding(daqtest::UdpSink& sink) {
    EXPECT_EQ(system("ip addr add 127.0.0.2/32 dev lo"), 0);
    address_ = "[::1]:50051";
    startServer();
    port_ = daqtest::freePort();
    config("udp=127.0.0.2:" + std::to_string(port_) + ",buffer=" +
           std::to_string(kForwardingRing >> 20) + ",fwd=127.0.0.1:" + std::to_string(sink.port()));
    EXPECT_EQ(client({"start", "1"}).exitCode, 0);
    forwarded_ = daqtest::bytesOf(daqtest::words((1 << 20) / 8));
    auto arrival = std::async(std::launch::async, [&] { return sink.receive(forwarded_.size()); });
    daqtest::sendUdp(port_, forwarded_, 8192, "127.0.0.2");
    std::string arrived;
    for (const std::string& datagram : arrival.get()) arrived += datagram;
    EXPECT_TRUE(arrived == forwarded_) << arrived.size() << " bytes arrived";
    return port_;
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
  uint16_t port_ = 0;      // startForwarding()
  std::string forwarded_;
  bool readOnly_ = false;  // privateDisks() gave a read-only "ro"
};

}  // namespace acqservertest

#endif  // ORVAN4_TESTS_ACQSERVER_FAULT_TESTING_H
