// ctlabout shows the versions of an Orvan4 controller, its firmware and
// gateware, its serial number and the Timepix4 chips connected to it.
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>

#include "Orvan4Connection.h"
#include "board_tool.h"
#include "options.h"

const uint32_t VERSION_ID = 0x22102000;

void usage() {
  std::cout << "Usage: ctlabout [-h|v] -c <addr>\n"
               "Read and display the ORVAN4 version information\n"
               "  -h         : Show this help text.\n"
               "  -v         : Show the version number.\n"
               "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
               "               or select by number from this predefined list:\n";
  usage_ctrladdr();
}

namespace {

// A version line, with its commit information when the board gives one.
void show_version_line(const char* label, const std::string& version,
                       const std::string& commit) {
  std::cout << label << version;
  if (!commit.empty()) std::cout << ", Commit: " << commit;
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = board_tool_address(argc, argv, VERSION_ID);
  orvan4::Orvan4Connection board(address, std::cout);
  if (!board.isConnected()) board_tool_connect_failed(address);

  show_version_line("Controller: ", board.controllerVersion(),
                    board.controllerVersionCommitInfo());
  show_version_line("Firmware  : ", board.firmwareVersion(),
                    board.firmwareVersionCommitInfo());
  std::cout << "Gateware  : " << board.gatewareVersion() << "\n";
  // Hexadecimal from here on: serial number, chip count and chip list.
  std::cout << std::uppercase << std::hex << std::setfill('0')
            << "Serial    : " << std::setw(16) << board.serialNumber() << "\n"
            << "TPX4 connected: " << board.numberOfChips() << "\n";
  for (int i = 0; i < board.numberOfChips(); ++i)
    std::cout << "  " << i << ": index=" << board.chipIndex(i)
              << " ID=" << std::setw(8) << board.chipId(i)
              << " Rev=" << board.chipRevision(i) << "\n";
  std::cout.flush();
  board.closeConnection();
  return 0;
}
