#include "PosixRunFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace orvan4 {

namespace {

// A file descriptor; EINTR is retried where a call can meet it.
class PosixRunFile : public RunFile {
 public:
  explicit PosixRunFile(int fd) : fd_(fd) {}
  ~PosixRunFile() override { close(); }

  int write(const iovec* parts, int count, size_t* written) override {
    ssize_t n;
    do {
      n = ::writev(fd_, parts, count);
    } while (n < 0 && errno == EINTR);
    *written = n > 0 ? static_cast<size_t>(n) : 0;
    return n < 0 ? errno : 0;
  }

  int startWriteBack(uint64_t offset, uint64_t length) override {
    return syncRange(offset, length, SYNC_FILE_RANGE_WRITE);
  }

  int waitWriteBack(uint64_t offset, uint64_t length) override {
    const int error =
        syncRange(offset, length,
                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                      SYNC_FILE_RANGE_WAIT_AFTER);
    if (error == 0) {
      ::posix_fadvise(fd_, static_cast<off_t>(offset),
                      static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    }
    return error;
  }

  int sync() override {
    // EINVAL: a FIFO or device, which holds nothing to flush.
    return ::fdatasync(fd_) != 0 && errno != EINVAL ? errno : 0;
  }

  int truncate(uint64_t length) override {
    // EINVAL: a FIFO or device, which has no length to cut back.
    return ::ftruncate(fd_, static_cast<off_t>(length)) != 0 && errno != EINVAL ? errno : 0;
  }

  int close() override {
    if (fd_ < 0) return EBADF;
    const int fd = fd_;
    fd_ = -1;
    // After EINTR the descriptor is gone all the same (Linux).
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
  }

 private:
  int syncRange(uint64_t offset, uint64_t length, unsigned flags) {
    // ESPIPE: a FIFO or device, which has no write-back.
    if (::sync_file_range(fd_, static_cast<off_t>(offset),
                          static_cast<off_t>(length), flags) != 0 &&
        errno != ESPIPE) {
      return errno;
    }
    return 0;
  }

  int fd_;
};

// Opens a FIFO for writing once a reader has it open, waiting at most
// `bound` for one. Returns the descriptor, or -1 with errno set (ENXIO: no
// reader came).
int openFifo(const std::string& name, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Without O_NONBLOCK the open would wait for a reader; with it, it
    // fails at once while there is none.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // The writes block as a file's do.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int PosixRunFileSystem::openNew(const std::string& name,
                                std::unique_ptr<RunFile>* file) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Something has the name: a regular file is never replaced; a FIFO or
    // device is written as it is, and anything else gives its own reason.
    struct stat info;
    if (::stat(name.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return EEXIST;
    fd = S_ISFIFO(info.st_mode) ? openFifo(name, kFifoReaderBound)
                                : ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  file->reset(new PosixRunFile(fd));
  return 0;
}

int PosixRunFileSystem::remove(const std::string& name) {
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(info.st_mode)) return 0;
  return ::unlink(name.c_str()) != 0 && errno != ENOENT ? errno : 0;
}

PosixRunFileSystem* PosixRunFileSystem::instance() {
  static PosixRunFileSystem files;
  return &files;
}

}  // namespace orvan4
