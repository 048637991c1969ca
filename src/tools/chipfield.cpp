// chipfield reads or writes one register or bitfield ("item") of the Timepix4
// chip behind an Orvan4 controller, by name or by address; without a
// controller address it only shows what the register tables know of it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "Tpx4Connection.h"
#include "board_tool.h"
#include "field_display.h"
#include "options.h"

using orvan4::Tpx4Connection;

// Turns one command line into a read or write of a chip item, or into a plain description of it.
// The options are collected in a Request, the name or address is resolved through the static
// selection of Tpx4Connection into an Item, and the two are checked against each other before the
// board is contacted. Then show_header prints the heading, and write_instances or read_instances
// goes through the chosen register instances. The header also sets the number format of std::cout
// that the output after it depends on, so it has to run first. Most failures end the process on
// the spot with exit code 1.
const uint32_t VERSION_ID = 0x22111500;

// Has external linkage, unlike the helpers below, because board_tool.cpp calls usage() by name and
// each tool supplies its own text.
void usage() {
  std::cout
      << "chipfield version " << std::hex << VERSION_ID << std::dec << "\n"
      << "Usage: chipfield [-h|E|v] [-c<addr>] [-r<index>|-R] [-S<stride>]\n"
      << "                [-s<size> -i<index>] [-I<stride>] "
         "<item_name>|<addr>|list [val]\n"
      << "Reads or writes a Timepix4 register or bitfield ('item') through an\n"
         "ORVAN4 Controller, or shows information about it.\n"
         "Items are selected by name or by register address:\n"
         " - register names begin with 'reg-', e.g. reg-pixel-gr-bot;\n"
         " - bitfield names begin with the name of their register (without\n"
         "   'reg-'), e.g. pixel-gr-bot-pixel-group-config;\n"
         " - names are case-insensitive, and '-' and '_' are equivalent;\n"
         " - the beginning of a name is enough as long as it is unambiguous;\n"
         "   a name that matches several items shows the candidate names;\n"
         " - a register address is a hexadecimal number, e.g. 6100;\n"
         "   it selects the register instance at that address\n"
         "   (a name made of the letters A-F and digits only is an address).\n"
         "Without a controller address (option -c) only information about\n"
         "the item is shown: name, address, size, number of instances and\n"
         "description; nothing is read or written.\n"
         "With a controller address the item is read from Timepix4 device 0\n"
         "and its value is displayed, the most-significant part first:\n"
         "bitfields of up to 64 bits in decimal and hexadecimal, anything\n"
         "else as hexadecimal bytes, 32 per line.\n"
         "If a value follows the item name, the value is written to the item\n"
         "instead (decimal, or hexadecimal with a 0x prefix); a write changes\n"
         "only the bits of the item itself (and, with option -m, only those\n"
         "set in the mask).\n"
         "Registers with more than one instance are addressed with option -r,\n"
         "or all instances at once with option -R.\n"
         "An item can be cut into sub-fields of equal size (option -s), of\n"
         "which one (option -i) or every so many (option -I) are read or\n"
         "written; registers wider than 8 bytes are written in sub-fields.\n"
         "Option -E shows a number of examples.\n"
         "The item name 'list' shows all known registers and bitfields;\n"
         "with option -c their current values are shown as well, read from\n"
         "device 0 (instance 0, or the instance selected with option -r;\n"
         "the pixel-group registers are not read).\n"
         "\n"
         "Options:\n"
         "  -h         : Show this help text.\n"
         "  -E         : Show a number of examples using chipfield.\n"
         "  -v         : Show the version number.\n"
         "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
         "               or select by number from this predefined list:\n";
  // Prints the predefined controllers right under the -c entry, which splits the help text in two.
  usage_ctrladdr();
  std::cout
      << "  -r <index> : Register index (in case of multiple registers),\n"
         "               in case a register name or bitfield name is given.\n"
         "  -R         : Read or write *all* registers or bitfields\n"
         "               with the given name (instead of option -r).\n"
         "  -S <stride>: Register stride when writing to all registers of a "
         "named item (default: 1).\n"
         "               (only in combination with option -R).\n"
         "  -s <size>  : Separate the named bitfield into sub-fields of "
         "<size> bits each.\n"
         "  -i <index> : Single sub-field index to read or write\n"
         "               (in combination with option -s).\n"
         "  -I <stride>: The sub-field 'stride' or increment, in number of "
         "sub-fields with\n"
         "               size in bits as defined by option -s: write each "
         "'stride'-th field.\n"
         "               Reading is always with 'stride'=1 (read all "
         "sub-fields).\n"
         "               (in combination with option -s; instead of option "
         "-i; default: 0).\n"
         "  -m <mask>  : Writing a register or bitfield value, only bits "
         "corresponding to bits\n"
         "               in <mask> equal to one are modified, the rest remain "
         "untouched;\n"
         "               <mask> is given as a hexadecimal number.\n"
         "\n"
         " <item_name> : A name such as REG_ROUTER_BOT or reg-router-b,\n"
         "               or ROUTER_BOT_CHAN_ENABLE or router-bot-chan, etc.\n"
         "               (bitfields are named preceded by their register "
         "'abbreviation')\n"
         "               (names are case-insensitive, use 'list' to see all "
         "known names).\n"
         " <addr>      : A register address, hexadecimal "
         "(a 0x prefix is not required).\n"
         " list        : (as literal string) Display meta-info on all known "
         "registers followed\n"
         "               by all known bitfields, one line per register or "
         "bitfield,\n"
         "               in a column-wise fashion; in combination with option "
         "-c the current value\n"
         "               of each Timepix4 item is included (replacing the "
         "item description string).\n"
         " <val>       : If provided the value is written to the item on the "
         "Timepix4 device\n"
         "               (bitfield, register of sub-field; hex (with 0x) or "
         "decimal);\n"
         "               if no value is given the item value is read out and "
         "displayed.\n"
         "               If *no* ORVAN4 Controller address is provided,\n"
         "               only meta-info about the item is displayed.\n";
}

namespace {

// Fixed text that contacts no board. A change to the output of show_header, write_instances or the
// display functions does not reach it and has to be repeated here by hand.
void examples() {
  const char* const fieldInfo =
      "  ->Info: name=PIXEL_GR_BOT_PIXEL_GROUP_CONFIG (base)address=0x6100 "
      "(3584x) RW bits=256 [255:0]\n"
      "         \"Pixel group configuration data\"\n";
  const char* const bytes =
      "   33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 "
      "00 00 00 00 00 00 00 00 00 00\n";
  std::cout
      << "<<Examples:>>\n"
         "All examples address the third predefined ORVAN4 Controller (-c 2);\n"
         "each command is followed by its output.\n"
         "\n"
         "Read the pixel-group register at address 6100 by its address:\n"
         "  chipfield -c 2 6100\n"
         "  ->Info: name=REG_PIXEL_GR_BOT (base)address=0x6100 bytes=32 "
         "(3584x) \"PixelGroupBottom\"\n"
         "  Register 0x6100: \n"
      << bytes
      << "The same register by register name:\n"
         "  chipfield -c 2 reg-pixel-gr-bot\n"
         "  ->Info: name=REG_PIXEL_GR_BOT (base)address=0x6100 bytes=32 "
         "(3584x) \"PixelGroupBottom\"\n"
         "  Register 0x6100: \n"
      << bytes
      << "The same register by the name of its one field:\n"
         "  chipfield -c 2 pixel-gr-bot\n"
      << fieldInfo << "  Bitfield in Register 0x6100: \n"
      << bytes
      << "\n"
         "Read its third byte (sub-fields of 8 bits, index 2):\n"
         "  chipfield -c 2 -s8 -i2 pixel-gr-bot\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=0): \n"
         "   00\n"
         "Write 0 to that byte:\n"
         "  chipfield -c 2 -s8 -i2 pixel-gr-bot 0\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=0): \n"
         "  Write 0x0 OKAY\n"
         "Write 0 to all of its bytes:\n"
         "  chipfield -c 2 -s8 -I1 pixel-gr-bot 0\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=8bits,index=0,stride=1): \n"
         "  Write 0x0 OKAY\n"
         "Write 0x33 to all bytes from byte 10 on:\n"
         "  chipfield -c 2 -s8 -I1 -i10 pixel-gr-bot 0x33\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=8bits,index=10,stride=1): \n"
         "  Write 0x33 OKAY\n"
         "Set every 8th bit, from bit 7 on, to 1:\n"
         "  chipfield -c 2 -s1 -I8 -i7 pixel-gr-bot 1\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=1bits,index=7,stride=8): \n"
         "  Write 0x1 OKAY\n"
         "Set bit 7 of each byte, leaving the other bits as they are:\n"
         "  chipfield -c 2 -s8 -I1 -m0x80 pixel-gr-bot 0x80\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=8bits,index=0,stride=1): \n"
         "  Write 0x80 OKAY\n"
         "Clear bit 7 in all bytes from byte 8 on:\n"
         "  chipfield -c 2 -s8 -i8 -I1 -m0x80 pixel-gr-bot 0x00\n"
      << fieldInfo
      << "  Bitfield in Register 0x6100 (subfield=8bits,index=8,stride=1): \n"
         "  Write 0x0 OKAY\n"
         "\n"
         "The register has 3584 instances: -r <index> selects one of them,\n"
         "-R all of them, and \"-R -S16\" every 16th (0x6100, 0x6110, ...).\n"
         "<<End of Examples>>\n";
}

// Hexadecimal register addresses in the output: four digits, upper case.
struct Addr {
  // A type of its own, so that operator<< can tell an address from an ordinary int.
  int value;
};
std::ostream& operator<<(std::ostream& out, Addr a) {
  // Sets only the width, which the stream forgets after one number. Base, upper case and zero fill
  // come from show_header; before that call the number would come out in decimal.
  return out << std::setw(4) << a.value;
}

// A "%d" option value, the whole argument; bounds, when given, are checked
// with arg_range (a number beyond int is clamped, and so out of them).
// Without bounds a number beyond int is as unreadable as text.
int int_option(char option, const char* arg, int lo = 0, int hi = 0) {
  int value = 0;
  const NumberRead read = read_number(arg, &value);
  // The default arguments 0 and 0 mean no bounds, so a range of a single value cannot be
  // expressed.
  const bool bounded = lo < hi;
  if (read == NumberRead::kUnreadable ||
      (read == NumberRead::kOutOfRange && !bounded))
    arg_error(option);
  // With -s the range is 1 to 64, so 65 is reported as out of range. A number too large for int
  // was clamped by read_number and gets the same message, not the one for unreadable text.
  if (bounded && (value < lo || value > hi)) arg_range(option, lo, hi);
  return value;
}

// Settled once while parsing; it decides which table select_item searches and which options
// check_options lets stand.
enum class ItemForm { kRegisterName, kFieldName, kAddress };

// What the command line asks for.
struct Request {
  // Empty means that the item is only described and nothing is read or written.
  std::string controller;
  int regIndex = 0;
  bool allRegs = false;
  // 0 means that -S was not given, as the option itself accepts 1 to 256; write_instances then
  // steps by 1.
  int regStride = 0;
  // 0 means that the item is taken whole, and -i and -I have no effect.
  int subSize = 0;
  int subIndex = 0;
  int subStride = 0;
  // 0 also stands for "no mask", so -m 0 cannot be told apart from leaving the option out.
  uint64_t mask = 0;
  // A mask beyond 64 bits is remembered here and not refused at once, since a read merely ignores
  // the mask with a warning.
  bool maskFits = true;
  std::string item;  // normalized
  ItemForm form = ItemForm::kFieldName;
  uint32_t address = 0;  // of the address form
  // Kept beside the address because an argument can look like an address and still be too large
  // for 32 bits.
  NumberRead addressRead = NumberRead::kUnreadable;
  // Points into argv, which lives as long as the process, so no copy is needed.
  const char* valueText = nullptr;  // present: a write
  bool write = false;
  uint64_t value = 0;
  bool valueFits = true;
};

// The selected item, as the board client's selection describes it.
struct Item {
  // Filled by the selection call: the item's description on success, or the list of candidates
  // when a name was ambiguous.
  std::string info;
  std::string name;  // for readItem and writeItem
  bool isField;
  // The field's own bits, or the whole register for a register item: 32 bytes give 256.
  int width;  // bits
  int regAddress;
  int regCount;
  int regBytes;
  // Counted from regAddress, so instance n lies at regAddress + n.
  int instance;
};

// Options and the item. Help, examples and version end here.
Request parse_command_line(int argc, char** argv) {
  Request r;
  int opt;
  // Options end at the item ('+'), so that a negative value such as -1
  // after it is a value to write and not an option.
  while ((opt = getopt(argc, argv, "+c:Ehi:I:m:s:S:r:Rv")) != -1) {
    switch (opt) {
      case 'c': r.controller = arg_ctrladdr(optarg); break;
      case 'E': examples(); std::exit(0);
      // Accepted without bounds, because the item and its width are not known yet; check_options
      // does that test.
      case 'i': r.subIndex = int_option('i', optarg); break;
      case 'I': r.subStride = int_option('I', optarg, 1, 256); break;
      case 'm': {
        const NumberRead read = read_number(optarg, &r.mask, 16);
        if (read == NumberRead::kUnreadable) arg_error('m');
        // Only text that is no number is an error here; one that is too large is left to
        // check_write, which can name the permitted range.
        r.maskFits = read == NumberRead::kOk;
        break;
      }
      case 's': r.subSize = int_option('s', optarg, 1, 64); break;
      case 'S': r.regStride = int_option('S', optarg, 1, 256); break;
      case 'r': r.regIndex = int_option('r', optarg); break;
      case 'R': r.allRegs = true; break;
      case 'v': show_version(VERSION_ID); std::exit(0);
      default: usage(); std::exit(0);
    }
  }
  if (optind >= argc) {
    std::cout << "Provide at least a bitfield or register name" << std::endl;
    usage();
    std::exit(0);
  }
  r.item = argv[optind];
  // Has to happen before both tests below: they compare with upper-case text, and the x of a 0x
  // prefix must have become X.
  normalize_name(&r.item);
  // compare() takes at most the first three characters, so an item shorter than that is simply
  // unequal and does not throw.
  if (r.item.compare(0, 3, "REG") == 0) {
    r.form = ItemForm::kRegisterName;
  } else {
    // Digits and the letters A to F alone make an address, so "face" is read as 0xFACE and not
    // looked up as a name. Too large a number still counts as an address; only unreadable text
    // leaves the form at field name.
    r.addressRead = read_address(r.item, &r.address);
    if (r.addressRead != NumberRead::kUnreadable) r.form = ItemForm::kAddress;
  }
  if (optind + 1 < argc) r.valueText = argv[optind + 1];
  return r;
}

// The value makes the request a write; one beyond 64 bits is kept as not
// fitting, to be refused with the item's range.
void read_write_value(Request* r) {
  r->write = r->valueText != nullptr;
  if (!r->write) return;
  // Read against the full 64 bits because no item has been selected at this point; the item's own
  // width is applied later by check_write.
  const NumberRead read = read_value(r->valueText, 64, &r->value);
  if (read == NumberRead::kUnreadable)
    board_tool_fail("### Value to write is invalid");
  // Being too large is not fatal yet, so that the message can show the range of the selected item.
  r->valueFits = read == NumberRead::kOk;
}

[[noreturn]] void connect_failed(const std::string& controller) {
  board_tool_fail("### Failed to connect to ORVAN4 Controller @ " +
                  controller);
}

// The item "list": the tables, and with a controller the chip's values.
int list_items(const Request& r) {
  // The tables are static, so no connection object is needed to show them.
  if (r.controller.empty()) {
    std::cout << "-> Registers:" << std::endl;
    Tpx4Connection::listAllRegisters();
    std::cout << "\n-> Bitfields:" << std::endl;
    Tpx4Connection::listAllBitfields();
    return 0;
  }
  Tpx4Connection tpx(r.controller, 0, std::cout);
  if (!tpx.isConnected()) connect_failed(r.controller);
  // A negative index would show the neighbouring register's instance.
  const int index = std::max(r.regIndex, 0);
  // A failed read is reported but does not end the listing, and the exit code stays 0.
  if (!tpx.readRegs(true, index))
    std::cout << "### readRegs(): FALSE" << std::endl;
  std::cout << "-> Registers:" << std::endl;
  tpx.displayAllRegs(index);
  std::cout << "\n-> Bitfields:" << std::endl;
  tpx.displayAllFields(index);
  tpx.closeConnection();
  return 0;
}

// Register by name or address, or bitfield by name; ends the process when
// nothing or more than one item is selected.
Item select_item(const Request& r) {
  Item item;
  bool selected;
  // The select calls store their choice inside Tpx4Connection. The accessors further down return
  // that choice, so no other selection may come in between.
  if (r.form == ItemForm::kAddress) {
    selected = r.addressRead == NumberRead::kOk &&
               Tpx4Connection::selectRegister(static_cast<int>(r.address),
                                              item.info);
    // A failure with empty info means that nothing matched, and the process ends here. A failure
    // with text in info means several matches, which are printed below as suggestions.
    if (!selected && item.info.empty())
      address_not_found(r.item, r.address, r.addressRead);
  } else if (r.form == ItemForm::kRegisterName) {
    selected = Tpx4Connection::selectRegister(r.item.c_str(), item.info);
    if (!selected && item.info.empty())
      board_tool_fail("### Register \"" + r.item + "\" not found");
  } else {
    selected = Tpx4Connection::selectField(r.item.c_str(), item.info);
    if (!selected && item.info.empty())
      board_tool_fail("### Bitfield \"" + r.item + "\" not found");
  }
  if (!selected) {
    std::cout << "->Item not found, suggested options are:\n" << item.info;
    std::cout.flush();
    // Plain exit, as the suggestions have already been written and board_tool_fail would add
    // another line.
    std::exit(1);
  }
  // An empty field name is the sign that a register was selected, whichever way the user named it.
  item.isField = !Tpx4Connection::fieldName().empty();
  item.name = item.isField ? Tpx4Connection::fieldName()
                           : Tpx4Connection::regName();
  item.regAddress = Tpx4Connection::regAddress();
  item.regCount = Tpx4Connection::regCount();
  item.regBytes = Tpx4Connection::regBytes();
  item.width = item.isField ? Tpx4Connection::fieldBits() : item.regBytes * 8;
  // The typed address itself picks the instance: 0x6110 in a register based at 0x6100 gives 16. In
  // the other forms -r decides, and check_options tests its range afterwards.
  item.instance = r.form == ItemForm::kAddress
                      ? static_cast<int>(r.address) - item.regAddress
                      : r.regIndex;
  return item;
}

// Options that do not apply are dropped with a warning; indexes outside the
// item end the process.
void check_options(Request* r, const Item& item) {
  // Only a warning: the checks below still run, so an index outside the item ends the process even
  // when no board would be contacted.
  if (r->controller.empty() &&
      (r->allRegs || r->subStride != 0 || r->subSize != 0 ||
       r->regIndex != 0 || r->subIndex != 0))
    std::cout << "### WARNING: without controller address, options "
              << "-r/R/s/i/I do not apply" << std::endl;
  if (r->allRegs && r->regIndex != 0)
    board_tool_fail("### Use either -r or -R, not both");
  // Names take -r and -R; an address already fixes the instance, so both options are dropped with
  // a warning in that case.
  if (r->form != ItemForm::kAddress) {
    if (r->regIndex < 0 || r->regIndex >= item.regCount)
      board_tool_fail("### Register index (-r) out of range: 0.." +
                      std::to_string(item.regCount - 1));
  } else {
    if (r->regIndex > 0) {
      std::cout << "### WARNING: -r not valid now" << std::endl;
      r->regIndex = 0;
    }
    if (r->allRegs) {
      std::cout << "### WARNING: -R not valid now" << std::endl;
      r->allRegs = false;
    }
  }
  if (r->subSize != 0) {
    // The whole sub-field has to fit. In 256 bits cut by 8, index 31 ends at bit 256 and passes,
    // while 32 would end at 264 and is refused with the range 0..31. The 64-bit product keeps a
    // huge index from overflowing, and max() keeps the upper limit shown from going below 0.
    if (r->subIndex < 0 ||
        (int64_t{r->subIndex} + 1) * r->subSize > int64_t{item.width})
      board_tool_fail("### Subfield index out of range: 0.." +
                      std::to_string(std::max(item.width / r->subSize - 1, 0)));
  } else if (r->subIndex > 0 || r->subStride > 0) {
    std::cout << "### WARNING: options -i/I not valid without option -s"
              << std::endl;
    // Cleared so that later code finds no index or stride without a sub-field size.
    r->subIndex = 0;
    r->subStride = 0;
  }
  // A stride of 0 is left alone, so -i without -I still means a single sub-field when reading.
  if (!r->write && r->subStride > 1) {
    std::cout << "### WARNING: only option '-I 1' valid when reading;"
              << " using -I 1" << std::endl;
    r->subStride = 1;
  }
}

// A write must fit the item, or the sub-field, it goes to.
void check_write(const Request& r, const Item& item) {
  // The test looks at the size of the register, not at the width of the field: even a narrow field
  // in a 32-byte register has to be written with -s.
  if (item.regBytes > 8 && r.subSize == 0)
    board_tool_fail("### Writing registers >8 bytes directly not supported:\n"
                    "    use options -s plus -i/I");
  const int k = r.subSize != 0 ? r.subSize : item.width;
  // Shifting a 64-bit number by 64 is undefined, so that width gets its own case. For 8 bits the
  // result is 255.
  const uint64_t largest = k >= 64 ? UINT64_MAX : (uint64_t{1} << k) - 1;
  std::ostringstream range;
  range << "[0..0x" << std::hex << largest << "]";
  // With -s8, a value of 0x100 is refused and the range shown is [0..0xff]. A number that did not
  // fit 64 bits is refused whatever the width, as its stored value means nothing.
  if (!r.valueFits || r.value > largest)
    board_tool_fail(std::string(item.isField ? "### Bitfield " : "### Register ") +
                    (r.subSize != 0 ? "subfield " : "") +
                    "value out-of-range: " + range.str());
  // The mask obeys the same limit as the value, since both are applied to the same bits.
  if (!r.maskFits || r.mask > largest)
    board_tool_fail("### Mask value not within range: " + range.str());
}

// Leaves std::cout in upper-case hexadecimal with zero fill on purpose: Addr and the value output
// after it rely on that. A line that switches to decimal has to switch back.
void show_header(const Request& r, const Item& item) {
  std::cout << "->Info: " << item.info << "\n"
            << std::uppercase << std::hex << std::setfill('0');
  if (item.isField) std::cout << "Bitfield in ";
  std::cout << "Register 0x";
  // With -R the whole address span is shown, as in 0x6100-0x6EFF for 3584 instances from 0x6100. A
  // register with a single instance keeps the short form.
  if (r.allRegs && item.regCount > 1)
    std::cout << Addr{item.regAddress} << "-"
              << Addr{item.regAddress + item.regCount - 1};
  else
    std::cout << Addr{item.regAddress + item.instance};
  // Size, index and stride are printed in decimal, like the options they come from; std::hex at
  // the end restores the base for the rest.
  if (r.subSize != 0)
    std::cout << std::dec << " (subfield=" << r.subSize
              << "bits,index=" << r.subIndex << ",stride=" << r.subStride
              << ")" << std::hex;
  std::cout << ": ";
  // Ends without a newline, because write_instances adds the outcome to the same line or starts
  // one line per instance.
  if (r.write) std::cout << "\nWrite 0x" << r.value;
}

// Goes through first to last in steps of the -S stride and prints OKAY after each success. The
// first failure ends the process, so with -R the instances before it have already been written.
void write_instances(Tpx4Connection* tpx, const Request& r, const Item& item,
                     int first, int last) {
  // A stride of 0, meaning not given, would never advance the loop, so it becomes 1. With 3584
  // instances and -S 16 the loop visits 0, 16, and so on up to 3568, which makes 224 writes.
  const int step = std::max(r.regStride, 1);
  for (int instance = first; instance <= last; instance += step) {
    if (r.subSize == 0) {
      if (!tpx->writeItem(item.name, instance, r.value, r.mask))
        board_tool_fail("###Error in writeField()");
    } else if (!tpx->writeItemSubfield(item.name, instance, r.value, r.mask,
                                       r.subSize, r.subIndex, r.subStride)) {
      board_tool_fail("###Error in writeItemSubField()");
    }
    // With -R each result gets a line of its own that starts with the instance's address; without
    // it, OKAY follows the value in the header line.
    if (r.allRegs) std::cout << "\n" << Addr{item.regAddress + instance} << ":";
    std::cout << " OKAY";
  }
}

// Visits each instance from first to last; unlike in write_instances, the -S stride plays no part.
// A failed read ends the process after the instances before it have been shown.
void read_instances(Tpx4Connection* tpx, const Request& r, const Item& item,
                    int first, int last) {
  // Sized for the largest register, so one buffer serves whichever item is read.
  uint8_t buffer[Tpx4Connection::kMaxRegBytes];
  for (int instance = first; instance <= last; ++instance) {
    int bits = 0;
    uint64_t value = 0;
    if (!tpx->readItem(item.name, instance, &bits, &value, buffer))
      board_tool_fail("###Error in readItem()");
    const int at = item.regAddress + instance;
    if (r.subSize != 0) {
      // Takes the raw bytes, since the fields to cut out may lie beyond what the 64-bit value
      // holds.
      display_fields(buffer, bits, at, r.allRegs, r.subSize, r.subIndex,
                     r.subStride, true);
    } else if (item.isField && bits <= 64) {
      if (r.allRegs) std::cout << "\n" << Addr{at} << ":";
      // One hexadecimal digit covers four bits, rounded up: a 10-bit field is padded to 3 digits.
      // The base is back at hexadecimal after this line, as the next address needs it.
      std::cout << std::dec << value << " (0x" << std::hex
                << std::setw((bits + 3) / 4) << value << ")";
    } else {
      // Whole registers, and fields wider than 64 bits, are shown as bytes, with the bit count
      // rounded up: 70 bits take 9 bytes.
      display_bytes(buffer, (bits + 7) / 8, at, r.allRegs, true);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Request r = parse_command_line(argc, argv);
  // Tested before the value is read, so an argument after "list" is ignored. The word contains
  // letters that are no hexadecimal digits, so it cannot have been taken for an address.
  if (r.form == ItemForm::kFieldName && r.item == "LIST") return list_items(r);
  read_write_value(&r);

  // maskFits is tested as well, so a mask too large to be stored also gets the warning.
  if ((r.mask != 0 || !r.maskFits) && !r.write)
    std::cout << "### WARNING: '-m' bitmask applies to write operations only"
              << " (ignored)" << std::endl;
  if (r.regStride != 0 && !r.allRegs) {
    std::cout << "### WARNING: '-S' register stride in combination with -R only"
              << " (ignored)" << std::endl;
    // Cleared so that the value agrees with the warning just given.
    r.regStride = 0;
  }
  // The item has to be known before check_options, which compares the indexes with its instance
  // count and width and corrects the request that later steps use.
  const Item item = select_item(r);
  check_options(&r, item);
  // Without a controller the run ends here, even if a value was given: the value has been parsed
  // but is not compared with the item's range.
  if (r.controller.empty()) {
    std::cout << "->Info: " << item.info << std::endl;
    return 0;
  }
  // Runs before connecting, so a value or mask that does not fit is refused without any contact
  // with the board.
  if (r.write) check_write(r, item);

  // Every check has passed: only now is the board contacted.
  Tpx4Connection tpx(r.controller, 0, std::cout);
  if (!tpx.isConnected()) connect_failed(r.controller);
  if (tpx.numberOfChips() == 0)
    board_tool_fail("### Device number not in range: [0.." +
                    std::to_string(tpx.numberOfChips() - 1) + "]");
  show_header(r, item);
  // Both ends are inclusive. Without -R they are equal, so the loops below run exactly once.
  const int first = r.allRegs ? 0 : item.instance;
  const int last = r.allRegs ? item.regCount - 1 : item.instance;
  if (r.write)
    write_instances(&tpx, r, item, first, last);
  else
    read_instances(&tpx, r, item, first, last);
  std::cout << std::endl;
  tpx.closeConnection();
  return 0;
}
