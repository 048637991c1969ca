// What the board command-line tools (chipfield, ctlpeek, ctlabout,
// ctlcommand, ctlprobe) share: the command line of the three small ones, the
// reading of register names, addresses and values, and common failure lines.
#ifndef ORVAN4_BOARD_TOOL_H
#define ORVAN4_BOARD_TOOL_H

#include <cstdint>
#include <string>

#include "options.h"

// Reads the options "hc:v" of ctlabout, ctlcommand and ctlprobe and returns
// the board address given with -c. Ends the process after help (-h, an
// unknown option or a missing option argument) and version (-v) with exit
// code 0, and without a board address with "### Provide a ORVAN4 controller
// address", the help text and exit code 0. Arguments after the options start
// at optind.
std::string board_tool_address(int argc, char** argv, uint32_t version_id);

// "### Failed to connect to ORVAN4-CTRL @ <address>", exit code 1.
[[noreturn]] void board_tool_connect_failed(const std::string& address);

// Writes the line and ends the process with exit code 1.
[[noreturn]] void board_tool_fail(const std::string& line);

// Upper case with '_' for '-': the form in which names are looked up.
void normalize_name(std::string* text);

// A normalized argument made of hexadecimal digits (an 'X' allowed in second
// position, as in 0x6100) is an address, read as hexadecimal: kOk, or
// kOutOfRange when it does not fit 32 bits. kUnreadable: it is a name.
NumberRead read_address(const std::string& text, uint32_t* address);

// "### Register 0x<address> not found" (at least four upper-case digits) and
// exit code 1; an address that does not fit 32 bits is shown as typed.
[[noreturn]] void address_not_found(const std::string& text, uint32_t address,
                                    NumberRead read);

// A value to write into `bits` bits: hexadecimal with a 0x prefix, else
// decimal, where a minus sign gives the two's complement. kOutOfRange when it
// does not fit, signed or unsigned; it is then never cut to fit.
NumberRead read_value(const char* text, unsigned bits, uint64_t* value);

#endif  // ORVAN4_BOARD_TOOL_H
