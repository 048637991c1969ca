// RunFileSystem makes the RunFiles a run-file writer writes into: the seam
// between the writer and the storage, so that tests can give the writer
// slow, stalled or failing files. PosixRunFileSystem is the real one.
#ifndef ORVAN4_RUNFILESYSTEM_H
#define ORVAN4_RUNFILESYSTEM_H

#include <memory>
#include <string>

#include "RunFile.h"

namespace orvan4 {

// openNew() comes from the writer's worker thread and may block as long as
// the storage takes; remove() from the writer's owner. An implementation is
// shared by every writer that uses it and must outlive their files.
class RunFileSystem {
 public:
  virtual ~RunFileSystem() = default;

  // Opens `name` for writing without replacing anything: creates a new
  // file, or opens the FIFO or device found at the name. Returns 0 and the
  // file, EEXIST when a regular file (or a link that leads nowhere) has the
  // name, or the errno of the failure.
  virtual int openNew(const std::string& name,
                      std::unique_ptr<RunFile>* file) = 0;
  // Removes a file that openNew() created; a FIFO or device at the name is
  // left as it was, and a name that is gone already is no failure.
  // Returns 0 or the errno of the failure.
  virtual int remove(const std::string& name) = 0;
};

}  // namespace orvan4

#endif  // ORVAN4_RUNFILESYSTEM_H
