// acqrecv_bench: the acqrecv program receiving the simulated board's stream
// in 8 KiB datagrams on 127.0.0.1 (from the load generator) and forwarding
// it in 1 KiB datagrams to a sink on 127.0.0.1, at rising rates. Per rate
// and repetition it prints the rate sent beside the rate asked, what
// acqrecv received and forwarded (its totals) and what reached the sink in
// order; then per rate min / median / max, and for each repetition the
// highest rate up to which nothing was lost.
//
//   acqrecv_bench [-r <repetitions>] [<seconds per rate> [<rate MB/s>...]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "LoadGenerator.h"
#include "SimBoardUdpStream.h"
#include "bench_args.h"
#include "bench_report.h"
#include "loopback_port.h"

namespace {

using orvan4bench::LoadGenerator;

const std::string kAcqrecv = std::string(O4_BIN_DIR) + "/src/acqrecv";
constexpr uint64_t kMiB = 1 << 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The forwarded stream's destination: counts bytes and checks by its first
// stream word that every datagram starts where the previous one ended or,
// since the generator's threads interleave, starts one of the 8 KiB
// datagrams the board stream was sent in.
class Sink {
 public:
  Sink() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int size = 256 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval timeout = {0, 50000};  // lets the thread see the end
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return portOf(fd_); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t gaps() const { return gaps_.load(); }

 private:
  void run() {
    constexpr int kBatch = 64;
    constexpr size_t kSlot = 2048;
    std::vector<char> buffers(kBatch * kSlot);
    mmsghdr messages[kBatch] = {};
    iovec pieces[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      pieces[i] = {buffers.data() + i * kSlot, kSlot};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t position = 0;
    while (!done_) {
      const int n = recvmmsg(fd_, messages, kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        uint64_t first = 0;
        std::memcpy(&first, pieces[i].iov_base, sizeof first);
        uint64_t index = 0;
        const bool known = orvan4sim::streamWordIndex(first, &index);
        const bool continues = position % 8 == 0 && first == LoadGenerator::wordAt(position);
        if (!continues) {
          if (!known || index * 8 % LoadGenerator::kDatagram != 0) ++gaps_;
          position = index * 8;
        }
        position += messages[i].msg_len;
        bytes_ += messages[i].msg_len;
      }
    }
  }

  const int fd_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> gaps_{0};
  std::thread thread_;
};

struct Totals {
  uint64_t received = 0;
  uint64_t sent = 0;
};

bool parseTotals(const std::string& out, Totals* totals) {
  const size_t at = out.find("-> Totals #0: ");
  unsigned long long receivedMb, received, sentMb, sent;
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "-> Totals #0: Recvd %llu MB (%llu B), Sent %llu MB (%llu B)",
                  &receivedMb, &received, &sentMb, &sent) != 4)
    return false;
  totals->received = received;
  totals->sent = sent;
  return true;
}

struct Row {
  LoadGenerator::Sent sent;
  Totals totals;
  uint64_t atSink = 0;
  bool lossless = false;
  bool full = false;
};

// One rate: acqrecv started, the stream sent, the sink left to settle,
// acqrecv ended with SIGINT. False when acqrecv misbehaved.
bool measure(LoadGenerator& load, double megabytesPerSecond, double seconds, Row* row) {
  const uint64_t rate = static_cast<uint64_t>(megabytesPerSecond * 1e6);
  const uint16_t port = orvan4bench::freeLoopbackPort();
  Sink sink;
  char outPath[] = "/tmp/acqrecv-bench-XXXXXX";
  const int out = mkstemp(outPath);
  const std::string source = "127.0.0.1:" + std::to_string(port);
  const std::string destination = "127.0.0.1:" + std::to_string(sink.port());
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    execl(kAcqrecv.c_str(), kAcqrecv.c_str(), "-b", "256", source.c_str(), destination.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out);
  for (int i = 0; i < 1000 && readFile(outPath).find("Started DataSender 0") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  row->sent = load.send(port, rate, static_cast<uint64_t>(rate * seconds));
  // The forwarder has drained the ring once the sink stops growing.
  for (uint64_t last = ~0ULL; last != sink.bytes();) {
    last = sink.bytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string output = readFile(outPath);
  unlink(outPath);
  Totals& totals = row->totals;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parseTotals(output, &totals)) {
    std::fprintf(stderr, "acqrecv failed:\n%s\n", output.c_str());
    return false;
  }
  const double sent = static_cast<double>(row->sent.bytes);
  row->atSink = sink.bytes();
  row->full = output.find("## FULL occurred ##") != std::string::npos;
  row->lossless = totals.received == row->sent.bytes && totals.sent == totals.received &&
                  sink.bytes() == totals.sent && sink.gaps() == 0 && !row->full;
  std::printf("| %6.0f | %6.0f | %.4f | %.4f | %.4f | %4llu | %s | %s | %s\n", megabytesPerSecond,
              row->sent.rate() / 1e6, totals.received / sent,
              totals.received ? double(totals.sent) / totals.received : 0.0,
              totals.sent ? double(sink.bytes()) / totals.sent : 0.0,
              static_cast<unsigned long long>(sink.gaps()), row->full ? "yes" : "no",
              row->lossless ? "yes" : "no", row->sent.shortfall().c_str());
  std::fflush(stdout);
  if (totals.received == 0) {
    std::fprintf(stderr, "### acqrecv received nothing at %.0f MB/s\n", megabytesPerSecond);
    return false;
  }
  return true;
}

}  // namespace

void usage() {
  std::printf("usage: acqrecv_bench [-r <repetitions>] [<seconds per rate> [<MB/s>...]]\n");
}

int main(int argc, char** argv) {
  using orvan4bench::realArgument;
  using orvan4bench::spreadText;
  const uint64_t repetitions = orvan4bench::repetitionsOption(argc, argv, 3);
  const double seconds = argc > 1 ? realArgument("seconds per rate", argv[1], 0.1, 3600) : 3.0;
  std::vector<double> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(realArgument("MB/s", argv[i], 1, 100000));
  if (rates.empty()) rates = {500, 1000, 1250, 1400, 1500, 1750, 2000};
  std::printf("acqrecv, 256 MiB ring: 8 KiB datagrams in from %d sender threads, 1 KiB "
              "datagrams out, %.1f s per rate, %llu repetitions\n",
              LoadGenerator::kThreads, seconds, static_cast<unsigned long long>(repetitions));
  orvan4bench::printLoad("before");
  std::printf("\n| MB/s asked | MB/s sent | received / sent | forwarded / received | "
              "at sink / forwarded | gaps | ring full | nothing lost |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|:---:|:---:|\n");
  LoadGenerator load;
  std::vector<std::vector<double>> sentRates(rates.size()), receivedShare(rates.size()),
      sinkShare(rates.size());
  std::vector<int> full(rates.size(), 0), fellShort(rates.size(), 0);
  // Per repetition, the highest of the rising rates up to which nothing was lost.
  std::vector<double> best;
  for (uint64_t rep = 0; rep < repetitions; ++rep) {
    best.push_back(0);
    bool cleanSoFar = true;
    for (size_t r = 0; r < rates.size(); ++r) {
      Row row;
      if (!measure(load, rates[r], seconds, &row)) return 1;
      sentRates[r].push_back(row.sent.rate() / 1e6);
      receivedShare[r].push_back(double(row.totals.received) / row.sent.bytes);
      sinkShare[r].push_back(row.totals.received ? double(row.atSink) / row.totals.received : 0);
      full[r] += row.full ? 1 : 0;
      fellShort[r] += row.sent.reached() ? 0 : 1;
      cleanSoFar = cleanSoFar && row.lossless;
      if (cleanSoFar) best.back() = row.sent.rate() / 1e6;
    }
  }
  orvan4bench::printLoad("after");
  std::printf("\nmin / median / max over %llu repetitions:\n",
              static_cast<unsigned long long>(repetitions));
  std::printf("| MB/s asked | MB/s sent | received / sent | at sink / received | ring full |\n"
              "|---:|---:|---:|---:|:---:|\n");
  for (size_t r = 0; r < rates.size(); ++r) {
    std::printf("| %.0f | %s%s | %s | %s | %d of %llu |\n", rates[r],
                spreadText(sentRates[r], "%.0f").c_str(), fellShort[r] ? ", SENDER SHORT" : "",
                spreadText(receivedShare[r], "%.4f").c_str(),
                spreadText(sinkShare[r], "%.4f").c_str(), full[r],
                static_cast<unsigned long long>(repetitions));
  }
  std::printf("\nhighest rate sent with nothing lost, MB/s: %s\n", spreadText(best, "%.0f").c_str());
  return 0;
}
