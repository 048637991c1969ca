// OrvanReceiver is the ring buffer that one producer thread fills with board
// data and one consumer thread drains; the base of every data source.
#ifndef ORVAN4_ORVANRECEIVER_H
#define ORVAN4_ORVANRECEIVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "CmemRecord.h"

namespace orvan4 {

class OrvanReceiver {
 public:
  // The programs give ring sizes in MiB; the default and largest sizes in
  // bytes.
  static constexpr uint64_t MEBIBYTES = 0x100000;
  static constexpr uint64_t DFLT_BUFFER_SIZE = 0x40000000;  // 1 GiB
  static constexpr uint64_t MAX_BUFFER = 0x800000000;       // 32 GiB

  // A size of 0 means DFLT_BUFFER_SIZE. The ring comes from /dev/cmem_rcc,
  // else from the heap. Never throws: the owner checks hasError()
  // afterwards.
  OrvanReceiver(uint64_t size, int id, std::ostream& log);
  virtual ~OrvanReceiver();

  OrvanReceiver(const OrvanReceiver&) = delete;
  OrvanReceiver& operator=(const OrvanReceiver&) = delete;

  // Thread control, the same as a consumer's (DataConsumer.h): start()
  // creates the producer thread running run() unless one exists; stop()
  // ends and joins it, and is idempotent. A receiver runs once: after stop()
  // a new start() creates a thread that ends at once. A thread that cannot
  // be made, or an exception that leaves run(), is the receiver's error,
  // never the end of the program.
  virtual void start();
  virtual void stop();
  // The first half of stop(), which never waits: the producer takes no more
  // data from now on. Lets an owner stop several receivers at one moment.
  void requestStop() { running_ = false; }
  // The producer loop. The base one is a test producer that books 64 KiB
  // every 400 ms without writing any data.
  virtual void run();

  // Consumer side; one consumer thread per receiver.
  bool hasData() const;
  // Contiguous unread bytes starting at data(); never across the ring's end.
  uint64_t bytesAvailable();
  // Whether the unread bytes at data() run to the ring's end: whatever
  // arrives next goes to its start, so waiting never makes them more.
  bool unreadReachesEnd();
  uint8_t* data();
  // The consumer is done with n bytes at data() (n <= bytesAvailable()).
  virtual void updateBytesConsumed(uint64_t n);

  // Monitoring; safe from any thread.
  bool bufferFull() const;
  bool bufferFullOccurred() const;
  void resetBufferFullOccurred();
  uint64_t bytesReceived() const;
  int bufferWrapCount() const;
  uint64_t bufferSize() const;
  uint64_t bufferFullPercentage();
  // Bytes booked and not yet consumed, across the ring's end.
  uint64_t bytesUnread();

  // Errors, reported as a consumer reports them: errorString() is "" or
  // "<name>: <texts>". Unlike a consumer, which keeps one text, a receiver
  // appends each text, joined by "; ": a failed heap allocation leaves both
  // the library's reason and the size asked for, and a PCIe receiver adds
  // the card errors of its stop to those of its set-up.
  virtual std::string errorString();
  virtual void addToErrorString(const char* text);
  virtual void addToErrorString(const std::string& text);
  virtual void clearErrorString();
  // The texts added since the caller last asked, as "<name>: <texts>" (""
  // when none); *seen is the caller's mark, 0 at first.
  std::string errorsSince(size_t* seen);
  virtual bool hasError();
  virtual std::string debugString();
  // The source stopped taking data for good because of a fault that arose
  // while it ran (its error says which). Safe from any thread.
  bool sourceFailed() const { return failed_.load(); }
  // The ring was refused by /dev/cmem_rcc for lack of memory in its pool.
  bool driverPoolExhausted() const { return driverPoolExhausted_; }

  // Datagrams lost on their way into the ring, before any booking: those
  // the kernel dropped (the socket's receive queue was full) and those cut
  // to the receive size (longer than it; what arrived is booked). Only a
  // UDP source has them; the others give 0. Safe from any thread.
  virtual uint64_t datagramsDropped() const { return 0; }
  virtual uint64_t datagramsTruncated() const { return 0; }
  // Blocks (datagrams, packet reads) the producer read but the ring refused
  // because it ran full, and their bytes: in no other count. Blocks past
  // the receive limit are not counted. Safe from any thread.
  uint64_t blocksRefused() const { return blocksRefused_.load(); }
  uint64_t bytesRefused() const { return bytesRefused_.load(); }

  virtual void setUseInterrupt(bool on);
  // The source number: UDP port, PCIe device or slow-control port.
  virtual int id();
  // Receive limit in bytes (0 = none). Storing ends one block after the
  // block that reaches it.
  void setBytesToDaq(uint64_t bytes);

 protected:
  // Which blocks bookBlock() stores.
  enum class Booking {
    kWhileAccepting,  // drop blocks once full or past the limit (UDP, slow control)
    kAlways,          // the data is already in the ring (PCIe DMA)
  };

  // Up to two pieces of ring memory starting at the write offset: the
  // second one continues at the ring's start when the first reaches its end.
  struct WritableSpan {
    uint8_t* first = nullptr;
    uint64_t firstLength = 0;
    uint8_t* second = nullptr;
    uint64_t secondLength = 0;
  };

  // Sources set their own name right after the base constructor.
  void setName(const std::string& name);
  const std::string& name() const { return name_; }

  // Bytes the producer may write at the write offset without reaching
  // unread data. Producer thread only.
  uint64_t freeSpace();
  // Where to write at most maxLength bytes (bounded by freeSpace()).
  WritableSpan writableSpan(uint64_t maxLength);
  // Copies bytes into the ring at the write offset, bounded by the free
  // space; returns how many were copied. Books nothing.
  uint64_t storeBytes(const void* bytes, uint64_t length);
  // The full check and booking for n bytes the producer has just written at
  // the write offset (possibly wrapping). Returns the bytes booked.
  // A block of 0 bytes is ignored.
  uint64_t bookBlock(uint64_t n, Booking booking = Booking::kWhileAccepting);
  // Records text as the error, ends the producer loop and marks the source
  // failed.
  void failSource(const std::string& text);
  // Lets the producer thread go without joining it, for a thread that is
  // stuck in a wait nobody can release and touches the receiver no more.
  // The owner thread only, before stop().
  void leaveThreadBehind();
  // False for good once the full state or the receive limit was reached.
  bool accepting() const { return accepting_.load(); }

  bool isRunning() const { return running_.load(); }
  uint8_t* buffer() const { return buffer_; }
  uint64_t writeOffset() const { return writeOffset_.load(); }
  uint64_t readOffset() const { return readOffset_.load(); }
  // Physical range of a driver ring; both 0 for a heap ring.
  uint64_t physicalStart() const { return physStart_; }
  uint64_t physicalEnd() const { return physEnd_; }

  // Guards the write offset, the read offset and the full state (and the
  // PCIe card's DMA registers in that source).
  std::mutex mutex_;
  std::atomic<bool> running_{true};
  std::ostream& log_;

 private:
  void allocate(uint64_t size);
  bool allocateFromDriver(uint64_t size);
  // Unmaps (when mapping is set) and frees the driver buffer, closes the device.
  void releaseDriver(void* mapping, uint64_t size);
  void freeBuffer();

  // The producer thread ended on an exception (text says so).
  void workerFailed(const std::string& text);

  std::unique_ptr<std::thread> thread_;
  const int id_;
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<int> wrapCount_{0};
  std::mutex errorMutex_;
  std::string error_;
  std::string name_ = "OrvanReceiver";
  uint64_t size_ = 0;
  uint64_t fullMargin_ = 0;
  // The producer's and the consumer's offsets on cache lines of their own,
  // so that each side's stores do not slow down the other.
  alignas(64) std::atomic<uint64_t> writeOffset_{0};
  alignas(64) std::atomic<uint64_t> readOffset_{0};
  std::atomic<bool> full_{false};
  // The producer filled the ring up to the read offset: equal offsets then
  // mean a whole ring of data rather than an empty one.
  std::atomic<bool> filled_{false};
  std::atomic<bool> fullOccurred_{false};
  std::atomic<bool> accepting_{true};
  std::atomic<bool> failed_{false};
  bool driverPoolExhausted_ = false;
  // The full state, not the receive limit, ended the accepting.
  std::atomic<bool> refusingWhenFull_{false};
  std::atomic<uint64_t> blocksRefused_{0};
  std::atomic<uint64_t> bytesRefused_{0};
  std::atomic<uint64_t> bytesToDaq_{0};
  uint8_t* buffer_ = nullptr;
  int driverFd_ = -1;
  uint8_t driverRecord_[cmem::kRecordBytes] = {};
  uint64_t physStart_ = 0;
  uint64_t physEnd_ = 0;
};

}  // namespace orvan4

#endif  // ORVAN4_ORVANRECEIVER_H
