// OrvanIpReceiver and endpoint on 127.0.0.1 and inside private network
// namespaces: set-up errors, datagram sizes, the datagrams lost before the
// ring, the ring rules and the MTU check.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "OrvanIpReceiver.h"
#include "SimDeviceAccess.h"
#include "endpoint.h"
#include "receiver_test_util.h"

namespace orvan4 {
namespace {

using testing::LoopbackSender;
using testing::pattern;
using testing::raiseLoopback;
using testing::waitFor;

// No driver registered: rings come from the heap.
class UdpReceiverTest : public testing::ReceiverTest {
 protected:
  // Takes everything available and gives it back, as a consumer does.
  std::vector<uint8_t> drain(OrvanReceiver& receiver) {
    std::vector<uint8_t> taken;
    while (receiver.hasData()) {
      // The n bytes must lie in one piece from data() on, since they are copied as a plain range;
      // the loop then asks again for whatever is left or has come in meanwhile.
      const uint64_t n = receiver.bytesAvailable();
      taken.insert(taken.end(), receiver.data(), receiver.data() + n);
      // Giving the bytes back comes after the copy, because from here on the producer may write
      // over them.
      receiver.updateBytesConsumed(n);
    }
    return taken;
  }
};

// Each datagram differs from its neighbours in length (1000 to 1019 bytes) and in first value, so
// one lost, doubled or out of place changes the 20190 bytes compared at the end.
TEST_F(UdpReceiverTest, ReceivesDatagramsInOrder) {
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, 1 << 20, log_);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  const std::string name = "OrvanIpReceiver" + std::to_string(port);
  EXPECT_NE(log_.str().find(name + " @ 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_EQ(receiver.id(), port);

  receiver.start();
  LoopbackSender sender(port);
  std::vector<uint8_t> sent;
  for (int i = 0; i < 20; ++i) {
    const std::vector<uint8_t> datagram = pattern(1000 + i, static_cast<uint8_t>(i));
    ASSERT_TRUE(sender.send(datagram));
    sent.insert(sent.end(), datagram.begin(), datagram.end());
  }
  // Wait for the full count before stopping, or datagrams still queued in the socket could be
  // missed. What the ring holds can still be drained after stop().
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == sent.size(); }));
  receiver.stop();
  EXPECT_EQ(drain(receiver), sent);
}

struct SetupFailure {
  const char* name;
  const char* address;
  int port;  // 0: a free port chosen at run time
  const char* error;  // after "<name>: "; "%a:%p" stands for address:port
};

// The three bad ports are 0 and the values just outside the range at either side. The address in
// the last row belongs to a block reserved for documentation, so no host should own it and the
// bind has to fail.
const SetupFailure kSetupFailures[] = {
    {"PortZero", "127.0.0.1", -100, "Invalid port 0 (1..65535)"},
    {"PortTooLarge", "127.0.0.1", 65536, "Invalid port 65536 (1..65535)"},
    {"PortNegative", "127.0.0.1", -1, "Invalid port -1 (1..65535)"},
    {"AddressNotOnHost", "198.51.100.7", 0,
     "Binding to 198.51.100.7:%p failed; errno = Cannot assign requested address"},
};

class UdpReceiverSetupFailure : public UdpReceiverTest,
                        public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(UdpReceiverSetupFailure, RecordsErrorAndDoesNotRun) {
  const SetupFailure& c = GetParam();
  // In the table 0 asks for a free port, so the real port 0 is written as -100. Other values pass
  // unchanged: -1 stays -1 and 65536 stays 65536.
  const int port = c.port == 0 ? testing::freePort() : (c.port == -100 ? 0 : c.port);
  OrvanIpReceiver receiver(c.address, port, 1 << 20, log_);
  std::string expected = c.error;
  // Just the bind row holds %p, as its port is not known until run time; the rows with an invalid
  // port spell the number out.
  const size_t at = expected.find("%p");
  if (at != std::string::npos) expected.replace(at, 2, std::to_string(port));
  const std::string prefix = "OrvanIpReceiver" + std::to_string(port) + ": ";
  // The comparison covers the start of the error text, so anything that follows the expected words
  // does not matter. An empty error text still fails, being shorter than the prefix.
  EXPECT_EQ(receiver.errorString().substr(0, prefix.size() + expected.size()),
            prefix + expected);
  // The "name @ address:port" line announces a receiver that was set up, so it must be absent
  // after a failure.
  EXPECT_EQ(log_.str().find(" @ "), std::string::npos);
  receiver.start();  // ends at once
  receiver.stop();
  EXPECT_EQ(receiver.bytesReceived(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpReceiverSetupFailure, ::testing::ValuesIn(kSetupFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither receiver is started: the port is taken in the constructor. The first one has to stay
// alive while the second is built, since it is what occupies the port.
TEST_F(UdpReceiverTest, SecondReceiverOnTheSamePortFails) {
  const int port = testing::freePort();
  OrvanIpReceiver first("127.0.0.1", port, 1 << 20, log_);
  ASSERT_FALSE(first.hasError()) << first.errorString();
  OrvanIpReceiver second("127.0.0.1", port, 1 << 20, log_);
  EXPECT_EQ(second.errorString(), "OrvanIpReceiver" + std::to_string(port) +
                                      ": Binding to 127.0.0.1:" + std::to_string(port) +
                                      " failed; errno = Address already in use");
}

// Only the datagram longer than 16 KiB counts as cut.
TEST_F(UdpReceiverTest, LongDatagramCutTo16KiBAndEmptyOneIgnored) {
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, 1 << 20, log_);
  receiver.start();
  LoopbackSender sender(port);
  const std::vector<uint8_t> big = pattern(20000, 3);
  const std::vector<uint8_t> whole = pattern(16384, 5);
  ASSERT_TRUE(sender.send(std::vector<uint8_t>()));
  ASSERT_TRUE(sender.send(big));
  ASSERT_TRUE(sender.send(whole));
  // A short datagram after the long ones shows that the 3616 bytes cut from the first do not turn
  // up later in the stream and that reception goes on normally.
  ASSERT_TRUE(sender.send(pattern(8, 9)));
  // The empty datagram adds nothing to the count: 16384 (cut from 20000) + 16384 + 8 = 32776
  // bytes.
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 2 * 16384 + 8; }));
  receiver.stop();
  std::vector<uint8_t> expected(big.begin(), big.begin() + 16384);
  expected.insert(expected.end(), whole.begin(), whole.end());
  const std::vector<uint8_t> tail = pattern(8, 9);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(drain(receiver), expected);
  EXPECT_EQ(receiver.datagramsTruncated(), 1u);
  EXPECT_EQ(receiver.datagramsDropped(), 0u);
  EXPECT_FALSE(receiver.bufferFullOccurred());
  EXPECT_EQ(receiver.bufferWrapCount(), 0);
}

// The socket's queue overflows before the thread reads it. Every datagram
// kept arrives, and the kernel's drops are counted once the receiver has
// stopped, although no datagram after them brought the count.
TEST_F(UdpReceiverTest, CountsTheKernelsDropsAlsoAfterTheLastDatagram) {
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, 64 << 20, log_);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  // The receiver is bound but not yet started, so nothing empties the socket while this fills it.
  // Each datagram carries 64 bytes, which lets the byte count below stand for a number of
  // datagrams.
  const uint64_t sent = orvan4test::overflowUdpQueue(
      static_cast<uint16_t>(port), [](uint64_t i) { return std::string(64, static_cast<char>(i)); });
  // Read before start() and after the last send, this is already the final number: nothing more is
  // sent that could be dropped.
  const uint64_t drops = orvan4test::udpSocketState(static_cast<uint16_t>(port)).drops;
  // Without a single drop the comparison at the end would hold trivially and prove nothing.
  ASSERT_GT(drops, 0u);
  receiver.start();
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == (sent - drops) * 64; }))
      << receiver.bytesReceived() << " of " << (sent - drops) * 64;
  receiver.stop();
  EXPECT_EQ(receiver.datagramsDropped(), drops);
  EXPECT_EQ(receiver.datagramsTruncated(), 0u);
  EXPECT_FALSE(receiver.bufferFullOccurred());
}

// Datagrams crossing the ring's end arrive whole; a consumer keeps pace.
TEST_F(UdpReceiverTest, DatagramsAcrossTheEndArriveWhole) {
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, 128 * 1024, log_);
  receiver.start();
  LoopbackSender sender(port);
  std::vector<uint8_t> sent, taken;
  for (int i = 0; i < 60; ++i) {
    const std::vector<uint8_t> datagram = pattern(5000, static_cast<uint8_t>(i * 7));
    ASSERT_TRUE(sender.send(datagram));
    sent.insert(sent.end(), datagram.begin(), datagram.end());
    // Sending in step with the receiver keeps at most one datagram of 5000 bytes in the ring, far
    // from the full state, which would end the taking of data.
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == sent.size(); }));
    const std::vector<uint8_t> more = drain(receiver);
    taken.insert(taken.end(), more.begin(), more.end());
  }
  receiver.stop();
  EXPECT_EQ(taken, sent);
  // 300000 / 131072 is about 2.3, so the write position passes the end twice.
  EXPECT_EQ(receiver.bufferWrapCount(), 2);  // 300000 bytes through 131072
  EXPECT_FALSE(receiver.bufferFullOccurred());
}

TEST_F(UdpReceiverTest, FullRingDropsLaterDatagramsForGood) {
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, 128 * 1024, log_);
  receiver.start();
  LoopbackSender sender(port);
  // 14 x 8 KiB leave 16 KiB free, the full margin: still booked.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(sender.send(pattern(8192, i)));
  // 14 * 8192 = 114688 bytes are booked, and 131072 - 114688 = 16384 remain. Checking bufferFull()
  // before this count is reached would say nothing about the border case.
  ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == 14 * 8192; }));
  EXPECT_FALSE(receiver.bufferFull());
  ASSERT_TRUE(sender.send(pattern(8192)));  // would leave 8 KiB: full, dropped
  ASSERT_TRUE(waitFor([&] { return receiver.bufferFull(); }));
  EXPECT_TRUE(receiver.bufferFullOccurred());

  // Consuming ends the full state, but the receiver takes no more data.
  // A dropped datagram reaching the ring's end still counts a wrap, which
  // shows that it was read.
  // Neither is a datagram the ring did not take counted as cut.
  drain(receiver);
  EXPECT_FALSE(receiver.bufferFull());
  // The ring's end is 16384 bytes past the last stored datagram. Even after the cut to 16 KiB this
  // one is long enough to reach it; a shorter one might be dropped without any wrap to wait for.
  ASSERT_TRUE(sender.send(pattern(20000)));
  ASSERT_TRUE(waitFor([&] { return receiver.bufferWrapCount() == 1; }));
  receiver.stop();
  EXPECT_EQ(receiver.bytesReceived(), 14u * 8192);
  EXPECT_FALSE(receiver.hasData());
  EXPECT_EQ(receiver.datagramsTruncated(), 0u);
}

// The limit is 15000 bytes. After three datagrams the total equals it, and the fourth is still
// stored; at 20000 the total is above it and the taking ends.
TEST_F(UdpReceiverTest, ReceiveLimitStoresOneDatagramPastIt) {
  const int port = testing::freePort();
  OrvanIpReceiver receiver("127.0.0.1", port, 32768, log_);
  // Set before start(), so the limit holds from the first datagram on.
  receiver.setBytesToDaq(3 * 5000);
  receiver.start();
  LoopbackSender sender(port);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sender.send(pattern(5000, i)));
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == (i + 1) * 5000u; }));
  }
  // Emptying the ring here separates the two reasons for a drop: with 20000 bytes still held, just
  // 12768 would be free and the next 16384 would run the ring full instead of meeting the limit.
  EXPECT_EQ(drain(receiver).size(), 4u * 5000);
  // The next datagram reaches the ring's end: its wrap shows it was read,
  // and it is dropped although the ring has room.
  ASSERT_TRUE(sender.send(pattern(16384)));
  ASSERT_TRUE(waitFor([&] { return receiver.bufferWrapCount() == 1; }));
  receiver.stop();
  EXPECT_EQ(receiver.bytesReceived(), 4u * 5000);
  EXPECT_FALSE(receiver.hasData());
  EXPECT_FALSE(receiver.bufferFullOccurred());
}

// The receiver's log and error text.
std::string setUpReceiver(const char* address, int port) {
  std::ostringstream log;
  OrvanIpReceiver receiver(address, port, 1 << 20, log);
  // The bar separates log from error text, so a test can tell which of them a message came from.
  // The string is built before the receiver is destroyed, so nothing logged during destruction is
  // in it.
  return log.str() + "|" + receiver.errorString();
}

struct MtuCase {
  const char* name;
  const char* address;
  int mtu;
  bool warned;
};

// 8999 and 9000 pin the border of the check. The wildcard address names no single interface, so
// even an MTU of 1500 gives no warning there.
const MtuCase kMtuCases[] = {
    {"SmallMtuWarns", "127.0.0.1", 1500, true},
    {"JustBelowWarns", "127.0.0.1", 8999, true},
    {"JumboIsQuiet", "127.0.0.1", 9000, false},
    {"AnyAddressNotChecked", "0.0.0.0", 1500, false},
};

class UdpReceiverMtuCheck : public ::testing::TestWithParam<MtuCase> {};

TEST_P(UdpReceiverMtuCheck, WarnsBelow9000) {
  const MtuCase& c = GetParam();
  std::string output;
  // The fixed port cannot clash with other programs, as a private network namespace has ports of
  // its own, and the MTU change stays inside it too.
  const int rc = testing::inNetworkNamespace(
      [&] { return raiseLoopback(c.mtu) ? setUpReceiver(c.address, 9100) : "no lo"; },
      &output);
  if (rc == testing::kNoNamespace) GTEST_SKIP() << "network namespaces not permitted";
  ASSERT_EQ(rc, 0);
  const std::string warning =
      "### Warning: ORVAN4 interface \"lo\" MTU too small: " + std::to_string(c.mtu) +
      " (9000 required)\n"
      "    Execute as root e.g.: echo 9000 >/sys/class/net/lo/mtu\n"
      "    (ignore this when you run acqsuite with acqrecv)\n";
  EXPECT_EQ(output.find(warning) != std::string::npos, c.warned) << output;
  // This guards the quiet cases: "no lo" or a failed set-up would also lack the warning and pass
  // the check above.
  EXPECT_NE(output.find(std::string("OrvanIpReceiver9100 @ ") + c.address + ":9100\n"),
            std::string::npos)
      << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpReceiverMtuCheck, ::testing::ValuesIn(kMtuCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpReceiverMtuCheckOnFailedBind, StillRuns) {
  std::string output;
  const int rc = testing::inNetworkNamespace(
      [] {
        if (!raiseLoopback(1500)) return std::string("no lo");
        // The first receiver logs to a stream that is thrown away. Its own MTU warning therefore
        // cannot satisfy the check below, which must see the one from the second receiver.
        std::ostringstream log;
        OrvanIpReceiver first("127.0.0.1", 9200, 1 << 20, log);
        // The first receiver lives until the lambda returns, so the port is still taken while this
        // call runs.
        return setUpReceiver("127.0.0.1", 9200);
      },
      &output);
  if (rc == testing::kNoNamespace) GTEST_SKIP() << "network namespaces not permitted";
  ASSERT_EQ(rc, 0);
  EXPECT_NE(output.find("MTU too small: 1500"), std::string::npos) << output;
  EXPECT_NE(output.find("|OrvanIpReceiver9200: Binding to 127.0.0.1:9200 failed; "
                        "errno = Address already in use"),
            std::string::npos)
      << output;
}

// No resolver query may leave the machine: the name is looked up inside a
// namespace without network.
TEST(UdpReceiverUnresolvableHost, GivesTheResolverMessage) {
  std::string output;
  const int rc = testing::inNetworkNamespace(
      [] {
        std::ostringstream log;
        OrvanIpReceiver receiver("no-such-board.invalid", 9300, 1 << 20, log);
        std::string text = receiver.errorString();
        try {
          // The same lookup made directly gives the bare message to compare with. Should it
          // succeed, the marker after it makes the comparison fail.
          endpoint("no-such-board.invalid", 9300);
          text += "|no exception";
        } catch (const std::runtime_error& e) {
          text += std::string("|") + e.what();
        }
        return text;
      },
      &output);
  if (rc == testing::kNoNamespace) GTEST_SKIP() << "network namespaces not permitted";
  ASSERT_EQ(rc, 0);
  const std::string prefix = "OrvanIpReceiver9300: IP endpoint: ";
  ASSERT_EQ(output.substr(0, prefix.size()), prefix) << output;
  const size_t bar = output.find('|');
  ASSERT_NE(bar, std::string::npos);
  // The output reads prefix, message, bar, exception text. Both messages must be equal, so the
  // receiver adds its name and "IP endpoint: " and passes the rest on unchanged.
  EXPECT_EQ(output.substr(prefix.size(), bar - prefix.size()), output.substr(bar + 1));
  // Two empty messages would also be equal; this rules that out.
  EXPECT_GT(output.size(), bar + 1);
}

TEST(ReceiverEndpoint, ResolvesNumericAddress) {
  const endpoint e("127.0.0.1", 8192);
  EXPECT_EQ(e.address(), "127.0.0.1");
  EXPECT_EQ(e.port(), 8192);
  EXPECT_EQ(e.name(), "127.0.0.1");
  EXPECT_EQ(e.sockaddr()->sa_family, AF_INET);
  const endpoint copy(e);
  EXPECT_TRUE(copy == e);
  // A default-constructed endpoint has a port and host of its own, without any argument.
  EXPECT_EQ(endpoint().port(), 8192);
  EXPECT_EQ(endpoint().address(), endpoint::kDefaultHost);
}

TEST(ReceiverEndpoint, ComparesAddressAndPort) {
  const endpoint a("127.0.0.1", 1000), b("127.0.0.1", 1001), c("127.0.0.2", 1000);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == endpoint("127.0.0.1", 1000));
  EXPECT_TRUE(a < c);  // records compare byte by byte: the port comes first
  EXPECT_FALSE(c < a);
  // Stored high byte first, 1000 is 03 E8 and 1001 is 03 E9, so the second byte of the port
  // decides.
  EXPECT_TRUE(a < b);
  // An ordering used for sorted containers must not place a value before itself.
  EXPECT_FALSE(a < a);
}

}  // namespace
}  // namespace orvan4
