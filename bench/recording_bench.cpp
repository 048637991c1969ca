// recording_bench: a run recorded the way a user meets it, next to dd. The
// simulated board's stream, paced, goes over 127.0.0.1 into the UDP
// receiver (a ring of acqserver's default size), and the run-file writer
// drains that ring into run files in the given directory; beside it dd
// writes as many bytes with bs=16M conv=fdatasync into the same directory.
// The two alternate for several repetitions (dd first in odd ones, the
// recording first in even ones, so neither always follows the other), and
// the ratio of their rates is printed with its min/median/max. Both clocks
// run until the data is on disk: the writer's from the first datagram sent
// until stopRecording() has flushed (fdatasync) and closed the last file,
// dd's around the whole command; each starts after a sync and a 2-s pause.
// When the offered rate is below dd's, the sender is the limit: the last
// column then compares with the rate actually sent. The stream comes from
// the load generator; a repetition whose sent rate fell short of the rate
// asked says so.
//
//   recording_bench <directory> [<GiB per run> [<MB/s offered> [<repetitions>]]]
//   (defaults: 2 GiB, 1250 MB/s, 5 repetitions)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileWriter.h"
#include "OrvanIpReceiver.h"
#include "LoadGenerator.h"
#include "bench_args.h"
#include "bench_report.h"
#include "consumer_bench_source.h"
#include "loopback_port.h"

void usage() {
  std::printf("usage: recording_bench <directory> [<GiB per run> "
              "[<MB/s offered> [<repetitions>]]]\n");
}

namespace {

using orvan4bench::secondsSince;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kRingBytes = uint64_t{1} << 30;  // acqserver's default
constexpr uint64_t kDdBlock = 16 << 20;

// Each measurement starts from a quiet disk: what the one before left to
// write out (in this system or below it, in a virtual disk's host) would
// otherwise slow down the next one.
void settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// Seconds for dd to write `bytes` into the directory and flush them.
double runDd(const std::string& directory, uint64_t bytes) {
  const std::string target = directory + "/o4rec-dd";
  settle();
  const std::string command =
      "dd if=/dev/zero of='" + target + "' bs=" + std::to_string(kDdBlock) +
      " count=" + std::to_string(bytes / kDdBlock) +
      " conv=fdatasync status=none";
  const Clock::time_point start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = secondsSince(start);
  std::remove(target.c_str());
  if (status != 0) {
    std::fprintf(stderr, "### dd into %s failed\n", directory.c_str());
    std::exit(1);
  }
  return seconds;
}

struct Recording {
  orvan4bench::LoadGenerator::Sent sent;
  uint64_t received = 0;
  uint64_t written = 0;   // data bytes the writer put into files
  uint64_t inFiles = 0;   // bytes of the run files
  double seconds = 0;     // first datagram to last file flushed and closed
};

Recording runRecording(orvan4bench::LoadGenerator& load, const std::string& directory,
                       uint64_t bytes, uint64_t rate, uint32_t run) {
  std::ostringstream log;
  const uint16_t port = orvan4bench::freeLoopbackPort();
  orvan4::OrvanIpReceiver receiver("127.0.0.1", port, kRingBytes, log);
  orvan4::FileWriter writer(&receiver, "", 0, 0, log);
  if (receiver.hasError()) {
    std::fprintf(stderr, "### %s\n", receiver.errorString().c_str());
    std::exit(1);
  }
  writer.setAddDateTime(false);
  receiver.start();
  writer.start();
  if (!writer.startRecording(directory + "/o4rec", run, false)) {
    std::fprintf(stderr, "### %s\n", writer.errorString().c_str());
    std::exit(1);
  }
  Recording result;
  settle();
  const Clock::time_point start = Clock::now();
  result.sent = load.send(port, rate, bytes);
  // Datagrams still in the socket's queue belong to the run; one that was
  // lost never comes, so a count that stands still for 200 ms is final.
  uint64_t last = receiver.bytesReceived();
  Clock::time_point lastChange = Clock::now();
  while (last < result.sent.bytes && Clock::now() - lastChange < std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const uint64_t now = receiver.bytesReceived();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    }
  }
  const bool stopped = writer.stopRecording();
  result.seconds = secondsSince(start);
  receiver.stop();
  writer.stop();
  result.received = receiver.bytesReceived();
  result.written = writer.bytesHandled();
  for (const std::string& name : writer.getFileNames()) {
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0) result.inFiles += info.st_size;
    std::remove(name.c_str());
  }
  if (!stopped || writer.hasError()) {
    std::fprintf(stderr, "### %s\n", writer.errorString().c_str());
    std::exit(1);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    usage();
    return 2;
  }
  const std::string directory = argv[1];
  const double gib = argc > 2 ? orvan4bench::realArgument("GiB per run", argv[2], 0.0625, 64) : 2;
  const double rateMBs = argc > 3 ? orvan4bench::realArgument("MB/s offered", argv[3], 1, 100000) : 1250;
  const uint64_t repetitions = argc > 4 ? orvan4bench::countArgument("repetitions", argv[4], 1, 1000) : 5;
  const uint64_t bytes = static_cast<uint64_t>(gib * (1 << 30)) / kDdBlock * kDdBlock;
  const uint64_t rate = static_cast<uint64_t>(rateMBs * 1e6);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "### %s is not a directory\n", directory.c_str());
    return 2;
  }

  std::printf("UDP 127.0.0.1 -> receiver (1 GiB ring) -> run files in %s, "
              "%.2f GiB per run, %.0f MB/s offered from %d sender threads, next to dd "
              "bs=16M conv=fdatasync\n", directory.c_str(), bytes / double(1 << 30), rateMBs,
              orvan4bench::LoadGenerator::kThreads);
  orvan4bench::printLoad("before");
  std::printf("%4s %9s %9s %9s %8s %9s %8s %10s\n", "rep", "dd GB/s", "sent GB/s",
              "writer GB/s", "tail s", "lost B", "w/dd", "w/min(dd,sent)");
  runDd(directory, bytes);  // warms the file system the same way for both
  orvan4bench::LoadGenerator load;
  std::vector<double> ratios, references, writerRates, ddRates, sentRates, tails;
  bool failed = false;
  int fellShort = 0;
  for (uint64_t rep = 1; rep <= repetitions; ++rep) {
    double dd = 0;
    if (rep % 2 == 1) dd = bytes / runDd(directory, bytes) / 1e9;
    const Recording r = runRecording(load, directory, bytes, rate, static_cast<uint32_t>(rep));
    if (rep % 2 == 0) dd = bytes / runDd(directory, bytes) / 1e9;
    const double sent = r.sent.rate() / 1e9;
    const double writer = r.written / r.seconds / 1e9;
    const uint64_t lost = r.sent.bytes - r.received;
    // A recording that lost data or kept less than it took measured nothing.
    if (r.written == 0 || lost != 0 || r.written != r.received || r.inFiles < r.written) {
      failed = true;
    }
    fellShort += r.sent.reached() ? 0 : 1;
    ratios.push_back(writer / dd);
    references.push_back(writer / std::min(dd, sent));
    writerRates.push_back(writer);
    ddRates.push_back(dd);
    sentRates.push_back(sent);
    tails.push_back(r.seconds - r.sent.seconds);
    std::printf("%4llu %9.2f %9.2f %11.2f %8.2f %9llu %8.2f %14.2f %s\n",
                static_cast<unsigned long long>(rep), dd, sent, writer, tails.back(),
                static_cast<unsigned long long>(lost), ratios.back(), references.back(),
                r.sent.shortfall().c_str());
    std::fflush(stdout);
  }
  orvan4bench::printLoad("after");
  std::printf("min / median / max:\n");
  auto summary = [](const char* what, const std::vector<double>& v) {
    std::printf("%-16s %s\n", what, orvan4bench::spreadText(v).c_str());
  };
  summary("dd GB/s", ddRates);
  summary("sent GB/s", sentRates);
  summary("writer GB/s", writerRates);
  summary("tail s", tails);
  summary("writer/dd", ratios);
  summary("w/min(dd,sent)", references);
  if (fellShort) {
    std::printf("SENDER SHORT of %.0f MB/s in %d of %llu repetitions\n", rateMBs, fellShort,
                static_cast<unsigned long long>(repetitions));
  }
  if (failed) {
    std::printf("FAILED: a recording lost or dropped data (see lost B)\n");
    return 1;
  }
  return 0;
}
