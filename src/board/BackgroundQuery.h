// BackgroundQuery asks a peer one question at a time on a thread of its own,
// so that a caller waits for the answer no longer than it chooses. An answer
// that comes after its caller has stopped waiting is kept for a later caller.
//
// ask() may be called from any thread and blocks at most its bound; the
// query function runs on the query thread (started by the first ask()).
// The destructor cancels the question that is out, through the context the
// query was given, and joins the thread: it blocks only until the query
// returns from the cancellation.
#ifndef ORVAN4_BACKGROUNDQUERY_H_
#define ORVAN4_BACKGROUNDQUERY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace orvan4 {

class BackgroundQuery {
 public:
  // What one question found; status not OK when the question failed.
  struct Answer {
    int value = 0;
    grpc::Status status;
  };
  // Asks the question in the given context and waits for its answer.
  using Query = std::function<Answer(grpc::ClientContext*)>;

  explicit BackgroundQuery(Query query);
  ~BackgroundQuery();

  BackgroundQuery(const BackgroundQuery&) = delete;
  BackgroundQuery& operator=(const BackgroundQuery&) = delete;

  // Asks the question and waits at most bound for its answer: true with
  // *answer set when it was answered in time, or else when an earlier
  // question was answered after its caller stopped waiting (that answer,
  // given once). False when there is no answer.
  //
  // A slow peer is not waited for: while a question is out, or when the
  // last answer came later than its caller would have waited, ask() returns
  // at once with the answer there is (if any); a new question goes out as
  // soon as none is out, and its answer serves a later caller.
  //
  // A query thread that cannot be made is an answer too: true, with a
  // status that says so (RESOURCE_EXHAUSTED); the next ask() tries again.
  bool ask(std::chrono::milliseconds bound, Answer* answer);

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  // Starts the query thread; false with *answer set when none can be made.
  bool startThread(Answer* answer);
  // The answer not yet given to any caller, once.
  bool takeLatest(Answer* answer);

  const Query query_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t asked_ = 0;     // questions handed to the thread
  uint64_t answered_ = 0;  // questions it has answered
  Clock::time_point askedAt_;                  // of the last question
  std::chrono::milliseconds patience_{0};      // its caller's bound
  Answer latest_;          // the answer of the last answered question
  bool latestTaken_ = true;
  bool latestLate_ = false;  // it came after its caller's bound
  grpc::ClientContext* out_ = nullptr;  // the context of the question that is out
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvan4

#endif  // ORVAN4_BACKGROUNDQUERY_H_
