// acqrecv run as a program: its options and refusals, and receive-and-
// forward runs on 127.0.0.1 with the simulated board's UDP stream going in
// and a UDP sink of the test's own checking every forwarded byte. Runs that
// need a board on its standard port, a name that must not resolve or a
// forwarder held back at start-up happen inside namespaces of their own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimBoard.h"
#include "SimBoardUdpStream.h"
#include "daq_test_support.h"
#include "loopback_testing.h"
#include "options.h"
#include "options_testing.h"
#include "program_testing.h"
#include "temp_dir_testing.h"

// The option reporters call the program's help text; this test never does.
void usage() {}

namespace {

using orvan4test::Process;
using orvan4test::ProgramRun;
using orvan4test::runProgram;

const std::string kAcqrecv = std::string(O4_BIN_DIR) + "/src/acqrecv";
constexpr uint64_t kMiB = 1 << 20;

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One line of the status table.
struct Row {
  int second = 0;
  int port = 0;
  std::string received;  // as shown: bytes, or MB with one decimal
  std::string sent;
  int wraps = 0;
};

std::vector<Row> rowsOf(const std::string& out) {
  std::vector<Row> rows;
  for (const std::string& line : daqtest::lines(out)) {
    std::istringstream in(line);
    Row row;
    double receiveRate, sendRate;
    int percent;
    if (line.size() > 5 && line[4] != ' ' &&
        (in >> row.second >> row.port >> receiveRate >> sendRate >> row.received >> row.sent >>
         percent >> row.wraps))
      rows.push_back(row);
  }
  return rows;
}

// A total as the table shows it, in bytes (MB rounded to 100 kB).
double bytesShown(const std::string& total) {
  return std::stod(total) * (total.find('.') != std::string::npos ? 1e6 : 1);
}

std::string totalsLine(int source, uint64_t received, uint64_t sent) {
  return "-> Totals #" + std::to_string(source) + ": Recvd " + std::to_string(received / 1000000) +
         " MB (" + std::to_string(received) + " B), Sent " + std::to_string(sent / 1000000) + " MB (" +
         std::to_string(sent) + " B)\n";
}

class AcqrecvTest : public orvan4test::TempDirTest {
 protected:
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), kAcqrecv);
    return std::make_unique<Process>(args, dir_);
  }
  // acqrecv run to its end.
  ProgramRun run(const std::vector<std::string>& args) { return runProgram(kAcqrecv, args, dir_); }
  // Waits until every receiver and forwarder has started.
  static void awaitRunning(const Process& p, int sources = 1) {
    const std::string last = "Started DataSender " + std::to_string(sources - 1) + "\n";
    ASSERT_TRUE(daqtest::waitForText(p.outPath(), last)) << daqtest::readFile(p.outPath());
  }
  // The board's stream to a local port, paced so that no socket overflows.
  static std::unique_ptr<orvan4sim::UdpStreamGenerator> stream(uint16_t port, uint64_t bytes,
                                                               uint64_t rate) {
    orvan4sim::UdpStreamConfig config;
    config.port = port;
    config.totalBytes = bytes;
    config.rateBytesPerSecond = rate;
    auto generator = std::make_unique<orvan4sim::UdpStreamGenerator>(config);
    std::string error;
    EXPECT_TRUE(generator->start(&error)) << error;
    return generator;
  }
  static std::string joined(const std::vector<std::string>& datagrams) {
    std::string bytes;
    for (const std::string& d : datagrams) bytes += d;
    return bytes;
  }
  static void expectStreamPrefix(const std::string& bytes) {
    std::string error;
    EXPECT_TRUE(orvan4sim::verifyStreamBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             bytes.size(), 0, &error))
        << error;
  }
};

// ---------------------------------------------------------------------------
// Command line

std::string helpText() {
  return "acqrecv version 21051900\n"
         "Stream data from ORVAN4 source(s) to designated host(s) plus port.\n"
         "Acquisition duration can be set in seconds, or depends on the amount\n"
         "of data to acquire.\n"
         "Every second a status line is displayed with data rates, data totals\n"
         "and memory buffer status.\n"
         "\n"
         "Usage: acqrecv [-h|V] [-D] [-b <size>] [-B <mb>] [-I] [-t <secs>] [-c <caddr>]\n"
         "               <src-address> <dst-address> [<dst-address>..]\n"
         "\n"
         "  -h         : Show this help text.\n"
         "  -V         : Show version.\n"
         "  -D         : Debug mode on, i.e. output some additional info;\n"
         "               continue when memory buffer overflows.\n"
         "  -b <size>  : Receive buffer memory size (from cmem_rcc or heap) to use,\n"
         "               in MB (default 1024, max 32768).\n"
         "  -B <mb>    : Amount of data to acquire in MB\n"
         "               (by default DAQ is buffer-full or time limited).\n"
         "               DAQ duration is unlimited unless explicitly set by option -t\n"
         "               or until a buffer(-almost)-full condition arises.\n"
         "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
         "               or select by number from this predefined list:\n" +
         orvan4test::ctrlAddrLines() +
         "               (only used to compare to <src-address>.\n"
         "  -I         : use (PCIe) interrupts to receive data (default: polling)\n"
         "  -t <secs>  : Number of seconds to run the data acquisition (default: 0=unlimited)\n"
         "               (also applies in combination with option -B).\n"
         "               Input of data is halted and when writing to file,\n"
         "               all data received is saved, before the application exits.\n"
         "               Select 0 for unlimited duration of acquisition.\n"
         " <src-address>: Datastream address(es): stream numbers separated by ',' (no spaces)\n"
         "               for PCIe streams, e.g. \"0,1\", or IP-number plus port(s),\n"
         "               e.g. \"192.0.2.20:8192,8193\".\n"
         "               NB: if <address> is the same as the Controller address (option -c)\n"
         "               the 'SC' (SlowControl) data path is used, i.e.:\n"
         "               port 0: from PACKETREADBOTTOM register (ca.50KB/s),\n"
         "               port 1: from PACKETREADTOP register (ca.50KB/s),\n"
         "               port 2: from ORVAN4 Controller 'SC stream' (ca.500KB/s).\n"
         " <dst-address>:\n"
         "               Addresses in the form <hostname>:<port>, for example:\n"
         "               \"daq-pc:8000\" or \"192.0.2.30:1024\",\n"
         "               one destination for each given source address.\n";
}

struct CommandLineCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
};

// Everything here ends before a receiver is made.
TEST_F(AcqrecvTest, CommandLineRefusalsHelpAndVersion) {
  const std::string help = helpText();
  const std::string noDestination = "Receive ORVAN4 data\n### Define a destination for each source\n";
  std::string addressList = "Select one of:\n";
  for (size_t i = 0; i < CtrlAddr.size(); ++i)
    addressList += "  " + std::to_string(i) + " = " + CtrlAddr[i] + "\n";
  const std::vector<CommandLineCase> cases = {
      {{"-h"}, 0, help},
      {{"-x", "127.0.0.1"}, 0, help},  // an option the parser rejects
      {{"127.0.0.1", "-b"}, 0, help},   // getopt permutes: -b lacks its value
      {{"-V", "-b", "x"}, 0, "Version 21051900\n"},
      {{"-b", "x", "127.0.0.1"}, 1, "### -b: error in argument\n" + help},
      {{"-b", "99999999999999999999", "127.0.0.1"}, 1, "### -b: error in argument\n" + help},
      {{"-B", "many", "127.0.0.1"}, 1, "### -B: error in argument\n" + help},
      {{"-t", "", "127.0.0.1"}, 1, "### -t: error in argument\n" + help},
      {{"-t", "2147483648", "127.0.0.1"}, 1, "### -t: error in argument\n" + help},
      {{"-c", "3", "127.0.0.1"}, 1, addressList + "### -c: argument not in range (0..2)\n"},
      {{"-c", "-1", "127.0.0.1"}, 1, addressList + "### -c: argument not in range (0..2)\n"},
      {{"-c", "board", "127.0.0.1"}, 1, "### -c: error in argument\n" + help},
      {{"-c", "2x", "127.0.0.1"}, 1, "ORVAN4 Controller @ " + CtrlAddr[2] + "\n" + noDestination},
      {{"-c", "10.1.2.3", "127.0.0.1"}, 1, noDestination},
      {{"-b", "40000", "-B", "18446744073709551615", "127.0.0.1"}, 1,
       "(buffer size capped to 32GB)\n" + noDestination},
      // A number is the whole value: nothing after it, nothing left out,
      // no negative size.
      {{"-b", "1G", "127.0.0.1"}, 1, "### -b: error in argument\n" + help},
      {{"-b", "", "127.0.0.1"}, 1, "### -b: error in argument\n" + help},
      {{"-b", "-1", "127.0.0.1"}, 1, "### -b: error in argument\n" + help},
      {{"-B", "16M", "127.0.0.1"}, 1, "### -B: error in argument\n" + help},
      {{"-B", "-1", "127.0.0.1"}, 1, "### -B: error in argument\n" + help},
      {{"-t", "1s", "127.0.0.1"}, 1, "### -t: error in argument\n" + help},
      {{"-t", "0x10", "127.0.0.1"}, 1, "### -t: error in argument\n" + help},
      {{"-D", "-I", "-t", "5"}, 1, "### Datastream address parameter required\n"},
      {{"127.0.0.1:70000,x", "h:x", "h:99999"},
       1,
       "### Invalid port number: 70000\n### No valid port number: x\n"
       "### No valid port number: x\n### Invalid port number: 99999\n" +
           noDestination},
      // Source items are read as far as they are numbers; destination ports
      // are read whole.
      {{"127.0.0.1:9000x", "h:9000x", "h:", "h:-1", "h:99999999999"},
       1,
       "### No valid port number: 9000x\n### No valid port number: \n"
       "### Invalid port number: -1\n### Invalid port number: 99999999999\n" +
           noDestination},
      {{"127.0.0.1:5000", "nocolon"}, 1, "### Expecting <hostname|address>:<port>, got: nocolon\n"},
      {{"0,1", "127.0.0.1:9"}, 1, "Forward ORVAN4 data\n### Define a destination for each source\n"},
  };
  for (const CommandLineCase& c : cases) {
    std::string joinedArgs;
    for (const std::string& a : c.args) joinedArgs += " '" + a + "'";
    SCOPED_TRACE("acqrecv" + joinedArgs);
    const ProgramRun ended = run(c.args);
    EXPECT_EQ(ended.exitCode, c.exitCode);
    EXPECT_EQ(ended.out, c.out);
  }
}

// ---------------------------------------------------------------------------
// Runs on loopback

// Every byte of the board's stream reaches the sink in order, through a ring
// that wraps several times; with -B the receiver stores the block that
// reaches the limit and one more, and the run ends by itself once the
// forwarder has drained the ring and two seconds passed without change.
TEST_F(AcqrecvTest, ForwardsEveryByteInOrderUpToTheByteLimit) {
  struct Case {
    uint64_t streamBytes;
    const char* limitMb;
    uint64_t expected;
  };
  const Case cases[] = {
      {6 * kMiB, "6", 6 * kMiB},         // all of it, 3 times round a 2 MiB ring
      {3 * kMiB, "1", kMiB + 8192},      // one 8 KiB datagram past the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-B ") + c.limitMb);
    daqtest::UdpSink sink;
    const uint16_t port = daqtest::freePort();
    std::unique_ptr<Process> acqrecv =
        start({"-b", "2", "-B", c.limitMb, loopback(port), loopback(sink.port())});
    awaitRunning(*acqrecv);
    auto generator = stream(port, c.streamBytes, 4 * kMiB);
    const std::string received = joined(sink.receive(c.expected));
    generator->wait();
    ASSERT_EQ(acqrecv->wait(), 0);
    const std::string out = acqrecv->out();
    EXPECT_EQ(received.size(), c.expected) << out;
    expectStreamPrefix(received);
    EXPECT_NE(out.find("Started ORVAN4 receiver 0 (buffersize=2MiB)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("**STOP**\n" + totalsLine(0, c.expected, c.expected) + "Exiting..\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("###"), std::string::npos) << out;
    EXPECT_EQ(out.find("FULL"), std::string::npos) << out;
    // The end: the last two seconds changed nothing.
    const std::vector<Row> rows = rowsOf(out);
    ASSERT_GE(rows.size(), 3u) << out;
    for (size_t i = rows.size() - 2; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].received, rows[i - 1].received) << out;
      EXPECT_EQ(rows[i].sent, rows[i - 1].sent) << out;
    }
    EXPECT_EQ(rows.back().wraps, static_cast<int>(c.expected / (2 * kMiB))) << out;
  }
}

// A run without data: the time limit (negative: reached at the first step)
// stops the receiver, the next two seconds are quiet, the run ends.
TEST_F(AcqrecvTest, QuietRunWithTheWholeOutput) {
  daqtest::UdpSink sink;
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  const ProgramRun ended = run({"-b", "1", "-t", "-1", loopback(port), loopback(sink.port())});
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_EQ(ended.out,
            "Forward ORVAN4 data\n"
            "OrvanReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n"
            "OrvanIpReceiver" + p + " @ 127.0.0.1:" + p + "\n"
            "Started ORVAN4 receiver 0 (buffersize=1MiB)\n"
            "DataSender" + p + " @ 127.0.0.1:" + std::to_string(sink.port()) + " (127.0.0.1)\n"
            "Started DataSender 0\n"
            " Secs | Port | Recvd[MB/s] | Sent[MB/s] | Tot[(M)B] | Sent[(M)B] | Buf[%]| Wrap \n"
            "------|------|-------------|------------|-----------|-----------|-------|------\n"
            "    1  " + std::string(5 - p.size(), ' ') + p +
            "         0.0          0.0             0           0      0       0\n"
            "    2  " + std::string(5 - p.size(), ' ') + p +
            "         0.0          0.0             0           0      0       0\n"
            "**STOP**\n" + totalsLine(0, 0, 0) + "Exiting..\n");
}

// At the time limit the receivers stop while the board keeps sending; the
// forwarder still drains all that was received, and the run ends two quiet
// seconds later at the earliest.
TEST_F(AcqrecvTest, TimeLimitStopsReceivingButForwardsWhatCame) {
  daqtest::UdpSink sink;
  const uint16_t port = daqtest::freePort();
  std::unique_ptr<Process> acqrecv = start({"-b", "1", "-t", "1", loopback(port), loopback(sink.port())});
  awaitRunning(*acqrecv);
  auto generator = stream(port, 0, kMiB);
  std::string received;
  std::thread reader([&] { received = joined(sink.receive(SIZE_MAX, 1500)); });
  const int exitCode = acqrecv->wait();
  const uint64_t sentByBoard = generator->bytesSent();
  reader.join();
  ASSERT_EQ(exitCode, 0);
  const std::string out = acqrecv->out();
  expectStreamPrefix(received);
  EXPECT_LT(received.size(), sentByBoard);
  EXPECT_NE(out.find(totalsLine(0, received.size(), received.size())), std::string::npos) << out;
  const std::vector<Row> rows = rowsOf(out);
  ASSERT_GE(rows.size(), 3u) << out;
  EXPECT_EQ(rows[0].second, 1);
  EXPECT_EQ(rows.back().received, rows[rows.size() - 2].received) << out;
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal) end a run that has no
// limit, mid-stream: the handler's line, then at the end of the current step
// "**STOP**"; the forwarder sends what its ring still holds before the
// totals are printed, so they are final: what was received was sent, and
// the sink got exactly that.
TEST_F(AcqrecvTest, SignalsEndTheRunWithFinalTotals) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    daqtest::UdpSink sink;
    const uint16_t port = daqtest::freePort();
    std::unique_ptr<Process> acqrecv = start({"-b", "8", loopback(port), loopback(sink.port())});
    awaitRunning(*acqrecv);
    // Slow enough that the sink's queue rides out a stalled reader under load.
    auto generator = stream(port, 0, 4 * kMiB);
    std::string received;
    std::thread reader([&] { received = joined(sink.receive(SIZE_MAX, 1500)); });
    ASSERT_TRUE(daqtest::waitForText(acqrecv->outPath(), "------\n")) << acqrecv->out();
    acqrecv->signal(signal);
    const int exitCode = acqrecv->wait();
    generator->stop();
    reader.join();
    EXPECT_EQ(exitCode, 0);
    const std::string out = acqrecv->out();
    const size_t pressed = out.find(" CTRL-C pressed\n");
    const size_t stop = out.find("**STOP**\n" + totalsLine(0, received.size(), received.size()) +
                                 "Exiting..\n");
    ASSERT_NE(pressed, std::string::npos) << out;
    ASSERT_NE(stop, std::string::npos) << "sink got " << received.size() << "\n" << out;
    EXPECT_LT(pressed, stop) << out;
    EXPECT_GT(received.size(), 0u);
    expectStreamPrefix(received);
  }
}

// Standard output into a pipe whose reader goes away once the run has
// started (as `| head` does): acqrecv no longer writes there but receives
// and forwards everything up to its byte limit and ends as usual. (The ring
// and the sink's queue each hold the whole stream, so no stall under load
// loses a byte.)
TEST_F(AcqrecvTest, ClosedOutputPipeNeverStopsTheForwarding) {
  daqtest::UdpSink sink;
  const uint16_t port = daqtest::freePort();
  orvan4test::OutputPipe out;
  Process acqrecv({kAcqrecv, "-b", "8", "-B", "4", loopback(port), loopback(sink.port())}, dir_,
                  out.writeEnd());
  out.closeWriteEnd();
  ASSERT_TRUE(out.readUntil("Started DataSender 0\n")) << out.text();
  out.closeReadEnd();
  auto generator = stream(port, 4 * kMiB, 2 * kMiB);
  const std::string received = joined(sink.receive(4 * kMiB));
  generator->wait();
  EXPECT_EQ(acqrecv.wait(), 0);
  EXPECT_EQ(received.size(), 4 * kMiB);
  expectStreamPrefix(received);
}

// A destination nobody listens on: the forwarder says so once and drops
// what is refused; discard mode (port 0) drops everything from the start.
// Either way the ring never runs full and the run ends normally.
TEST_F(AcqrecvTest, RefusedAndDiscardingDestinationsDrainTheRing) {
  struct Case {
    const char* what;
    uint16_t destinationPort;
    std::string line;
  };
  const uint16_t closedPort = daqtest::freePort();
  const Case cases[] = {
      {"refused", closedPort,
       "### DataSender%PORT% send(): \"Connection refused\"; dropping data until sending succeeds\n"},
      {"discard", 0, "DataSender%PORT% @ 0:0 (flushing)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = daqtest::freePort();
    std::string line = c.line;
    line.replace(line.find("%PORT%"), 6, std::to_string(port));
    std::unique_ptr<Process> acqrecv = start({"-b", "2", "-B", "4", loopback(port), loopback(c.destinationPort)});
    awaitRunning(*acqrecv);
    auto generator = stream(port, 4 * kMiB, 4 * kMiB);
    generator->wait();
    ASSERT_EQ(acqrecv->wait(), 0);
    const std::string out = acqrecv->out();
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("-> Totals #0: Recvd 4 MB (4194304 B), Sent "), std::string::npos) << out;
    EXPECT_EQ(out.find("FULL"), std::string::npos) << out;
  }
}

// A destination that starts late: until then refused blocks are dropped
// (one line), from then on every byte reaches it, up to the end of the
// stream; the totals count what was dropped, and nothing is left over.
TEST_F(AcqrecvTest, DestinationStartingLateGetsTheDataFromThenOn) {
  const uint16_t port = daqtest::freePort(), sinkPort = daqtest::freePort();
  const uint64_t streamBytes = 8 * kMiB;
  std::unique_ptr<Process> acqrecv =
      start({"-b", "4", "-B", "8", loopback(port), loopback(sinkPort)});
  awaitRunning(*acqrecv);
  auto generator = stream(port, streamBytes, 2 * kMiB);
  const std::string p = std::to_string(port);
  const std::string refused = "### DataSender" + p +
                              " send(): \"Connection refused\"; dropping data until sending succeeds\n";
  ASSERT_TRUE(daqtest::waitForText(acqrecv->outPath(), refused)) << acqrecv->out();
  daqtest::UdpSink sink(sinkPort);
  ASSERT_EQ(sink.port(), sinkPort) << "the port was taken meanwhile";
  const std::vector<std::string> datagrams = sink.receive(SIZE_MAX, 4000);
  generator->wait();
  ASSERT_EQ(acqrecv->wait(), 0);
  const std::string out = acqrecv->out();

  // One stretch of the stream, without a gap, up to its end.
  ASSERT_FALSE(datagrams.empty()) << out;
  const std::string received = joined(datagrams);
  uint64_t word = 0, firstWord = 0;
  std::memcpy(&word, received.data(), sizeof word);
  ASSERT_TRUE(orvan4sim::streamWordIndex(word, &firstWord));
  std::string error;
  EXPECT_TRUE(orvan4sim::verifyStreamBytes(reinterpret_cast<const uint8_t*>(received.data()),
                                           received.size(), firstWord * 8, &error))
      << error;
  EXPECT_EQ(firstWord * 8 + received.size(), streamBytes);
  EXPECT_GT(received.size(), streamBytes / 4);

  EXPECT_EQ(out.find(refused), out.rfind(refused)) << out;
  EXPECT_EQ(out.find("now flushing"), std::string::npos) << out;
  const std::string totals = "-> Totals #0: Recvd 8 MB (8388608 B), Sent ";
  const size_t at = out.find(totals);
  ASSERT_NE(at, std::string::npos) << out;
  uint64_t sent = 0, dropped = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + at + totals.size(), "%*u MB (%lu B), Dropped %*u MB (%lu B)",
                        &sent, &dropped),
            2)
      << out;
  EXPECT_EQ(sent + dropped, streamBytes);
  EXPECT_NE(out.find("DataSender" + p + " send(): sending again; " + std::to_string(dropped) +
                     " bytes dropped\n"),
            std::string::npos)
      << out;
}

// A second receiver on a port already taken ends the program with its error
// while the first one runs.
TEST_F(AcqrecvTest, SamePortTwiceEndsWithTheBindError) {
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  const ProgramRun ended = run({"-b", "1", "127.0.0.1:" + p + "," + p, "127.0.0.1:9", "127.0.0.1:9"});
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_NE(ended.out.find("Started ORVAN4 receiver 0 (buffersize=1MiB)\n"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("### OrvanIpReceiver" + p + ": Binding to 127.0.0.1:" + p +
                           " failed; errno = Address already in use\n"),
            std::string::npos)
      << ended.out;
  EXPECT_EQ(ended.out.find("Started ORVAN4 receiver 1"), std::string::npos) << ended.out;
}

// ---------------------------------------------------------------------------
// Runs inside namespaces of their own

// A destination name that does not resolve (no name server can be reached
// from here) ends the program with the forwarder's error.
TEST_F(AcqrecvTest, UnresolvableDestinationEndsWithTheForwardersError) {
  RUN_INSIDE_OWN_NAMESPACES();
  const uint16_t port = daqtest::freePort();
  const ProgramRun ended = run({"-b", "1", loopback(port), "no-such-host.invalid:9000"});
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_NE(ended.out.find("Started ORVAN4 receiver 0"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("### DataSender" + std::to_string(port) + ": IP endpoint: "), std::string::npos)
      << ended.out;
  EXPECT_EQ(ended.out.find("Started DataSender"), std::string::npos) << ended.out;
}

// The name service held back: /etc/nsswitch.conf is a FIFO, so a forwarder
// whose destination is a name waits at its construction until the test
// releases it, and the receivers run without a consumer for as long as the
// test wants. The names come from a hosts file of the test's own.
class HeldNameService {
 public:
  HeldNameService(const std::string& dir, const std::string& hosts)
      : fifo_(dir + "/nsswitch.conf"), hosts_(dir + "/hosts") {
    std::ofstream(hosts_) << hosts;
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    EXPECT_EQ(mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(mount(fifo_.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);
  }
  ~HeldNameService() {
    done_ = true;
    if (server_.joinable()) server_.join();
    umount2("/etc/nsswitch.conf", MNT_DETACH);
    umount2("/etc/hosts", MNT_DETACH);
    unlink(fifo_.c_str());
  }
  // From now on every reader of /etc/nsswitch.conf gets a configuration
  // that looks names up in the hosts file only.
  void release() {
    server_ = std::thread([this] {
      const std::string config = "hosts: files\n";
      while (!done_) {
        const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);  // fails without a reader
        if (fd >= 0) {
          EXPECT_EQ(write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
          close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

 private:
  const std::string fifo_;
  const std::string hosts_;
  std::atomic<bool> done_{false};
  std::thread server_;
};

// A ring that runs full: "## FULL occurred ##"; without -D every other
// receiver stops then and the run ends by itself, with -D the other source
// keeps receiving until the time limit. The totals count the datagrams the
// full ring refused: with those it took and those the kernel dropped, they
// are all the board sent.
TEST_F(AcqrecvTest, FullBufferStopsTheOtherSourcesUnlessDebug) {
  RUN_INSIDE_OWN_NAMESPACES();
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "-D" : "without -D");
    HeldNameService names(dir_, "127.0.0.1 slowhost\n");
    daqtest::UdpSink sink0, sink1;
    const uint16_t port0 = daqtest::freePort(), port1 = daqtest::freePort();
    std::vector<std::string> args = {"-b", "1", "-t", "4"};
    if (debug) args.push_back("-D");
    args.insert(args.end(), {"127.0.0.1:" + std::to_string(port0) + "," + std::to_string(port1),
                             "slowhost:" + std::to_string(sink0.port()), loopback(sink1.port())});
    std::unique_ptr<Process> acqrecv = start(args);
    ASSERT_TRUE(daqtest::waitForText(acqrecv->outPath(), "Started ORVAN4 receiver 1")) << acqrecv->out();
    auto steady = stream(port1, 0, 256 * 1024);
    // Twice the ring into source 0 while nothing drains it.
    stream(port0, 2 * kMiB, 16 * kMiB)->wait();
    names.release();
    awaitRunning(*acqrecv, 2);
    ASSERT_EQ(acqrecv->wait(), 0);
    steady->stop();
    const std::string out = acqrecv->out();
    EXPECT_NE(out.find("## FULL occurred ##"), std::string::npos) << out;
    uint64_t received = 0, refused = 0, refusedBytes = 0, kernelDropped = 0;
    const size_t totals = out.find("-> Totals #0: ");
    ASSERT_NE(totals, std::string::npos) << out;
    const std::string line = out.substr(totals, out.find('\n', totals) - totals);
    ASSERT_EQ(std::sscanf(line.c_str(), "-> Totals #0: Recvd %*u MB (%lu B)", &received), 1) << line;
    const size_t full = line.find(", Ring full: ");
    ASSERT_NE(full, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + full, ", Ring full: %lu datagrams (%lu B) refused",
                          &refused, &refusedBytes),
              2)
        << line;
    const size_t dropped = line.find(", Kernel dropped ");
    if (dropped != std::string::npos)
      std::sscanf(line.c_str() + dropped, ", Kernel dropped %lu", &kernelDropped);
    EXPECT_GT(refused, 0u) << line;
    EXPECT_EQ(refusedBytes, refused * 8192) << line;
    EXPECT_EQ(received + refusedBytes + kernelDropped * 8192, 2 * kMiB) << line;
    std::vector<Row> source1;
    for (const Row& row : rowsOf(out))
      if (row.port == port1) source1.push_back(row);
    ASSERT_GE(source1.size(), 3u) << out;
    if (debug) {
      EXPECT_GE(source1.back().second, 4) << out;
      EXPECT_GT(bytesShown(source1.back().received), bytesShown(source1.front().received)) << out;
    } else {
      for (const Row& row : source1) EXPECT_EQ(row.received, source1.back().received) << out;
    }
  }
}

// Whether every thread of the process is stopped (by SIGSTOP).
bool allThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name in parentheses.
    const size_t state = line.rfind(") ");
    if (state == std::string::npos || line.size() < state + 3 || line[state + 2] != 'T')
      return false;
    ++threads;
  }
  return threads > 0;
}

// acqrecv is held (stopped, as a suspended job or a debugger holds it) while
// the board sends more than the socket's queue holds: the kernel drops the
// rest. Datagrams longer than 16 KiB are cut. Both show in a status line
// once they are known, and in the totals; the ring takes exactly what the
// kernel kept.
TEST_F(AcqrecvTest, KernelDropsAndCutDatagramsShowInStatusAndTotals) {
  const uint16_t port = daqtest::freePort();
  std::unique_ptr<Process> acqrecv = start({"-b", "64", loopback(port), "127.0.0.1:0"});
  awaitRunning(*acqrecv);
  acqrecv->signal(SIGSTOP);
  ASSERT_TRUE(orvan4test::waitFor([&] { return allThreadsStopped(acqrecv->pid()); }));
  const uint64_t sent = orvan4test::overflowUdpQueue(port, [](uint64_t i) {
    return daqtest::bytesOf(daqtest::words(8, i * 8));
  });
  const uint64_t drops = orvan4test::udpSocketState(port).drops;
  ASSERT_GT(drops, 0u);
  acqrecv->signal(SIGCONT);
  ASSERT_TRUE(
      orvan4test::waitFor([&] { return orvan4test::udpSocketState(port).queuedBytes == 0; }));
  // The first of these brings the kernel's count.
  daqtest::sendUdp(port, daqtest::bytesOf(daqtest::words(3 * 32768 / 8)), 32768);
  const std::string source = "### Port " + std::to_string(port) + ": ";
  EXPECT_TRUE(daqtest::waitForText(acqrecv->outPath(),
                                   source + "the kernel dropped " + std::to_string(drops) +
                                       " datagrams so far (the socket's receive queue was full)\n"))
      << acqrecv->out();
  EXPECT_TRUE(daqtest::waitForText(acqrecv->outPath(),
                                   source + "3 datagrams longer than 16384 bytes were cut to "
                                            "that size so far\n"))
      << acqrecv->out();
  acqrecv->signal(SIGINT);
  ASSERT_EQ(acqrecv->wait(), 0);
  const std::string out = acqrecv->out();
  const uint64_t received = (sent - drops) * 64 + 3 * 16384;
  const std::string totals = "-> Totals #0: Recvd " + std::to_string(received / 1000000) + " MB (" +
                             std::to_string(received) + " B), Sent ";
  const std::string losses = ", Kernel dropped " + std::to_string(drops) +
                             " datagrams, Cut 3 datagrams longer than 16384 B\n";
  const size_t at = out.find(totals);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find('\n', at) - losses.size() + 1, losses.size()), losses) << out;
}

// The slow-control source: -c names the board, the source has the same
// address; port 2 forwards the board's packet stream, port 0 the packets
// polled from the bottom packet-readout register (PACKET3 first, empty
// packets skipped). The board listens on its standard port here, which is
// why this runs in a network namespace of its own.
TEST_F(AcqrecvTest, SlowControlSourceForwardsTheBoardsPackets) {
  RUN_INSIDE_OWN_NAMESPACES();
  orvan4sim::SimBoard board(1);
  board.start("127.0.0.1:50051");
  orvan4sim::PacketStreamScript script;
  for (uint64_t m = 0; m < 64; ++m) {
    std::vector<uint64_t> words;
    for (uint64_t k = 0; k < 4; ++k) words.push_back(orvan4sim::streamWord(4 * m + k));
    script.messages.push_back(words);
  }
  board.state().setPacketStream(script);
  // Read r holds stream words 3r..3r+2 as PACKET3, PACKET2 and PACKET0.
  for (uint64_t r = 0; r < 16; ++r) {
    const uint64_t w = 3 * r;
    board.state().queuePacketRead(0, 0x4203, {orvan4sim::streamWord(w + 2), orvan4sim::kEmptyPacket,
                                              orvan4sim::streamWord(w + 1), orvan4sim::streamWord(w)});
  }

  struct Case {
    const char* port;
    const char* name;
    uint64_t bytes;
  };
  for (const Case& c : {Case{"2", "OrvanScReceiver-STREAM", 64 * 32}, Case{"0", "OrvanScReceiver-BOT", 16 * 24}}) {
    SCOPED_TRACE(c.name);
    daqtest::UdpSink sink;
    const ProgramRun ended =
        run({"-b", "1", "-t", "2", "-c", "127.0.0.1", std::string("127.0.0.1:") + c.port, loopback(sink.port())});
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
    const std::string received = joined(sink.receive(c.bytes, 500));
    EXPECT_NE(ended.out.find(std::string(c.name) + " @ 127.0.0.1:" + c.port + "\n"), std::string::npos)
        << ended.out;
    EXPECT_NE(ended.out.find(totalsLine(0, c.bytes, c.bytes)), std::string::npos) << ended.out;
    ASSERT_EQ(received.size(), c.bytes);
    expectStreamPrefix(received);
  }
  EXPECT_EQ(board.state().queuedPacketReads(0, 0x4203), 0u);
}

}  // namespace
