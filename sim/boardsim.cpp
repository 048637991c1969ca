// boardsim: the simulated Orvan4 board as a program. Serves the board's gRPC
// services and, when given a destination, sends the UDP data stream of
// SimBoardUdpStream.h. The first line of output names the bound address.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "SimBoard.h"
#include "SimBoardUdpStream.h"
#include "number_read.h"

namespace {

// The stream is a parameter so that -h writes to standard output and a bad option to standard
// error.
void usage(std::ostream& out) {
  out << "Usage: boardsim [-h] [-l <host:port>] [-n <chips>] [-m <mode>] [-p <messages> [-k]]\n"
         "                [-d <host:port> [-s <size>] [-r <rate>] [-b <bytes>] [-w <ms>] [-x]]\n"
         "                [-t <seconds>]\n"
         "Simulated Orvan4 board: serves ControlInfo, DataStream, Peripheral and Timepix4.\n"
         "  -l <host:port> : listen address (default 127.0.0.1:0, port 0: system chooses)\n"
         "  -n <chips>     : number of Timepix4 chips (default 1)\n"
         "  -m <mode>      : readout mode of every chip, 0..3 (default 0, ToA/ToT)\n"
         "  -p <messages>  : the slow-control packet stream sends this many messages\n"
         "                   of 4 stream words each, then ends (default 0)\n"
         "  -k             : the packet stream stays open after its messages, until\n"
         "                   the client cancels it\n"
         "  -d <host:port> : send the UDP data stream to this numeric address\n"
         "  -s <size>      : datagram size in bytes (default 8192)\n"
         "  -r <rate>      : bytes per second, 0 = as fast as possible (default 0)\n"
         "  -b <bytes>     : total bytes of the stream, 0 = until stopped (default 0)\n"
         "  -w <ms>        : wait this long before the stream starts (default 0)\n"
         "  -x             : exit once the whole stream has been sent\n"
         "  -t <seconds>   : exit after this many seconds (default: run until signalled)\n"
         "Stops on SIGINT or SIGTERM with exit code 0 (1 when the stream failed).\n";
}

// A decimal number of at most `max`: the whole text, nothing cut to fit.
bool parseNumber(const char* text, uint64_t max, uint64_t* value) {
  // Parsed into a local first, so the caller's default stays in place when the text is refused.
  uint64_t v = 0;
  if (read_number(text, &v) != NumberRead::kOk || v > max) return false;
  *value = v;
  return true;
}

// "<host>:<port>" with a port from lowestPort to 65535; a host in brackets
// loses them.
bool splitHostPort(const std::string& text, uint64_t lowestPort, std::string* host, uint16_t* port) {
  // The last colon separates the port, which leaves those of an IPv6 host alone: "[::1]:5000"
  // gives host "::1" and port 5000. Text without a colon, or with nothing before it, is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  uint64_t p;
  // The lowest port is 0 for -l, where the system may choose, and 1 for -d, where datagrams need a
  // real port.
  if (!parseNumber(text.c_str() + colon + 1, 65535, &p) || p < lowestPort) return false;
  *host = text.substr(0, colon);
  // The size test leaves "[]" as it is instead of turning it into an empty host.
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  *port = static_cast<uint16_t>(p);
  return true;
}

// Returns the exit code for wrong usage, so main can report and leave in one statement.
int badOption(char opt, const char* arg) {
  std::cerr << "boardsim: invalid value for -" << opt << ": '" << (arg ? arg : "") << "'\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  uint64_t chips = 1, mode = 0, packetMessages = 0, lifetime = 0, delayMs = 0;
  bool exitWhenSent = false;
  bool holdStreamOpen = false;
  std::string destination;
  orvan4sim::UdpStreamConfig stream;

  int opt;
  while ((opt = getopt(argc, argv, "hl:n:m:p:kd:s:r:b:w:xt:")) != -1) {
    uint64_t v = 0;
    switch (opt) {
      case 'h':
        usage(std::cout);
        return 0;
      case 'l': {
        // A bare host listens on a port the system chooses.
        std::string host;
        uint16_t port = 0;
        // The text goes to the board as typed; splitHostPort only checks it here, and its host and
        // port are dropped.
        listen = optarg;
        if (listen.find(':') != std::string::npos && !splitHostPort(listen, 0, &host, &port))
          return badOption('l', optarg);
        break;
      }
      case 'n':
        if (!parseNumber(optarg, 64, &chips)) return badOption('n', optarg);
        break;
      case 'm':
        if (!parseNumber(optarg, 3, &mode)) return badOption('m', optarg);
        break;
      case 'p':
        if (!parseNumber(optarg, 1000000, &packetMessages)) return badOption('p', optarg);
        break;
      case 'k':
        holdStreamOpen = true;
        break;
      case 'd':
        destination = optarg;
        if (!splitHostPort(destination, 1, &stream.host, &stream.port)) return badOption('d', optarg);
        break;
      case 's':
        // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of
        // UDP header. Zero is refused because such datagrams would carry no data.
        if (!parseNumber(optarg, 65507, &v) || v == 0) return badOption('s', optarg);
        stream.datagramSize = v;
        break;
      case 'r':
        if (!parseNumber(optarg, UINT64_MAX, &stream.rateBytesPerSecond)) return badOption('r', optarg);
        break;
      case 'b':
        if (!parseNumber(optarg, UINT64_MAX, &stream.totalBytes)) return badOption('b', optarg);
        break;
      case 'w':
        // At most one hour, in milliseconds.
        if (!parseNumber(optarg, 3600000, &delayMs)) return badOption('w', optarg);
        stream.startDelay = std::chrono::milliseconds(delayMs);
        break;
      case 'x':
        exitWhenSent = true;
        break;
      case 't':
        // At most one year, which keeps the deadline computed from it well inside the clock's
        // range. 0 means no limit.
        if (!parseNumber(optarg, 86400 * 365, &lifetime)) return badOption('t', optarg);
        break;
      default:
        usage(std::cerr);
        return 2;
    }
  }
  // Checked after the loop because -x may stand before -d on the command line.
  if (exitWhenSent && destination.empty()) {
    std::cerr << "boardsim: -x needs a stream destination (-d)\n";
    return 2;
  }

  // Signals are taken by sigtimedwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask, so none of them is ended by the signals' default action and a
  // stop request stays pending until the loop below collects it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  orvan4sim::SimBoard board(static_cast<int>(chips));
  // Modes and the packet script are set before the board starts serving, so the first client
  // already finds them.
  for (uint64_t c = 0; c < chips; ++c) {
    board.state().setReadoutMode(static_cast<uint32_t>(c), static_cast<orvan4::rpc::Tpx4ReadoutOp>(mode));
  }
  if (packetMessages > 0) {
    orvan4sim::PacketStreamScript script;
    for (uint64_t m = 0; m < packetMessages; ++m) {
      std::vector<uint64_t> words;
      // Word numbers run on across messages: message 0 carries words 0 to 3 and message 2 carries
      // words 8 to 11.
      for (uint64_t k = 0; k < 4; ++k) words.push_back(orvan4sim::streamWord(4 * m + k));
      script.messages.push_back(words);
    }
    // Without -p there is no script, and -k has no effect.
    script.holdOpen = holdStreamOpen;
    board.state().setPacketStream(script);
  }
  try {
    board.start(listen);
  } catch (const std::exception& e) {
    std::cerr << "boardsim: " << e.what() << "\n";
    return 1;
  }
  // Printed only after start() succeeded, so a script may connect once it reads this. With port 0
  // the address is known only now, and endl flushes the line even into a pipe.
  std::cout << "boardsim listening on " << board.address() << std::endl;

  std::unique_ptr<orvan4sim::UdpStreamGenerator> generator;
  if (!destination.empty()) {
    generator = std::make_unique<orvan4sim::UdpStreamGenerator>(stream);
    std::string error;
    if (!generator->start(&error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 1;
    }
    std::cout << "boardsim streaming to " << destination << std::endl;
  }

  // Runs from the end of the startup, not from the launch of the program.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  bool reported = false;
  for (;;) {
    timespec slice{0, 50 * 1000 * 1000};
    // Serves as both the signal check and the pause of the loop: it returns at once for a pending
    // signal and otherwise gives -1 after 50 ms, so the end of the stream and the deadline are
    // noticed about that late.
    int sig = sigtimedwait(&stopSignals, nullptr, &slice);
    if (sig == SIGINT || sig == SIGTERM) break;
    // The end is reported once. Without -x the loop goes on, because the board still serves its
    // clients.
    if (generator && generator->finished() && !reported) {
      reported = true;
      std::cout << "boardsim stream done: " << generator->bytesSent() << " bytes in " << generator->datagramsSent()
                << " datagrams" << (generator->error().empty() ? "" : " (" + generator->error() + ")") << std::endl;
      if (exitWhenSent) break;
    }
    if (lifetime > 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  bool streamFailed = false;
  if (generator) {
    // Also ends a stream that is still sending. The error is read afterwards, so a failure up to
    // this point counts in the exit code.
    generator->stop();
    streamFailed = !generator->error().empty();
  }
  board.stop();
  std::cout << "boardsim stopped" << std::endl;
  return streamFailed ? 1 : 0;
}
