#include "OrvanDmaReceiver.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "DeviceAccess.h"
#include "Velnor.h"
#include "VelnorException.h"

namespace orvan4 {

namespace {

constexpr uint32_t kDataInterrupt = 2;  // the card raises it on progress
constexpr auto kPause = std::chrono::milliseconds(1);
// A cancel that works releases the wait at once; this is for one that says
// it worked and did not.
constexpr auto kReleaseBound = std::chrono::seconds(1);

// The card's owners share it: a receive thread left in the driver's
// interrupt wait still uses it.
void closeCard(VelnorCard* card) {
  try {
    if (card->is_open()) card->card_close();
  } catch (const VelnorException&) {
    // Nothing more can be done for the card here.
  }
  delete card;
}

}  // namespace

OrvanDmaReceiver::OrvanDmaReceiver(int device, uint64_t bufferSize, std::ostream& log,
                                   int dmaChannel, bool resetOnStart)
    : OrvanReceiver(bufferSize, device, log),
      resetOnStart_(resetOnStart),
      dmaChannel_(dmaChannel) {
  setName("OrvanDmaReceiver" + std::to_string(device));
  if (physicalStart() == 0) {
    std::string text = "cmem_rcc memory required for PCIe DMA!";
    if (driverPoolExhausted()) {
      const uint64_t asked = bufferSize == 0 ? DFLT_BUFFER_SIZE : bufferSize;
      text += " (/dev/cmem_rcc could not give the " + std::to_string(asked) +
              " bytes asked for the ring: its pool has not that much left)";
    }
    addToErrorString(text);
    running_ = false;
    return;
  }
  card_ = std::shared_ptr<VelnorCard>(new VelnorCard(), closeCard);
  try {
    card_->card_open(device);
  } catch (const VelnorException& e) {
    addToErrorString(std::string("Velnor open: ") + e.what());
    // A card that got as far as its descriptor is released again.
    card_.reset();
    running_ = false;
    return;
  }
  log_ << name() << " @ Dev#" << id() << ":DMA#" << dmaChannel_ << std::endl;
}

OrvanDmaReceiver::~OrvanDmaReceiver() {
  stop();
  card_.reset();
}

void OrvanDmaReceiver::record(const VelnorException& error) { addToErrorString(error.what()); }

void OrvanDmaReceiver::start() {
  // Programmed once: a second start() must not touch a running transfer.
  if (!programmed_ && isRunning() && card_) {
    dmaStart(physicalStart(), bufferSize(), dmaChannel_, resetOnStart_);
    programmed_ = true;
  }
  OrvanReceiver::start();
}

void OrvanDmaReceiver::stop() {
  running_ = false;
  const bool ended = endCardWork();
  OrvanReceiver::stop();
  // The DMA has stopped: what the card wrote up to its final position is
  // the run's data too.
  uint64_t n = 0;
  if (ended && !sourceFailed()) {
    const uint64_t position = cardPosition();
    if (cardProgress(position, &n) && n > 0) {
      lastPosition_ = position;
      bookBlock(n, Booking::kAlways);
    }
  }
}

bool OrvanDmaReceiver::endCardWork() {
  if (!programmed_ || !card_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cardWorkEnded_) return false;
    cardWorkEnded_ = true;
  }
  try {
    dmaStop(dmaChannel_, false);
  } catch (const VelnorException& e) {
    record(e);
  }
  try {
    card_->irq_disable(kDataInterrupt);
  } catch (const VelnorException& e) {
    record(e);
  }
  if (!releaseInterruptWait()) letGoOfWaitingThread();
  return true;
}

void OrvanDmaReceiver::setUseInterrupt(bool on) {
  if (!card_) return;
  try {
    if (on) {
      card_->irq_enable(kDataInterrupt);
      useInterrupt_ = true;
    } else {
      useInterrupt_ = false;
      card_->irq_disable(kDataInterrupt);
      // A thread the cancel cannot release is let go at stop().
      releaseInterruptWait();
    }
  } catch (const VelnorException& e) {
    record(e);
  }
}

bool OrvanDmaReceiver::releaseInterruptWait() {
  // The thread announces the wait before it checks running_ and
  // useInterrupt_ once more (both cleared before we get here), so either it
  // does not wait or we see it waiting and cancel until it is out.
  const auto deadline = std::chrono::steady_clock::now() + kReleaseBound;
  for (;;) {
    try {
      card_->irq_cancel(kDataInterrupt);
    } catch (const VelnorException& e) {
      record(e);
      return !inInterruptWait();
    }
    if (!inInterruptWait()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPause);
  }
}

bool OrvanDmaReceiver::inInterruptWait() {
  std::lock_guard<std::mutex> lock(interruptWait_->mutex);
  return interruptWait_->inWait;
}

void OrvanDmaReceiver::letGoOfWaitingThread() {
  {
    std::lock_guard<std::mutex> lock(interruptWait_->mutex);
    if (!interruptWait_->inWait) return;  // it got out after all
    interruptWait_->leftBehind = true;
  }
  leaveThreadBehind();
  addToErrorString(
      "the receive thread could not be released from the driver's interrupt wait; "
      "the receiver stopped without it");
}

void OrvanDmaReceiver::dmaStop(int channel, bool reset) {
  if (!card_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  card_->dma_stop(static_cast<uint32_t>(channel));
  if (reset) {
    card_->dma_reset();
    card_->dma_fifo_flush();
    card_->soft_reset();
  }
}

void OrvanDmaReceiver::dmaStart(uint64_t physicalStart, uint64_t size, int channel, bool reset) {
  if (!card_ || physicalStart == 0 || size == 0) return;
  dmaStop(channel, reset);
  auto* bar0 = static_cast<volatile uint8_t*>(card_->openBackDoor(0));
  std::lock_guard<std::mutex> lock(mutex_);
  card_->irq_enable(kDataInterrupt);
  const uint64_t tlp = static_cast<uint64_t>(card_->dma_max_tlp_bytes());
  tlpMask_ = ~tlp + 1;  // rounds an address down to whole TLPs
  card_->dma_to_host(static_cast<uint32_t>(channel), physicalStart, size,
                     static_cast<uint32_t>(tlp), VELNOR_DMA_FLAG_WRAP);
  descriptor_ = bar0 + VELNOR_DMA_DESCRIPTOR_STRIDE * channel;
  status_ = bar0 + VELNOR_DMA_STATUS_BASE + VELNOR_DMA_STATUS_STRIDE * channel;
  std::this_thread::sleep_for(kPause);  // lets the card take up the transfer
  cardReadPointer_ = DeviceAccess::current().read64(descriptor_ + VELNOR_DMA_DESC_READ_PTR);
  lastPosition_ = physicalStart;
}

uint64_t OrvanDmaReceiver::cardPosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeviceAccess::current().read64(status_ + VELNOR_DMA_STATUS_CURRENT);
}

bool OrvanDmaReceiver::waitForInterrupt() {
  // Held here, not through the receiver, which may let the thread go and
  // end while it waits.
  const std::shared_ptr<InterruptWait> wait = interruptWait_;
  const std::shared_ptr<VelnorCard> card = card_;
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->inWait = true;
  }
  std::string error;
  if (isRunning() && useInterrupt_.load()) {
    try {
      card->irq_wait(kDataInterrupt);
    } catch (const VelnorException& e) {
      error = e.what();
    }
  }
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    if (wait->leftBehind) return false;
    wait->inWait = false;
  }
  if (!error.empty()) {
    addToErrorString(error);
    useInterrupt_ = false;  // go on polling
  }
  return true;
}

bool OrvanDmaReceiver::cardProgress(uint64_t position, uint64_t* bytes) {
  *bytes = 0;
  const uint64_t start = physicalStart();
  const uint64_t size = bufferSize();
  if (position < start || position > physicalEnd()) {
    if (!takenUp_) return true;  // the card has not taken up the transfer yet
    cardFault(position);
    return false;
  }
  takenUp_ = true;
  const uint64_t from = (lastPosition_ - start) % size;
  const uint64_t moved = (position - start + size - from) % size;
  uint64_t given;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    given = (cardReadPointer_ - start + size - from) % size;
  }
  // The read pointer at the card's position: the card may fill the ring.
  if (given == 0) given = size;
  if (moved > given) {
    cardFault(position);
    return false;
  }
  *bytes = moved;
  return true;
}

void OrvanDmaReceiver::cardFault(uint64_t position) {
  std::ostringstream text;
  text << "Velnor card " << id() << " DMA channel " << dmaChannel_ << ": its position went from 0x"
       << std::hex << lastPosition_ << " to 0x" << position << std::dec
       << ", which no write into the ring explains (was the card reset?); "
          "no more data is taken from it";
  failSource(text.str());
}

void OrvanDmaReceiver::run() {
  if (!status_) return;  // no transfer programmed
  while (isRunning()) {
    const uint64_t position = cardPosition();
    uint64_t n = 0;
    if (!cardProgress(position, &n)) return;  // nothing stale is booked
    if (n == 0) {
      // Not yet taken up, or no new data; the mutex stays free for the
      // consumer.
      if (takenUp_ && useInterrupt_.load()) {
        if (!waitForInterrupt()) return;  // let go: the receiver may be gone
      } else {
        std::this_thread::sleep_for(kPause);
      }
      continue;
    }
    // With the consumer behind, book in larger steps at most once per ms.
    if (readOffset() != writeOffset()) std::this_thread::sleep_for(kPause);
    lastPosition_ = position;
    bookBlock(n, Booking::kAlways);
  }
}

void OrvanDmaReceiver::updateBytesConsumed(uint64_t n) {
  OrvanReceiver::updateBytesConsumed(n);
  // Once no longer accepting the card keeps the space it was last given and
  // stalls there, so it never reaches data the consumer has not read.
  // Nor is any space given back once the card work has ended: the channel
  // may serve another receiver by then.
  if (n == 0 || !accepting() || sourceFailed()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!descriptor_ || cardWorkEnded_) return;
  cardReadPointer_ += n;
  if (cardReadPointer_ >= physicalEnd()) cardReadPointer_ -= bufferSize();
  DeviceAccess::current().write64(descriptor_ + VELNOR_DMA_DESC_READ_PTR,
                                  cardReadPointer_ & tlpMask_);
}

}  // namespace orvan4
