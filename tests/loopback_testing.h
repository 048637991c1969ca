// Test helpers for the loopback interface: sockets and free ports on
// 127.0.0.1, checks or whole tests run inside a network namespace of a
// test's own and lo brought up there.
#ifndef ORVAN4_TESTS_LOOPBACK_TESTING_H
#define ORVAN4_TESTS_LOOPBACK_TESTING_H

#include <arpa/inet.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace orvan4test {

inline sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket of the given type bound to 127.0.0.1:port (0: any free port);
// -1 when the port is taken.
inline int boundSocket(int type, uint16_t port = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that nothing uses right now, for UDP or TCP (where
// connections to it are refused). It lies below the system's ephemeral
// range (32768 and up), from which every socket that sends without a bind
// takes a port: tests running in parallel send a lot, and one of their
// sockets could otherwise take the port between this check and the bind of
// the program under test. Each process walks the range from a point of its
// own, so that two tests rarely try the same port at the same time.
inline uint16_t freePort(int type = SOCK_DGRAM) {
  constexpr uint32_t kFirst = 10000;
  constexpr uint32_t kCount = 32768 - kFirst;
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (uint32_t tries = 0; tries < kCount; ++tries) {
    const auto port = static_cast<uint16_t>(kFirst + next++ % kCount);
    const int fd = boundSocket(type, port);
    if (fd < 0) continue;
    ::close(fd);
    return port;
  }
  return 0;
}

// The kernel's view of the UDP socket bound to 127.0.0.1:port in this
// network namespace, from /proc/net/udp.
struct UdpSocketState {
  bool found = false;
  uint64_t queuedBytes = 0;  // memory its receive queue holds
  uint64_t drops = 0;        // datagrams it dropped since it was made
};

inline UdpSocketState udpSocketState(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  UdpSocketState state;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, status, queues, drops;
    if (!(fields >> slot >> address >> remote >> status >> queues) || address != local) continue;
    for (std::string field; fields >> field;) drops = field;  // the last one
    state.found = true;
    state.queuedBytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    state.drops = std::stoull(drops);
  }
  return state;
}

// Sends datagram(0), datagram(1), ... to 127.0.0.1:port until the socket
// there has dropped some: its receive queue is full, as it stays while
// nobody reads it. Returns the number sent; gives up (with no drops) after
// ten million.
inline uint64_t overflowUdpQueue(uint16_t port,
                                 const std::function<std::string(uint64_t)>& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopbackAddress(port);
  uint64_t sent = 0;
  while (sent < 10000000 && (sent % 1024 != 0 || udpSocketState(port).drops == 0)) {
    const std::string bytes = datagram(sent);
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(bytes.size()))
      break;
    ++sent;
  }
  ::close(fd);
  return sent;
}

// A board that hangs: a TCP port on 127.0.0.1 whose connections the system
// completes from the listen queue, while nobody ever reads or answers them.
class SilentListener {
 public:
  SilentListener() : fd_(boundSocket(SOCK_STREAM)) { ::listen(fd_, 64); }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(localPort(fd_)); }

 private:
  const int fd_;
};

// Exit code of inNetworkNamespace() where namespaces are not permitted.
constexpr int kNoNamespace = 77;

// Runs body in a child process inside a new network namespace (with a new
// user namespace when not privileged), so that no traffic or name lookup
// leaves the machine, and hands back the text body returned. Returns 0,
// kNoNamespace, or another code when the child failed.
inline int inNetworkNamespace(const std::function<std::string()>& body,
                              std::string* result) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNET) != 0 &&
        ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      ::_exit(kNoNamespace);
    }
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  result->clear();
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) result->append(chunk, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Set in the environment of a test program that runs itself again inside
// namespaces of its own (runSelfInOwnNamespaces()).
constexpr char kInsideOwnNamespaces[] = "O4_TEST_INSIDE_OWN_NAMESPACES";

inline bool insideOwnNamespaces() { return std::getenv(kInsideOwnNamespaces) != nullptr; }

// Runs this test program again with `arguments` (those that pick the test)
// in a child inside new user, mount and network namespaces with lo up, where
// it may take fixed ports and bind files over others without touching the
// host. Returns the child's exit code, or kNoNamespace where namespaces are
// not permitted; *output gets what it printed.
inline int runSelfInOwnNamespaces(const std::string& arguments, std::string* output) {
  if (std::system("unshare -rmn true >/dev/null 2>&1") != 0) return kNoNamespace;
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const std::string command = std::string(kInsideOwnNamespaces) +
                              "=1 unshare -rmn sh -c 'ip link set lo up && exec \"$0\" \"$@\"' '" +
                              self + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  output->clear();
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the test process: runs the current test again with
// runSelfInOwnNamespaces() and checks that it passed; *skipped tells where
// namespaces are not permitted. True in the child, which runs the test.
inline bool inOwnNamespaces(bool* skipped) {
  *skipped = false;
  if (insideOwnNamespaces()) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string output;
  const int rc = runSelfInOwnNamespaces(
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(), &output);
  *skipped = rc == kNoNamespace;
  if (!*skipped) {
    EXPECT_EQ(rc, 0) << output;
  }
  return false;
}

// The first statement of a test that runs inside namespaces of its own
// (loopback only): in the test process it runs the test there and returns.
#define RUN_INSIDE_OWN_NAMESPACES()                                        \
  do {                                                                     \
    bool skipped = false;                                                  \
    if (!orvan4test::inOwnNamespaces(&skipped)) {                          \
      if (skipped) GTEST_SKIP() << "namespaces are not permitted here";    \
      return;                                                              \
    }                                                                      \
  } while (0)

// Inside a network namespace of the test's own: gives lo the MTU and brings
// it up. False when either step is refused.
inline bool raiseLoopback(int mtu) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request = {};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_mtu = mtu;
  bool done = ::ioctl(fd, SIOCSIFMTU, &request) == 0;
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  done = done && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return done;
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_LOOPBACK_TESTING_H
