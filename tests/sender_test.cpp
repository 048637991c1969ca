// DataSender: the take rule as datagrams, discard mode, set-up errors, send
// failures (a destination away and back, each kind of send error) and
// forwarding from a real UDP receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "DataSender.h"
#include "OrvanIpReceiver.h"
#include "consumer_testing.h"

namespace {

using orvan4::DataSender;
using namespace orvan4test;

std::vector<size_t> sizesOf(const std::vector<std::string>& datagrams) {
  std::vector<size_t> sizes;
  for (const std::string& d : datagrams) sizes.push_back(d.size());
  return sizes;
}

struct TakeCase {
  const char* name;
  size_t available;
  std::vector<size_t> datagrams;
};

class SenderTakeRule : public ::testing::TestWithParam<TakeCase> {};

TEST_P(SenderTakeRule, SendsDatagramsOfTheTakeRule) {
  const TakeCase& c = GetParam();
  TestSource source;
  UdpSink sink;
  SyncLog log;
  const std::string data = pattern(c.available);
  ASSERT_EQ(source.push(data), data.size());
  DataSender sender("127.0.0.1", sink.port(), &source, log);
  ASSERT_FALSE(sender.hasError()) << sender.errorString();
  sender.start();
  ASSERT_TRUE(waitFor([&] { return sink.bytes() == data.size(); }));
  sender.stop();
  EXPECT_EQ(sizesOf(sink.datagrams()), c.datagrams) << c.name;
  EXPECT_EQ(sink.joined(), data);
  EXPECT_EQ(sender.bytesHandled(), data.size());
  EXPECT_FALSE(source.hasData());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderTakeRule,
    ::testing::Values(
        TakeCase{"BlocksThenWholeWordRest", 5000, {1024, 1024, 1024, 1024, 904}},
        TakeCase{"WholeWordsAtOnce", 600, {600}},
        TakeCase{"WholeWordsThenRemainderAfterWaits", 605, {600, 5}},
        TakeCase{"LoneRemainderAfterWaits", 100, {100}},
        TakeCase{"ExactlyOneBlock", 1024, {1024}},
        TakeCase{"OneByteMoreThanABlock", 1025, {1024, 1}}),
    [](const ::testing::TestParamInfo<TakeCase>& info) {
      return std::string(info.param.name);
    });

TEST(Sender, PortBelowOneDrainsWithoutForwarding) {
  TestSource source;
  SyncLog log;
  DataSender sender("127.0.0.1", 0, &source, log);
  EXPECT_FALSE(sender.hasError());
  EXPECT_EQ(sender.errorString(), "");
  EXPECT_EQ(log.text(), "DataSender4711 @ 0:0 (flushing)\n");
  EXPECT_EQ(sender.consumerType(), 1);
  sender.start();
  source.push(pattern(5000));
  EXPECT_TRUE(waitFor([&] { return !source.hasData(); }));
  sender.stop();
  EXPECT_EQ(sender.bytesHandled(), 0u);
}

TEST(Sender, LogsItsDestination) {
  TestSource source;
  UdpSink sink;
  SyncLog log;
  DataSender sender("127.0.0.1", sink.port(), &source, log);
  EXPECT_EQ(log.text().rfind("DataSender4711 @ 127.0.0.1:" +
                                 std::to_string(sink.port()) + " (",
                             0),
            0u)
      << log.text();
}

TEST(Sender, PortAboveRangeIsASetUpError) {
  TestSource source;
  SyncLog log;
  DataSender sender("127.0.0.1", 65536, &source, log);
  EXPECT_EQ(sender.errorString(),
            "DataSender4711: Port 65536 not in range (1..65535)");
  EXPECT_EQ(log.text(), "DataSender4711 @ 0:0 (flushing)\n");
  // Discard mode: the ring never stalls behind the bad destination.
  sender.start();
  source.push(pattern(3000));
  EXPECT_TRUE(waitFor([&] { return !source.hasData(); }));
}

TEST(Sender, UnresolvableHostIsASetUpError) {
  std::string output;
  const int rc = inNetworkNamespace(
      [] {
        TestSource source;
        SyncLog log;
        DataSender sender("no-such-host.invalid", 9000, &source, log);
        // The error (one line), then the log.
        return sender.errorString() + "\n" + log.text();
      },
      &output);
  if (rc == kNoNamespace) GTEST_SKIP() << "network namespaces not permitted";
  ASSERT_EQ(rc, 0);
  const size_t end = output.find('\n');
  ASSERT_NE(end, std::string::npos) << output;
  const std::string error = output.substr(0, end);
  EXPECT_EQ(error.rfind("DataSender4711: IP endpoint: ", 0), 0u) << error;
  EXPECT_GT(error.size(), 29u) << error;
  EXPECT_EQ(output.substr(end + 1), "DataSender4711 @ 0:0 (flushing)\n");
}

// Pushes `bytes` into the source whenever it is empty until done() holds;
// returns what was pushed.
std::string pushUntil(TestSource& source, const std::function<bool()>& done,
                      size_t bytes = 2048) {
  std::string pushed;
  waitFor([&] {
    if (!source.hasData()) {
      const std::string data = pattern(bytes, static_cast<unsigned>(pushed.size()));
      source.push(data);
      pushed += data;
    }
    return done();
  });
  return pushed;
}

// A sink that goes away and comes back on its port: while it is away the
// refusals drop single blocks, with one line for the episode; once it is
// back the data sent reaches it, and the episode ends with the bytes
// dropped. Every byte taken was either sent or dropped.
TEST(Sender, DestinationAwayAndBackDropsBlocksThenForwardsAgain) {
  TestSource source;
  SyncLog log;
  auto sink = std::make_unique<UdpSink>();
  const uint16_t port = sink->port();
  DataSender sender("127.0.0.1", port, &source, log);
  ASSERT_FALSE(sender.hasError());
  sender.start();
  std::string pushed = pushUntil(source, [&] { return sink->bytes() > 0; });

  sink.reset();
  const std::string episode =
      "### DataSender4711 send(): \"Connection refused\"; dropping data until sending succeeds\n";
  pushed += pushUntil(source, [&] { return log.text().find(episode) != std::string::npos; });
  pushed += pushUntil(source, [&] { return sender.bytesDropped() >= 4 * 1024; });

  sink = std::make_unique<UdpSink>(port);
  ASSERT_EQ(sink->port(), port) << "the port was taken meanwhile";
  // A refusal of the last datagram sent while it was away may still drop
  // the first block after its return.
  pushed += pushUntil(source, [&] { return sink->bytes() > 0; });
  const std::string after = pattern(20000, 77);
  source.push(after);
  pushed += after;
  // Blocks pushed before may still be on their way: wait for the last.
  const auto endsWithAfter = [&] {
    const std::string arrived = sink->joined();
    return arrived.size() >= after.size() &&
           arrived.compare(arrived.size() - after.size(), after.size(), after) == 0;
  };
  ASSERT_TRUE(waitFor(endsWithAfter)) << "the data pushed last did not arrive last";

  pushed += pushUntil(source, [&] { return log.text().find("sending again") != std::string::npos; });
  ASSERT_TRUE(waitFor([&] { return !source.hasData(); }));
  sender.stop();
  const std::string text = log.text();
  EXPECT_EQ(text.find(episode), text.rfind(episode)) << text;
  EXPECT_NE(text.find("DataSender4711 send(): sending again; " +
                      std::to_string(sender.bytesDropped()) + " bytes dropped\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(sender.bytesHandled() + sender.bytesDropped(), pushed.size());
  EXPECT_FALSE(sender.hasError()) << "a destination away is no reason to give up";
}

// Makes every sendmmsg() of this thread, and of the threads it starts from
// now on, fail with `error` as if the kernel reported it. False where a
// seccomp filter cannot be installed.
bool failSendsWith(int error) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr uint32_t kArch = 0;
  if (kArch == 0) return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmmsg, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Every send failing with one error: one that a network can recover from
// drops what it fails and forwarding goes on, with one line that opens the
// episode and, as the run ends in it, one with the bytes it dropped; one that
// can never succeed ends forwarding once, as an error. Either way the ring
// never stalls and every byte taken is counted as dropped.
TEST(Sender, SendErrorsAreEpisodesUnlessTheyCanNeverSucceed) {
  struct Case {
    int error;
    bool recoverable;
  };
  const Case cases[] = {
      {ENETUNREACH, true}, {ENETDOWN, true}, {EHOSTUNREACH, true},
      {ECONNREFUSED, true}, {ENOBUFS, true},  {EAGAIN, true},
      {EPERM, true},       {EMSGSIZE, false}, {EINVAL, false},
      {EACCES, false},     {EBADF, false},
  };
  const std::string notPermitted = "not permitted";
  for (const Case& c : cases) {
    const std::string reason = std::strerror(c.error);
    SCOPED_TRACE(reason);
    std::string output;
    const int rc = inNetworkNamespace(
        [&]() -> std::string {
          if (!raiseLoopback(65536)) return notPermitted;
          TestSource source;
          UdpSink sink;
          SyncLog log;
          DataSender sender("127.0.0.1", sink.port(), &source, log);
          if (!failSendsWith(c.error)) return notPermitted;
          sender.start();
          std::string pushed;
          for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 4; ++i) {
              const std::string data = pattern(64 * 1024, round * 4 + i);
              pushed += data;
              source.push(data);
            }
            if (!waitFor([&] { return !source.hasData(); }, 5)) return "the ring stalled";
          }
          sender.stop();
          const std::string text = log.text();
          const std::string lines = text.substr(text.find('\n') + 1);
          std::string report;
          const std::string failure = "send(): \"" + reason + "\"; ";
          if (c.recoverable) {
            const std::string expected =
                "### DataSender4711 " + failure + "dropping data until sending succeeds\n"
                "### DataSender4711 send(): stopped while dropping data; " +
                std::to_string(pushed.size()) + " bytes dropped\n";
            if (lines != expected) report += "log: " + lines;
            if (sender.hasError()) report += "error: " + sender.errorString() + "; ";
          } else {
            if (lines != "### DataSender4711 " + failure + "now flushing data\n")
              report += "log: " + lines;
            if (sender.errorString() != "DataSender4711: " + failure + "now flushing data")
              report += "error: " + sender.errorString() + "; ";
          }
          if (sender.bytesDropped() != pushed.size() || sender.bytesHandled() != 0)
            report += "bytes neither sent nor dropped; ";
          return report;
        },
        &output);
    if (rc == kNoNamespace || output == notPermitted)
      GTEST_SKIP() << "network namespaces or seccomp filters not permitted";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(output, "");
  }
}

// At the end of a run finish() sends what the ring holds, a short remainder
// included, before the worker stops.
TEST(Sender, FinishSendsWhatTheRingHolds) {
  TestSource source;
  UdpSink sink;
  SyncLog log;
  DataSender sender("127.0.0.1", sink.port(), &source, log);
  sender.start();
  const std::string data = pattern(3 * 1024 + 76);
  source.push(data);
  EXPECT_TRUE(sender.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(sender.bytesHandled(), data.size());
  ASSERT_TRUE(waitFor([&] { return sink.bytes() == data.size(); }));
  EXPECT_EQ(sink.joined(), data);
}

TEST(Sender, RouteTooNarrowForSegmentsFallsBackToSingleDatagrams) {
  const std::string noLoopback = "lo cannot be raised";
  std::string output;
  // What went wrong; nothing when all arrived as it should.
  const int rc = inNetworkNamespace(
      [&]() -> std::string {
        if (!raiseLoopback(1000)) return noLoopback;
        TestSource source;
        UdpSink sink;
        SyncLog log;
        DataSender sender("127.0.0.1", sink.port(), &source, log);
        const std::string data = pattern(64 * 1024);
        source.push(data);
        sender.start();
        if (!waitFor([&] { return sink.bytes() == data.size(); }, 10)) {
          return std::to_string(sink.bytes()) + " bytes arrived";
        }
        sender.stop();
        for (const std::string& d : sink.datagrams()) {
          if (d.size() != 1024) return "a datagram of " + std::to_string(d.size()) + " bytes";
        }
        if (sink.joined() != data) return "other bytes arrived";
        return log.text().find("###") == std::string::npos ? "" : log.text();
      },
      &output);
  if (rc == kNoNamespace || output == noLoopback) {
    GTEST_SKIP() << "network namespaces not permitted";
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(output, "");
}

TEST(Sender, ForwardsWhatAUdpReceiverGetsInOrder) {
  SyncLog log;
  const uint16_t port = freePort();
  orvan4::OrvanIpReceiver receiver("127.0.0.1", port, 8 << 20, log);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  UdpSink sink;
  DataSender sender("127.0.0.1", sink.port(), &receiver, log);
  receiver.start();
  sender.start();

  const std::string sent = sendPatternDatagrams(port, 300, 8000, receiver);
  ASSERT_EQ(sent.size(), 300u * 8000);
  ASSERT_TRUE(waitFor([&] { return sink.bytes() == sent.size(); }))
      << sink.bytes() << " of " << sent.size();
  sender.stop();
  receiver.stop();
  EXPECT_EQ(sink.joined(), sent);
  for (size_t size : sizesOf(sink.datagrams())) {
    EXPECT_LE(size, DataSender::kBlockSize);
    EXPECT_EQ(size % 8, 0u);
  }
  EXPECT_EQ(sender.bytesHandled(), sent.size());
}

}  // namespace
