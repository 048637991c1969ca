/*
 * Pairs a numeric error id with the std::runtime_error text and formats the two. The text is kept
 * only in the base class, so getDescription() and both printing paths end in printDescription(),
 * which reads what().
 */
#include "VelnorException.h"

#include <sstream>

VelnorException::VelnorException(uint32_t errorId, const std::string& description)
    : std::runtime_error(description), errorId_(errorId) {}

VelnorException::~VelnorException() = default;

std::string VelnorException::getDescription() const {
  std::ostringstream text;
  printDescription(text);
  return text.str();
}

std::string VelnorException::getErrorString(uint32_t errorId) const {
  switch (errorId) {
    case VELNOR_NOT_OPENED:
      return "The device node has not yet been opened";
    case VELNOR_MMAP:
      return "Failed to get a virtual address";
    case VELNOR_MUNMAP:
      return "Failed to unmap a virtual address";
    case VELNOR_IOCTL:
      return "Error in communication with driver";
    case VELNOR_PARAMETER:
      return "An input parameter of the method is out of range";
    case VELNOR_I2C:
      return "An I2C command has failed";
    case VELNOR_SPI:
      return "SPI error";
    case VELNOR_GBT:
      return "GBT error";
    case VELNOR_BAR2:
      return "Failed to read a BAR2-register";
    case VELNOR_HARDWARE:
      return "Something seems to be wrong with the H/W of the VelnorCard";
    case VELNOR_UNDEFINED:
      return "Undefined error";
    default:
      return "";  // 0, the time-out and unknown ids have no fixed text
  }
}

// Virtual, unlike printErrorMessage(), so a derived class changes its printed form by overriding
// this one.
std::ostream& VelnorException::print(std::ostream& out) const { return printErrorMessage(out); }

std::ostream& VelnorException::printDescription(std::ostream& out) const {
  return out << what();
}

std::ostream& VelnorException::printErrorMessage(std::ostream& out) const {
  // The id follows the number base the stream is set to: after std::hex, id 10 appears as "a".
  out << "Error " << errorId_ << ":  ";
  return printDescription(out);
}
