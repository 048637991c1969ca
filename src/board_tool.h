// The command line shared by ctlabout, ctlcommand and ctlprobe: the options
// "hc:v" followed by whatever the tool takes, with a required board address.
#ifndef ORVAN4_BOARD_TOOL_H
#define ORVAN4_BOARD_TOOL_H

#include <cstdint>
#include <string>

// Reads the options and returns the board address given with -c. Ends the
// process after help (-h, an unknown option or a missing option argument)
// and version (-v) with exit code 0, and without a board address with
// "### Provide a ORVAN4 controller address", the help text and exit code 0.
// The arguments after the options start at optind.
std::string board_tool_address(int argc, char** argv, uint32_t version_id);

// "### Failed to connect to ORVAN4-CTRL @ <address>", exit code 1.
[[noreturn]] void board_tool_connect_failed(const std::string& address);

#endif  // ORVAN4_BOARD_TOOL_H
