// acqserver_bench: the whole chain. The simulated board's stream (its words,
// sent here in 8 KiB datagrams with sendmmsg, paced to rising rates, since
// the boardsim program's own sender tops out below the rates of interest)
// goes to the acqserver program, which writes run files on tmpfs; for each
// rate it prints what arrived and what reached the files. Then the time of
// ConfigPipeline + Start + Stop on a small ring.
//
//   acqserver_bench [<seconds per rate> [<rate MB/s>...]]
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

#include "bench_args.h"
#include "board_stream_sender.h"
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

  void rate(uint32_t run, double megabytesPerSecond, double seconds) {
    uint16_t port = orvan4bench::freeLoopbackPort(SOCK_DGRAM);
    config(port, 2048, true);
    start(run);
    const uint64_t rate = static_cast<uint64_t>(megabytesPerSecond * 1e6);
    const uint64_t bytes = (static_cast<uint64_t>(rate * seconds) / orvan4bench::kStreamDatagram) *
                           orvan4bench::kStreamDatagram;
    const Clock::time_point sendBegin = Clock::now();
    orvan4bench::sendBoardStream(port, rate, bytes);
    double sendSeconds = std::chrono::duration<double>(Clock::now() - sendBegin).count();
    settle();
    rpc::DaqStatus final = stop();
    uint64_t received = final.stream_stats(0).received();
    uint64_t onDisk = fileBytes(final, dir_);
    std::printf("%10.0f %12.0f %12llu %12llu %10.4f %10.4f\n", megabytesPerSecond,
                bytes / sendSeconds / 1e6, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(received),
                static_cast<double>(received) / bytes,
                received ? static_cast<double>(onDisk) / received : 0.0);
    std::fflush(stdout);
    if (received == 0) {
      std::fprintf(stderr, "### acqserver received nothing at %.0f MB/s\n", megabytesPerSecond);
      std::exit(1);
    }
  }

  void cycle(int rounds) {
    uint16_t port = orvan4bench::freeLoopbackPort(SOCK_DGRAM);
    double total = 0, best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      Clock::time_point begin = Clock::now();
      config(port, 1, true);
      start(static_cast<uint32_t>(i + 1));
      rpc::DaqStatus final = stop();
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      total += ms;
      best = std::min(best, ms);
      fileBytes(final, dir_);
    }
    std::printf("ConfigPipeline+Start+Stop, 1 MiB ring, file consumer: "
                "mean %.1f ms, best %.1f ms over %d rounds\n",
                total / rounds, best, rounds);
  }

 private:
  std::string dir_;
  std::string address_;
  pid_t server_;
  std::unique_ptr<rpc::Daq::Stub> stub_;
};

}  // namespace

void usage() { std::printf("usage: acqserver_bench [<seconds per rate> [<MB/s>...]]\n"); }

int main(int argc, char** argv) {
  using orvan4bench::realArgument;
  const double seconds = argc > 1 ? realArgument("seconds per rate", argv[1], 0.1, 3600) : 2.0;
  std::vector<double> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(realArgument("MB/s", argv[i], 1, 100000));
  if (rates.empty()) rates = {100, 250, 500, 1000, 1250, 1500, 2000, 3000};

  char pattern[] = "/dev/shm/acqbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp on /dev/shm");
    return 1;
  }
  std::string dir = pattern;
  {
    Bench bench(dir);
    std::printf("board stream -> acqserver -> run files on tmpfs (%s), "
                "8 KiB datagrams, %.1f s per rate\n", dir.c_str(), seconds);
    std::printf("%10s %12s %12s %12s %10s %10s\n", "MB/s asked", "MB/s sent",
                "sent B", "received B", "recv/sent", "file/recv");
    uint32_t run = 1;
    for (double rate : rates) bench.rate(run++, rate, seconds);
    bench.cycle(20);
  }
  std::string command = "rm -rf '" + dir + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
