// acqserver under faults, as a client meets them: a ring that runs full, a
// full disk and run files that cannot be opened end the run with one error
// line in the log file and in GetLogging, and the files hold exactly what
// was written; datagrams the kernel dropped or cut are logged while they
// grow and at the end of the run; a forwarder rides out a route outage, and
// one that gave up is logged once while the run goes on; Stop reports the
// run it stopped while user data comes in; rings beyond the memory
// available and user data beyond its limit are refused.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimBoard.h"
#include "acqserver_fault_testing.h"
#include "daq.grpc.pb.h"
#include "daq_test_support.h"
#include "program_testing.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

namespace {

using namespace acqservertest;

// The run's writer waits 2 s for the board's readout mode when it opens its
// file, so the 2 MiB that wait in the socket fill the 1 MiB ring meanwhile.
TEST_F(AcqServerFaultTest, RingThatRanFullEndsTheRun) {
  orvan4sim::SimBoard board;
  board.start();
  startServer();
  const std::string port = std::to_string(daqtest::freePort());
  config("udp=127.0.0.1:" + port + ",buffer=1,file=full/run,nodate,board=" +
         board.address());
  board.calls().setFault("ReadoutGetConfig",
                         orvan4sim::Fault::delayed(std::chrono::seconds(2)));
  const std::string sent = daqtest::bytesOf(daqtest::words((2 << 20) / 8));
  daqtest::sendUdp(static_cast<uint16_t>(std::stoi(port)), sent);
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  ASSERT_TRUE(awaitIdle());
  const FinalStatus final = stop();
  // The line counts the datagrams the full ring had refused by then.
  const std::string ranFull = "DAQ error: stream 0 (receiver id " + port +
                              "): its ring buffer of 1048576 bytes ran full and takes no "
                              "more data; the run ends, Ring full: ";
  const std::string log = daqtest::readFile(logFile());
  // The counts of the line that begins with prefix: "<n> datagrams (<b> B)
  // refused", then end.
  const auto refusals = [&log](const std::string& prefix, const std::string& end) {
    std::pair<uint64_t, uint64_t> counts{0, 0};
    const size_t at = log.find(prefix);
    EXPECT_NE(at, std::string::npos) << prefix << "\n" << log;
    if (at != std::string::npos) {
      EXPECT_EQ(std::sscanf(log.c_str() + at + prefix.size(),
                            ("%lu datagrams (%lu B) refused" + end).c_str(), &counts.first,
                            &counts.second),
                2)
          << log;
    }
    return counts;
  };
  const auto [refused, refusedBytes] = refusals(ranFull, "\n");
  expectErrorLogged(ranFull + std::to_string(refused) + " datagrams (" +
                    std::to_string(refusedBytes) + " B) refused");
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(refusedBytes, refused * 8192);
  // The run's end gives the total, refusals after that line included.
  const auto [refusedInRun, refusedBytesInRun] =
      refusals("DAQ error: stream 0 (receiver id " + port + "): Ring full: ", " in this run\n");
  EXPECT_GE(refusedInRun, refused);
  EXPECT_EQ(refusedBytesInRun, refusedInRun * 8192);
  EXPECT_LE(final.received + refusedBytesInRun, sent.size());
  // What the ring took before it ran full is written, nothing after.
  EXPECT_GT(final.received, 0u);
  EXPECT_LT(final.received, sent.size());
  EXPECT_EQ(final.consumed, final.received);
  ASSERT_EQ(final.files.size(), 1u);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + final.files[0]}) ==
              sent.substr(0, final.received));
}

// The board sends before the run starts, more than the socket's queue
// holds: the kernel drops the rest. The run file holds exactly the
// datagrams that were kept; the drops are logged while the run goes on,
// once a datagram brings the kernel's count, and at its end with the total.
TEST_F(AcqServerFaultTest, KernelDropsAreLoggedWhileTheRunGoesOnAndAtItsEnd) {
  startServer();
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  config("udp=127.0.0.1:" + p + ",buffer=64,file=drops/run,nodate");
  std::string sent;
  const uint64_t count = orvan4test::overflowUdpQueue(port, [&](uint64_t i) {
    const std::string datagram = daqtest::bytesOf(daqtest::words(8, i * 8));
    sent += datagram;
    return datagram;
  });
  const uint64_t drops = orvan4test::udpSocketState(port).drops;
  ASSERT_GT(drops, 0u);
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  ASSERT_TRUE(
      orvan4test::waitFor([&] { return orvan4test::udpSocketState(port).queuedBytes == 0; }));
  const std::string last = daqtest::bytesOf(daqtest::words(8, count * 8));
  daqtest::sendUdp(port, last);
  const std::string dropped = "DAQ error: stream 0 (receiver id " + p +
                              "): the kernel dropped " + std::to_string(drops) + " datagrams";
  const std::string reason = " (the socket's receive queue was full)";
  EXPECT_TRUE(daqtest::waitForText(logFile(), dropped + " so far" + reason + "\n"))
      << daqtest::readFile(logFile());
  const FinalStatus final = stop();
  expectErrorLogged(dropped + " in this run" + reason);
  const std::string kept = sent.substr(0, (count - drops) * 64) + last;
  EXPECT_EQ(final.received, kept.size());
  EXPECT_EQ(final.consumed, kept.size());
  ASSERT_EQ(final.files.size(), 1u);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + final.files[0]}) == kept);
}

// Datagrams longer than the receive size of 16 KiB: the first 16 KiB of each
// are written, and the cut datagrams are logged while the run goes on and at
// its end.
TEST_F(AcqServerFaultTest, CutDatagramsAreLoggedWhileTheRunGoesOnAndAtItsEnd) {
  startServer();
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  config("udp=127.0.0.1:" + p + ",buffer=1,file=cut/run,nodate");
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words(3 * 32768 / 8));
  daqtest::sendUdp(port, sent, 32768);
  const std::string cut = "DAQ error: stream 0 (receiver id " + p +
                          "): 3 datagrams longer than 16384 bytes were cut to that size";
  EXPECT_TRUE(daqtest::waitForText(logFile(), cut + " so far\n")) << daqtest::readFile(logFile());
  const FinalStatus final = stop();
  expectErrorLogged(cut + " in this run");
  std::string kept;
  for (int i = 0; i < 3; ++i) kept += sent.substr(i * 32768, 16384);
  EXPECT_EQ(final.received, kept.size());
  ASSERT_EQ(final.files.size(), 1u);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + final.files[0]}) == kept);
  EXPECT_EQ(daqtest::readFile(logFile()).find("the kernel dropped"), std::string::npos);
}


// A write beyond the space a run file may take ends the run with the
// system's reason, whether the file system is full or the file reaches a
// file-size limit; the server goes on and answers.
TEST_F(AcqServerFaultTest, FullDiskEndsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> launcher;
    std::string reason;
  };
  std::vector<Case> cases = {{"file-size limit", fileSizeLimit(), "File too large"}};
  const std::vector<std::string> disks = privateDisks();
  if (!disks.empty()) cases.push_back({"full file system", disks, "No space left on device"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    address_.clear();
    startServer(c.launcher);
    const uint16_t port = daqtest::freePort();
    const std::string p = std::to_string(port);
    config("udp=127.0.0.1:" + p + ",buffer=32,file=disk/run,nodate,chunk=1");
    ASSERT_EQ(client({"start", "1"}).exitCode, 0);
    const std::string sent = daqtest::bytesOf(daqtest::words((8 << 20) / 8));
    daqtest::sendUdp(port, sent);
    ASSERT_TRUE(awaitIdle()) << server_->out();
    const FinalStatus final = stop();
    const std::string file = "disk/run-" + p + "-1-1.dat";
    expectErrorLogged("DAQ error: FileWriter" + p + ": Failed to write file \"" +
                      file + "\": " + c.reason);
    ASSERT_EQ(final.files, std::vector<std::string>{file});
    // Cut back to its last whole chunk: the file reads to its end and holds
    // the start of the stream, as much as the status says was written.
    const std::string data = daqtest::dataOf({serverPath(file)});
    EXPECT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), kDiskBytes);
    EXPECT_EQ(data.size(), final.consumed);
    EXPECT_LT(final.consumed, final.received);
    EXPECT_TRUE(data == sent.substr(0, data.size()));
    EXPECT_EQ(client({"running"}).out, "idle\n");
    stopServer();
  }
}

// Standard output into a pipe whose reader goes away (as `| head` does): the
// server goes on, and its log file and log stream get every line.
TEST_F(AcqServerFaultTest, ClosedOutputPipeNeverEndsTheServer) {
  orvan4test::OutputPipe out;
  startServer({}, out.writeEnd());
  out.closeWriteEnd();
  ASSERT_TRUE(out.readUntil("AcqServer - started on")) << out.text();
  out.closeReadEnd();
  const uint16_t port = daqtest::freePort();
  // A ring of 2 MiB takes the 1 MiB sent however late a loaded machine lets
  // the writer run: a ring that ran full would end the run, another fault.
  config("udp=127.0.0.1:" + std::to_string(port) + ",buffer=2,file=run,nodate");
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  const std::string sent = daqtest::bytesOf(daqtest::words((1 << 20) / 8));
  daqtest::sendUdp(port, sent);
  ASSERT_TRUE(orvan4test::waitFor(
      [&] { return parseStatus(client({"status"}).out).consumed == sent.size(); }))
      << daqtest::readFile(logFile());
  const FinalStatus final = stop();
  ASSERT_EQ(final.files.size(), 1u);
  EXPECT_TRUE(daqtest::dataOf({dir_ + "/" + final.files[0]}) == sent);
  EXPECT_TRUE(daqtest::waitForText(logStream_->outPath(), " INFO DAQ stopped\n"))
      << logStream_->out();
  EXPECT_NE(daqtest::readFile(logFile()).find(" INFO DAQ stopped\n"), std::string::npos);
  stopServer();
}

// A file that cannot be opened fails Start with the system's reason when it
// is the run's first, and ends the run at once at a rollover; the status
// lists only files that exist.
TEST_F(AcqServerFaultTest, FileThatCannotBeOpenedEndsTheRun) {
  startServer(privateDisks());
  struct Case {
    const char* what;
    std::string base;      // the file consumer's base name
    std::string settings;  // more stream settings
    std::string reason;
    int badFile;           // the index of the file that cannot be opened
  };
  std::vector<Case> cases = {
      {"over-long name", "./" + std::string(300, 'n'), "", "File name too long", 1},
      {"directory in the way at the rollover", "roll/run", ",filesize=1,chunk=1",
       "Is a directory", 2},
  };
  if (readOnly_) cases.push_back({"read-only file system", "ro/run", "", "Read-only file system", 1});
  uint32_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = daqtest::freePort();
    const std::string stem = c.base + "-" + std::to_string(port) + "-" + std::to_string(++run);
    const std::string badFile = stem + "-" + std::to_string(c.badFile) + ".dat";
    if (c.badFile > 1)  // a directory in the way of the rollover
      std::filesystem::create_directories(dir_ + "/" + badFile);
    config("udp=127.0.0.1:" + std::to_string(port) + ",buffer=8,file=" + c.base +
           ",nodate" + c.settings);
    const std::string error = "FileWriter" + std::to_string(port) +
                              ": Failed to open file \"" + badFile + "\": " + c.reason;
    const ProgramRun started = client({"start", std::to_string(run)});
    const std::string sent = daqtest::bytesOf(daqtest::words((3 << 20) / 8));
    if (c.badFile == 1) {
      EXPECT_NE(started.exitCode, 0);
      EXPECT_NE(started.err.find("Run " + std::to_string(run) + " not started: " + error),
                std::string::npos)
          << started.err;
      EXPECT_EQ(client({"running"}).out, "idle\n");
    } else {
      ASSERT_EQ(started.exitCode, 0) << started.err;
      daqtest::sendUdp(port, sent);
    }
    ASSERT_TRUE(awaitIdle());
    const FinalStatus final = stop();
    expectErrorLogged("DAQ error: " + error);
    // The writer's own lines reach the log too, as a warning.
    EXPECT_TRUE(daqtest::waitForText(
        logStream_->outPath(), " WARNING Failed to open file \"" + badFile + "\"\n"))
        << logStream_->out();
    EXPECT_NE(daqtest::readFile(logFile()).find(" WARNING     errno = " + c.reason + "\n"),
              std::string::npos);
    std::vector<std::string> files;
    for (int i = 1; i < c.badFile; ++i) files.push_back(stem + "-" + std::to_string(i) + ".dat");
    EXPECT_EQ(final.files, files);
    std::vector<std::string> paths;
    for (const std::string& f : files) paths.push_back(dir_ + "/" + f);
    const std::string written = daqtest::dataOf(paths);
    EXPECT_EQ(written.size(), final.consumed);
    EXPECT_TRUE(written == sent.substr(0, written.size()));
  }
  EXPECT_EQ(daqtest::readFile(logFile()).find("Time-out"), std::string::npos);
}

// The forwarder's network goes away for about 2 s (127.0.0.1 is taken off
// lo: every send fails at once) and comes back: the forwarder drops what it
// cannot send, with one line that opens the episode and one that ends it
// with the bytes dropped, and forwards again; the run goes on throughout,
// and every byte received was either sent or dropped.
TEST_F(AcqServerFaultTest, ForwarderRidesOutARouteOutage) {
  RUN_INSIDE_OWN_NAMESPACES();
  daqtest::UdpSink sink;
  const std::string p = std::to_string(startForwarding(sink));
  std::string stream = forwarded_;
  // Waits until the receiver has taken all that was sent and the ring has
  // room for `bytes` more: it holds at most what was sent less what the
  // forwarder sent on (it dropped the rest). Each piece is sent then, so a
  // receiver or forwarder thread that a loaded machine holds up never lets
  // the socket or the ring run full, which would end the run: another
  // fault than this test's.
  const auto awaitRoom = [&](size_t bytes) {
    const bool room = orvan4test::waitFor([&] {
      const FinalStatus now = parseStatus(client({"status"}).out);
      return now.received == stream.size() &&
             stream.size() - now.consumed + bytes <= kForwardingRingRoom;
    });
    if (!room) throw std::runtime_error("the stream is held up:\n" + server_->out());
  };
  const auto send = [&](size_t bytes) {
    awaitRoom(bytes);
    const std::string more = daqtest::bytesOf(daqtest::words(bytes / 8, stream.size() / 8));
    daqtest::sendUdp(port_, more, 8208, "127.0.0.2");
    stream += more;
  };

  ASSERT_EQ(system("ip addr del 127.0.0.1/8 dev lo"), 0);
  const std::string opened = "### DataSender" + p +
                             " send(): \"Network is unreachable\"; dropping data until "
                             "sending succeeds\n";
  // Half the ring is dropped at most, so that the pieces after the outage
  // always find room.
  const size_t outageStart = stream.size();
  const auto outageEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ASSERT_TRUE(orvan4test::waitFor([&] {
    if (stream.size() - outageStart < kForwardingRing / 2) send(256 << 10);
    return std::chrono::steady_clock::now() >= outageEnd &&
           server_->out().find(opened) != std::string::npos;
  })) << server_->out();
  ASSERT_EQ(client({"running"}).out, "running\n") << server_->out();
  const size_t outageEnded = stream.size();

  ASSERT_EQ(system("ip addr add 127.0.0.1/8 dev lo"), 0);
  // The sink is read until all the forwarder sent on has come, a number
  // known once the run has stopped.
  std::atomic<size_t> toArrive{std::numeric_limits<size_t>::max()};
  auto arrival = std::async(std::launch::async, [&] {
    std::string arrived;
    auto lastArrival = std::chrono::steady_clock::now();
    while (arrived.size() < toArrive &&
           std::chrono::steady_clock::now() - lastArrival < std::chrono::seconds(30)) {
      for (const std::string& datagram : sink.receive(1, 10)) {
        arrived += datagram;
        lastArrival = std::chrono::steady_clock::now();
      }
    }
    return arrived;
  });
  const std::string closed = "DataSender" + p + " send(): sending again; ";
  ASSERT_TRUE(orvan4test::waitFor([&] {
    send(64 << 10);
    return server_->out().find(closed) != std::string::npos;
  })) << server_->out();
  send(1 << 20);
  awaitRoom(0);
  const FinalStatus final = stop();
  toArrive = final.consumed - forwarded_.size();
  const std::string arrived = arrival.get();

  const std::string out = server_->out();
  EXPECT_EQ(occurrences(out, opened), 1) << out;
  ASSERT_EQ(occurrences(out, closed), 1) << out;
  const uint64_t dropped = std::stoull(out.substr(out.find(closed) + closed.size()));
  EXPECT_EQ(final.received, stream.size());
  EXPECT_EQ(final.consumed + dropped, final.received);
  // Since the network came back nothing was dropped: what arrived is the
  // end of the stream, in order, and all that was sent besides the data
  // before the outage.
  EXPECT_GE(arrived.size(), stream.size() - outageEnded);
  EXPECT_EQ(arrived.size() + forwarded_.size(), final.consumed);
  EXPECT_TRUE(arrived == stream.substr(stream.size() - arrived.size()));
  const std::string log = daqtest::readFile(logFile());
  EXPECT_EQ(occurrences(log, " ERROR "), 0) << log;
  EXPECT_EQ(occurrences(log, " INFO DAQ stopped\n"), 1) << log;
  // The episode's lines reach the server's log too.
  EXPECT_EQ(occurrences(log, " WARNING " + opened.substr(4)), 1) << log;
  EXPECT_EQ(occurrences(log, " WARNING " + closed + std::to_string(dropped) +
                                 " bytes dropped\n"),
            1)
      << log;
}

// A forwarder whose send error can never succeed (its destination has
// become a broadcast address, which a socket may not send to unless asked)
// gives up: that is logged once and the run goes on, receiving everything
// and discarding it, past the ring's end; Stop then ends the run (it would
// find a forwarder that took nothing more stuck, with an error line).
TEST_F(AcqServerFaultTest, ForwarderThatGaveUpIsLoggedOnceAndTheRunGoesOn) {
  RUN_INSIDE_OWN_NAMESPACES();
  daqtest::UdpSink sink;
  const std::string p = std::to_string(startForwarding(sink));
  // One datagram more is forwarded; once it has come, the forwarder has
  // given back to the ring all it took before, and the ring holds that
  // datagram at most.
  uint64_t sent = forwarded_.size();
  const std::string last = daqtest::bytesOf(daqtest::words(8208 / 8, sent / 8));
  daqtest::sendUdp(port_, last, 8208, "127.0.0.2");
  sent += last.size();
  std::string arrived;
  for (const std::string& datagram : sink.receive(last.size(), 30000)) arrived += datagram;
  ASSERT_TRUE(arrived == last) << arrived.size() << " bytes arrived";

  ASSERT_EQ(system("ip route replace broadcast 127.0.0.1 dev lo table local"), 0);
  // Four rounds that take the ring past its end, yet hold less than the
  // ring may before it counts as full, so that however late a loaded
  // machine lets the forwarder's thread run, the run can end only for the
  // fault under test. Each round is seen by one of the server's 500-ms
  // checks (a status comes from one): the failure is logged once across
  // them.
  constexpr uint64_t kRound = 832 << 10;
  static_assert(8208 + 4 * kRound <= kForwardingRingRoom, "the rounds fit the ring");
  static_assert((1 << 20) + 8208 + 4 * kRound > kForwardingRing, "the rounds pass its end");
  for (int round = 0; round < 4; ++round) {
    const std::string more = daqtest::bytesOf(daqtest::words(kRound / 8, sent / 8));
    daqtest::sendUdp(port_, more, 8208, "127.0.0.2");
    sent += more.size();
    EXPECT_TRUE(orvan4test::waitFor(
        [&] { return parseStatus(client({"status"}).out).received == sent; }))
        << "round " << round;
    ASSERT_EQ(client({"running"}).out, "running\n") << "round " << round;
  }
  const FinalStatus final = stop();
  EXPECT_EQ(client({"running"}).out, "idle\n");
  const std::string failure = "send(): \"Permission denied\"; now flushing data";
  expectErrorLogged("DAQ error: DataSender" + p + ": " + failure);
  EXPECT_EQ(occurrences(server_->out(), "### DataSender" + p + " " + failure + "\n"), 1)
      << server_->out();
  EXPECT_EQ(final.received, sent);
  EXPECT_EQ(final.consumed, forwarded_.size() + last.size());  // before the route changed
  const std::string log = daqtest::readFile(logFile());
  EXPECT_EQ(occurrences(log, " ERROR "), 1) << log;
  EXPECT_EQ(occurrences(log, " INFO DAQ stopped\n"), 1) << log;
}

// InsertUserData calls that come in while Stop runs wait for it: Stop's
// answer always describes the run it stopped, never a pipeline renewed for
// the next run in between.
TEST_F(AcqServerFaultTest, StopReportsTheRunItStoppedWhileUserDataComesIn) {
  startServer();
  const std::string port = std::to_string(daqtest::freePort());
  config("udp=127.0.0.1:" + port + ",buffer=4,file=runs/run,nodate");
  auto stub = orvan4::rpc::Daq::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  for (uint32_t run = 1; run <= 30; ++run) {
    SCOPED_TRACE(run);
    grpc::ClientContext startContext;
    orvan4::rpc::RunProperties request, echo;
    request.set_run_no(run);
    ASSERT_TRUE(stub->Start(&startContext, request, &echo).ok());
    std::atomic<bool> stopped{false};
    std::vector<std::thread> inserters;
    for (int i = 0; i < 3; ++i) {
      inserters.emplace_back([&] {
        while (!stopped) {
          orvan4::rpc::UserDataFrame frame;
          frame.set_json("{}");
          grpc::ClientContext context;
          orvan4::rpc::BoolValue reply;
          EXPECT_TRUE(stub->InsertUserData(&context, frame, &reply).ok());
        }
      });
    }
    grpc::ClientContext stopContext;
    orvan4::rpc::DaqStatus final;
    const grpc::Status status = stub->Stop(&stopContext, orvan4::rpc::Empty(), &final);
    stopped = true;
    for (std::thread& t : inserters) t.join();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(final.stopping());
    ASSERT_EQ(final.stream_stats_size(), 1);
    ASSERT_EQ(final.stream_stats(0).consumer_stats_size(), 1);
    const auto& artifacts = final.stream_stats(0).consumer_stats(0).artifacts();
    EXPECT_EQ(std::vector<std::string>(artifacts.begin(), artifacts.end()),
              std::vector<std::string>{"runs/run-" + port + "-" + std::to_string(run) + "-1.dat"});
  }
}

// Rings beyond the memory the server can take are refused before any is
// made; user data beyond its limit per stream is refused until the writer
// has written what waits.
TEST_F(AcqServerFaultTest, MemoryLimits) {
  startServer();
  // Enough 32-GiB rings to pass any memory available here.
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  while (meminfo >> name >> kib && name != "MemAvailable:") meminfo.ignore(256, '\n');
  ASSERT_EQ(name, "MemAvailable:");
  const std::string port = std::to_string(daqtest::freePort());
  std::vector<std::string> args{"config"};
  for (uint64_t total = 0; total <= kib * 1024; total += kLargestRing)
    args.push_back("udp=127.0.0.1:" + port + ",buffer=32768");
  ProgramRun refused = client(args);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(std::regex_search(
      refused.err,
      std::regex("### ConfigPipeline: Ring buffers of \\d+ bytes in all exceed the memory "
                 "available to the server: \\d+ bytes \\((MemAvailable|memory cgroup /.*)\\), "
                 "less \\d+ bytes kept for the server itself \\(code 8\\)\n")))
      << refused.err;

  config("udp=127.0.0.1:" + port + ",buffer=4,file=user/run,nodate");
  grpc::ChannelArguments channelArgs;
  channelArgs.SetMaxSendMessageSize(16 << 20);
  auto stub = orvan4::rpc::Daq::NewStub(grpc::CreateCustomChannel(
      address_, grpc::InsecureChannelCredentials(), channelArgs));
  const auto insert = [&](const std::string& bytes, bool* value = nullptr) {
    orvan4::rpc::UserDataFrame frame;
    frame.set_binary(bytes);
    grpc::ClientContext context;
    orvan4::rpc::BoolValue reply;
    grpc::Status status = stub->InsertUserData(&context, frame, &reply);
    if (value != nullptr) *value = reply.value();
    return status;
  };
  const std::string item(15 << 20, 'u');
  int accepted = 0;
  grpc::Status status;
  while (accepted < 10 && (status = insert(item)).ok()) ++accepted;
  EXPECT_EQ(accepted, 4);  // 64 MiB in all
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(std::regex_match(
      status.error_message(),
      std::regex("User data of stream 0 refused: \\d+ bytes are waiting, the limit is "
                 "67108864 bytes")))
      << status.error_message();
  orvan4::rpc::UserDataFrame query;
  query.set_status(0);
  grpc::ClientContext queryContext;
  orvan4::rpc::BoolValue waiting;
  ASSERT_TRUE(stub->InsertUserData(&queryContext, query, &waiting).ok());
  EXPECT_TRUE(waiting.value());

  // The run writes them out; then there is room again.
  ASSERT_EQ(client({"start", "1"}).exitCode, 0);
  EXPECT_TRUE(orvan4test::waitFor([&] { return insert(item).ok(); }, 30));
  const FinalStatus final = stop();
  ASSERT_EQ(final.files.size(), 1u);
  int userChunks = 0;
  for (const daqtest::Chunk& chunk : daqtest::readRunFile(dir_ + "/" + final.files[0]))
    if (chunk.group() == orvan4::O4HDR_GROUPID_USER && chunk.body == item) ++userChunks;
  EXPECT_EQ(userChunks, accepted + 1);
}

}  // namespace
