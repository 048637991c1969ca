#include "OrvanDmaReceiver.h"

#include <chrono>
#include <thread>

#include "DeviceAccess.h"
#include "Velnor.h"
#include "VelnorException.h"

namespace orvan4 {

namespace {

constexpr uint32_t kDataInterrupt = 2;  // the card raises it on progress
constexpr auto kPause = std::chrono::milliseconds(1);

}  // namespace

OrvanDmaReceiver::OrvanDmaReceiver(int device, uint64_t bufferSize, std::ostream& log,
                                   int dmaChannel, bool resetOnStart)
    : OrvanReceiver(bufferSize, device, log),
      resetOnStart_(resetOnStart),
      dmaChannel_(dmaChannel) {
  setName("OrvanDmaReceiver" + std::to_string(device));
  if (physicalStart() == 0) {
    addToErrorString("cmem_rcc memory required for PCIe DMA!");
    running_ = false;
    return;
  }
  card_ = std::make_unique<VelnorCard>();
  try {
    card_->card_open(device);
  } catch (const VelnorException& e) {
    addToErrorString(std::string("Velnor open: ") + e.what());
    // A card that got as far as its descriptor is released again.
    try {
      if (card_->is_open()) card_->card_close();
    } catch (const VelnorException&) {
    }
    card_.reset();
    running_ = false;
    return;
  }
  log_ << name() << " @ Dev#" << id() << ":DMA#" << dmaChannel_ << std::endl;
}

OrvanDmaReceiver::~OrvanDmaReceiver() {
  stop();
  if (card_) {
    try {
      card_->card_close();
    } catch (const VelnorException&) {
      // Nothing more can be done for the card here.
    }
  }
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
  if (card_) {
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
    releaseInterruptWait();
  }
  OrvanReceiver::stop();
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
      releaseInterruptWait();
    }
  } catch (const VelnorException& e) {
    record(e);
  }
}

void OrvanDmaReceiver::releaseInterruptWait() {
  // The thread announces the wait before it checks running_ and
  // useInterrupt_ once more (both cleared before we get here), so either it
  // does not wait or we see it waiting and cancel until it is out.
  do {
    try {
      card_->irq_cancel(kDataInterrupt);
    } catch (const VelnorException& e) {
      record(e);
      return;
    }
    if (!inInterruptWait_.load()) return;
    std::this_thread::sleep_for(kPause);
  } while (inInterruptWait_.load());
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

void OrvanDmaReceiver::waitForInterrupt() {
  inInterruptWait_ = true;
  if (isRunning() && useInterrupt_.load()) {
    try {
      card_->irq_wait(kDataInterrupt);
    } catch (const VelnorException& e) {
      record(e);
      useInterrupt_ = false;  // go on polling
    }
  }
  inInterruptWait_ = false;
}

void OrvanDmaReceiver::run() {
  if (!status_) return;  // no transfer programmed
  const uint64_t ringStart = physicalStart();
  const uint64_t ringEnd = physicalEnd();
  while (isRunning()) {
    const uint64_t position = cardPosition();
    if (position < ringStart || position > ringEnd) {
      // Not yet taken up by the card; the mutex stays free for the consumer.
      std::this_thread::sleep_for(kPause);
      continue;
    }
    const uint64_t n = position >= lastPosition_
                           ? position - lastPosition_
                           : (ringEnd - lastPosition_) + (position - ringStart);
    if (n == 0) {
      if (useInterrupt_.load()) {
        waitForInterrupt();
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
  if (n == 0 || !accepting()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!descriptor_) return;  // no transfer programmed
  cardReadPointer_ += n;
  if (cardReadPointer_ >= physicalEnd()) cardReadPointer_ -= bufferSize();
  DeviceAccess::current().write64(descriptor_ + VELNOR_DMA_DESC_READ_PTR,
                                  cardReadPointer_ & tlpMask_);
}

}  // namespace orvan4
