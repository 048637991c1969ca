// options.h is the command-line option handling shared by every program but
// the server: fatal reporters for bad option values, the list of known board
// addresses selectable by index, and (from number_read.h) the checked
// reader of numbers.
//
// Each program that links it supplies its own usage() and VERSION_ID.
#ifndef ORVAN4_OPTIONS_H
#define ORVAN4_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "number_read.h"

// Known board addresses, selected with "-c <index>". Fixed at build time.
extern const std::vector<std::string> CtrlAddr;

// Supplied by each program: writes its help text to standard output.
void usage();

// "### -<option>: error in argument", the help text, exit code 1.
[[noreturn]] void arg_error(char option);
// "### -<option>: argument not in range (<lo>..<hi>)", exit code 1.
[[noreturn]] void arg_range(char option, int lo, int hi);
// The CtrlAddr entry that the index in arg selects; ends the process through
// arg_error('c') or arg_range('c', ...) when it selects none.
std::string arg_index_to_ctrladdr(const char* arg);
// The value of a "-c" option: an address holding a '.' is taken as it stands;
// anything else is an index into CtrlAddr, and the address it selects is
// announced with "ORVAN4 Controller @ <address>".
std::string arg_ctrladdr(const char* arg);
// The CtrlAddr lines of a help text: 15 blanks, the index, " = ", the address.
void usage_ctrladdr();
// The version option's line: "Version <version_id in hexadecimal>".
void show_version(uint32_t version_id);

#endif  // ORVAN4_OPTIONS_H
