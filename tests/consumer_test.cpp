// DataConsumer base: the drain loop, run-once threads, and the answers of a
// consumer that keeps no user data.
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
  EXPECT_FALSE(source.hasData());
  consumer.stop();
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

}  // namespace
