// daqclient: a small command-line client of acqserver's Daq service, used by
// the demo and the tests. One command per call:
//
//   daqclient -s 127.0.0.1:50051 config udp=127.0.0.1:8192,buffer=64,file=run
//   daqclient -s ... start 12 [secs]
//   daqclient -s ... userdata 0 json '{"note":1}' [content-id]
//   daqclient -s ... stop        (prints the final status and the run files)
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daq.grpc.pb.h"
#include "endpoint.h"
#include "options.h"

namespace rpc = orvan4::rpc;

namespace {

// run() and parseStream() compare against these names in their own code, so a new command or
// setting has to be added in both places.
const char* const kCommands =
    "  Commands:\n"
    "    version                          server identity\n"
    "    config [<stream>...]             configure a pipeline (none: empty)\n"
    "    start <run-no> [<secs>]          start a run\n"
    "    running                          \"running\" or \"idle\"\n"
    "    status [<count>]                 print <count> (1) streamed snapshots\n"
    "    log [<count>]                    print <count> (1) streamed log lines\n"
    "    userdata <stream> binary|json|status [<text>] [<content-id>]\n"
    "    stop                             stop; print final status and files\n"
    "    configdaq                        ConfigDaq round trip\n"
    "\n"
    "  A <stream> is a comma-separated list of settings:\n"
    "    udp=<host>:<port> | pci=<device>  the receiver (one of them)\n"
    "    buffer=<MiB>                      ring-buffer size (0: 1 GiB)\n"
    "    file=<basename>                   a run-file consumer\n"
    "    fwd=<host>:<port>                 a UDP forwarding consumer\n"
    "    none                              a consumer entry without target\n"
    "    nodate, chunk=<MiB>, filesize=<MiB>  for the file consumer before\n"
    "    board=<addr>, chip=<n>, header=<hex>  stream settings\n";

void usageText(std::ostream& out) {
  out << "daqclient - command-line client of acqserver\n\n"
         "  Usage:\n"
         "    daqclient [-s <server>] [-t <secs>] <command> [<args>]\n\n"
         "  Where:\n"
         "    -s <server>   host:port of acqserver (default 127.0.0.1:50051)\n"
         "    -t <secs>     give up on a streamed read after <secs> (10)\n\n"
      << kCommands;
}

}  // namespace

// Stands outside the unnamed namespace and so has external linkage, unlike the helpers around it;
// moving it inside would hide it from other source files.
void usage() { usageText(std::cout); }

namespace {

// Bad command arguments: the message and the help text, exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text as a number of type T, or a UsageError.
template <typename T>
T number(const std::string& text, const char* what, int base = 10) {
  // The argument's name goes into the message: number<uint32_t>("x", "port") reports bad port:
  // "x".
  T value{};
  if (read_number(text.c_str(), &value, base) != NumberRead::kOk)
    throw UsageError(std::string("bad ") + what + ": \"" + text + "\"");
  return value;
}

// "<host>:<port>" with a port up to 65535, or a UsageError.
rpc::InetAddress inetAddress(const std::string& text) {
  // Split at the last colon, so an IPv6 host keeps its own colons. Brackets stay part of the host:
  // "[::1]:50051" gives host "[::1]".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw UsageError("expected <host>:<port>, got \"" + text + "\"");
  const std::string portText = text.substr(colon + 1);
  // Read as 32 bits, so that 70000 gets as far as the limit check below.
  const uint32_t port = number<uint32_t>(portText, "port");
  if (port > orvan4::endpoint::kMaxPort)
    throw UsageError("bad port: \"" + portText + "\"");
  rpc::InetAddress address;
  address.set_host(text.substr(0, colon));
  address.set_port(port);
  return address;
}

rpc::Stream parseStream(const std::string& settings) {
  rpc::Stream stream;
  rpc::FileDestination* lastFile = nullptr;
  std::stringstream items(settings);
  std::string item;
  while (std::getline(items, item, ',')) {
    size_t eq = item.find('=');
    // Only the first '=' separates, so "file=a=b" names the file "a=b". Without one, eq is npos,
    // the whole item becomes the key and the value is empty.
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "udp") {
      *stream.mutable_receiver()->mutable_xgbe_address() = inetAddress(value);
    } else if (key == "pci") {
      stream.mutable_receiver()->set_pci_channel(number<uint32_t>(value, "device"));
    } else if (key == "buffer") {
      stream.mutable_receiver()->set_buffer_size(number<uint32_t>(value, "buffer"));
    } else if (key == "file") {
      // Kept for nodate, chunk and filesize, which apply to the latest file even when other
      // consumers follow: in "file=a,none,nodate" the date setting goes to a. The message belongs
      // to stream, so the pointer must not outlive it.
      lastFile = stream.add_consumers()->mutable_file_destination();
      lastFile->set_basename(value);
    } else if (key == "fwd") {
      *stream.add_consumers()->mutable_udp_address() = inetAddress(value);
    } else if (key == "none") {
      stream.add_consumers();
    } else if (key == "board") {
      stream.set_controller_address(value);
    } else if (key == "chip") {
      stream.set_chip_index(number<int32_t>(value, "chip"));
    } else if (key == "header") {
      // Base 16: "header=ff" sets 255.
      stream.set_custom_header(number<uint64_t>(value, "header", 16));
    } else if (lastFile != nullptr && key == "nodate") {
      lastFile->set_no_date(true);
    } else if (lastFile != nullptr && key == "chunk") {
      lastFile->set_max_chunk_size(number<uint32_t>(value, "chunk"));
    } else if (lastFile != nullptr && key == "filesize") {
      lastFile->set_max_file_size(number<uint32_t>(value, "filesize"));
    } else {
      // Also reached by nodate, chunk or filesize without an earlier file, and by an empty item
      // between two commas. A comma at the very end produces no item and passes.
      throw UsageError("unknown stream setting \"" + item + "\"");
    }
  }
  return stream;
}

void printStatus(const rpc::DaqStatus& status) {
  std::printf("stopping: %s\n", status.stopping() ? "yes" : "no");
  std::printf("runtime: %.3f s\n", status.runtime());
  for (int s = 0; s < status.stream_stats_size(); ++s) {
    const rpc::StreamStats& stream = status.stream_stats(s);
    // The casts make the 64-bit counters match %llu on platforms where uint64_t is unsigned long.
    std::printf("stream %d: received %llu bytes\n", s,
                static_cast<unsigned long long>(stream.received()));
    for (int c = 0; c < stream.consumer_stats_size(); ++c) {
      const rpc::ConsumerStats& consumer = stream.consumer_stats(c);
      std::printf("  consumer %d: consumed %llu bytes, user data queued %u\n", c,
                  static_cast<unsigned long long>(consumer.consumed()),
                  consumer.userdataqueue_count());
      for (const std::string& file : consumer.artifacts())
        std::printf("    file: %s\n", file.c_str());
    }
  }
  // Into a pipe printf output is held back in a buffer; flushing lets a reader see each streamed
  // snapshot as it comes.
  std::fflush(stdout);
}

// Each command builds its request, makes one call and turns the status into an exit code: 0 when
// the call succeeded, 1 when it failed. What the server answers, such as "idle" or "false", does
// not change that code.
class Client {
 public:
  // Creating a channel does not wait for a connection, so an unreachable server shows up only as
  // the failed status of the command's call.
  Client(const std::string& server, int streamSecs)
      : stub_(rpc::Daq::NewStub(
            grpc::CreateChannel(server, grpc::InsecureChannelCredentials()))),
        streamSecs_(streamSecs) {}

  // Runs one command; returns the exit code.
  int run(const std::vector<std::string>& args) {
    // main makes sure that args is not empty. Index 0 is the command itself, so the handlers count
    // their own arguments from 1.
    const std::string& command = args[0];
    if (command == "version") return version();
    if (command == "config") return config(args);
    if (command == "start") return start(args);
    if (command == "running") return running();
    if (command == "status") return status(args);
    if (command == "log") return log(args);
    if (command == "userdata") return userData(args);
    if (command == "stop") return stop();
    if (command == "configdaq") return configDaq();
    throw UsageError("unknown command \"" + command + "\"");
  }

 private:
  // Writes to standard error, which keeps standard output for results, and returns 1 so that a
  // handler can end with it.
  static int failed(const char* method, const grpc::Status& status) {
    std::cerr << "### " << method << ": " << status.error_message()
              << " (code " << status.error_code() << ")" << std::endl;
    return 1;
  }

  int version() {
    // A ClientContext belongs to a single call, so each command creates its own.
    grpc::ClientContext context;
    rpc::Version reply;
    grpc::Status status = stub_->GetVersion(&context, rpc::Empty(), &reply);
    if (!status.ok()) return failed("GetVersion", status);
    std::cout << reply.product() << " " << reply.majr() << "." << reply.minr()
              << "." << reply.patch() << " " << reply.commit_info() << " "
              << reply.build_date() << std::endl;
    return 0;
  }

  int config(const std::vector<std::string>& args) {
    rpc::PipelineConfig request;
    // All streams are parsed before the call, so one bad setting leaves the server's configuration
    // untouched.
    for (size_t i = 1; i < args.size(); ++i)
      *request.add_streams() = parseStream(args[i]);
    grpc::ClientContext context;
    rpc::Empty reply;
    grpc::Status status = stub_->ConfigPipeline(&context, request, &reply);
    if (!status.ok()) return failed("ConfigPipeline", status);
    std::cout << "Configured " << request.streams_size() << " stream(s)"
              << std::endl;
    return 0;
  }

  int start(const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError("start needs a run number");
    rpc::RunProperties request;
    request.set_run_no(number<uint32_t>(args[1], "run number"));
    // When omitted the field stays unset, and the server decides what that means.
    if (args.size() > 2) request.set_daq_secs(number<uint32_t>(args[2], "secs"));
    grpc::ClientContext context;
    rpc::RunProperties reply;
    grpc::Status status = stub_->Start(&context, request, &reply);
    if (!status.ok()) return failed("Start", status);
    // Shows the run number from the reply, not the one that was asked for.
    std::cout << "Run " << reply.run_no() << " started" << std::endl;
    return 0;
  }

  int running() {
    grpc::ClientContext context;
    rpc::BoolValue reply;
    grpc::Status status = stub_->IsRunning(&context, rpc::Empty(), &reply);
    if (!status.ok()) return failed("IsRunning", status);
    // Both answers exit with 0, so a script has to read the word.
    std::cout << (reply.value() ? "running" : "idle") << std::endl;
    return 0;
  }

  // Reads count items of a server stream; 1 when fewer came in time.
  template <typename Item, typename Open, typename Print>
  int readStream(const std::vector<std::string>& args, const char* method,
                 Open open, Print print) {
    // A count of 0 is allowed: the call subscribes, reads nothing and succeeds.
    int count = args.size() > 1 ? number<int>(args[1], "count") : 1;
    if (count < 0) throw UsageError("bad count: \"" + args[1] + "\"");
    grpc::ClientContext context;
    // One deadline covers the whole call, not each item: with -t 10 and a count of 5, all five
    // must arrive within ten seconds.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(streamSecs_));
    // The caller passes the stub method to open, which lets status and log share this loop
    // although their item types differ.
    auto reader = open(&context);
    // The server subscribes before it sends the initial metadata: from here
    // on nothing published is missed. Scripts wait for this line.
    reader->WaitForInitialMetadata();
    // Goes to standard error, so standard output holds nothing but the items.
    std::cerr << "(subscribed)" << std::endl;
    Item item;
    int got = 0;
    // The count is tested first; otherwise another Read would block after the last wanted item
    // until something new arrives or the deadline passes.
    while (got < count && reader->Read(&item)) {
      print(item);
      ++got;
    }
    if (got == count) {
      // The server may keep the stream open, and Finish would then wait for its end. Cancelling
      // ends it now; the resulting status is dropped because all items were received.
      context.TryCancel();
      reader->Finish();
      return 0;
    }
    // A passed deadline or a lost connection arrives here as an error status. A stream that the
    // server ended normally gives OK, which is replaced because too few items came.
    grpc::Status status = reader->Finish();
    return failed(method, status.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN,
                                                     "stream ended early")
                                      : status);
  }

  int status(const std::vector<std::string>& args) {
    return readStream<rpc::DaqStatus>(
        args, "GetStatus",
        [&](grpc::ClientContext* c) { return stub_->GetStatus(c, rpc::Empty()); },
        [](const rpc::DaqStatus& s) { printStatus(s); });
  }

  int log(const std::vector<std::string>& args) {
    return readStream<rpc::LogLine>(
        args, "GetLogging",
        [&](grpc::ClientContext* c) { return stub_->GetLogging(c, rpc::Empty()); },
        [](const rpc::LogLine& line) { std::cout << line.text() << std::flush; });
  }

  int userData(const std::vector<std::string>& args) {
    if (args.size() < 3) throw UsageError("userdata needs a stream and a type");
    rpc::UserDataFrame request;
    request.set_stream_idx(number<uint32_t>(args[1], "stream"));
    // The arguments go by position, so a content id needs a text before it, if only an empty one:
    // userdata 0 json "" 7.
    const std::string text = args.size() > 3 ? args[3] : "";
    if (args[2] == "binary") {
      request.set_binary(text);
    } else if (args[2] == "json") {
      request.set_json(text);
    } else if (args[2] == "status") {
      // Always sends the value 0; a text given with this type is ignored.
      request.set_status(0);
    } else if (args[2] != "none") {  // none: a frame without data, for tests
      throw UsageError("unknown user-data type \"" + args[2] + "\"");
    }
    if (args.size() > 4) request.set_content_id(number<uint32_t>(args[4], "content id"));
    grpc::ClientContext context;
    rpc::BoolValue reply;
    grpc::Status status = stub_->InsertUserData(&context, request, &reply);
    if (!status.ok()) return failed("InsertUserData", status);
    // "false" is an answer of the server and not a failed call, so the exit code stays 0.
    std::cout << (reply.value() ? "true" : "false") << std::endl;
    return 0;
  }

  int stop() {
    grpc::ClientContext context;
    rpc::DaqStatus reply;
    grpc::Status status = stub_->Stop(&context, rpc::Empty(), &reply);
    if (!status.ok()) return failed("Stop", status);
    printStatus(reply);
    return 0;
  }

  int configDaq() {
    grpc::ClientContext context;
    rpc::DaqConfig reply;
    // Sends a default message and checks only the status, without looking at the reply's contents.
    grpc::Status status = stub_->ConfigDaq(&context, rpc::DaqConfig(), &reply);
    if (!status.ok()) return failed("ConfigDaq", status);
    std::cout << "ok" << std::endl;
    return 0;
  }

  std::unique_ptr<rpc::Daq::Stub> stub_;
  const int streamSecs_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string server = "127.0.0.1:50051";
  int streamSecs = 10;
  int option;
  while ((option = getopt(argc, argv, "hs:t:")) != -1) {
    switch (option) {
      case 's':
        server = optarg;
        break;
      case 't':
        // Below one second the deadline could pass before the first item arrives.
        if (read_number(optarg, &streamSecs) != NumberRead::kOk || streamSecs < 1)
          arg_error('t');
        break;
      case 'h':
        usage();
        return 0;
      default:
        usageText(std::cerr);
        return 2;
    }
  }
  // getopt leaves optind at the first argument that is not an option, which is the command.
  std::vector<std::string> args(argv + optind, argv + argc);
  if (args.empty()) {
    usageText(std::cerr);
    return 2;
  }
  try {
    // The result is dropped; the call is made for its exception. "-s localhost" lacks a port and
    // ends here with exit code 2 instead of a failed call.
    inetAddress(server);  // checked before any call is made
    return Client(server, streamSecs).run(args);
  } catch (const UsageError& e) {
    // Only wrong arguments get the help text; a failed call has printed its own message and
    // returned 1.
    std::cerr << "### " << e.what() << "\n";
    usageText(std::cerr);
    return 2;
  }
}
