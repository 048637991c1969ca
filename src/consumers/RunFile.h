// RunFile is one open run file as the writer's file operations see it:
// vectored writes, write-back of a range, flush, cut-back and close. Its
// maker is a RunFileSystem; the POSIX one writes real files, tests put
// slow, stalled or failing ones in their place.
#ifndef ORVAN4_RUNFILE_H
#define ORVAN4_RUNFILE_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace orvan4 {

// One thread uses a file at a time: the writer's worker while it writes,
// then the thread that flushes and closes it. Every call may block as long
// as the storage below takes; none retries a failure. Each returns 0 or the
// errno of the failure.
class RunFile {
 public:
  virtual ~RunFile() = default;

  // Writes from `count` parts at the end of the file; *written says how
  // many bytes went out, which may be fewer than asked (a short write).
  virtual int write(const iovec* parts, int count, size_t* written) = 0;
  // Starts the write-back of [offset, offset + length) to the storage
  // without waiting for it. A FIFO or device has none and succeeds.
  virtual int startWriteBack(uint64_t offset, uint64_t length) = 0;
  // Waits until [offset, offset + length) is on the storage, then drops it
  // from the page cache.
  virtual int waitWriteBack(uint64_t offset, uint64_t length) = 0;
  // Flushes what was written to the storage (a FIFO or device succeeds).
  virtual int sync() = 0;
  // Cuts the file back to `length` bytes.
  virtual int truncate(uint64_t length) = 0;
  // Releases the file; later calls fail.
  virtual int close() = 0;
};

}  // namespace orvan4

#endif  // ORVAN4_RUNFILE_H
