// BackgroundQuery asks a peer one question at a time on a thread of its own,
// so that a caller waits for the answer no longer than it chooses. An answer
// that comes after its caller has stopped waiting is kept for the next
// caller whose own question is not answered in time.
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

  // Asks the question (unless one is out already: then its answer is
  // awaited) and waits at most bound. True with *answer set when it was
  // answered in time, or else when an earlier question was answered after
  // its caller stopped waiting (that answer, given once). False when there
  // is no answer: the question stays out.
  bool ask(std::chrono::milliseconds bound, Answer* answer);

 private:
  void run();

  const Query query_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t asked_ = 0;     // questions handed to the thread
  uint64_t answered_ = 0;  // questions it has answered
  Answer latest_;          // the answer of the last answered question
  bool latestTaken_ = true;
  grpc::ClientContext* out_ = nullptr;  // the context of the question that is out
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvan4

#endif  // ORVAN4_BACKGROUNDQUERY_H_
