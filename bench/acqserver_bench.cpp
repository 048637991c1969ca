// acqserver_bench: the whole chain. The simulated board's stream (its words
// from the benchmarks' load generator, paced to rising rates, since the
// boardsim program's own sender tops out below the rates of interest) goes
// to the acqserver program, which writes run files on tmpfs; for each rate
// and repetition it prints the rate sent beside the rate asked, what arrived
// and what reached the files, then min / median / max per rate. Then the
// time of each of ConfigPipeline, Start and Stop on a small ring, with a
// run-file consumer and, interleaved, with none.
//
//   acqserver_bench [-r <repetitions>] [<seconds per rate> [<rate MB/s>...]]
#include <grpcpp/grpcpp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoadGenerator.h"
#include "bench_args.h"
#include "bench_report.h"
#include "loopback_port.h"
#include "daq.grpc.pb.h"

namespace rpc = orvan4::rpc;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBin = O4_BIN_DIR;

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir,
            bool quiet) {
  std::fflush(stdout);  // or the child would write the buffered text again
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (quiet && freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t fileBytes(const rpc::DaqStatus& status, const std::string& dir) {
  uint64_t total = 0;
  for (const auto& stream : status.stream_stats())
    for (const auto& consumer : stream.consumer_stats())
      for (const std::string& name : consumer.artifacts()) {
        struct stat st {};
        std::string path = name[0] == '/' ? name : dir + "/" + name;
        if (stat(path.c_str(), &st) == 0) total += st.st_size;
        std::remove(path.c_str());
      }
  return total;
}

class Bench {
 public:
  explicit Bench(const std::string& dir) : dir_(dir) {
    address_ = "127.0.0.1:" + std::to_string(orvan4bench::freeLoopbackPort(SOCK_STREAM));
    server_ = spawn({kBin + "/src/acqserver", "-s", address_}, dir_, true);
    auto channel = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                   std::chrono::seconds(20))) {
      std::fprintf(stderr, "acqserver did not come up\n");
      std::exit(1);
    }
    stub_ = rpc::Daq::NewStub(channel);
  }
  ~Bench() {
    kill(server_, SIGTERM);
    waitFor(server_);
  }

  void check(const grpc::Status& status, const char* what) {
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", what, status.error_message().c_str());
      std::exit(1);
    }
  }

  void config(uint16_t port, uint32_t bufferMiB, bool file) {
    rpc::PipelineConfig request;
    rpc::Stream* stream = request.add_streams();
    stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
    stream->mutable_receiver()->mutable_xgbe_address()->set_port(port);
    stream->mutable_receiver()->set_buffer_size(bufferMiB);
    if (file) {
      auto* destination = stream->add_consumers()->mutable_file_destination();
      destination->set_basename("bench");
      destination->set_no_date(true);
    }
    grpc::ClientContext context;
    rpc::Empty reply;
    check(stub_->ConfigPipeline(&context, request, &reply), "ConfigPipeline");
  }
  void start(uint32_t run) {
    grpc::ClientContext context;
    rpc::RunProperties request, reply;
    request.set_run_no(run);
    check(stub_->Start(&context, request, &reply), "Start");
  }
  rpc::DaqStatus stop() {
    grpc::ClientContext context;
    rpc::DaqStatus reply;
    check(stub_->Stop(&context, rpc::Empty(), &reply), "Stop");
    return reply;
  }
  // Waits until the written count stops changing over one status period.
  void settle() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto reader = stub_->GetStatus(&context, rpc::Empty());
    rpc::DaqStatus status;
    uint64_t last = ~0ULL;
    while (reader->Read(&status)) {
      uint64_t consumed = status.stream_stats(0).consumer_stats(0).consumed();
      if (consumed == last && consumed == status.stream_stats(0).received()) break;
      last = consumed;
    }
    context.TryCancel();
    reader->Finish();
  }

  struct Row {
    orvan4bench::LoadGenerator::Sent sent;
    uint64_t received = 0;
    uint64_t onDisk = 0;
  };

  Row rate(uint32_t run, double megabytesPerSecond, double seconds) {
    uint16_t port = orvan4bench::freeLoopbackPort(SOCK_DGRAM);
    config(port, 2048, true);
    start(run);
    const uint64_t rate = static_cast<uint64_t>(megabytesPerSecond * 1e6);
    Row row;
    row.sent = load_.send(port, rate, static_cast<uint64_t>(rate * seconds));
    settle();
    rpc::DaqStatus final = stop();
    row.received = final.stream_stats(0).received();
    row.onDisk = fileBytes(final, dir_);
    std::printf("%10.0f %10.0f %12llu %12llu %10.4f %10.4f %s\n", megabytesPerSecond,
                row.sent.rate() / 1e6, static_cast<unsigned long long>(row.sent.bytes),
                static_cast<unsigned long long>(row.received),
                static_cast<double>(row.received) / row.sent.bytes,
                row.received ? static_cast<double>(row.onDisk) / row.received : 0.0,
                row.sent.shortfall().c_str());
    std::fflush(stdout);
    if (row.received == 0) {
      std::fprintf(stderr, "### acqserver received nothing at %.0f MB/s\n", megabytesPerSecond);
      std::exit(1);
    }
    return row;
  }

  // The three calls of a run timed one by one, with a run-file consumer and
  // without one, alternately.
  void cycle(int rounds) {
    uint16_t port = orvan4bench::freeLoopbackPort(SOCK_DGRAM);
    std::vector<double> ms[2][3];
    using Ms = std::chrono::duration<double, std::milli>;
    for (int i = 0; i < 2 * rounds; ++i) {
      const bool file = i % 2 == 0;
      Clock::time_point begin = Clock::now();
      config(port, 1, file);
      Clock::time_point configured = Clock::now();
      start(static_cast<uint32_t>(i + 1));
      Clock::time_point started = Clock::now();
      rpc::DaqStatus final = stop();
      Clock::time_point stopped = Clock::now();
      ms[file][0].push_back(Ms(configured - begin).count());
      ms[file][1].push_back(Ms(started - configured).count());
      ms[file][2].push_back(Ms(stopped - started).count());
      fileBytes(final, dir_);
    }
    std::printf("\n1 MiB ring, %d rounds each, ms min / median / max:\n", rounds);
    std::printf("| consumer | ConfigPipeline | Start | Stop |\n|---|---|---|---|\n");
    for (bool file : {true, false}) {
      std::printf("| %s | %s | %s | %s |\n", file ? "run file" : "none",
                  orvan4bench::spreadText(ms[file][0], "%.1f").c_str(),
                  orvan4bench::spreadText(ms[file][1], "%.1f").c_str(),
                  orvan4bench::spreadText(ms[file][2], "%.1f").c_str());
    }
  }

 private:
  std::string dir_;
  std::string address_;
  pid_t server_;
  std::unique_ptr<rpc::Daq::Stub> stub_;
  orvan4bench::LoadGenerator load_;
};

}  // namespace

void usage() {
  std::printf("usage: acqserver_bench [-r <repetitions>] [<seconds per rate> [<MB/s>...]]\n");
}

int main(int argc, char** argv) {
  using orvan4bench::realArgument;
  const uint64_t repetitions = orvan4bench::repetitionsOption(argc, argv, 3);
  const double seconds = argc > 1 ? realArgument("seconds per rate", argv[1], 0.1, 3600) : 2.0;
  std::vector<double> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(realArgument("MB/s", argv[i], 1, 100000));
  if (rates.empty()) rates = {100, 500, 1000, 1250, 1500, 2000, 2500, 3000};

  char pattern[] = "/dev/shm/acqbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp on /dev/shm");
    return 1;
  }
  std::string dir = pattern;
  {
    Bench bench(dir);
    std::printf("board stream -> acqserver (2 GiB ring) -> run files on tmpfs (%s), "
                "8 KiB datagrams from %d threads, %.1f s per rate, %llu repetitions\n",
                dir.c_str(), orvan4bench::LoadGenerator::kThreads, seconds,
                static_cast<unsigned long long>(repetitions));
    orvan4bench::printLoad("before");
    std::printf("%10s %10s %12s %12s %10s %10s\n", "MB/s asked", "MB/s sent",
                "sent B", "received B", "recv/sent", "file/recv");
    struct Summary {
      std::vector<double> sent, receivedShare, fileShare;
      int fellShort = 0;
    };
    std::vector<Summary> summaries(rates.size());
    uint32_t run = 1;
    for (size_t r = 0; r < rates.size(); ++r) {
      for (uint64_t rep = 0; rep < repetitions; ++rep) {
        const Bench::Row row = bench.rate(run++, rates[r], seconds);
        summaries[r].sent.push_back(row.sent.rate() / 1e6);
        summaries[r].receivedShare.push_back(double(row.received) / row.sent.bytes);
        summaries[r].fileShare.push_back(double(row.onDisk) / row.received);
        summaries[r].fellShort += row.sent.reached() ? 0 : 1;
      }
    }
    orvan4bench::printLoad("after");
    std::printf("\nmin / median / max over %llu repetitions:\n",
                static_cast<unsigned long long>(repetitions));
    std::printf("| MB/s asked | MB/s sent | received / sent | file bytes / received |\n"
                "|---:|---:|---:|---:|\n");
    for (size_t r = 0; r < rates.size(); ++r) {
      const Summary& s = summaries[r];
      std::printf("| %.0f | %s%s | %s | %s |\n", rates[r], orvan4bench::spreadText(s.sent, "%.0f").c_str(),
                  s.fellShort ? (", SENDER SHORT in " + std::to_string(s.fellShort) + " of " +
                                 std::to_string(repetitions)).c_str() : "",
                  orvan4bench::spreadText(s.receivedShare, "%.4f").c_str(),
                  orvan4bench::spreadText(s.fileShare, "%.4f").c_str());
    }
    bench.cycle(20);
    orvan4bench::printLoad("after");
  }
  std::string command = "rm -rf '" + dir + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
