// A run-file system for tests: real files in a test's directory whose
// writes and flushes can be made slow, held (a stalled file system) or
// failing, and which records how far the writer lets its write-back lag.
#ifndef ORVAN4_TESTS_FAULT_RUN_FILES_H
#define ORVAN4_TESTS_FAULT_RUN_FILES_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "PosixRunFileSystem.h"
#include "RunFileSystem.h"

namespace orvan4test {

// Holds the calls that pass it while it is closed, like a hung mount.
class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
    --held_;
  }
  // Waits until `n` calls are held (or 60 s have passed).
  bool waitHeld(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return held_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int held_ = 0;
};

// What the files do; the test may change it at any time. The files share
// it, so a flush thread that outlives its writer and the test's file
// system still finds it.
struct RunFileFaults {
  std::atomic<int> openError{0};                   // every open fails with it
  std::atomic<uint64_t> space{UINT64_MAX};         // bytes a file can take
  std::atomic<int> spaceError{ENOSPC};             // a write beyond them fails so
  std::atomic<int> syncError{0};
  std::atomic<size_t> writeSlice{0};               // most bytes one write takes
  std::atomic<int> writeDelayMs{0};                // each write sleeps so long
  std::atomic<bool> writeThrows{false};            // each write throws bad_alloc
  Gate opens;
  Gate writes;
  Gate syncs;
  // The most that any file held beyond what was waited for to be on disk,
  // seen at each write; and the write-back calls.
  std::atomic<uint64_t> mostUnwaited{0};
  std::atomic<uint64_t> writeBackStarts{0};
  std::atomic<uint64_t> writeBackWaits{0};
  std::atomic<uint64_t> startedUpTo{0};   // of the last file
  std::atomic<int> callsInside{0};        // calls not yet returned
};

class FaultRunFile : public orvan4::RunFile {
 public:
  FaultRunFile(std::unique_ptr<orvan4::RunFile> file,
               std::shared_ptr<RunFileFaults> faults)
      : file_(std::move(file)), faults_(std::move(faults)) {}

  int write(const iovec* parts, int count, size_t* written) override {
    Inside inside(*faults_);
    faults_->writes.pass();
    faults_->mostUnwaited =
        std::max(faults_->mostUnwaited.load(), length_ - waitedUpTo_);
    if (faults_->writeThrows) throw std::bad_alloc();
    if (faults_->writeDelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(faults_->writeDelayMs));
    }
    // A slice of the parts: at most writeSlice bytes, never past the space.
    uint64_t allowed = faults_->space > length_ ? faults_->space - length_ : 0;
    if (faults_->writeSlice != 0) allowed = std::min<uint64_t>(allowed, faults_->writeSlice);
    if (allowed == 0) {
      *written = 0;
      return faults_->spaceError;
    }
    iovec cut[3];
    int cutCount = 0;
    for (int i = 0; i < count && i < 3 && allowed > 0; ++i) {
      cut[cutCount] = parts[i];
      cut[cutCount].iov_len = std::min<uint64_t>(parts[i].iov_len, allowed);
      allowed -= cut[cutCount].iov_len;
      ++cutCount;
    }
    const int error = file_->write(cut, cutCount, written);
    length_ += *written;
    return error;
  }
  int startWriteBack(uint64_t offset, uint64_t length) override {
    ++faults_->writeBackStarts;
    faults_->startedUpTo = offset + length;
    return file_->startWriteBack(offset, length);
  }
  int waitWriteBack(uint64_t offset, uint64_t length) override {
    ++faults_->writeBackWaits;
    waitedUpTo_ = std::max(waitedUpTo_, offset + length);
    return file_->waitWriteBack(offset, length);
  }
  int sync() override {
    Inside inside(*faults_);
    faults_->syncs.pass();
    const int error = file_->sync();
    return error != 0 ? error : faults_->syncError.load();
  }
  int truncate(uint64_t length) override {
    length_ = std::min(length_, length);
    return file_->truncate(length);
  }
  int close() override { return file_->close(); }

 private:
  struct Inside {
    explicit Inside(RunFileFaults& faults) : faults(faults) { ++faults.callsInside; }
    ~Inside() { --faults.callsInside; }
    RunFileFaults& faults;
  };

  std::unique_ptr<orvan4::RunFile> file_;
  std::shared_ptr<RunFileFaults> faults_;
  uint64_t length_ = 0;
  uint64_t waitedUpTo_ = 0;
};

class FaultRunFileSystem : public orvan4::RunFileSystem {
 public:
  int openNew(const std::string& name,
              std::unique_ptr<orvan4::RunFile>* file) override {
    faults->opens.pass();
    if (faults->openError != 0) return faults->openError;
    std::unique_ptr<orvan4::RunFile> real;
    const int error = orvan4::PosixRunFileSystem::instance()->openNew(name, &real);
    if (error == 0) file->reset(new FaultRunFile(std::move(real), faults));
    return error;
  }
  int remove(const std::string& name) override {
    return orvan4::PosixRunFileSystem::instance()->remove(name);
  }

  const std::shared_ptr<RunFileFaults> faults = std::make_shared<RunFileFaults>();
};

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_FAULT_RUN_FILES_H
