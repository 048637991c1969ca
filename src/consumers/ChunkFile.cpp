#include "ChunkFile.h"

#include <endian.h>

namespace orvan4 {

ChunkFile::ChunkFile(std::unique_ptr<RunFile> file, std::string name,
                     std::shared_ptr<std::atomic<uint64_t>> progress)
    : file_(std::move(file)), name_(std::move(name)),
      progress_(std::move(progress)) {}

int ChunkFile::writeChunk(uint64_t type, const void* body, uint64_t length,
                          uint64_t padding) {
  static const uint8_t kZeros[8] = {};
  const uint64_t header = htole64(type | (length + padding) / 8);
  iovec parts[3] = {{const_cast<uint64_t*>(&header), sizeof header},
                    {const_cast<void*>(body), length},
                    {const_cast<uint8_t*>(kZeros), padding}};
  iovec* next = parts;
  int count = padding != 0 ? 3 : 2;
  while (count > 0) {
    size_t done = 0;
    const int error = file_->write(next, count, &done);
    *progress_ += done;
    if (error != 0) return fail(error);
    // Skip what went out; a short write goes on with the rest.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  length_ += sizeof header + length + padding;
  return 0;
}

int ChunkFile::writeBack() {
  if (length_ - writebackStarted_ < kWritebackStep) return 0;
  int error = file_->startWriteBack(writebackStarted_,
                                    length_ - writebackStarted_);
  if (error != 0) return fail(error);
  writebackStarted_ = length_;
  if (writebackStarted_ - writebackDone_ < kWritebackLag + kWritebackStep) {
    return 0;
  }
  // A failure here is the one the flush at close would have reported.
  const uint64_t done = writebackStarted_ - kWritebackLag;
  error = file_->waitWriteBack(writebackDone_, done - writebackDone_);
  ++*progress_;
  if (error != 0) return fail(error);
  writebackDone_ = done;
  return 0;
}

int ChunkFile::fail(int error) {
  // Cut the file back to its last whole chunk, so it reads to its end.
  cutBackError_ = file_->truncate(length_);
  return error;
}

FileFlush ChunkFile::close() {
  return FileFlush(std::move(file_), name_, progress_);
}

}  // namespace orvan4
