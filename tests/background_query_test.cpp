// BackgroundQuery with a question whose answer the test releases: answers in
// time, questions not answered in time and answered later, one question out
// at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BackgroundQuery.h"

namespace orvan4 {
namespace {

using std::chrono::milliseconds;

// A peer that answers each question with its number (1, 2, ...) once the
// test has released that many answers.
class Peer {
 public:
  BackgroundQuery::Answer answer(grpc::ClientContext*) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int number = ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    BackgroundQuery::Answer a;
    a.value = number;
    return a;
  }
  void release(int answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = answers;
    changed_.notify_all();
  }
  void waitAsked(int questions) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return asked_ >= questions; });
  }
  int asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  int released_ = 0;
};

// Long enough never to end first: the waits it bounds end by an answer.
constexpr milliseconds kGenerous{60000};

class BackgroundQueryTest : public testing::Test {
 protected:
  Peer peer_;
  BackgroundQuery query_{[this](grpc::ClientContext* c) { return peer_.answer(c); }};
  BackgroundQuery::Answer answer_;
};

TEST_F(BackgroundQueryTest, AnswerInTime) {
  peer_.release(1);
  ASSERT_TRUE(query_.ask(kGenerous, &answer_));
  EXPECT_EQ(1, answer_.value);
  EXPECT_TRUE(answer_.status.ok());
  peer_.release(2);
  ASSERT_TRUE(query_.ask(kGenerous, &answer_));  // each ask asks anew
  EXPECT_EQ(2, answer_.value);
}

// A question not answered in time stays out: a later caller waits for it
// rather than asking again.
TEST_F(BackgroundQueryTest, OneQuestionOutAtATime) {
  EXPECT_FALSE(query_.ask(milliseconds(0), &answer_));
  peer_.waitAsked(1);
  EXPECT_FALSE(query_.ask(milliseconds(1), &answer_));
  EXPECT_EQ(1, peer_.asked());
  peer_.release(2);
  ASSERT_TRUE(query_.ask(kGenerous, &answer_));
  EXPECT_LE(peer_.asked(), 2);
}

// An answer that came after its caller gave up answers the next caller
// whose own question is not answered in time, once.
TEST_F(BackgroundQueryTest, LateAnswerServesTheNextCallerOnce) {
  EXPECT_FALSE(query_.ask(milliseconds(0), &answer_));
  peer_.release(1);
  // Question 2 goes out once question 1 is answered, and is not answered.
  while (!query_.ask(milliseconds(0), &answer_)) std::this_thread::yield();
  EXPECT_EQ(1, answer_.value);
  peer_.waitAsked(2);
  EXPECT_FALSE(query_.ask(milliseconds(0), &answer_));
  EXPECT_EQ(2, peer_.asked());
  peer_.release(2);
}

}  // namespace
}  // namespace orvan4
