// Running programs from the tests: each in a working directory, with its
// standard output and error going to files there so that no pipe can fill
// (or its standard output into a pipe the test reads and may close).
#ifndef ORVAN4_TESTS_PROGRAM_TESTING_H
#define ORVAN4_TESTS_PROGRAM_TESTING_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir_testing.h"

namespace orvan4test {

// A program started in a working directory, its standard output and error
// going to files there; standard output goes to `outFd` instead when one
// is given. SIGPIPE has its default action in the program, whatever the
// test process does with it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& workdir, int outFd = -1) {
    static int counter = 0;
    std::string stem = workdir + "/proc" + std::to_string(++counter);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    // The child only makes async-signal-safe calls: the test process may
    // have threads (a simulated board), one of which may hold a lock.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(workdir.c_str()) != 0) _exit(127);
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(outFd >= 0 ? outFd : out, 1);
      dup2(err, 2);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && exitCode_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit code (128 + n after signal n); -1 when still running after
  // timeoutSec.
  int wait(int timeoutSec = 60) {
    for (int i = 0; exitCode_ < 0 && i <= timeoutSec * 100; ++i) {
      int status = 0;
      rusage usage{};
      if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        maxRssKb_ = usage.ru_maxrss;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return exitCode_;
  }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  const std::string& outPath() const { return outPath_; }
  const std::string& errPath() const { return errPath_; }
  // The largest resident set it had, once it has ended.
  long maxRssKb() const { return maxRssKb_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  long maxRssKb_ = 0;
  std::string outPath_;
  std::string errPath_;
};

// A pipe for a program's standard output whose reader, the test, reads
// until a text has come and then goes away, as `head` does.
class OutputPipe {
 public:
  OutputPipe() {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read_ = ends[0];
      write_ = ends[1];
    }
  }
  ~OutputPipe() {
    closeWriteEnd();
    closeReadEnd();
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // The end to give the program (Process's outFd); the test closes its own
  // copy once the program has it.
  int writeEnd() const { return write_; }
  void closeWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  // Reads until `text` has come (true) or timeoutSec pass without it.
  bool readUntil(const std::string& text, int timeoutSec = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (readText_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd ready{read_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char block[4096];
      const ssize_t n = ::read(read_, block, sizeof block);
      if (n <= 0) return false;
      readText_.append(block, static_cast<size_t>(n));
    }
    return true;
  }
  // The reader goes: every later write to the pipe fails.
  void closeReadEnd() {
    if (read_ >= 0) close(read_);
    read_ = -1;
  }
  const std::string& text() const { return readText_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string readText_;
};

// What a program left that ran to its end.
struct ProgramRun {
  int exitCode = -1;  // 128 + n after signal n; -1 when it did not end
  std::string out;
  std::string err;
  long maxRssKb = 0;
};

// Runs program with args in workdir and waits for its end.
inline ProgramRun runProgram(const std::string& program,
                             const std::vector<std::string>& args,
                             const std::string& workdir) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(argv, workdir);
  ProgramRun run;
  run.exitCode = process.wait();
  run.out = process.out();
  run.err = process.err();
  run.maxRssKb = process.maxRssKb();
  return run;
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_PROGRAM_TESTING_H
