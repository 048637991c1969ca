// daqStep runs one step of a run's watch or end: an exception it throws is
// logged as a "DAQ error: " line and the run goes on, so that one failing
// component never keeps the others from being stopped.
#ifndef ORVAN4_DAQSTEP_H
#define ORVAN4_DAQSTEP_H

#include <easylogging++.h>

#include <exception>
#include <string>

namespace orvan4 {

// `what` (may be empty) names the step in the line. True when the step
// ended without an exception.
template <typename Step>
bool daqStep(const std::string& what, Step&& step) {
  const std::string prefix = what.empty() ? std::string() : what + ": ";
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << "DAQ error: " << prefix << e.what();
  } catch (...) {
    LOG(ERROR) << "DAQ error: " << prefix << "unknown exception";
  }
  return false;
}

}  // namespace orvan4

#endif  // ORVAN4_DAQSTEP_H
