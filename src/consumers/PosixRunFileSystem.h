// PosixRunFileSystem is the run-file writer's storage as the system has it:
// open(2) with O_EXCL, writev(2), sync_file_range(2), fdatasync(2).
#ifndef ORVAN4_POSIXRUNFILESYSTEM_H
#define ORVAN4_POSIXRUNFILESYSTEM_H

#include <chrono>

#include "RunFileSystem.h"

namespace orvan4 {

// Holds no state: any thread may use it, and instance() lives as long as
// the program.
class PosixRunFileSystem : public RunFileSystem {
 public:
  // A FIFO's open waits for a reader, for ever: openNew() gives up on one
  // that no reader opens within this bound, with ENXIO.
  static constexpr std::chrono::milliseconds kFifoReaderBound{2000};

  int openNew(const std::string& name, std::unique_ptr<RunFile>* file) override;
  int remove(const std::string& name) override;

  static PosixRunFileSystem* instance();
};

}  // namespace orvan4

#endif  // ORVAN4_POSIXRUNFILESYSTEM_H
