// The fixture of the tests that run acqserver as a client meets it under
// faults: the server behind an optional launcher (private disks), its log
// followed from the start, and daqclient for every call.
#ifndef ORVAN4_TESTS_ACQSERVER_FAULT_TESTING_H
#define ORVAN4_TESTS_ACQSERVER_FAULT_TESTING_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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

}  // namespace acqservertest

#endif  // ORVAN4_TESTS_ACQSERVER_FAULT_TESTING_H
