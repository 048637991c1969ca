// ReadoutModeQuery asks the board for the chip's readout mode on a thread
// of its own, so that a rollover waits for the answer only a short bound
// while the call of a slow board goes on in the background.
#ifndef ORVAN4_READOUTMODEQUERY_H
#define ORVAN4_READOUTMODEQUERY_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvan4 {

class Tpx4Connection;

// One thread at a time calls askNow(), askWithin() and settle() (the
// writer's owner, then its worker, handed over as the recording is). Any
// call may wait for the board's call in flight, bounded by the
// connection's call deadline; askWithin() waits at most its bound. The
// destructor waits for a call in flight.
class ReadoutModeQuery {
 public:
  // The connection is not owned and must outlive the query.
  explicit ReadoutModeQuery(Tpx4Connection* connection);
  ~ReadoutModeQuery();

  ReadoutModeQuery(const ReadoutModeQuery&) = delete;
  ReadoutModeQuery& operator=(const ReadoutModeQuery&) = delete;

  // Asks on this thread, as long as the call takes; 99 when it failed.
  int askNow();
  // Starts a call unless one is in flight and waits for the answer at most
  // `bound`. False when no answer came in time or the call failed.
  bool askWithin(std::chrono::milliseconds bound, int* mode);
  // Waits until no call is in flight, so the connection is free to use.
  void settle();

  // What the connection answers when it cannot tell.
  static constexpr int kNoMode = 99;

 private:
  Tpx4Connection* const connection_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool inFlight_ = false;
  int answer_ = kNoMode;
  std::thread thread_;
};

}  // namespace orvan4

#endif  // ORVAN4_READOUTMODEQUERY_H
