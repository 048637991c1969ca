// OrvanDmaReceiver is the PCIe source: a Velnor card writes the board's data
// by DMA straight into the ring, going round it, and the receiver books the
// card's progress and gives consumed space back through the card's read
// pointer, so that the card stalls instead of overwriting unread data.
#ifndef ORVAN4_ORVANDMARECEIVER_H
#define ORVAN4_ORVANDMARECEIVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "OrvanReceiver.h"

class VelnorCard;
class VelnorException;

namespace orvan4 {

class OrvanDmaReceiver : public OrvanReceiver {
 public:
  // Opens card device; the ring must come from /dev/cmem_rcc. Never throws:
  // failures are recorded (hasError()).
  OrvanDmaReceiver(int device, uint64_t bufferSize, std::ostream& log, int dmaChannel = 0,
                   bool resetOnStart = true);
  ~OrvanDmaReceiver() override;

  // Programs the wrap-around transfer, then starts the thread. A card error
  // while programming passes to the caller (VelnorException); no thread then.
  void start() override;
  // The first stop after start() ends the receiver's card work for good: the
  // DMA stopped, interrupts off, the card's final position booked. Every
  // later stop, and the destructor, leaves the card alone: by then the
  // channel may serve another receiver. A receive thread that the driver's
  // cancel cannot release from its interrupt wait is left there (an error
  // says so), so that stop() ends all the same.
  void stop() override;
  void run() override;
  // Also hands the space back to the card while the receiver accepts data
  // and its card work has not ended.
  void updateBytesConsumed(uint64_t n) override;
  // Wait for the card's interrupt instead of sleeping when no data came.
  void setUseInterrupt(bool on) override;

  void dmaStart(uint64_t physicalStart, uint64_t size, int channel, bool reset);
  void dmaStop(int channel, bool reset);

 private:
  // The card's position: a physical address, outside the ring until the
  // card has taken up the transfer.
  uint64_t cardPosition();
  // The bytes the card wrote to reach position (0 before it took up the
  // transfer); false, with the source failed, when it cannot have got there
  // by writing forward into the space it was given: a position that moved
  // back other than by wrapping past the ring's end, or one outside the ring
  // once taken up (the card's reset state).
  bool cardProgress(uint64_t position, uint64_t* bytes);
  void cardFault(uint64_t position);
  // Stops the DMA and the interrupts once; true the one time it did.
  bool endCardWork();
  // False when the receiver has let go of the thread meanwhile: the thread
  // must touch the receiver no more.
  bool waitForInterrupt();
  // Cancels the interrupt wait until the thread has left it (a cancel that
  // comes before the thread enters the driver's wait releases nothing);
  // false when it is still in the wait after a failed cancel or a bound.
  bool releaseInterruptWait();
  bool inInterruptWait();
  // Leaves a thread that is still in the interrupt wait behind, for good.
  void letGoOfWaitingThread();
  void record(const VelnorException& error);

  // What the receive thread and the owner share about the interrupt wait.
  // A thread left in the wait holds it, and the card, past the receiver's
  // end; the card is closed by whichever lets go of it last.
  struct InterruptWait {
    std::mutex mutex;
    bool inWait = false;
    bool leftBehind = false;
  };

  std::shared_ptr<VelnorCard> card_;
  const std::shared_ptr<InterruptWait> interruptWait_ = std::make_shared<InterruptWait>();
  const bool resetOnStart_;
  std::atomic<bool> useInterrupt_{false};
  const int dmaChannel_;
  bool programmed_ = false;       // owner thread
  bool cardWorkEnded_ = false;    // under mutex_
  bool takenUp_ = false;          // producer thread; the card's position was in the ring
  uint64_t lastPosition_ = 0;     // producer thread
  uint64_t cardReadPointer_ = 0;  // under mutex_
  uint64_t tlpMask_ = 0;
  volatile uint8_t* descriptor_ = nullptr;  // the channel's descriptor in BAR0
  volatile uint8_t* status_ = nullptr;      // the channel's status in BAR0
};

}  // namespace orvan4

#endif  // ORVAN4_ORVANDMARECEIVER_H
