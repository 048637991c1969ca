// ChunkFile is one run file on its way to disk: chunks written whole or
// cut back to the last whole one, write-back in steps while it grows, and
// the close that hands it to its flush.
#ifndef ORVAN4_CHUNKFILE_H
#define ORVAN4_CHUNKFILE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "FileFlush.h"
#include "RunFile.h"

namespace orvan4 {

// The writer's worker thread alone uses a ChunkFile; each call blocks as
// long as the storage takes to write or to write back. What it gets done
// adds to *progress: the bytes of every write, 1 for every write-back wait.
class ChunkFile {
 public:
  ChunkFile(std::unique_ptr<RunFile> file, std::string name,
            std::shared_ptr<std::atomic<uint64_t>> progress);

  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  const std::string& name() const { return name_; }
  // Bytes in the file: whole chunks only.
  uint64_t length() const { return length_; }

  // One chunk, its header word `type | size` (little-endian), the body and
  // `padding` zero bytes; a short write goes on with the rest. Returns 0,
  // or the errno of the failure, after which the file is cut back to its
  // last whole chunk (cutBackError() says whether that failed too).
  int writeChunk(uint64_t type, const void* body, uint64_t length,
                 uint64_t padding);
  // Pushes what the file holds to disk in steps while it is written, so
  // that the flush at close finds little left. Returns 0 or the errno of
  // the failure, as writeChunk does.
  int writeBack();
  int cutBackError() const { return cutBackError_; }

  // Hands the file to a thread that flushes and closes it.
  FileFlush close();

  // A file's write-back starts for every 8 MiB written; the writer waits
  // for the older part to reach the disk once more than 128 MiB are on
  // their way, and drops that part from the page cache. Left to the
  // kernel, the pages would wait in the cache until the flush at close
  // (the dirty limits are gigabytes), which then holds up the end of a run
  // for seconds, while the cache competes with the ring for memory. The
  // 128 MiB keep the disk's queue deep.
  static constexpr uint64_t kWritebackStep = 8 << 20;
  static constexpr uint64_t kWritebackLag = 128 << 20;

 private:
  int fail(int error);

  std::unique_ptr<RunFile> file_;
  const std::string name_;
  const std::shared_ptr<std::atomic<uint64_t>> progress_;
  uint64_t length_ = 0;
  uint64_t writebackStarted_ = 0;  // bytes whose write-back was started
  uint64_t writebackDone_ = 0;     // bytes known to be on disk
  int cutBackError_ = 0;
};

}  // namespace orvan4

#endif  // ORVAN4_CHUNKFILE_H
