// acqserver: the ORVAN4 data-acquisition server, offering the gRPC service
// Daq on one address of the host until SIGINT, SIGTERM or SIGHUP.
#include <easylogging++.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "BuildInfo.h"
#include "DaqService.h"
#include "endpoint.h"
#include "number_read.h"

INITIALIZE_EASYLOGGINGPP

namespace {

// How long shutting down waits for running calls before cancelling them.
constexpr std::chrono::seconds kShutdownDeadline{5};

// The stop request: set once, by a signal or by the server-wait thread. The
// wake pipe lets the main thread sleep until then; writing to it is
// async-signal-safe, unlike a promise or a lock.
std::atomic<bool> _stopRq{false};
int _stopWake[2] = {-1, -1};

void requestStop() {
  if (_stopRq.exchange(true)) return;  // only the first request counts
  const char byte = 1;
  ssize_t written;
  do {
    written = write(_stopWake[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
}

void _signalHandler(int) {
  const int savedErrno = errno;
  requestStop();
  errno = savedErrno;
}

// Sleeps until the stop request. The stop signals are blocked in every
// thread (blockStopSignals) and open only inside ppoll, so the handler runs
// here and ends the wait. A handler that ran in another thread, or between
// a check and the wait, could leave the wait asleep: under ThreadSanitizer a
// handler runs only once its thread enters a call the sanitizer sees, which
// an idle gRPC poller thread never does.
void waitForStopRequest() {
  sigset_t duringWait;
  pthread_sigmask(SIG_SETMASK, nullptr, &duringWait);
  sigdelset(&duringWait, SIGINT);
  sigdelset(&duringWait, SIGTERM);
  sigdelset(&duringWait, SIGHUP);
  pollfd wake{_stopWake[0], POLLIN, 0};
  while (!_stopRq) {
    if (ppoll(&wake, 1, nullptr, &duringWait) < 0 && errno != EINTR) break;
  }
}

// Blocks the stop signals in the calling thread and in every thread it
// starts from then on (threads inherit the mask).
void blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void printHelp() {
  std::cout << "acqserver - ORVAN4 Data Acquisition Server\n"
               "\n"
               "  Usage:\n"
               "    acqserver [-h] [-s <bind-addr>]\n"
               "\n"
               "  Where:\n"
               "    -h               This help\n"
               "    -s <bind-addr>   An address/port to bind on in the form "
               "of <adapter ip:port>.\n"
               "                     The default is 0.0.0.0:50051\n"
               "  ";
  std::cout.flush();
}

void configLogger() {
  el::Configurations conf;
  conf.setToDefault();
  conf.set(el::Level::Info, el::ConfigurationType::Format,
           "%datetime %level %msg");
  el::Loggers::reconfigureLogger("default", conf);
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = _signalHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or a dropped ssh session: the run ends as it does
  // at SIGTERM, drained, instead of the process dying with its rings. A
  // hang-up ignored from the start (nohup) stays ignored.
  struct sigaction hangUp {};
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);
}

// A bind address: a host, ':' and a port number.
struct BindAddress {
  std::string host;
  unsigned port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// Reads "<host>:<port>" with a port in 0..kMaxPort (0: the system picks
// one); false for anything else.
bool readBindAddress(const std::string& text, BindAddress* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (read_number(port.c_str(), &address->port) != NumberRead::kOk ||
      address->port > orvan4::endpoint::kMaxPort)
    return false;
  address->host = text.substr(0, colon);
  return true;
}

// Why the address cannot be listened on, found by binding a TCP socket to it
// as gRPC does (whose own account goes only to standard error); empty when
// such a bind succeeds.
std::string bindFailure(const BindAddress& address) {
  std::string host = address.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(address.port).c_str(),
                                   &hints, &found);
  if (resolved != 0) return gai_strerror(resolved);
  std::string reason;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) reason = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  return reason;
}

void waitOnServer(grpc::Server* server, const std::string& listening) {
  LOG(INFO) << "AcqServer - started on " << listening;
  try {
    server->Wait();
  } catch (const std::exception& e) {
    LOG(ERROR) << "gRPC server crashed with " << e.what();
    requestStop();
  }
}

// Runs the server from start to shut-down; returns the exit code.
int service(const BindAddress& bindAddress) {
  if (pipe(_stopWake) != 0) {
    LOG(ERROR) << "Failed to start server";
    return 1;
  }
  const orvan4::BuildInfo build = orvan4::getBuildInfo();
  LOG(INFO) << "ORVAN4 Data Acquisition Server";
  LOG(INFO) << "Build " << build.version << " / " << build.date;
  blockStopSignals();  // before any thread starts
  installSignalHandlers();

  grpc::ServerBuilder builder;
  int selectedPort = 0;
  builder.AddListeningPort(bindAddress.text(), grpc::InsecureServerCredentials(),
                           &selectedPort);
  builder.AddChannelArgument("grpc.keepalive_time_ms", 20000);
  builder.AddChannelArgument("grpc.keepalive_timeout_ms", 5000);
  builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
  builder.AddChannelArgument("grpc.max_receive_message_length", 16777216);
  // A second server on a busy port must fail, not share it silently.
  builder.AddChannelArgument("grpc.so_reuseport", 0);

  // Declared before the server, so the server is destroyed first.
  orvan4::DaqService daqService;
  builder.RegisterService(&daqService);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    const std::string reason = bindFailure(bindAddress);
    LOG(ERROR) << "Failed to start server on " << bindAddress.text()
               << (reason.empty() ? "" : ": " + reason);
    return 1;
  }

  // With port 0 the line names the port the system picked.
  BindAddress listening = bindAddress;
  listening.port = static_cast<unsigned>(selectedPort);
  std::thread serverWait(waitOnServer, server.get(), listening.text());
  waitForStopRequest();
  LOG(INFO) << "AcqServer - Shutting down...";
  daqService.closeStreams();
  server->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
  serverWait.join();
  LOG(INFO) << "AcqServer - Shutdown completed";
  server.reset();
  return 0;  // the service goes now: it stops a running acquisition
}

}  // namespace

int main(int argc, char** argv) {
  // A write past a file-size limit then fails with EFBIG, and one to a FIFO
  // or pipe whose reader went away (a run file, or standard output into
  // `head`) with EPIPE: a run file takes the writer's failure path, and
  // standard output just stays silent, instead of ending the server.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  std::string bindText = "0.0.0.0:50051";
  int option;
  while ((option = getopt(argc, argv, "h?s:")) != -1) {
    if (option == 's') {
      bindText = optarg;
    } else {
      printHelp();
      return 0;
    }
  }
  if (optind < argc) {
    std::cerr << "Unexpected non-option arguments found" << std::endl;
    printHelp();
    return 1;
  }
  BindAddress bindAddress;
  if (!readBindAddress(bindText, &bindAddress)) {
    std::cerr << "Invalid bind address \"" << bindText
              << "\": expected <host>:<port> with a port in 0.."
              << orvan4::endpoint::kMaxPort << std::endl;
    return 1;
  }
  configLogger();
  const int code = service(bindAddress);
  // A stream set aside whose thread is still stuck in the kernel would log
  // and free its stream whenever its call returns, also while the static
  // destructors destroy the logger and what else it uses: the server then
  // ends without them, its logs flushed.
  const int stuck = orvan4::DaqService::streamsStillSetAside();
  if (stuck > 0) {
    LOG(WARNING) << "AcqServer - " << stuck
                 << " streams set aside have not returned; they end with the server";
    el::Loggers::flushAll();
    std::cout.flush();
    std::fflush(stdout);
    _exit(code);
  }
  return code;
}
