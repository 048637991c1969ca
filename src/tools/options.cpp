// Option handling shared by the command-line programs.
#include "options.h"

#include <cstdlib>
#include <iostream>

#ifndef O4_CTRL_ADDR
#error "O4_CTRL_ADDR (comma-separated board addresses) must be defined"
#endif

namespace {

std::vector<std::string> split_addresses(const std::string& list) {
  std::vector<std::string> addresses;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos)
      addresses.push_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return addresses;
}

}  // namespace

const std::vector<std::string> CtrlAddr = split_addresses(O4_CTRL_ADDR);

void arg_error(char option) {
  std::cout << "### -" << option << ": error in argument" << std::endl;
  usage();
  std::cout.flush();
  std::exit(1);
}

void arg_range(char option, int lo, int hi) {
  std::cout << "### -" << option << ": argument not in range (" << lo << ".."
            << hi << ")" << std::endl;
  std::exit(1);
}

std::string arg_index_to_ctrladdr(const char* arg) {
  uint32_t index = 0;
  // Read as "%u" reads: "2x" selects 2. A number too large for it is as far
  // out of the list as any other.
  if (read_number(arg, &index, 10, NumberExtent::kLeading) ==
      NumberRead::kUnreadable)
    arg_error('c');
  if (index < CtrlAddr.size()) return CtrlAddr[index];
  std::cout << "Select one of:" << std::endl;
  for (size_t i = 0; i < CtrlAddr.size(); ++i)
    std::cout << "  " << i << " = " << CtrlAddr[i] << std::endl;
  arg_range('c', 0, static_cast<int>(CtrlAddr.size()) - 1);
}

std::string arg_ctrladdr(const char* arg) {
  if (std::string(arg).find('.') != std::string::npos) return arg;
  const std::string address = arg_index_to_ctrladdr(arg);
  std::cout << "ORVAN4 Controller @ " << address << std::endl;
  return address;
}

void usage_ctrladdr() {
  for (size_t i = 0; i < CtrlAddr.size(); ++i)
    std::cout << "               " << i << " = " << CtrlAddr[i] << "\n";
}

void show_version(uint32_t version_id) {
  std::cout << "Version " << std::hex << version_id << std::dec << std::endl;
}
