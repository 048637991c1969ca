#include "tools_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "options.h"

// options.cpp calls the program's usage(); the tests have none.
void usage() {}

extern char** environ;

namespace toolstest {

namespace {

// Reads both pipes to their end, whichever the child fills first.
void drain(int outFd, int errFd, std::string* out, std::string* err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Runs each case through run() and checks what it printed and returned.
void expectCases(
    const std::function<ToolRun(const std::vector<std::string>&)>& run,
    const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun result = run(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitCode, c.exitCode);
  }
}

}  // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& args) {
  const std::string path = std::string(O4_BIN_DIR) + "/src/" + tool;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(),
                             environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  ToolRun run;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + path);
  }
  drain(outPipe[0], errPipe[0], &run.out, &run.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string closedLoopbackAddress() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot find a free loopback port");
  close(fd);  // bound but never listening: connections are refused
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void expectToolCases(const std::string& tool, const std::vector<ToolCase>& cases) {
  expectCases([&](const std::vector<std::string>& args) { return runTool(tool, args); },
              cases);
}

std::string ctrlAddrLines() {
  std::string lines;
  for (size_t i = 0; i < CtrlAddr.size(); ++i)
    lines += "               " + std::to_string(i) + " = " + CtrlAddr[i] + "\n";
  return lines;
}

std::vector<std::string> identityCalls() {
  return {"GetVersion ",
          "GetFirmwareVersion ",
          "GetSerial ",
          "RegMapAccess READ 0x43C00000",
          "RegMapAccess READ 0x43C0007C",
          "GetPixelChipInfo "};
}

ToolRun BoardToolTest::runOnBoard(const std::string& tool,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", board_.address()};
  all.insert(all.end(), args.begin(), args.end());
  return runTool(tool, all);
}

void BoardToolTest::expectCasesOnBoard(const std::string& tool,
                                       const std::vector<ToolCase>& cases) {
  expectCases(
      [&](const std::vector<std::string>& args) { return runOnBoard(tool, args); },
      cases);
}

std::vector<std::string> BoardToolTest::calls() {
  std::vector<std::string> texts;
  for (const orvan4sim::CallRecord& c : board_.calls().calls())
    texts.push_back(c.method + " " + c.summary);
  return texts;
}

std::vector<std::string> BoardToolTest::callsAfterIdentity() {
  std::vector<std::string> all = calls();
  const std::vector<std::string> identity = identityCalls();
  EXPECT_GE(all.size(), identity.size());
  if (all.size() < identity.size()) return all;
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + identity.size()),
            identity);
  return std::vector<std::string>(all.begin() + identity.size(), all.end());
}

}  // namespace toolstest
