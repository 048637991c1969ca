// ctlpeek reads or writes one register of the Orvan4 controller itself, by
// name or by offset, or reads all of them; without a controller address it
// only shows what the board register table knows of the register.
#include <unistd.h>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>

#include "Orvan4Connection.h"
#include "board_tool.h"
#include "options.h"

using orvan4::Orvan4Connection;

const uint32_t VERSION_ID = 0x21052500;

void usage() {
  std::cout
      << "Usage: ctlpeek [-h|v] [-c <addr>] [-R] <reg_name>|<address>|list "
         "[val]\n"
         "  -h         : Show this help text.\n"
         "  -v         : Show the version number.\n"
         "  -c <addr>  : If provided, (IP) address of the ORVAN4 Controller "
         "to connect to,\n"
         "               or select by number from this predefined list:\n";
  usage_ctrladdr();
  std::cout
      << "  -R         : Reads and displays all registers.\n"
         "  <reg_name> : A name such as Trigger-Control or TRIGGER_C\n"
         "               (case-insensitive, use 'list' to see all known "
         "names).\n"
         "  <address>  : A register address (hexadecimal).\n"
         "  list       : (as literal string) Display meta-info on all known "
         "registers,\n"
         "               one line per register, in a column-wise fashion.\n"
         "  <val>      : If provided the value is written to the register,\n"
         "               if no value is given the item value is read out and "
         "displayed.\n"
         "               If *no* ORVAN4 controller address is provided,\n"
         "               only meta-info about the register is displayed.\n";
}

namespace {

// The largest offset whose bus address still fits 32 bits.
const uint32_t kLastOffset = UINT32_MAX - Orvan4Connection::_regOffset;

// Bus address, value and name of every register the board returned.
void show_all_registers(Orvan4Connection* board) {
  const std::map<uint32_t, uint32_t> values = board->readOrvanRegAll();
  if (values.empty()) board_tool_fail("###Error in readOrvanRegAll()");
  std::string info;
  for (const auto& entry : values) {
    Orvan4Connection::selectOrvanRegister(
        static_cast<int>(entry.first - Orvan4Connection::orvanRegOffset()),
        info);
    std::cout << "0x" << std::setw(8) << entry.first << ": " << std::setw(8)
              << entry.second << "  " << Orvan4Connection::orvanRegName()
              << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string controller;
  bool allRegs = false;
  int opt;
  // Options end at the register ('+'), so that a negative value such as -1
  // after it is a value to write and not an option.
  while ((opt = getopt(argc, argv, "+hc:Rv")) != -1) {
    switch (opt) {
      case 'c': controller = arg_ctrladdr(optarg); break;
      case 'R': allRegs = true; break;
      case 'v': show_version(VERSION_ID); return 0;
      default: usage(); return 0;
    }
  }
  const bool haveArg = optind < argc;
  if (allRegs && haveArg)
    board_tool_fail("### Option -R does not take additional parameters"
                    " (apart from -c)");
  if (!haveArg && !allRegs) {
    std::cout << "Provide a register address or name" << std::endl;
    usage();
    return 0;
  }
  if (allRegs && controller.empty())
    board_tool_fail("### Option -R requires option -c (controller address)");

  std::string reg = haveArg ? argv[optind] : "0";
  normalize_name(&reg);
  uint32_t offset = 0;
  const NumberRead offsetRead = read_address(reg, &offset);
  const bool isOffset = offsetRead != NumberRead::kUnreadable;

  if (!isOffset && reg == "LIST") {
    std::cout << "-> ORVAN4 Registers (offset=0x" << std::hex
              << Orvan4Connection::orvanRegOffset() << std::dec
              << "):" << std::endl;
    Orvan4Connection::listAllOrvanRegisters();
    return 0;
  }

  const bool write = haveArg && optind + 1 < argc;
  uint64_t value = 0;
  if (write && read_value(argv[optind + 1], 32, &value) != NumberRead::kOk)
    board_tool_fail("### Value to write is invalid");

  std::string info;
  if (isOffset) {
    // An offset whose bus address does not fit 32 bits reaches no register.
    if (offsetRead != NumberRead::kOk || offset > kLastOffset)
      address_not_found(reg, offset, offsetRead);
    Orvan4Connection::selectOrvanRegister(static_cast<int>(offset), info);
  } else if (!Orvan4Connection::selectOrvanRegister(reg.c_str(), info)) {
    if (info.empty())
      board_tool_fail("### Register \"" + reg + "\" not found");
    std::cout << "Available options:\n" << info;
    std::cout.flush();
    return 1;
  }

  if (controller.empty()) {
    std::cout << "->Info: " << info << std::endl;
    return 0;
  }

  Orvan4Connection board(controller, std::cout);
  if (!board.isConnected()) board_tool_connect_failed(controller);

  std::cout << std::uppercase << std::hex << std::setfill('0');
  if (allRegs) {
    show_all_registers(&board);
  } else {
    const uint32_t regOffset =
        static_cast<uint32_t>(Orvan4Connection::orvanRegAddress());
    if (!write) std::cout << "->Info: " << info << "\n";
    std::cout << "Register 0x" << std::setw(8)
              << regOffset + Orvan4Connection::orvanRegOffset() << ": ";
    if (write) {
      std::cout << "Write 0x" << value;
      if (!board.writeOrvanReg(regOffset, static_cast<uint32_t>(value), 0))
        board_tool_fail("###Error in writeReg()");
      std::cout << " OKAY";
    } else {
      uint32_t read = 0;
      if (!board.readOrvanReg(regOffset, &read))
        board_tool_fail("###Error in readReg()");
      std::cout << "0x" << std::setw(8) << read;
    }
    std::cout << std::endl;
  }
  board.closeConnection();
  return 0;
}
