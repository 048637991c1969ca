// RunFileName makes the names of one recording's run files from the name
// a client gives: <directory>/<base><stamp>-<run>-<index>.<extension>.
#ifndef ORVAN4_RUNFILENAME_H
#define ORVAN4_RUNFILENAME_H

#include <cstdint>
#include <string>

namespace orvan4 {

// A plain value: the writer's owner sets it before a recording starts, the
// worker then names the recording's files with it.
class RunFileName {
 public:
  // name is [dir/]base[.ext]; a backslash counts as '/'. The default is
  // ./tpx4 with the extension "dat".
  explicit RunFileName(std::string name = "tpx4");

  const std::string& directory() const { return directory_; }
  // The name of file `index` (1 for the first). With `dateStamp` the local
  // time of the first call, "-%y%m%d-%H%M%S", goes into every name; a run
  // number of 0 is left out.
  std::string fileName(uint32_t runNumber, int index, bool dateStamp);

 private:
  std::string directory_ = ".";
  std::string baseName_;
  std::string extension_ = "dat";
  std::string dateStamp_;
};

}  // namespace orvan4

#endif  // ORVAN4_RUNFILENAME_H
