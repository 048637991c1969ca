// acqrecv: receives the board's data stream from one or more sources and
// forwards each source's bytes unchanged to a UDP destination, with a status
// table every second and time, size and buffer-full stop rules.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DataSender.h"
#include "OrvanDmaReceiver.h"
#include "OrvanIpReceiver.h"
#include "OrvanScReceiver.h"
#include "ReceiveForward.h"
#include "options.h"

using orvan4::DataSender;
using orvan4::OrvanReceiver;

namespace {

// Moves data from board streams to UDP destinations, running one receiver and one sender per
// source, paired by their index in the parallel lists. The main thread parses and checks the
// command line, creates the receivers, then the senders that take a receiver as their input, and
// from then on only watches, prints and decides when to stop. The flag Running ends its loop; the
// signal handler and the status table's verdict clear it. Shutdown has a fixed order: stop the
// receivers, let the senders drain under one deadline, print the totals, then delete senders
// before receivers.
const uint32_t VERSION_ID = 0x21051900;
// Takes the place of "unlimited" in seconds, a little over three years. The time test can then
// stay a plain comparison, and twice this value is far inside int64_t.
constexpr int32_t MAX_DAQ_TIME = 99999999;

// Cleared by the signal handler and by the main loop itself. It is atomic because the handler can
// interrupt main at any instruction, and the loop must still see the store.
std::atomic<bool> Running{true};

// Uses only write() and an atomic store: std::cout may be interrupted halfway through its own
// work, and using it again from here could deadlock or garble it. The same text appears for each
// signal routed here, not just for Ctrl-C.
void signalHandler(int) {
  static const char kLine[] = " CTRL-C pressed\n";
  // The array counts its terminating NUL, so 16 of its 17 bytes are written. A failed write has no
  // remedy here; the result is stored only to satisfy compilers that warn when it is ignored.
  ssize_t ignored = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  Running.store(false);
}

// Ends the process while component threads may still run: no static
// destructors may race them.
[[noreturn]] void failWithComponentsRunning() {
  // _exit does not flush stream buffers, so an error message still held there would be lost
  // without this.
  std::cout.flush();
  _exit(1);
}

// Component threads inherit the creating thread's signal mask; blocking
// the stop signals around their creation leaves them to main.
void blockStopSignals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The mask belongs to the calling thread. A stop signal that arrives while blocked stays pending
  // and is delivered at the unblocking, so Ctrl-C during start-up still ends the run.
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Reads getopt's optarg, so it has to be called before the next getopt round. Scaling to bytes is
// left to the callers, because each guards against overflow in its own way.
uint64_t readMegabytes(char option) {
  uint64_t mb = 0;
  if (read_number(optarg, &mb) != NumberRead::kOk) arg_error(option);
  return mb;
}

// The caller owns the returned object. PCIe leaves the switch and is built below it, so the
// function returns a receiver on each path, even for a mode value without a case. A bufferSize of
// 0 means that -b was not given.
OrvanReceiver* createReceiver(const orvan4::SourceList& sources,
                              unsigned number, uint64_t bufferSize) {
  switch (sources.mode) {
    case orvan4::SourceMode::kSlowControl:
      return new orvan4::OrvanScReceiver(sources.host, number, bufferSize,
                                         std::cout);
    case orvan4::SourceMode::kUdp:
      return new orvan4::OrvanIpReceiver(sources.host, number, bufferSize,
                                         std::cout);
    case orvan4::SourceMode::kPcie:
      break;
  }
  return new orvan4::OrvanDmaReceiver(number, bufferSize, std::cout, 0, true);
}

}  // namespace

void usage() {
  std::cout
      << "acqrecv version " << std::hex << VERSION_ID << std::dec << "\n"
      << "Stream data from ORVAN4 source(s) to designated host(s) plus port.\n"
      << "Acquisition duration can be set in seconds, or depends on the amount\n"
      << "of data to acquire.\n"
      << "Every second a status line is displayed with data rates, data totals\n"
      << "and memory buffer status.\n"
      << "\n"
      << "Usage: acqrecv [-h|V] [-D] [-b <size>] [-B <mb>] [-I] [-t <secs>] [-c <caddr>]\n"
      << "               <src-address> <dst-address> [<dst-address>..]\n"
      << "\n"
      << "  -h         : Show this help text.\n"
      << "  -V         : Show version.\n"
      << "  -D         : Debug mode on, i.e. output some additional info;\n"
      << "               continue when memory buffer overflows.\n"
      << "  -b <size>  : Receive buffer memory size (from cmem_rcc or heap) to use,\n"
      << "               in MB (default 1024, max 32768).\n"
      << "  -B <mb>    : Amount of data to acquire in MB\n"
      << "               (by default DAQ is buffer-full or time limited).\n"
      << "               DAQ duration is unlimited unless explicitly set by option -t\n"
      << "               or until a buffer(-almost)-full condition arises.\n"
      << "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
      << "               or select by number from this predefined list:\n";
  // Writes the predefined controller list itself, which is why the help text is split at this
  // point.
  usage_ctrladdr();
  std::cout
      << "               (only used to compare to <src-address>.\n"
      << "  -I         : use (PCIe) interrupts to receive data (default: polling)\n"
      << "  -t <secs>  : Number of seconds to run the data acquisition (default: 0=unlimited)\n"
      << "               (also applies in combination with option -B).\n"
      << "               Input of data is halted and when writing to file,\n"
      << "               all data received is saved, before the application exits.\n"
      << "               Select 0 for unlimited duration of acquisition.\n"
      << " <src-address>: Datastream address(es): stream numbers separated by ',' (no spaces)\n"
      << "               for PCIe streams, e.g. \"0,1\", or IP-number plus port(s),\n"
      << "               e.g. \"192.0.2.20:8192,8193\".\n"
      << "               NB: if <address> is the same as the Controller address (option -c)\n"
      << "               the 'SC' (SlowControl) data path is used, i.e.:\n"
      << "               port 0: from PACKETREADBOTTOM register (ca.50KB/s),\n"
      << "               port 1: from PACKETREADTOP register (ca.50KB/s),\n"
      << "               port 2: from ORVAN4 Controller 'SC stream' (ca.500KB/s).\n"
      << " <dst-address>:\n"
      << "               Addresses in the form <hostname>:<port>, for example:\n"
      << "               \"daq-pc:8000\" or \"192.0.2.30:1024\",\n"
      << "               one destination for each given source address.\n";
  std::cout.flush();
}

// Until the first receiver exists, a bad command line can simply return 1. After that, failures
// have to go through failWithComponentsRunning. A run that got going returns 0, also when it
// stopped on a full buffer or left bytes unsent.
int main(int argc, char* argv[]) {
  struct sigaction action;
  // Zeroing also clears sa_flags, so sa_handler is the member in force and not sa_sigaction.
  std::memset(&action, 0, sizeof action);
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or a dropped ssh session ends the run as Ctrl-C does,
  // unless hang-ups were ignored from the start (nohup).
  struct sigaction hangUp;
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);
  // Standard output into a pipe whose reader went away (`| head`): writes
  // there fail, std::cout goes silent, and the run goes on to its end.
  signal(SIGPIPE, SIG_IGN);

  std::string controller;
  uint64_t bufferSize = 0;
  uint64_t byteLimit = 0;
  int64_t timeLimit = MAX_DAQ_TIME;
  bool keepGoingWhenFull = false;
  bool useInterrupt = false;

  int opt;
  while ((opt = getopt(argc, argv, "b:B:c:Dh?It:V")) != -1) {
    switch (opt) {
      case 'b': {
        const uint64_t mb = readMegabytes('b');
        // The comparison is made in megabytes, before multiplying, so a huge argument cannot wrap
        // around to a small buffer size.
        if (mb > OrvanReceiver::MAX_BUFFER / OrvanReceiver::MEBIBYTES) {
          bufferSize = OrvanReceiver::MAX_BUFFER;
          std::cout << "(buffer size capped to 32GB)" << std::endl;
        } else {
          bufferSize = mb * OrvanReceiver::MEBIBYTES;
        }
        break;
      }
      case 'B': {
        const uint64_t mb = readMegabytes('B');
        // Saturates where the product would not fit 64 bits; a wrapped product could become a tiny
        // limit.
        byteLimit = mb > UINT64_MAX / OrvanReceiver::MEBIBYTES
                        ? UINT64_MAX
                        : mb * OrvanReceiver::MEBIBYTES;
        break;
      }
      case 'c':
        controller = arg_ctrladdr(optarg);
        break;
      case 'D':
        keepGoingWhenFull = true;
        break;
      case 'I':
        useInterrupt = true;
        break;
      case 't': {
        int32_t secs = 0;
        if (read_number(optarg, &secs) != NumberRead::kOk) arg_error('t');
        timeLimit = secs;
        break;
      }
      case 'V':
        show_version(VERSION_ID);
        return 0;
      default:
        usage();
        return 0;
    }
  }
  if (timeLimit == 0) timeLimit = MAX_DAQ_TIME;

  if (optind >= argc) {
    std::cout << "### Datastream address parameter required" << std::endl;
    return 1;
  }
  // Needs the controller address from -c for its comparison with the source address, so it can
  // only run after the options are read.
  orvan4::SourceList sources =
      orvan4::parseSources(argv[optind], controller, std::cout);
  std::vector<orvan4::Destination> destinations;
  for (int i = optind + 1; i < argc; ++i) {
    if (!orvan4::parseDestination(argv[i], &destinations, std::cout)) return 1;
  }
  std::cout << (destinations.empty() ? "Receive ORVAN4 data"
                                     : "Forward ORVAN4 data")
            << std::endl;
  // From here on index i names the same source in sources.numbers, destinations, receivers,
  // senders and errorsSeen; the loops below rely on equal lengths without checking again.
  if (destinations.size() != sources.numbers.size()) {
    std::cout << "### Define a destination for each source" << std::endl;
    return 1;
  }
  // A second receiver on a card would reset it and point its DMA at its own
  // ring: the first would stop without a word.
  if (sources.mode == orvan4::SourceMode::kPcie) {
    std::set<unsigned> cards;
    for (unsigned card : sources.numbers) {
      // insert() reports false in .second for a number already present, so "0,1,0" is refused at
      // its third entry.
      if (cards.insert(card).second) continue;
      std::cout << "### PCIe stream " << card << " is named twice: one receiver per card"
                << std::endl;
      return 1;
    }
  }

  // Has to come before the first receiver is constructed and stay in force until the last sender
  // has started. The failure exits in between need no unblocking, as they end the process.
  blockStopSignals(true);
  std::vector<OrvanReceiver*> receivers;
  for (size_t i = 0; i < sources.numbers.size(); ++i) {
    OrvanReceiver* receiver =
        createReceiver(sources, sources.numbers[i], bufferSize);
    receivers.push_back(receiver);
    // Failure has two forms: an error recorded by the constructor, tested here, and an exception
    // from the calls in the try block below.
    if (receiver->hasError()) {
      std::cout << "### " << receiver->errorString() << std::endl;
      failWithComponentsRunning();
    }
    try {
      receiver->start();
      receiver->setUseInterrupt(useInterrupt);
    } catch (const std::exception& e) {
      receiver->addToErrorString(e.what());
      std::cout << "### " << receiver->errorString() << std::endl;
      failWithComponentsRunning();
    }
    // Each receiver is given the whole limit, not a share of it.
    receiver->setBytesToDaq(byteLimit);
    std::cout << "Started ORVAN4 receiver " << i
              << " (buffersize=" << receiver->bufferSize() / OrvanReceiver::MEBIBYTES
              << "MiB)" << std::endl;
  }
  // A sender keeps working with its receiver while it runs, so that receiver has to exist first
  // and be deleted later.
  std::vector<DataSender*> senders;
  for (size_t i = 0; i < destinations.size(); ++i) {
    DataSender* sender = new DataSender(
        destinations[i].host, destinations[i].port, receivers[i], std::cout);
    senders.push_back(sender);
    if (sender->hasError()) {
      std::cout << "### " << sender->errorString() << std::endl;
      failWithComponentsRunning();
    }
    sender->start();
    std::cout << "Started DataSender " << i << std::endl;
  }
  blockStopSignals(false);

  // Errors that arise while the receivers run, each printed once.
  std::vector<size_t> errorsSeen(receivers.size(), 0);
  // errorsSeen holds one position per receiver, which errorsSince moves on; a second call without
  // new errors prints nothing.
  const auto printNewErrors = [&] {
    for (size_t i = 0; i < receivers.size(); ++i) {
      const std::string news = receivers[i]->errorsSince(&errorsSeen[i]);
      if (!news.empty()) std::cout << "### " << news << std::endl;
    }
  };
  std::cout << std::fixed << std::setprecision(1);
  orvan4::StatusTable table(receivers.size(), byteLimit);
  int64_t step = 0;
  bool stopping = false;
  // One round is a tick of half a second. With step 0 the buffers are checked and step becomes 1;
  // the next round skips that check, makes step 2 and prints the status for second 1. Each of the
  // two jobs thus runs once a second, in alternate rounds.
  while (Running.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    if (step % 2 == 0) {
      for (size_t i = 0; i < receivers.size(); ++i) {
        // This flag remembers a full buffer that may have drained since, whereas bufferFull()
        // tells whether it is full now. Resetting the flag below makes each occurrence print once.
        if (!receivers[i]->bufferFullOccurred()) continue;
        std::cout << "## FULL occurred ##"
                  << (receivers[i]->bufferFull() ? " (buffer full)" : "")
                  << std::endl;
        receivers[i]->resetBufferFullOccurred();
        if (!keepGoingWhenFull) {
          stopping = true;
          for (size_t j = 0; j < receivers.size(); ++j) {
            // Only the other receivers are stopped here; the one that filled up gets its stop()
            // after the loop. The loop itself goes on, so the table keeps reporting with stopping
            // set.
            if (j != i) receivers[j]->stop();
          }
        }
      }
    }

    printNewErrors();
    ++step;
    if (step % 2 == 0) {
      std::vector<orvan4::SourceStatus> status;
      for (size_t i = 0; i < receivers.size(); ++i) {
        // The counters are read one after another while the threads run, so the values of one row
        // need not belong to exactly the same instant.
        status.push_back({receivers[i]->id(), receivers[i]->bytesReceived(),
                          senders[i]->bytesHandled(),
                          receivers[i]->bufferFullPercentage(),
                          receivers[i]->bufferWrapCount(),
                          receivers[i]->datagramsDropped(),
                          receivers[i]->datagramsTruncated()});
      }
      // A false result is what ends the loop after a stop rule has fired; stopping alone does not
      // end it.
      if (!table.report(static_cast<int>(step / 2), stopping, status,
                        std::cout)) {
        Running.store(false);
      }
    }

    // Time is counted in ticks: -t 10 fires when step reaches 20. The test stays true in later
    // rounds, so the stopping guard keeps the receivers from being stopped again each time.
    if (step >= 2 * timeLimit) {
      if (!stopping) {
        for (OrvanReceiver* receiver : receivers) receiver->stop();
      }
      stopping = true;
    }
  }

  std::cout << "**STOP**" << std::endl;
  // Nothing more comes in; the forwarders send what the rings still hold,
  // and only then are the totals final.
  for (OrvanReceiver* receiver : receivers) receiver->stop();
  printNewErrors();
  // One deadline covers the whole group: a slow first sender uses up time that the next ones would
  // have had.
  const auto deadline =
      std::chrono::steady_clock::now() + DataSender::kFinishBound;
  for (size_t i = 0; i < senders.size(); ++i) {
    if (senders[i]->finish(deadline)) continue;
    // With 1000 bytes received, 700 sent and 100 dropped, 200 are left. The receivers are stopped
    // by now, so the first figure no longer grows.
    const uint64_t left = receivers[i]->bytesReceived() -
                          senders[i]->bytesHandled() - senders[i]->bytesDropped();
    std::cout << "### DataSender " << i << ": " << left
              << " bytes not sent within " << DataSender::kFinishBound.count()
              << " s" << std::endl;
  }
  for (size_t i = 0; i < receivers.size(); ++i) {
    uint64_t received = receivers[i]->bytesReceived();
    uint64_t sent = senders[i]->bytesHandled();
    uint64_t dropped = senders[i]->bytesDropped();
    // MB here is 1000000 bytes, rounded down, unlike the MEBIBYTES unit of -b and -B; 1999999 B
    // shows as 1 MB, so the exact count stands beside it.
    std::cout << "-> Totals #" << i << ": Recvd " << received / 1000000
              << " MB (" << received << " B), Sent " << sent / 1000000
              << " MB (" << sent << " B)";
    if (dropped > 0) {
      std::cout << ", Dropped " << dropped / 1000000 << " MB (" << dropped
                << " B)";
    }
    // Lost on the way into the ring: dropped datagrams are in no count
    // above, cut ones only with what arrived.
    if (receivers[i]->datagramsDropped() > 0) {
      std::cout << ", Kernel dropped " << receivers[i]->datagramsDropped()
                << " datagrams";
    }
    if (receivers[i]->datagramsTruncated() > 0) {
      std::cout << ", Cut " << receivers[i]->datagramsTruncated()
                << " datagrams longer than " << orvan4::OrvanIpReceiver::MAX_DATAGRAM
                << " B";
    }
    // Read but refused by a full ring: a script looks for this suffix, as
    // the exit code stays 0.
    if (receivers[i]->blocksRefused() > 0) {
      std::cout << ", Ring full: " << receivers[i]->blocksRefused()
                << " datagrams (" << receivers[i]->bytesRefused() << " B) refused";
    }
    std::cout << std::endl;
  }
  // Senders go first, since each was built on a pointer to its receiver.
  for (DataSender* sender : senders) delete sender;
  for (OrvanReceiver* receiver : receivers) delete receiver;
  std::cout << "Exiting.." << std::endl;
  return 0;
}
