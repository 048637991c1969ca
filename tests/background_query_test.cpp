// BackgroundQuery with a question whose answer the test releases: answers in
// time, questions not answered in time and answered later, one question out
// at a time, a slow peer, and a query thread that cannot be made.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BackgroundQuery.h"

// Thread creation fails with EAGAIN (as under a thread limit) for threads
// made by a thread that asks so; the sanitizers make threads their own way,
// so there the real call is not replaced.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define O4_THREADS_CAN_FAIL 0
#else
#define O4_THREADS_CAN_FAIL 1
namespace {
thread_local bool threadsFailHere = false;
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (threadsFailHere) return EAGAIN;
  return real(thread, attr, start, arg);
}
#endif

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

// A question not answered in time stays out, and while it is out a later
// caller neither asks again nor waits for it.
TEST_F(BackgroundQueryTest, OneQuestionOutAtATime) {
  EXPECT_FALSE(query_.ask(milliseconds(0), &answer_));
  peer_.waitAsked(1);
  EXPECT_FALSE(query_.ask(kGenerous, &answer_));  // returns at once
  EXPECT_EQ(1, peer_.asked());
  peer_.release(2);
  while (!query_.ask(kGenerous, &answer_)) std::this_thread::yield();
  EXPECT_EQ(1, answer_.value);
  EXPECT_LE(peer_.asked(), 2);
}

// An answer that came later than its caller would wait makes the peer slow:
// the next caller takes it without waiting and asks anew; an answer in time
// makes the caller after it wait for its own again.
TEST_F(BackgroundQueryTest, SlowPeerIsNotWaitedForUntilItAnswersInTime) {
  EXPECT_FALSE(query_.ask(milliseconds(1), &answer_));
  peer_.release(1);
  while (!query_.ask(kGenerous, &answer_)) std::this_thread::yield();
  EXPECT_EQ(1, answer_.value);  // late, given at once; question 2 is out
  peer_.waitAsked(2);
  peer_.release(3);
  // Question 2's answer came in time for a 60-s caller: the caller after
  // it asks question 3 and waits for it.
  while (!query_.ask(kGenerous, &answer_) || answer_.value != 3) std::this_thread::yield();
  EXPECT_EQ(3, peer_.asked());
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

// No thread for the question: the caller gets an answer that says so, the
// process goes on, and the next ask tries again.
TEST_F(BackgroundQueryTest, NoThreadIsAFailedAnswer) {
#if O4_THREADS_CAN_FAIL
  threadsFailHere = true;
  const bool answered = query_.ask(kGenerous, &answer_);
  threadsFailHere = false;
  ASSERT_TRUE(answered);
  EXPECT_EQ(grpc::StatusCode::RESOURCE_EXHAUSTED, answer_.status.error_code());
  EXPECT_EQ(0u, answer_.status.error_message().rfind("no thread for the question: "))
      << answer_.status.error_message();
  EXPECT_EQ(0, peer_.asked());
  peer_.release(1);
  ASSERT_TRUE(query_.ask(kGenerous, &answer_));
  EXPECT_EQ(1, answer_.value);
  EXPECT_TRUE(answer_.status.ok());
#else
  GTEST_SKIP() << "thread creation cannot be made to fail under a sanitizer";
#endif
}

}  // namespace
}  // namespace orvan4
