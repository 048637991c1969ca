// DataConsumer base: the drain loop, run-once threads, the take rule's
// short remainders, and the answers of a consumer that keeps no user data.
#include <gtest/gtest.h>

#include "DataConsumer.h"
#include "consumer_testing.h"

namespace {

using namespace orvan4test;

class PlainConsumer : public orvan4::DataConsumer {
 public:
  using DataConsumer::DataConsumer;
  ~PlainConsumer() override { stop(); }
  int consumerType() override { return 7; }
  using DataConsumer::takeSize;
};

TEST(Consumer, BaseDrainsAndCountsEverything) {
  TestSource source;
  SyncLog log;
  PlainConsumer consumer(&source, log);
  EXPECT_FALSE(consumer.hasError());
  EXPECT_EQ(consumer.errorString(), "");
  consumer.start();
  consumer.start();  // a second start keeps the one thread
  source.push(pattern(3001));
  ASSERT_TRUE(waitFor([&] { return consumer.bytesHandled() == 3001; }));
  consumer.stop();
  // The space goes back after the count, so it is checked once stopped.
  EXPECT_FALSE(source.hasData());
  consumer.stop();
}

TEST(Consumer, RunsOnce) {
  TestSource source;
  SyncLog log;
  PlainConsumer consumer(&source, log);
  consumer.start();
  consumer.stop();
  consumer.start();  // ends at once
  source.push(pattern(100));
  consumer.stop();
  EXPECT_EQ(consumer.bytesHandled(), 0u);
  EXPECT_TRUE(source.hasData());
}

// A short remainder waits for more data to join it, unless it runs to the
// ring's end: what comes next goes to the ring's start, and at a high rate
// the waits let a small ring run full.
TEST(Consumer, ShortRemainderWaitsExceptAtTheRingsEnd) {
  TestSource source(8192);
  SyncLog log;
  PlainConsumer consumer(&source, log);
  ASSERT_EQ(source.push(pattern(4000)), 4000u);
  source.updateBytesConsumed(4000);
  ASSERT_EQ(source.push(pattern(3800)), 3800u);
  source.updateBytesConsumed(3500);
  ASSERT_EQ(source.bytesAvailable(), 300u);
  EXPECT_EQ(consumer.takeSize(300, 1024, false), 0u);  // after one wait

  source.updateBytesConsumed(300);  // 392 bytes to the ring's end
  ASSERT_EQ(source.push(pattern(500)), 500u);
  ASSERT_EQ(source.bytesAvailable(), 392u);
  EXPECT_EQ(consumer.takeSize(392, 1024, false), 392u);
}

TEST(Consumer, KeepsNoUserData) {
  SyncLog log;
  PlainConsumer consumer(nullptr, log);
  orvan4::UserData item(1, orvan4::UserData::kJson, "{}");
  EXPECT_FALSE(consumer.queueUserData(item));
  EXPECT_FALSE(consumer.queueUserNotEmpty());
  EXPECT_EQ(consumer.queueUserCount(), 0);
  // Without a receiver the thread ends at once.
  consumer.start();
  consumer.stop();
  EXPECT_EQ(consumer.debugString(), "");
}

struct UserChunkCase {
  const char* name;
  uint32_t contentId;
  uint32_t type;
  uint64_t length;
  uint64_t chunkType;
  uint64_t padding;
};

class UserChunkLayout : public ::testing::TestWithParam<UserChunkCase> {};

// JSON texts end in at least one zero byte; binary bodies are padded only to
// whole words; the content id keeps its low 10 bits.
TEST_P(UserChunkLayout, TypeAndPadding) {
  const UserChunkCase& c = GetParam();
  const orvan4::UserData item(c.contentId, c.type, std::string(c.length, 'x'));
  EXPECT_EQ(item.chunkType(), c.chunkType);
  EXPECT_EQ(orvan4::paddingFor(c.length, c.type == orvan4::UserData::kJson), c.padding);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserChunkLayout,
    ::testing::Values(
        UserChunkCase{"Json37", 1, orvan4::UserData::kJson, 37, 0x7401000000000000, 3},
        UserChunkCase{"Json40", 1, orvan4::UserData::kJson, 40, 0x7401000000000000, 8},
        UserChunkCase{"EmptyJson", 2, orvan4::UserData::kJson, 0, 0x7402000000000000, 8},
        UserChunkCase{"Binary13", 3, orvan4::UserData::kBinary, 13, 0x7003000000000000, 3},
        UserChunkCase{"Binary16", 3, orvan4::UserData::kBinary, 16, 0x7003000000000000, 0},
        UserChunkCase{"EmptyBinary", 0, orvan4::UserData::kBinary, 0, 0x7000000000000000, 0},
        UserChunkCase{"IdCutTo10Bits", 0x7ff, orvan4::UserData::kJson, 8, 0x77ff000000000000, 8},
        UserChunkCase{"OtherTypeIsBinary", 9, 5, 1, 0x7009000000000000, 7}),
    [](const ::testing::TestParamInfo<UserChunkCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
