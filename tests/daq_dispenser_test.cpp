// Publish/subscribe of the DAQ server: the bounded queue, the Dispenser that
// never waits for a subscriber, subscriptions and the log-line hook.
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BlockingQueue.h"
#include "Dispenser.h"
#include "DispenserDispatcher.h"

// Checks publishing from the bottom up: a bounded queue on its own, then a Dispenser that puts
// each item into the queue of each registered DispenserPoint, then a log callback that feeds
// formatted lines into a Dispenser. A point subscribes when it is constructed and unsubscribes
// when it is destroyed, so it is declared after its Dispenser and goes before it. In the
// single-threaded cases a zero timeout is enough, because whatever a point will get is already
// queued when put returns. Two cases use threads: one for a put that has to wait, one for
// subscriptions that come and go during publishing.
INITIALIZE_EASYLOGGINGPP

namespace orvan4 {
namespace {

using std::chrono::milliseconds;

// A zero timeout makes take return false as soon as the queue is empty, which ends the loop. The
// result is complete only if no other thread is putting meanwhile.
std::vector<int> drain(DispenserPoint<int>& point) {
  std::vector<int> items;
  int item;
  while (point.take(item, milliseconds(0))) items.push_back(item);
  return items;
}

// Half open: range(3, 5) is {3, 4}, and equal bounds give an empty vector.
std::vector<int> range(int from, int to) {
  std::vector<int> items;
  for (int i = from; i < to; ++i) items.push_back(i);
  return items;
}

TEST(BlockingQueueTest, TakesInOrderAndTimesOutWhenEmpty) {
  BlockingQueue<int> queue(3);
  int out = -1;
  EXPECT_FALSE(queue.take(out, milliseconds(10)));
  EXPECT_EQ(out, -1);  // left as it was
  queue.put(1);
  queue.put(2);
  queue.put(3);
  EXPECT_TRUE(queue.isFull());
  for (int expected : {1, 2, 3}) {
    ASSERT_TRUE(queue.take(out, milliseconds(0)));
    EXPECT_EQ(out, expected);
  }
  EXPECT_FALSE(queue.isFull());
}

TEST(BlockingQueueTest, PutWaitsForRoomAndTakeWakesOnPut) {
  BlockingQueue<int> queue(1);
  queue.put(1);
  std::atomic<bool> secondPut{false};
  std::thread producer([&] {
    queue.put(2);  // blocks until the first item is taken
    secondPut = true;
  });
  int out = 0;
  ASSERT_TRUE(queue.take(out, milliseconds(1000)));
  EXPECT_EQ(out, 1);
  // The producer may not have queued its item yet, so this take gets a long timeout instead of
  // zero.
  ASSERT_TRUE(queue.take(out, milliseconds(10000)));  // woken by the put
  EXPECT_EQ(out, 2);
  producer.join();
  // Read after the join, because the item can be taken before the producer has set its flag.
  EXPECT_TRUE(secondPut);
}

TEST(DispenserTest, WithoutSubscribersPutDoesNothing) {
  Dispenser<int> dispenser(0);
  dispenser.put(1);
  DispenserPoint<int> late(dispenser, 4);
  EXPECT_TRUE(drain(late).empty());  // an item put before subscribing
}

TEST(DispenserTest, StalledSubscriberLosesOnlyItsOwnItems) {
  Dispenser<int> dispenser(0);
  DispenserPoint<int> stalled(dispenser, 16);
  DispenserPoint<int> keeping(dispenser, 16);
  std::vector<int> kept;
  for (int i = 0; i < 40; ++i) {
    dispenser.put(i);  // never blocks, although `stalled` is full after 16
    std::vector<int> taken = drain(keeping);
    kept.insert(kept.end(), taken.begin(), taken.end());
  }
  // The full queue keeps the oldest 16 items, 0 to 15; the later 24 are dropped for this point
  // alone.
  EXPECT_EQ(drain(stalled), range(0, 16));
  EXPECT_EQ(kept, range(0, 40));
}

TEST(DispenserTest, SubscriptionEndsWithThePoint) {
  Dispenser<int> dispenser(0);
  {
    DispenserPoint<int> point(dispenser, 4);
    EXPECT_EQ(dispenser.queueCount(), 1u);
    dispenser.put(1);
  }
  EXPECT_EQ(dispenser.queueCount(), 0u);
  dispenser.put(2);  // skips the destroyed queue
  DispenserPoint<int> next(dispenser, 4);
  dispenser.put(3);
  EXPECT_EQ(drain(next), std::vector<int>{3});
}

TEST(DispenserTest, HistoryReplaysLastItemsWithoutBlocking) {
  Dispenser<int> dispenser(5);
  for (int i = 0; i < 8; ++i) dispenser.put(i);
  DispenserPoint<int> wide(dispenser, 10);
  // Of the items 0 to 7 a history of 5 holds 3 to 7.
  EXPECT_EQ(drain(wide), range(3, 8));
  // A queue smaller than the history takes what fits instead of blocking
  // the registration.
  DispenserPoint<int> narrow(dispenser, 2);
  // Replay starts with the oldest item kept, so a queue of 2 gets 3 and 4, not the latest two.
  EXPECT_EQ(drain(narrow), range(3, 5));
}

TEST(DispenserTest, SharedSnapshotsAreNotCopied) {
  Dispenser<std::shared_ptr<const std::string>> dispenser(0);
  DispenserPoint<std::shared_ptr<const std::string>> a(dispenser, 16);
  DispenserPoint<std::shared_ptr<const std::string>> b(dispenser, 16);
  auto snapshot = std::make_shared<const std::string>("status");
  dispenser.put(snapshot);
  std::shared_ptr<const std::string> fromA, fromB;
  ASSERT_TRUE(a.take(fromA, milliseconds(0)));
  ASSERT_TRUE(b.take(fromB, milliseconds(0)));
  EXPECT_EQ(fromA.get(), snapshot.get());
  EXPECT_EQ(fromB.get(), snapshot.get());
}

TEST(DispenserTest, ConcurrentPublishersAndSubscribers) {
  Dispenser<int> dispenser(0);
  std::atomic<bool> done{false};
  std::vector<std::thread> subscribers;
  for (int s = 0; s < 4; ++s) {
    subscribers.emplace_back([&] {
      while (!done) {
        // Each pass registers and removes a queue while puts are under way. The results of take
        // don't matter here; the test is that nothing hangs or touches a removed queue.
        DispenserPoint<int> point(dispenser, 8);
        int item;
        for (int i = 0; i < 20; ++i) point.take(item, milliseconds(1));
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p)
    publishers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) dispenser.put(i);
    });
  for (std::thread& t : publishers) t.join();
  // Set after the publishers have finished, so subscriptions keep changing during all their puts.
  done = true;
  for (std::thread& t : subscribers) t.join();
  EXPECT_EQ(dispenser.queueCount(), 0u);
}

class DispenserDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el::Configurations conf;
    conf.setToDefault();
    // No time in the format, so a test can compare the whole line.
    conf.set(el::Level::Info, el::ConfigurationType::Format,
             "%level %msg");
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureLogger("default", conf);
    el::Helpers::installLogDispatchCallback<DispenserDispatcher>("TestDispatcher");
    dispatcher_ =
        el::Helpers::logDispatchCallback<DispenserDispatcher>("TestDispatcher");
    dispatcher_->setEnabled(true);
  }
  // The callback stays installed under its name after the test, so it must not keep a pointer to a
  // test's local Dispenser.
  void TearDown() override { dispatcher_->setDispenser(nullptr); }

  // Owned by the logging library's registry, not by the fixture.
  DispenserDispatcher* dispatcher_ = nullptr;
};

TEST_F(DispenserDispatcherTest, HandsFormattedLinesUntilDetached) {
  Dispenser<std::string> lines(0);
  DispenserPoint<std::string> point(lines, 30);
  LOG(INFO) << "before attaching";
  dispatcher_->setDispenser(&lines);
  LOG(INFO) << "hello " << 42;
  dispatcher_->setDispenser(nullptr);
  LOG(INFO) << "after detaching";
  std::string line;
  ASSERT_TRUE(point.take(line, milliseconds(0)));
  EXPECT_EQ(line, "INFO hello 42\n");
  EXPECT_FALSE(point.take(line, milliseconds(0)));
}

}  // namespace
}  // namespace orvan4
