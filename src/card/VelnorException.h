// VelnorException is the one error type of the PCIe card layer: an error id
// that says what kind of failure it is and a text that says what went wrong.
#ifndef VELNOREXCEPTION_H
#define VELNOREXCEPTION_H

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

// Error ids; getErrorString() gives a fixed text for each.
enum VelnorErrorId : uint32_t {
  VELNOR_NOT_OPENED = 1,  // device node cannot be opened, or card not open
  VELNOR_MMAP = 2,        // mapping a BAR into the process
  VELNOR_MUNMAP = 3,      // unmapping a BAR
  VELNOR_IOCTL = 4,       // a request to the driver failed
  VELNOR_PARAMETER = 5,   // an argument out of range
  VELNOR_I2C = 6,         // an I2C transfer or device text
  VELNOR_TIMEOUT = 7,     // a guarded 1-second wait expired
  VELNOR_SPI = 8,
  VELNOR_GBT = 9,
  VELNOR_BAR2 = 10,  // a named register or bitfield access
  VELNOR_HARDWARE = 11,
  VELNOR_UNDEFINED = 12,
};

class VelnorException : public std::runtime_error {
 public:
  // Any id is accepted and kept unchanged.
  VelnorException(uint32_t errorId, const std::string& description);
  ~VelnorException() override;

  uint32_t getErrorId() const { return errorId_; }
  virtual std::string getDescription() const;
  // The fixed text of the id given (not of this object's own id).
  virtual std::string getErrorString(uint32_t errorId) const;
  // Same as printErrorMessage().
  virtual std::ostream& print(std::ostream& out) const;

  std::ostream& printDescription(std::ostream& out) const;
  // "Error <id>:  <description>", no line end.
  std::ostream& printErrorMessage(std::ostream& out) const;

 private:
  uint32_t errorId_;  // the description is what()
};

#endif  // VELNOREXCEPTION_H
