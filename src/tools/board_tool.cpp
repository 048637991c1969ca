// What the board command-line tools share.
#include "board_tool.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <iostream>

// Gives the board tools a common way to read their command line, parse names, addresses and
// numbers, and give up with a message. Text helpers return a NumberRead, so the caller chooses the
// wording, while the failure helpers print to standard output and end the process. Names have to
// pass through normalize_name before read_address, which accepts only an upper-case X.
std::string board_tool_address(int argc, char** argv, uint32_t version_id) {
  std::string address;
  int opt;
  while ((opt = getopt(argc, argv, "hc:v")) != -1) {
    switch (opt) {
      case 'c': address = arg_ctrladdr(optarg); break;
      case 'v': show_version(version_id); std::exit(0);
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
  board_tool_fail("### Failed to connect to ORVAN4-CTRL @ " + address);
}

void board_tool_fail(const std::string& line) {
  std::cout << line << std::endl;
  std::exit(1);
}

void normalize_name(std::string* text) {
  // toupper is undefined for negative values, which a plain char beyond ASCII may hold, hence the
  // cast to unsigned char.
  for (char& c : *text)
    c = c == '-' ? '_'
                 : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

NumberRead read_address(const std::string& text, uint32_t* address) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && !(i == 1 && c == 'X'))
      return NumberRead::kUnreadable;
  }
  return read_number(text.c_str(), address, 16);
}

void address_not_found(const std::string& text, uint32_t address,
                       NumberRead read) {
  std::cout << "### Register 0x";
  if (read == NumberRead::kOk)
    std::cout << std::uppercase << std::hex << std::setfill('0')
              << std::setw(4) << address;
  else
    std::cout << text.substr(text.size() > 1 && text[1] == 'X' ? 2 : 0);
  board_tool_fail(" not found");
}

NumberRead read_value(const char* text, unsigned bits, uint64_t* value) {
  const std::string s(text);
  // At least one character has to follow the prefix; a bare "0x" goes to the decimal path.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return read_unsigned(text, bits, 16, value);
  int64_t v = 0;
  const NumberRead r = read_signed(text, 64, 10, &v);
  if (r == NumberRead::kUnreadable) return r;
  // Beyond the signed range only the upper half of 64 unsigned bits is left.
  if (r == NumberRead::kOutOfRange)
    return v < 0 ? r : read_unsigned(text, bits, 10, value);
  const uint64_t all = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  // For 8 bits the accepted range is -128 to 255, and the mask below turns -1 into 0xFF.
  const int64_t lowest = bits >= 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
  if (v < lowest || (v > 0 && static_cast<uint64_t>(v) > all))
    return NumberRead::kOutOfRange;
  *value = static_cast<uint64_t>(v) & all;
  return NumberRead::kOk;
}
