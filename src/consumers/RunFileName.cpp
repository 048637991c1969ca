/*
 * Splits a client's name once, in the constructor, and puts the parts together again for each file
 * of the recording.
 */
#include "RunFileName.h"

#include <algorithm>
#include <ctime>

namespace orvan4 {

RunFileName::RunFileName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    baseName_ = name;
  } else {
    directory_ = name.substr(0, slash);
    // "/run" lies in the root directory.
    if (directory_.empty()) directory_ = "/";
    baseName_ = name.substr(slash + 1);
  }
  const size_t dot = baseName_.rfind('.');
  // Only the last dot splits: run.v2.dat gives the base run.v2 and the extension dat; without a
  // dot the default extension stays.
  if (dot != std::string::npos) {
    extension_ = baseName_.substr(dot + 1);
    baseName_.erase(dot);
  }
}

std::string RunFileName::fileName(uint32_t runNumber, int index,
                                  bool dateStamp) {
  std::string name = directory_;
  if (!name.empty() && name.back() != '/') name += '/';
  name += baseName_;
  if (dateStamp) {
    if (dateStamp_.empty()) {
      const std::time_t now = std::time(nullptr);
      std::tm local;
      localtime_r(&now, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "-%y%m%d-%H%M%S", &local);
      dateStamp_ = stamp;
    }
    name += dateStamp_;
  }
  // With the defaults, run 7 and index 1 give ./tpx4-7-1.dat, and run 0 gives ./tpx4-1.dat.
  if (runNumber != 0) name += "-" + std::to_string(runNumber);
  name += "-" + std::to_string(index) + "." + extension_;
  return name;
}

}  // namespace orvan4
