// DaqService in process, through the generated stub over 127.0.0.1: pipeline
// configuration and its refusals, runs, user data, the status and log
// streams, and data recorded byte for byte from a UDP source.
#include <dlfcn.h>
#include <easylogging++.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BuildInfo.h"
#include "DaqService.h"
#include "OrvanReceiver.h"
#include "SimVelnorDriver.h"
#include "Velnor.h"
#include "daq_test_support.h"
#include "sim_card_world.h"
#include "temp_dir_testing.h"
#include "wait_testing.h"

// Runs a DaqService in the test process behind a real gRPC server on loopback and drives it
// through the generated stub, so requests and streams pass through serialisation and gRPC's own
// threads. The usual path is to configure a pipeline, start a run, send data by UDP, wait on the
// status stream until the counts show it was consumed, stop, and compare the files or datagrams
// with what was sent. Configuration is refused during a run, so each run has to be stopped before
// the next request. Two cases change the surroundings instead: a replacement for pthread_create
// limits threads, and a simulated card takes the place of the hardware.
INITIALIZE_EASYLOGGINGPP

namespace {

// Thread creation under a limit, as a process meets it at its thread or
// memory limit: while stdThreadsLeft is not negative, each std::thread
// takes one from it, and once none is left its pthread_create fails with
// EAGAIN. The threads gRPC makes itself (not std::thread) are left alone.
std::atomic<int> stdThreadsLeft{-1};

// Recognises a std::thread by where its start routine lives: libstdc++ passes a routine of its
// own, while gRPC passes one from its own code. This relies on libstdc++ being a shared library;
// linked statically, the routine would lie in the executable and no thread would count. An address
// that dladdr can't place counts as not a std::thread.
bool isStdThread(void* (*routine)(void*)) {
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(routine), &info) != 0 &&
         info.dli_fname != nullptr && std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

}  // namespace

// A definition in the executable comes before the C library's in symbol lookup, so calls made
// inside libstdc++ land here too. The C linkage keeps the name unmangled, without which it would
// replace nothing.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the next definition after this one, the real function; calling pthread_create
  // by name would recurse. The static keeps the result, so the lookup is done once.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (stdThreadsLeft.load() >= 0 && isStdThread(routine)) {
    int left = stdThreadsLeft.load();
    // Two threads started together can't both take the last place. With 1 left, one exchange makes
    // it 0; the other fails, reloads 0 into left and ends the loop. A reload of -1 means the limit
    // was lifted meanwhile, and the thread is made as usual.
    while (left > 0 && !stdThreadsLeft.compare_exchange_weak(left, left - 1)) {
    }
    // pthread_create reports errors by its return value, not through errno. std::thread turns it
    // into a std::system_error, whose text "Resource temporarily unavailable" the thread limit
    // test expects.
    if (left == 0) return EAGAIN;
  }
  return real(thread, attr, routine, arg);
}

namespace orvan4 {
namespace {

using daqtest::Chunk;
using grpc::StatusCode;
using std::chrono::seconds;

// Log lines to standard output only, in the server's Info format.
class QuietLogger : public ::testing::Environment {
 public:
  void SetUp() override {
    el::Configurations conf;
    conf.setToDefault();
    // Applies to Info alone. Other levels keep the library's default format, which also names the
    // logger, hence the "ERROR [default]" looked for in the PCIe test.
    conf.set(el::Level::Info, el::ConfigurationType::Format,
             "%datetime %level %msg");
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureLogger("default", conf);
  }
};
// googletest takes ownership of the environment and deletes it. The constant exists so that the
// registration runs during static initialisation, before the tests start.
const auto* const kLogger =
    ::testing::AddGlobalTestEnvironment(new QuietLogger);

// Settings of one stream of a request:
//   StreamSetup(port).file(name).forward(port).maxFile(mib)
struct StreamSetup {
  // StreamSetup(port, 1) asks for a 1 MiB ring; without a second argument it is 4 MiB.
  explicit StreamSetup(uint16_t p = 0, uint32_t mib = 4) : port(p), bufferMiB(mib) {}
  // The setters return the object itself, so one expression can build a whole setup, even on a
  // temporary.
  StreamSetup& file(const std::string& name) { basename = name; return *this; }
  StreamSetup& forward(uint16_t p) { forwardPort = p; return *this; }
  StreamSetup& maxFile(uint32_t mib) { maxFileMiB = mib; return *this; }
  StreamSetup& maxChunk(uint32_t mib) { maxChunkMiB = mib; return *this; }

  uint16_t port;              // UDP source on 127.0.0.1 (0: none set)
  uint32_t bufferMiB;
  std::string basename;       // file consumer when not empty
  uint16_t forwardPort = 0;   // UDP consumer when not 0
  uint32_t maxFileMiB = 0;
  uint32_t maxChunkMiB = 0;
};

// Turns a setup into the request message. Port 0 leaves the receiver without a source, no name and
// no forward port give a stream without consumers, and both together give two consumers, file
// first, which the service refuses.
rpc::Stream makeStream(const StreamSetup& setup) {
  rpc::Stream stream;
  rpc::Receiver* receiver = stream.mutable_receiver();
  receiver->set_buffer_size(setup.bufferMiB);
  // Calling mutable_xgbe_address alone would already mark the address as set, so it is left
  // untouched for port 0.
  if (setup.port != 0) {
    receiver->mutable_xgbe_address()->set_host("127.0.0.1");
    receiver->mutable_xgbe_address()->set_port(setup.port);
  }
  if (!setup.basename.empty()) {
    rpc::FileDestination* file =
        stream.add_consumers()->mutable_file_destination();
    file->set_basename(setup.basename);
    // Keeps the date out of the file name, so tests can predict the name in full.
    file->set_no_date(true);
    file->set_max_file_size(setup.maxFileMiB);
    file->set_max_chunk_size(setup.maxChunkMiB);
  }
  if (setup.forwardPort != 0) {
    rpc::InetAddress* to = stream.add_consumers()->mutable_udp_address();
    to->set_host("127.0.0.1");
    to->set_port(setup.forwardPort);
  }
  return stream;
}

// Gives each test its own service, server and channel, so no pipeline or run carries over from one
// test to the next. The helpers below wrap one call each with a fresh ClientContext, because gRPC
// does not allow a context to be used for a second call.
class DaqServiceTest : public orvan4test::TempDirTest {
 protected:
  void SetUp() override {
    service_ = std::make_unique<DaqService>();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one. The number is stored in port by BuildAndStart, so
    // the channel can be made only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = rpc::Daq::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port),
        grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // The order matters. Open status and log handlers have to be told to end first, or Shutdown
    // would wait for them until its deadline cancels them. The server goes before the service,
    // because it holds a plain pointer to it.
    service_->closeStreams();
    server_->Shutdown(std::chrono::system_clock::now() + seconds(5));
    server_.reset();
    service_.reset();
  }

  // An empty list is a valid request: it replaces the pipeline by one without streams, which the
  // tests use to give ports back.
  grpc::Status config(const std::vector<StreamSetup>& setups) {
    rpc::PipelineConfig request;
    for (const StreamSetup& setup : setups) *request.add_streams() = makeStream(setup);
    return configRequest(request);
  }
  grpc::Status configRequest(const rpc::PipelineConfig& request) {
    grpc::ClientContext context;
    rpc::Empty reply;
    return stub_->ConfigPipeline(&context, request, &reply);
  }
  // Frees the pipeline by calling the service on this thread, not over
  // gRPC, so that a simulated card may go right after: ThreadSanitizer
  // cannot see the order gRPC's threads give, only the service's mutex.
  void freePipelineHere() {
    grpc::ServerContext context;
    rpc::Empty reply;
    const rpc::PipelineConfig none;
    EXPECT_TRUE(service_->ConfigPipeline(&context, &none, &reply).ok());
  }
  // A null reply means the caller doesn't need the echoed properties. A daqSecs of 0 is what tests
  // pass for a run meant to last until Stop or until something else ends it.
  grpc::Status start(uint32_t runNo, uint32_t daqSecs = 0,
                     rpc::RunProperties* reply = nullptr) {
    grpc::ClientContext context;
    rpc::RunProperties request, ignored;
    request.set_run_no(runNo);
    request.set_daq_secs(daqSecs);
    return stub_->Start(&context, request, reply ? reply : &ignored);
  }
  // Works without a run as well, and then returns a snapshot. After a run it returns the final
  // counts and file names, so tests read their results from here.
  rpc::DaqStatus stop() {
    grpc::ClientContext context;
    rpc::DaqStatus reply;
    EXPECT_TRUE(stub_->Stop(&context, rpc::Empty(), &reply).ok());
    return reply;
  }
  bool isRunning() {
    grpc::ClientContext context;
    rpc::BoolValue reply;
    EXPECT_TRUE(stub_->IsRunning(&context, rpc::Empty(), &reply).ok());
    return reply.value();
  }
  // The frame is taken by value because the stream index is written into it. The value is stored
  // even when the call fails and then is the reply's default, false, so callers check the status
  // first.
  grpc::Status insert(uint32_t stream, rpc::UserDataFrame frame,
                      bool* value = nullptr) {
    frame.set_stream_idx(stream);
    grpc::ClientContext context;
    rpc::BoolValue reply;
    grpc::Status status = stub_->InsertUserData(&context, frame, &reply);
    if (value != nullptr) *value = reply.value();
    return status;
  }
  static rpc::UserDataFrame json(const std::string& text, uint32_t id = 0) {
    rpc::UserDataFrame frame;
    frame.set_json(text);
    frame.set_content_id(id);
    return frame;
  }
  static rpc::UserDataFrame binary(const std::string& bytes, uint32_t id = 0) {
    rpc::UserDataFrame frame;
    frame.set_binary(bytes);
    frame.set_content_id(id);
    return frame;
  }
  static rpc::UserDataFrame statusQuery() {
    rpc::UserDataFrame frame;
    frame.set_status(0);  // a set member, although its value is the default
    return frame;
  }

  // Reads status snapshots until done(snapshot) holds (at most 30 s).
  rpc::DaqStatus awaitStatus(std::function<bool(const rpc::DaqStatus&)> done) {
    grpc::ClientContext context;
    // Bounds the loop below: if the condition never comes true, Read returns false at the deadline
    // instead of hanging.
    context.set_deadline(std::chrono::system_clock::now() + seconds(30));
    auto reader = stub_->GetStatus(&context, rpc::Empty());
    rpc::DaqStatus snapshot;
    while (reader->Read(&snapshot))
      if (done(snapshot)) break;
    // The stream has no end of its own while the service is open, so it is cancelled before
    // Finish. The resulting status says only that, and is dropped.
    context.TryCancel();
    reader->Finish();
    // Evaluated again to tell a hit from a stream that ended. If nothing was ever read, done sees
    // an empty snapshot here.
    EXPECT_TRUE(done(snapshot)) << snapshot.DebugString();
    return snapshot;
  }
  // Waits until stream 0 has received and written `bytes` bytes.
  void awaitConsumed(uint64_t bytes) {
    // The size is tested first because a snapshot may list no streams. The counts are totals of
    // the run, not increments: a second call in the same run passes the sum of both sends. They
    // are compared for equality, so a lost datagram shows as a timeout.
    awaitStatus([bytes](const rpc::DaqStatus& s) {
      return s.stream_stats_size() > 0 &&
             s.stream_stats(0).received() == bytes &&
             s.stream_stats(0).consumer_stats(0).consumed() == bytes;
    });
  }
  void awaitIdle() {
    // The outcome of the wait is not used; the check after it reports a run that is still going.
    orvan4test::waitFor([&] { return !isRunning(); }, 30);
    EXPECT_FALSE(isRunning());
  }

  // The files of the first consumer of stream 0, in the order the service lists them. The status
  // must hold that stream and consumer.
  static std::vector<std::string> artifacts(const rpc::DaqStatus& status) {
    const auto& names = status.stream_stats(0).consumer_stats(0).artifacts();
    return std::vector<std::string>(names.begin(), names.end());
  }

  // Members are destroyed in reverse order, so even without TearDown the stub would go first and
  // the service last, after the server that points to it.
  std::unique_ptr<DaqService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<rpc::Daq::Stub> stub_;
};

TEST_F(DaqServiceTest, VersionIsTheBuildIdentity) {
  grpc::ClientContext context;
  rpc::Version version;
  ASSERT_TRUE(stub_->GetVersion(&context, rpc::Empty(), &version).ok());
  // The test links the same build identity as the service, so the comparison holds for tagged and
  // untagged builds alike.
  BuildInfo build = getBuildInfo();
  EXPECT_EQ(version.product(), "ORVAN4 AcqServer");
  EXPECT_EQ(version.majr(), static_cast<int>(build.major));
  EXPECT_EQ(version.minr(), static_cast<int>(build.minor));
  EXPECT_EQ(version.patch(), static_cast<int>(build.patch));
  EXPECT_EQ(version.build_date(), build.date);
  EXPECT_EQ(version.commit_info(), build.version);
}

// Every refused configuration leaves no pipeline behind: its ports are free
// again and user data finds no stream.
TEST_F(DaqServiceTest, RefusedConfigurationsLeaveNoPipeline) {
  // The two ports are shared by all cases below. Each case ends by configuring both, which would
  // fail if its refusal had left one of them bound.
  uint16_t port = daqtest::freePort();
  uint16_t otherPort = daqtest::freePort();
  struct Case {
    const char* what;
    std::function<void(rpc::PipelineConfig&)> build;
    std::string messageStart;
    // Cases that name no code expect UNKNOWN.
    StatusCode code = StatusCode::UNKNOWN;
  };
  const std::vector<Case> cases = {
      {"stream without receiver source",
       [&](rpc::PipelineConfig& c) {
         *c.add_streams() = makeStream(StreamSetup(otherPort));
         // The stream before this one is valid, so refusing this blank one must also give back the
         // port of the first.
         c.add_streams();
       },
       "Unknown receiver source type"},
      {"two streams on one port",
       [&](rpc::PipelineConfig& c) {
         *c.add_streams() = makeStream(StreamSetup(port));
         *c.add_streams() = makeStream(StreamSetup(port));
       },
       "OrvanIpReceiver" + std::to_string(port) + ": Binding to 127.0.0.1:" +
           std::to_string(port) + " failed"},
      {"two consumers on one ring",
       [&](rpc::PipelineConfig& c) {
         *c.add_streams() =
             makeStream(StreamSetup(port).file(dir_ + "/run").forward(otherPort));
       },
       "A stream takes one consumer at most (stream 0 lists 2)"},
      {"receiver port above 65535",
       [&](rpc::PipelineConfig& c) {
         rpc::Stream* s = c.add_streams();
         s->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
         // Cut to 16 bits this would be the valid number port again: 65536 + 5000 = 70536 becomes
         // 5000. The check therefore has to happen on the full value.
         s->mutable_receiver()->mutable_xgbe_address()->set_port(65536 + port);
       },
       "port out of range (0..65535) was=" + std::to_string(65536 + port)},
      {"PCIe card number beyond an int",
       [&](rpc::PipelineConfig& c) {
         // One more than the largest int; converted without a check it would turn negative.
         c.add_streams()->mutable_receiver()->set_pci_channel(2147483648u);
       },
       "pci_channel out of range (0..2147483647) was=2147483648"},
      {"rings larger than the memory available",
       [&](rpc::PipelineConfig& c) {
         for (int i = 0; i < 16; ++i) {
           // All 16 streams share a port, yet the expected refusal is about memory, so the rings
           // are weighed before any port is bound.
           rpc::Stream* s = c.add_streams();
           *s = makeStream(StreamSetup(port));
           // The expected message counts 16 times MAX_BUFFER: the size is capped per ring before
           // the rings are added up, not taken as requested.
           s->mutable_receiver()->set_buffer_size(4294967295u);  // 32 GiB
         }
       },
       "Ring buffers of " + std::to_string(16 * orvan4::OrvanReceiver::MAX_BUFFER) +
           " bytes in all exceed the memory available to the server: ",
       StatusCode::RESOURCE_EXHAUSTED},
      {"forward port above 65535",
       [&](rpc::PipelineConfig& c) {
         rpc::Stream* s = c.add_streams();
         *s = makeStream(StreamSetup(port));
         // No host is given, just the port. In 16 bits 70000 would become 4464, a port that could
         // be used.
         s->add_consumers()->mutable_udp_address()->set_port(70000);
       },
       "port out of range (0..65535) was=70000"},
      // The request is read before its rings are weighed against memory.
      {"many streams without receiver source",
       [&](rpc::PipelineConfig& c) {
         for (int i = 0; i < 10000; ++i) c.add_streams();
       },
       "Unknown receiver source type"},
      {"large rings before a stream with a bad forward port",
       [&](rpc::PipelineConfig& c) {
         // These take indexes 0 to 15, so the stream with the bad port is number 16.
         for (int i = 0; i < 16; ++i)
           c.add_streams()->mutable_receiver()->set_pci_channel(i);
         *c.add_streams() = makeStream(StreamSetup(port).forward(otherPort));
         // Patched in afterwards, because the setup holds its forward port in 16 bits and could
         // not carry 70000.
         c.mutable_streams(16)->mutable_consumers(0)->mutable_udp_address()
             ->set_port(70000);
         // With 17 rings of the largest size the request would also be refused for memory; the
         // expected message shows that the port is read first.
         for (rpc::Stream& s : *c.mutable_streams())
           s.mutable_receiver()->set_buffer_size(4294967295u);
       },
       "port out of range (0..65535) was=70000"},
      // Texts go to the system as C strings: a NUL byte would cut them short.
      {"NUL byte in a file base name",
       [&](rpc::PipelineConfig& c) {
         *c.add_streams() = makeStream(StreamSetup(otherPort));
         *c.add_streams() =
             makeStream(StreamSetup(port).file(std::string("run\0b", 5)));
       },
       "basename of stream 1 holds a NUL byte at offset 3",
       StatusCode::INVALID_ARGUMENT},
      {"NUL byte in a receiver host",
       [&](rpc::PipelineConfig& c) {
         rpc::Stream* s = c.add_streams();
         *s = makeStream(StreamSetup(port));
         s->mutable_receiver()->mutable_xgbe_address()->set_host(
             std::string("127.0.0.1\0junk", 14));
       },
       "xgbe_address host of stream 0 holds a NUL byte at offset 9",
       StatusCode::INVALID_ARGUMENT},
      {"NUL byte in a forwarding host",
       [&](rpc::PipelineConfig& c) {
         rpc::Stream* s = c.add_streams();
         *s = makeStream(StreamSetup(port).forward(otherPort));
         // Here the NUL is the last byte. As a C string the host would read the same with or
         // without it, and it is refused all the same.
         s->mutable_consumers(0)->mutable_udp_address()->set_host(
             std::string("127.0.0.1\0", 10));
       },
       "udp_address host of stream 0 holds a NUL byte at offset 9",
       StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rpc::PipelineConfig request;
    c.build(request);
    grpc::Status status = configRequest(request);
    EXPECT_EQ(status.error_code(), c.code);
    // rfind with position 0 is a prefix test. The rest of a message may depend on the machine,
    // such as the system's error text or the memory available.
    EXPECT_EQ(status.error_message().rfind(c.messageStart, 0), 0u)
        << status.error_message();
    // Index 0 is the first to exist in any pipeline with streams, so its refusal shows that none
    // was kept.
    grpc::Status probe = insert(0, json("{}"));
    EXPECT_EQ(probe.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(probe.error_message(), "stream_idx out of range (no streams are configured) was=0");
    // The ports are free again: a corrected request gets them.
    EXPECT_TRUE(config({StreamSetup(port), StreamSetup(otherPort)}).ok());
    // Drops the pipeline again, so the next case starts with both ports free.
    EXPECT_TRUE(config({}).ok());
  }
}

// A refusal for memory names the headroom the rings must leave: 256 MiB for
// the server, and per stream the user data it may queue and the page tables
// of its ring (here 16 x (64 MiB + 64 MiB)).
TEST_F(DaqServiceTest, RingRefusalNamesTheHeadroomKeptForTheServer) {
  rpc::PipelineConfig request;
  for (int i = 0; i < 16; ++i) {
    rpc::Stream* s = request.add_streams();
    *s = makeStream(StreamSetup(daqtest::freePort()));
    // 16 rings of 32 GiB make 549755813888 bytes, the sum in the message. The headroom is 256 MiB
    // + 16 x 128 MiB = 2304 MiB, or 2415919104 bytes.
    s->mutable_receiver()->set_buffer_size(32768);  // 32 GiB
  }
  const grpc::Status status = configRequest(request);
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  // regex_match covers the whole message. The bytes available and the source of that figure depend
  // on the machine, so these two parts are patterns.
  EXPECT_TRUE(std::regex_match(
      status.error_message(),
      std::regex("Ring buffers of 549755813888 bytes in all exceed the memory available to "
                 "the server: \\d+ bytes \\((MemAvailable|memory cgroup /.*)\\), less "
                 "2415919104 bytes kept for the server itself")))
      << status.error_message();
}

TEST_F(DaqServiceTest, ConsumerEntriesWithoutTargetAreSkipped) {
  rpc::PipelineConfig request;
  rpc::Stream* stream = request.add_streams();
  *stream = makeStream(StreamSetup(daqtest::freePort()));
  stream->add_consumers();
  // Setting the port selects the UDP address even though 0 is the default value. This entry
  // therefore counts as a consumer, while the blank ones around it don't.
  stream->add_consumers()->mutable_udp_address()->set_port(0);  // discards
  stream->add_consumers();
  ASSERT_TRUE(configRequest(request).ok());
  rpc::DaqStatus status = stop();
  ASSERT_EQ(status.stream_stats_size(), 1);
  EXPECT_EQ(status.stream_stats(0).consumer_stats_size(), 1);
}

TEST_F(DaqServiceTest, UserDataChecksInOrder) {
  uint16_t filePort = daqtest::freePort();
  // One stream of each kind: 0 writes a file, 1 forwards, 2 has no consumer. The table below
  // refers to them by these indexes.
  ASSERT_TRUE(config({StreamSetup(filePort).file(dir_ + "/run"),
                      StreamSetup(daqtest::freePort()).forward(daqtest::freePort()),
                      StreamSetup(daqtest::freePort())})
                  .ok());
  struct Case {
    const char* what;
    uint32_t stream;
    rpc::UserDataFrame frame;
    StatusCode code;
    std::string message;
    bool value;
  };
  rpc::UserDataFrame noData;
  // The rows run in this order on one pipeline, and the order matters: the first status query has
  // to come before anything is queued, the last one after. No run is started, so nothing takes the
  // queued items away.
  const std::vector<Case> cases = {
      {"index past the pipeline", 3, json("{}"), StatusCode::INVALID_ARGUMENT,
       "stream_idx out of range (0..2) was=3", false},
      {"range before the data check", 5, noData, StatusCode::INVALID_ARGUMENT,
       "stream_idx out of range (0..2) was=5", false},
      {"stream without consumers", 2, json("{}"), StatusCode::UNKNOWN,
       "Configured stream has no consumers", false},
      {"frame without data", 0, noData, StatusCode::INVALID_ARGUMENT,
       "Specified data-type does not exist", false},
      {"forwarder refuses", 1, json("{}"), StatusCode::OK, "", false},
      {"nothing queued yet", 0, statusQuery(), StatusCode::OK, "", false},
      {"writer queues binary", 0, binary("abc"), StatusCode::OK, "", true},
      {"writer queues json", 0, json("{\"a\":1}"), StatusCode::OK, "", true},
      {"items are waiting", 0, statusQuery(), StatusCode::OK, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the opposite of the expected value, so a result that was never stored can't pass.
    bool value = !c.value;
    grpc::Status status = insert(c.stream, c.frame, &value);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (status.ok()) {
      EXPECT_EQ(value, c.value);
    }
  }
  rpc::DaqStatus status = stop();
  // The two frames the writer accepted. Status queries and refused frames add nothing to the
  // queue.
  EXPECT_EQ(status.stream_stats(0).consumer_stats(0).userdataqueue_count(), 2u);
}

TEST_F(DaqServiceTest, RunLifecycleOnAnEmptyPipeline) {
  rpc::DaqStatus idle = stop();  // no run yet: only a snapshot
  EXPECT_FALSE(idle.stopping());
  EXPECT_EQ(idle.runtime(), 0.0);
  EXPECT_GT(idle.ts(), 1.6e9);

  ASSERT_TRUE(config({}).ok());
  rpc::RunProperties reply;
  ASSERT_TRUE(start(7, 0, &reply).ok());
  EXPECT_EQ(reply.run_no(), 7u);
  EXPECT_EQ(reply.daq_secs(), 0u);
  EXPECT_TRUE(isRunning());

  // Both refusals have to leave the current run alone; the snapshot read next still shows it as
  // not stopping.
  grpc::Status again = start(8);
  EXPECT_EQ(again.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(again.error_message(), "DAQ already running");
  grpc::Status reconfig = config({});
  EXPECT_EQ(reconfig.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(reconfig.error_message(), "DAQ is running");

  // A condition that is true for any snapshot returns the first one that arrives.
  rpc::DaqStatus snapshot = awaitStatus([](const rpc::DaqStatus&) { return true; });
  EXPECT_EQ(snapshot.stream_stats_size(), 0);
  EXPECT_FALSE(snapshot.stopping());

  grpc::ClientContext context;
  rpc::DaqConfig daqConfig;
  EXPECT_TRUE(stub_->ConfigDaq(&context, rpc::DaqConfig(), &daqConfig).ok());

  // After a run Stop reports stopping as true, unlike the call before the first run.
  rpc::DaqStatus final = stop();
  EXPECT_TRUE(final.stopping());
  EXPECT_GT(final.runtime(), 0.0);
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(stop().runtime(), final.runtime());  // the run's time, kept
  EXPECT_TRUE(config({}).ok());
}

// One UDP stream into run files: user data before the run opens the first
// file, user data during the run sits between the data sent before and
// after it, and the data chunks hold exactly the bytes sent.
TEST_F(DaqServiceTest, RecordsUdpStreamAndUserDataInPlace) {
  uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port).file(dir_ + "/run")}).ok());
  // Sent before Start, so it waits in the writer's queue and becomes the first chunk of the file.
  ASSERT_TRUE(insert(0, json("{\"before\":true}", 5)).ok());
  ASSERT_TRUE(start(12).ok());

  std::string first = daqtest::bytesOf(daqtest::words(40000));
  std::string second = daqtest::bytesOf(daqtest::words(30000, 40000));
  daqtest::sendUdp(port, first);
  // Fixes the place of the next user chunk: were it inserted while part of the first data was
  // still in the ring, it could land in the middle of that data.
  awaitConsumed(first.size());
  ASSERT_TRUE(insert(0, binary(std::string("\x01\x02\x03", 3), 9)).ok());
  // The reverse wait: the chunk must have left the queue before more data is sent, or the second
  // part could be written ahead of it.
  awaitStatus([](const rpc::DaqStatus& s) {
    return s.stream_stats(0).consumer_stats(0).userdataqueue_count() == 0;
  });
  daqtest::sendUdp(port, second);
  awaitConsumed(first.size() + second.size());

  rpc::DaqStatus final = stop();
  // The name is made of the base name, the receiver's port, the run number and the number of the
  // file within the run.
  const std::string file = dir_ + "/run-" + std::to_string(port) + "-12-1.dat";
  EXPECT_EQ(artifacts(final), std::vector<std::string>{file});
  EXPECT_EQ(final.stream_stats(0).received(), first.size() + second.size());

  std::vector<Chunk> chunks = daqtest::readRunFile(file);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].group(), O4HDR_GROUPID_USER);
  EXPECT_EQ(chunks[0].header & O4HDR_ENCODING_MASK, O4HDR_ENCODING_JSON);
  EXPECT_EQ(chunks[0].contentId(), 5u);
  // A prefix test, because the body of a user chunk may carry padding after the text.
  EXPECT_EQ(chunks[0].body.rfind("{\"before\":true}", 0), 0u);
  std::string beforeInsert, afterInsert;
  bool seenInsert = false;
  // Chunk 0 was checked above. The rest is split at the single user chunk, which shows both the
  // content and the position of the insert.
  for (size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].group() == O4HDR_GROUPID_USER) {
      EXPECT_FALSE(seenInsert);
      seenInsert = true;
      EXPECT_EQ(chunks[i].contentId(), 9u);
      // Three bytes are filled up with zeros to the next multiple of 8.
      EXPECT_EQ(chunks[i].body, std::string("\x01\x02\x03\0\0\0\0\0", 8));
    } else {
      (seenInsert ? afterInsert : beforeInsert) += chunks[i].body;
    }
  }
  EXPECT_TRUE(seenInsert);
  // Compared inside EXPECT_TRUE, so that a mismatch doesn't print both strings, which are hundreds
  // of kilobytes long.
  EXPECT_TRUE(beforeInsert == first) << "data before the user chunk differs";
  EXPECT_TRUE(afterInsert == second) << "data after the user chunk differs";
}

// A file takes data chunks until it holds more than its limit, so with
// chunks of at most 1 MiB every file but the last holds more than 1 MiB and
// at most 2 MiB of data.
TEST_F(DaqServiceTest, RollsOverIntoNewFilesWithoutLosingData) {
  uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port, 8).file(dir_ + "/roll").maxFile(1).maxChunk(1)}).ok());
  ASSERT_TRUE(start(3).ok());
  // At 8 bytes a word this is 3 MiB and 8000 bytes. That fits the 8 MiB ring, so the sender can't
  // overrun it, and at 2 MiB a file at most it needs two files or more.
  std::string sent = daqtest::bytesOf(daqtest::words(3 * 131072 + 1000));
  daqtest::sendUdp(port, sent);
  awaitConsumed(sent.size());
  std::vector<std::string> files = artifacts(stop());
  ASSERT_GE(files.size(), 2u);
  // Leaves out the last file, which holds whatever remains and may be smaller than the limit.
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    size_t bytes = daqtest::dataOf({files[i]}).size();
    EXPECT_GT(bytes, 1u << 20) << files[i];
    EXPECT_LE(bytes, 2u << 20) << files[i];
  }
  // Joining the files in the listed order must give back the bytes sent, with nothing lost or
  // doubled where one file ends and the next begins.
  EXPECT_TRUE(daqtest::dataOf(files) == sent);
}

TEST_F(DaqServiceTest, ForwardsToALoopbackSink) {
  daqtest::UdpSink sink;
  uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port).forward(sink.port())}).ok());
  ASSERT_TRUE(start(1).ok());
  std::string sent = daqtest::bytesOf(daqtest::words(20000));
  daqtest::sendUdp(port, sent);
  // Collected before Stop, so this shows forwarding during the run and not the final flush, which
  // the next test covers.
  std::vector<std::string> datagrams = sink.receive(sent.size());
  std::string forwarded;
  for (const std::string& d : datagrams) {
    // The size limit is checked for each datagram. Their boundaries don't matter otherwise, since
    // the payloads are simply joined.
    EXPECT_LE(d.size(), 1024u);
    forwarded += d;
  }
  EXPECT_TRUE(forwarded == sent);
  rpc::DaqStatus final = stop();
  EXPECT_EQ(final.stream_stats(0).consumer_stats(0).consumed(), sent.size());
  // A forwarder has no files to report.
  EXPECT_EQ(final.stream_stats(0).consumer_stats(0).artifacts_size(), 0);
}

// A remainder shorter than a block waits ten polls (200 ms) before it is
// sent; Stop sends what the ring holds at once instead of leaving it there.
TEST_F(DaqServiceTest, StopForwardsWhatTheRingStillHolds) {
  daqtest::UdpSink sink;
  uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port).forward(sink.port())}).ok());
  ASSERT_TRUE(start(1).ok());
  std::string sent = daqtest::bytesOf(daqtest::words(12));
  daqtest::sendUdp(port, sent);
  // Waits for the bytes to be received but not for them to be consumed, so that Stop can come
  // while they are still in the ring.
  awaitStatus([&](const rpc::DaqStatus& s) {
    return s.stream_stats_size() > 0 && s.stream_stats(0).received() == sent.size();
  });
  rpc::DaqStatus final = stop();
  EXPECT_EQ(final.stream_stats(0).received(), sent.size());
  EXPECT_EQ(final.stream_stats(0).consumer_stats(0).consumed(), sent.size());
  std::string forwarded;
  for (const std::string& d : sink.receive(sent.size())) forwarded += d;
  EXPECT_TRUE(forwarded == sent) << forwarded.size() << " bytes forwarded";
}

// Components run once: a second Start runs the last configuration on new
// ones (user data given between the runs goes with them), and a failed
// rebuild leaves no pipeline until a later Start succeeds.
TEST_F(DaqServiceTest, StartAfterARunRebuildsThePipeline) {
  uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port).file(dir_ + "/again")}).ok());
  // The first pass uses the pipeline just configured. In the second, Start has to rebuild it, and
  // the frame inserted before that Start must still reach the new writer.
  for (uint32_t run : {1u, 2u}) {
    bool queued = false;
    ASSERT_TRUE(insert(0, json("{\"run\":" + std::to_string(run) + "}"), &queued).ok());
    EXPECT_TRUE(queued);
    ASSERT_TRUE(start(run).ok());
    std::string sent = daqtest::bytesOf(daqtest::words(5000, run * 5000));
    daqtest::sendUdp(port, sent);
    awaitConsumed(sent.size());
    std::vector<std::string> files = artifacts(stop());
    ASSERT_EQ(files.size(), 1u);
    // Each run must hold its own data alone; bytes left over from the first run would make the
    // second differ.
    EXPECT_TRUE(daqtest::dataOf(files) == sent) << "run " << run;
    std::vector<Chunk> chunks = daqtest::readRunFile(files[0]);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].body.rfind("{\"run\":" + std::to_string(run) + "}", 0), 0u);
  }

  // Start has to bind the port again for the rebuilt receiver, so holding it here makes the
  // rebuild fail. That this socket can be bound shows that the finished run has released the port.
  int blocker = daqtest::boundSocket(SOCK_DGRAM, port);
  ASSERT_GE(blocker, 0);
  grpc::Status failed = start(3);
  EXPECT_EQ(failed.error_code(), StatusCode::UNKNOWN);
  EXPECT_NE(failed.error_message().find("Binding to 127.0.0.1:"), std::string::npos);
  EXPECT_FALSE(isRunning());
  // Index 0 is refused, so neither the old pipeline nor part of a new one is left.
  EXPECT_EQ(insert(0, json("{}")).error_code(), StatusCode::INVALID_ARGUMENT);
  close(blocker);
  // No new configuration is sent: the last one is still remembered after the failed rebuild and
  // gives one stream again.
  ASSERT_TRUE(start(4).ok());
  EXPECT_EQ(stop().stream_stats_size(), 1);
}

TEST_F(DaqServiceTest, RunEndsByItself) {
  struct Case {
    const char* what;
    StreamSetup setup;
    uint32_t daqSecs;
    size_t sendBytes;
  };
  // A stream without consumers is never drained: 1 MiB fills its ring.
  const std::vector<Case> cases = {
      {"full buffer", StreamSetup(daqtest::freePort(), 1), 0, 1 << 20},
      {"run time", StreamSetup(daqtest::freePort(), 1).file(dir_ + "/timed"), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(config({c.setup}).ok());
    ASSERT_TRUE(start(1, c.daqSecs).ok());
    if (c.sendBytes > 0)
      daqtest::sendUdp(c.setup.port, std::string(c.sendBytes, 'x'));
    awaitIdle();
    rpc::DaqStatus final = stop();  // joins the finished run at once
    EXPECT_TRUE(final.stopping());
    // The limit is a lower bound for the run time, since stopping takes a moment more.
    if (c.daqSecs > 0) {
      EXPECT_GE(final.runtime(), c.daqSecs);
    }
    ASSERT_TRUE(start(2).ok());  // and the service goes on working
    stop();
  }
}

// A writer that cannot start recording (its directory's parent is missing)
// fails Start with its reason, logged as well; nothing is left running and
// the service stays usable.
TEST_F(DaqServiceTest, WriterFailureAtTheStartFailsStartAndLeavesServiceConsistent) {
  grpc::ClientContext logContext;
  logContext.set_deadline(std::chrono::system_clock::now() + seconds(30));
  // Opened before the failing Start and held until the initial metadata arrives, so the error line
  // can't be missed. The deadline keeps the read loop further down from waiting for ever.
  auto logs = stub_->GetLogging(&logContext, rpc::Empty());
  logs->WaitForInitialMetadata();

  uint16_t port = daqtest::freePort();
  // The configuration is accepted although the directory can't be made, because that is attempted
  // at Start. Creating "missing/sub" fails as "missing" itself does not exist.
  ASSERT_TRUE(config({StreamSetup(port).file(dir_ + "/missing/sub/run")}).ok());
  const std::string reason = "FileWriter" + std::to_string(port) +
                             ": Failed to create dir \"" + dir_ +
                             "/missing/sub\": No such file or directory";
  const grpc::Status started = start(1);
  EXPECT_EQ(started.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(started.error_message(), "Run 1 not started: " + reason);
  EXPECT_FALSE(isRunning());
  // Even a run that failed to start is reported by Stop as ended, with a writer that made no file.
  rpc::DaqStatus final = stop();
  EXPECT_TRUE(final.stopping());
  EXPECT_TRUE(artifacts(final).empty());

  rpc::LogLine line;
  std::string error;
  // Skips the other log lines. If the stream ends first, error stays empty and the checks below
  // fail.
  while (error.empty() && logs->Read(&line))
    if (line.text().find("DAQ error: ") != std::string::npos) error = line.text();
  EXPECT_NE(error.find("ERROR"), std::string::npos) << error;
  EXPECT_NE(error.find("DAQ error: " + reason), std::string::npos) << error;
  logContext.TryCancel();
  logs->Finish();

  // Uses the same port, which shows that the failed run's receiver can be replaced.
  ASSERT_TRUE(config({StreamSetup(port).file(dir_ + "/run")}).ok());
  ASSERT_TRUE(start(2).ok());
  EXPECT_TRUE(isRunning());
  EXPECT_EQ(artifacts(stop()).size(), 1u);
}

TEST_F(DaqServiceTest, LogStreamCarriesFormattedValidLines) {
  grpc::ClientContext context;
  auto reader = stub_->GetLogging(&context, rpc::Empty());
  reader->WaitForInitialMetadata();  // subscribed from here on
  uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port, 1)}).ok());
  // Neither byte can occur in UTF-8, and a protobuf string must be valid UTF-8. Each one is
  // replaced by U+FFFD, the three bytes EF BF BD expected below.
  LOG(INFO) << "bad bytes \xff\xfe end";
  rpc::LogLine configuring, bad;
  // Two plain reads without a search: the configuring line has to be the first one after the
  // subscription, and the test's own line the next.
  ASSERT_TRUE(reader->Read(&configuring));
  ASSERT_TRUE(reader->Read(&bad));
  // Searched for, not compared whole, because the time stands in front. The 1 MiB asked for
  // appears in bytes.
  EXPECT_NE(configuring.text().find(
                " INFO Configuring IP receiver with host 127.0.0.1 and "
                "buffer-size 1048576\n"),
            std::string::npos)
      << configuring.text();
  EXPECT_NE(bad.text().find("bad bytes \xEF\xBF\xBD\xEF\xBF\xBD end\n"),
            std::string::npos);
  context.TryCancel();
  // The client ended this stream, so the status is CANCELLED; a stream closed by the service ends
  // with OK instead.
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
}

TEST_F(DaqServiceTest, StatusStreamsShareSnapshots) {
  ASSERT_TRUE(config({}).ok());
  grpc::ClientContext a, b;
  auto readerA = stub_->GetStatus(&a, rpc::Empty());
  auto readerB = stub_->GetStatus(&b, rpc::Empty());
  // Both wait until they are subscribed before the run starts, so the first snapshot of each is
  // the same one.
  readerA->WaitForInitialMetadata();
  readerB->WaitForInitialMetadata();
  ASSERT_TRUE(start(1).ok());
  rpc::DaqStatus fromA, fromB;
  ASSERT_TRUE(readerA->Read(&fromA));
  ASSERT_TRUE(readerB->Read(&fromB));
  // Exact equality is intended: the time is copied with the snapshot, while two snapshots taken
  // separately would have different times.
  EXPECT_EQ(fromA.ts(), fromB.ts());  // the same snapshot
  EXPECT_GT(fromA.runtime(), 0.0);
  stop();
  a.TryCancel();
  b.TryCancel();
  readerA->Finish();
  readerB->Finish();
}

// The status stream's last snapshot of a run is taken after the stop
// sequence: the final counts and files, as Stop answers them.
TEST_F(DaqServiceTest, StatusStreamEndsWithTheFinalSnapshot) {
  const uint16_t port = daqtest::freePort();
  ASSERT_TRUE(config({StreamSetup(port).file(dir_ + "/run")}).ok());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(30));
  auto reader = stub_->GetStatus(&context, rpc::Empty());
  // Subscribed before Start, so the final snapshot can't pass by unseen.
  reader->WaitForInitialMetadata();
  ASSERT_TRUE(start(1).ok());
  const std::string sent = daqtest::bytesOf(daqtest::words((1 << 20) / 8));
  daqtest::sendUdp(port, sent);
  awaitConsumed(sent.size());
  const rpc::DaqStatus final = stop();
  rpc::DaqStatus snapshot;
  bool seen = false;
  while (!seen && reader->Read(&snapshot)) {
    snapshot.set_ts(final.ts());  // the time it was taken differs
    // Comparing the serialised messages covers all their fields at once. Snapshots from earlier in
    // the run differ in some field and are skipped until one matches or the deadline ends the
    // stream.
    seen = snapshot.SerializeAsString() == final.SerializeAsString();
  }
  EXPECT_TRUE(seen) << snapshot.DebugString() << final.DebugString();
  context.TryCancel();
  reader->Finish();
}

// Threads that cannot be made (a thread limit): Start fails with the
// reason of the part that could not make its thread, the refused run
// leaves no file, and its user data waits for the next run, which runs as
// soon as threads can be had again.
TEST_F(DaqServiceTest, ThreadsThatCannotBeMadeRefuseTheRun) {
  const uint16_t port = daqtest::freePort();
  const std::string p = std::to_string(port);
  const std::string reason = "Failed to start its thread: Resource temporarily unavailable";
  struct Case {
    int threadsLeft;  // std::threads that can still be made
    std::string error;
  };
  // The order in which a run makes its threads decides who fails. With 0 left it is the writer;
  // with 1 the writer gets its thread and the receiver fails; with 2 both get theirs and the run's
  // own thread fails.
  const std::vector<Case> cases = {
      {0, "FileWriter" + p + ": " + reason},
      {1, "OrvanIpReceiver" + p + ": " + reason},
      {2, "Failed to start the DAQ thread: Resource temporarily unavailable"},
  };
  ASSERT_TRUE(config({StreamSetup(port).file(dir_ + "/run")}).ok());
  ASSERT_TRUE(insert(0, json("{\"kept\":1}")).ok());
  uint32_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // In force just around Start. The threads on which gRPC handles the call are not counted, so
    // the request still gets through, and lifting the limit at once lets the calls after it work
    // normally.
    stdThreadsLeft = c.threadsLeft;
    // Each attempt has its own run number, so the file check below looks for the file of this very
    // run.
    const grpc::Status started = start(++run);
    stdThreadsLeft = -1;
    EXPECT_EQ(started.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(started.error_message(),
              "Run " + std::to_string(run) + " not started: " + c.error);
    EXPECT_FALSE(isRunning());
    EXPECT_TRUE(artifacts(stop()).empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/run-" + p + "-" + std::to_string(run) +
                                         "-1.dat"));
  }
  // Run 4, started without a new configuration or a new insert.
  ASSERT_TRUE(start(++run).ok());
  const std::string sent = daqtest::bytesOf(daqtest::words(8192));
  daqtest::sendUdp(port, sent);
  awaitConsumed(sent.size());
  const std::vector<std::string> files = artifacts(stop());
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> user;
  for (const Chunk& chunk : daqtest::readRunFile(files[0]))
    if (chunk.group() == O4HDR_GROUPID_USER) user.push_back(chunk.body);
  // Exactly one: the three refused runs neither used up the frame nor queued it again.
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].rfind("{\"kept\":1}", 0), 0u);
  EXPECT_TRUE(daqtest::dataOf(files) == sent);
}

// Open streams end when the server closes, so shutting down need not wait
// for their clients.
TEST_F(DaqServiceTest, OpenStreamsEndWhenTheServerCloses) {
  grpc::ClientContext statusContext, logContext;
  auto status = stub_->GetStatus(&statusContext, rpc::Empty());
  auto logs = stub_->GetLogging(&logContext, rpc::Empty());
  status->WaitForInitialMetadata();
  logs->WaitForInitialMetadata();
  // With both handlers still open, Shutdown without a deadline would wait for them; this call is
  // what lets them return.
  service_->closeStreams();
  server_->Shutdown();  // no deadline: returns once the handlers have
  rpc::DaqStatus snapshot;
  rpc::LogLine line;
  // No run took place, so no snapshot is waiting and the first Read already finds the end.
  EXPECT_FALSE(status->Read(&snapshot));
  EXPECT_FALSE(logs->Read(&line));
  // OK and not CANCELLED: the handlers returned by themselves and were not cut off by the server.
  EXPECT_TRUE(status->Finish().ok());
  EXPECT_TRUE(logs->Finish().ok());
}

// The simulated cmem_rcc driver and one Velnor card for a test's lifetime.
struct SimulatedCard : orvan4test::SimCardWorld<> {
  // One card with the default settings. It has to exist before the pipeline is configured, as the
  // DMA ring needs driver memory, and has to outlive that pipeline.
  SimulatedCard() : SimCardWorld(SimVelnorCard::Config(), 1) {}
};

// A request with one stream, read from card 0 into a 4 MiB ring and written to a file with a
// predictable name.
rpc::PipelineConfig pciStream(const std::string& basename) {
  rpc::PipelineConfig request;
  rpc::Stream* stream = request.add_streams();
  stream->mutable_receiver()->set_pci_channel(0);  // card 0: set, although 0
  stream->mutable_receiver()->set_buffer_size(4);
  rpc::FileDestination* file = stream->add_consumers()->mutable_file_destination();
  file->set_basename(basename);
  file->set_no_date(true);
  return request;
}

TEST_F(DaqServiceTest, PciStreamIsRecordedFromTheCard) {
  SimulatedCard card;
  const uint64_t words = 300000;  // fits the 4 MiB ring
  // The card stops after this many words, 2400000 bytes, so the wait for an exact count can
  // succeed.
  card.driver.card(0).setStreamLimit(words);
  ASSERT_TRUE(configRequest(pciStream(dir_ + "/pci")).ok());
  ASSERT_TRUE(start(4).ok());
  awaitConsumed(words * 8);
  std::vector<std::string> files = artifacts(stop());
  // For a PCIe stream the card number stands where a UDP stream has its port: card 0, run 4, file
  // 1.
  EXPECT_EQ(files, std::vector<std::string>{dir_ + "/pci-0-4-1.dat"});
  std::string data = daqtest::dataOf(files);
  ASSERT_EQ(data.size(), words * 8);
  // Samples about 300 words. The step is a prime, so the samples don't fall at the same offset in
  // each power-of-two block.
  for (uint64_t k = 0; k < words; k += 997) {
    uint64_t word;
    // Copied because the bytes of a string need not be aligned for a 64-bit read.
    std::memcpy(&word, data.data() + k * 8, 8);
    ASSERT_EQ(word, SimVelnorCard::streamWord(k)) << "word " << k;
  }
  freePipelineHere();  // frees the receiver before the card goes
}

TEST_F(DaqServiceTest, PciRefusalsAndCardErrorsAtStart) {
  {  // no driver memory: the ring is on the heap, which DMA cannot use
    // Must run before the simulated card is created below, as that brings the driver memory with
    // it.
    grpc::Status status = configRequest(pciStream(dir_ + "/pci"));
    EXPECT_EQ(status.error_code(), StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(),
              "OrvanDmaReceiver0: cmem_rcc memory required for PCIe DMA!");
  }
  SimulatedCard card;
  // Configuring does not issue this request, so the configuration below still succeeds and the
  // error appears at Start.
  card.driver.failRequest(VELNOR_GET_TLP);  // programming the transfer fails
  grpc::ClientContext logContext;
  logContext.set_deadline(std::chrono::system_clock::now() + seconds(30));
  auto logs = stub_->GetLogging(&logContext, rpc::Empty());
  logs->WaitForInitialMetadata();
  ASSERT_TRUE(configRequest(pciStream(dir_ + "/pci")).ok());
  const grpc::Status started = start(1);
  EXPECT_EQ(started.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(started.error_message(), "Run 1 not started: Error from ioctl(GET_TLP)");
  EXPECT_FALSE(isRunning());
  std::vector<std::string> lines;
  rpc::LogLine line;
  // Collects lines up to "DAQ stopped", which comes after the error line, so both are in the list
  // when it is searched.
  while (logs->Read(&line)) {
    lines.push_back(line.text());
    if (line.text().find("DAQ stopped") != std::string::npos) break;
  }
  logContext.TryCancel();
  logs->Finish();
  auto has = [&](const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("ERROR [default] DAQ error: Error from ioctl(GET_TLP)"));
  EXPECT_TRUE(has("INFO DAQ stopped"));
  EXPECT_TRUE(stop().stopping());
  EXPECT_TRUE(configRequest(pciStream(dir_ + "/pci")).ok());  // still usable
  freePipelineHere();  // frees the receiver before the card goes
}

}  // namespace
}  // namespace orvan4
