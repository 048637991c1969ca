// The command line shared by ctlabout, ctlcommand and ctlprobe.
#include "board_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "options.h"

std::string board_tool_address(int argc, char** argv, uint32_t version_id) {
  std::string address;
  int opt;
  while ((opt = getopt(argc, argv, "hc:v")) != -1) {
    switch (opt) {
      // Options are handled in order, so a repeated -c replaces the earlier address, and a -v
      // placed first exits before a later -c is looked at.
      case 'c': address = arg_ctrladdr(optarg); break;
      case 'v': show_version(version_id); std::exit(0);
      // Takes 'h' as well as the '?' getopt returns for an unknown option or a missing argument.
      default: usage(); std::exit(0);
    }
  }
  if (address.empty()) {
    std::cout << "### Provide a ORVAN4 controller address" << std::endl;
    usage();
    std::exit(0);
  }
  return address;
}

void board_tool_connect_failed(const std::string& address) {
  std::cout << "### Failed to connect to ORVAN4-CTRL @ " << address
            << std::endl;
  std::exit(1);
}
