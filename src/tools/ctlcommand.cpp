// ctlcommand asks an Orvan4 controller to stop or restart its RPC service,
// to power off or to reboot.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "Orvan4Connection.h"
#include "board_tool.h"
#include "options.h"

const uint32_t VERSION_ID = 0x22102400;

void usage() {
  std::cout << "Usage: ctlcommand [-h|v] -c <addr> [<action>]\n"
               "Stop, restart, power off or reset a ORVAN4.\n"
               "  -h         : Show this help text.\n"
               "  -v         : Show the version number.\n"
               "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
               "               or select by number from this predefined list:\n";
  usage_ctrladdr();
  std::cout << " <action>    : String to select action to take "
               "(default: restart); one of:\n";
  for (const orvan4::serviceaction_s& a : orvan4::SERVICE_ACTIONS) {
    std::string quoted = "\"" + std::string(a.word) + "\"";
    quoted.resize(std::max<size_t>(quoted.size(), 10), ' ');
    const bool last = &a == &orvan4::SERVICE_ACTIONS.back();
    std::cout << "               " << quoted << " (" << a.description << ")"
              << (last ? ".\n" : ",\n");
  }
  std::cout << ".";
  std::cout.flush();
}

namespace {

// "stop, restart, shutdown or reboot".
std::string action_words() {
  std::string words;
  for (size_t i = 0; i < orvan4::SERVICE_ACTIONS.size(); ++i) {
    if (i > 0) words += i + 1 < orvan4::SERVICE_ACTIONS.size() ? ", " : " or ";
    words += orvan4::SERVICE_ACTIONS[i].word;
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = board_tool_address(argc, argv, VERSION_ID);

  // The action is checked before the board is contacted.
  std::string action = optind < argc ? argv[optind] : "restart";
  std::transform(action.begin(), action.end(), action.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (!orvan4::Orvan4Connection::findServiceAction(action))
    board_tool_fail("### Invalid 'action' argument, select one of:\n    " +
                    action_words());

  orvan4::Orvan4Connection board(address, std::cout);
  if (!board.isConnected()) board_tool_connect_failed(address);
  if (!board.shutdownAction(action))
    board_tool_fail("###Error in shutdownAction()");
  std::cout << "Action \"" << action << "\" OKAY" << std::endl;
  board.closeConnection();
  return 0;
}
