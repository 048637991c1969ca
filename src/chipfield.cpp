// chipfield reads or writes one register or bitfield ("item") of the Timepix4
// chip behind an Orvan4 controller, by name or by address; without a
// controller address it only shows what the register tables know of it.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Tpx4Connection.h"
#include "options.h"

using orvan4::Tpx4Connection;

// Shown in hexadecimal by the help text, and handed to show_version() for option -v.
const uint32_t VERSION_ID = 0x22111500;

// The stream is switched to hexadecimal for the version number alone and set back to decimal at
// once, since these flags stay in force for later output.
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
  // The list of predefined controllers belongs directly under the -c option, which is why the help
  // text is cut in two around this call.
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

// The sample output is fixed text, not produced by the display functions, so a change to the
// header or value format in main() has to be repeated here by hand.
void examples() {
  std::cout
      << "<<Examples:>>\n"
         "All examples address the third predefined ORVAN4 Controller "
         "(-c 2).\n"
         "\n"
         "Read the pixel-group register at address 6100 by its address:\n"
         "  chipfield -c 2 6100\n"
         "  ->Info: name=REG_PIXEL_GR_BOT (base)address=0x6100 bytes=32 "
         "(3584x) \"PixelGroupBottom\"\n"
         "  Register 0x6100: \n"
         "   00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00\n"
         "The same register by register name, or by its field's name:\n"
         "  chipfield -c 2 reg-pixel-gr-bot\n"
         "  chipfield -c 2 pixel-gr-bot\n"
         "  (the field lines begin with \"Bitfield in Register 0x6100\")\n"
         "\n"
         "Read its third byte (sub-fields of 8 bits, index 2):\n"
         "  chipfield -c 2 -s8 -i2 pixel-gr-bot\n"
         "  Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=0): \n"
         "   00\n"
         "Write 0 to that byte:\n"
         "  chipfield -c 2 -s8 -i2 pixel-gr-bot 0\n"
         "  Bitfield in Register 0x6100 (subfield=8bits,index=2,stride=0): \n"
         "  Write 0x0 OKAY\n"
         "Write 0 to all of its bytes:\n"
         "  chipfield -c 2 -s8 -I1 pixel-gr-bot 0\n"
         "Write 0x33 to all bytes from byte 10 on:\n"
         "  chipfield -c 2 -s8 -I1 -i10 pixel-gr-bot 0x33\n"
         "Set every 8th bit, from bit 7 on, to 1:\n"
         "  chipfield -c 2 -s1 -I8 -i7 pixel-gr-bot 1\n"
         "Set bit 7 of each byte, leaving the other bits as they are:\n"
         "  chipfield -c 2 -s8 -I1 -m0x80 pixel-gr-bot 0x80\n"
         "Clear bit 7 in all bytes from byte 8 on:\n"
         "  chipfield -c 2 -s8 -i8 -I1 -m0x80 pixel-gr-bot 0x00\n"
         "  Bitfield in Register 0x6100 (subfield=8bits,index=8,stride=1): \n"
         "  Write 0x0 OKAY\n"
         "\n"
         "The register has 3584 instances: -r <index> selects one of them,\n"
         "-R all of them, and \"-R -S16\" every 16th (0x6100, 0x6110, ...).\n"
         "<<End of Examples>>\n";
}

// Hexadecimal register addresses in the output: four digits, upper case.
struct Addr {
  // A type of its own lets an address be streamed inline without repeating the width at each
  // place.
  int value;
};
// Sets the width only; base, case and fill character come from the stream, so main() must have set
// hexadecimal, upper case and '0' before. The width is a minimum: 0x12345 would be shown with all
// five digits.
std::ostream& operator<<(std::ostream& out, Addr a) {
  return out << std::setw(4) << a.value;
}

// Starts a display line; the first line of a labelled display carries the
// instance's address, the following ones are indented to match.
void start_line(bool first, int address, bool label) {
  // The line break comes before the content, not after it, so the last display line stays open
  // until main() ends it.
  std::cout << "\n";
  // Only a display of all instances is labelled; for a single one the header line already names
  // the address.
  if (!label) return;
  // Five blanks match the four address digits and the colon, which keeps the columns aligned.
  if (first)
    std::cout << Addr{address} << ":";
  else
    std::cout << "     ";
}

// Writes count bytes of data (least significant first in memory), 32 per
// line, the most significant first when msbFirst is set.
void display_bytes(const uint8_t* data, int count, int address, bool label,
                   bool msbFirst) {
  // With count 32 and msbFirst set, j = 0 shows data[31] and j = 31 shows data[0]. A count of 0
  // writes nothing, not even a line break.
  for (int j = 0; j < count; ++j) {
    if (j % 32 == 0) start_line(j == 0, address, label);
    // Widened to int because the stream would write a uint8_t as a character instead of a number.
    const int byte = msbFirst ? data[count - 1 - j] : data[j];
    std::cout << " " << std::setw(2) << byte;
  }
}

// Writes the sub-fields of `size` bits of a `bits`-bit item from sub-field
// `index` on: that one only when stride is 0, else all up to the item's end;
// the highest-numbered sub-field first when msbFirst is set.
void display_fields(const uint8_t* data, int bits, int address, bool label,
                    int size, int index, int stride, bool msbFirst) {
  // The values are collected before being shown, because the highest-numbered one may have to come
  // first and their number is known only at the end.
  std::vector<uint64_t> fields;
  // Bit position within the item; it runs on from one sub-field to the next. With size 8 and index
  // 2 it starts at 16, so the first value is data[2].
  int p = index * size;
  // The body runs at least once, which covers the single sub-field of stride 0. Any other stride
  // just means "go on to the end": neighbouring sub-fields are taken without gaps. The size must
  // be at least 1, or p would never advance and the loop would not end.
  do {
    uint64_t field = 0;
    // Builds the value from its lowest bit upwards; bit p sits in byte p / 8 at position p % 8, so
    // bit 19 is bit 3 of data[2]. The test against bits shortens the last sub-field: a 20-bit item
    // cut into 8s ends with the 4 bits 16 to 19.
    for (int k = 0; k < size && p < bits; ++k, ++p)
      if ((data[p / 8] >> (p % 8)) & 1) field |= uint64_t{1} << k;
    fields.push_back(field);
  } while (stride != 0 && p < bits);

  const int n = static_cast<int>(fields.size());
  for (int t = 0; t < n; ++t) {
    // Fewer values go on a line as they get wider: 8 for sizes above 16 bits, 16 for sizes from 9
    // to 16, and 32 for 8 bits or less.
    if ((t % 8 == 0 && size > 16) || (t % 16 == 0 && size > 8) || t % 32 == 0)
      start_line(t == 0, address, label);
    // The digit count is the size divided by 4, rounded up: 1 bit takes one digit, 8 bits take two
    // and 9 bits take three.
    std::cout << " " << std::setw((size + 3) / 4)
              << fields[msbFirst ? n - 1 - t : t];
  }
}

// Messages go to standard output like the normal results, so a calling script has to look at exit
// status 1 to notice the failure.
[[noreturn]] void fail(const std::string& line) {
  std::cout << line << std::endl;
  std::exit(1);
}

// A "%d" option value; bounds, when given, are checked with arg_range. A
// number beyond int is clamped, which every later check then refuses.
int int_option(char option, const char* arg, int lo = 0, int hi = 0) {
  // Bounds are checked only when lo is below hi, so the defaults 0 and 0 mean no check. Options -i
  // and -r use this, as their upper limits depend on the item, which is not known while options
  // are being parsed.
  int value = 0;
  if (read_number(arg, &value) == NumberRead::kUnreadable) arg_error(option);
  if (lo < hi && (value < lo || value > hi)) arg_range(option, lo, hi);
  return value;
}

// The value to write: hexadecimal with a 0x prefix, else decimal, where a
// minus sign gives the two's complement. Returns false when unreadable;
// `fits` tells whether it fits 64 bits at all.
bool read_value(const char* text, uint64_t* value, bool* fits) {
  // The text needs more than two characters to count as hexadecimal, so a bare "0x" takes the
  // decimal path.
  const std::string s(text);
  NumberRead r;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    r = read_number(text, value, 16);
  } else {
    // Read as signed first so that a minus sign works: -1 becomes 0xFFFFFFFFFFFFFFFF. The later
    // range check therefore accepts -1 for a 64-bit item and refuses it for a narrower one.
    int64_t v = 0;
    r = read_number(text, &v);
    *value = static_cast<uint64_t>(v);
    // Decimal values of the upper half of 64 bits fit an unsigned item.
    if (r == NumberRead::kTooLarge && v > 0) r = read_number(text, value);
  }
  *fits = r == NumberRead::kOk;
  // Readable but too large is still a success here; the caller learns of it through fits and
  // reports it together with the item's range.
  return r != NumberRead::kUnreadable;
}

// How the item was spelled. It decides which lookup is used and whether the instance comes from -r
// or from the address itself.
enum class ItemForm { kRegisterName, kFieldName, kAddress };

// Upper case with '_' for '-'; then a register name ("REG..."), an address
// (hexadecimal digits, an 'X' allowed in second position) or a field name.
ItemForm classify(std::string* item) {
  // Rewrites the caller's text in place; the lookups, the messages and the comparison with "LIST"
  // all use this normalised form.
  for (char& c : *item)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(
                             static_cast<unsigned char>(c)));
  // This test has to come before the fallback at the end, which would otherwise treat a register
  // name as a field name.
  if (item->compare(0, 3, "REG") == 0) return ItemForm::kRegisterName;
  bool hex = true;
  // A single other character rules an address out, so "6100" and "0X6100" pass while
  // "PIXEL_GR_BOT" does not. A minus sign has already become '_' and fails as well.
  for (size_t i = 0; i < item->size(); ++i) {
    const char c = (*item)[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && !(i == 1 && c == 'X'))
      hex = false;
  }
  uint32_t address = 0;
  // Having only hexadecimal digits is not enough: text that cannot be read as a number, such as an
  // empty item, falls through to a field name. An address too large for 32 bits stays an address,
  // so that main() can report it as one.
  if (hex && read_number(item->c_str(), &address, 16) != NumberRead::kUnreadable)
    return ItemForm::kAddress;
  return ItemForm::kFieldName;
}

// The command-line options as parsed; main() later resets those that turn out not to apply. Zero
// stands for "not given" in regStride, subSize, subStride and mask. With subStride at 0 a single
// sub-field is meant, and with subSize at 0 the whole item. maskFits turns false when the mask
// exceeds 64 bits.
struct Settings {
  std::string controller;
  int regIndex = 0;
  bool allRegs = false;
  int regStride = 0;
  int subSize = 0;
  int subIndex = 0;
  int subStride = 0;
  uint64_t mask = 0;
  bool maskFits = true;
};

[[noreturn]] void connect_failed(const std::string& controller) {
  fail("### Failed to connect to ORVAN4 Controller @ " + controller);
}

// The item "list": the tables, and with a controller the chip's values.
int list_items(const Settings& s) {
  // Without a controller the tables alone are listed and no connection is made.
  if (s.controller.empty()) {
    std::cout << "-> Registers:" << std::endl;
    Tpx4Connection::listAllRegisters();
    std::cout << "\n-> Bitfields:" << std::endl;
    Tpx4Connection::listAllBitfields();
    return 0;
  }
  Tpx4Connection tpx(s.controller, 0, std::cout);
  if (!tpx.isConnected()) connect_failed(s.controller);
  // A negative index would show the neighbouring register's instance.
  const int index = std::max(s.regIndex, 0);
  // A failed read is reported but does not end the listing; the display calls below still run.
  if (!tpx.readRegs(true, index))
    std::cout << "### readRegs(): FALSE" << std::endl;
  std::cout << "-> Registers:" << std::endl;
  tpx.displayAllRegs(index);
  std::cout << "\n-> Bitfields:" << std::endl;
  tpx.displayAllFields(index);
  tpx.closeConnection();
  return 0;
}

}  // namespace

// Works in stages: parse the options, classify and select the item, check the options against it,
// and only then connect and transfer. Everything that can be refused from the tables alone is
// refused before the chip is reached. The selection is made through static members of
// Tpx4Connection, and the item's name, width and instance count are then read back from there, so
// it must come before them. Ordinary failures end in fail() with status 1, while help, version,
// examples and a missing item return 0.
int main(int argc, char** argv) {
  Settings s;
  int opt;
  // Options end at the item ('+'), so that a negative value such as -1
  // after it is a value to write and not an option.
  while ((opt = getopt(argc, argv, "+c:Ehi:I:m:s:S:r:Rv")) != -1) {
    // Options are handled in the order given, so a repeated one takes its last value, and -E, -v
    // or -h ends the program before anything behind it is looked at. An unknown option lands in
    // the default case and shows the help.
    switch (opt) {
      case 'c': s.controller = arg_ctrladdr(optarg); break;
      case 'E': examples(); return 0;
      case 'i': s.subIndex = int_option('i', optarg); break;
      case 'I': s.subStride = int_option('I', optarg, 1, 256); break;
      case 'm': {
        const NumberRead r = read_number(optarg, &s.mask, 16);
        if (r == NumberRead::kUnreadable) arg_error('m');
        // An oversized mask is only remembered here; it is refused once the item's width is known,
        // with the allowed range in the message.
        s.maskFits = r == NumberRead::kOk;
        break;
      }
      case 's': s.subSize = int_option('s', optarg, 1, 64); break;
      case 'S': s.regStride = int_option('S', optarg, 1, 256); break;
      case 'r': s.regIndex = int_option('r', optarg); break;
      case 'R': s.allRegs = true; break;
      case 'v': show_version(VERSION_ID); return 0;
      default: usage(); return 0;
    }
  }
  if (optind >= argc) {
    std::cout << "Provide at least a bitfield or register name" << std::endl;
    usage();
    return 0;
  }
  std::string item = argv[optind];
  const ItemForm form = classify(&item);
  // Handled before the value is looked at, so text after "list" is ignored. The word contains
  // letters that are not hexadecimal digits and therefore always arrives as a field name.
  if (form == ItemForm::kFieldName && item == "LIST") return list_items(s);

  // 1. The value, when there is one, makes this a write.
  const bool write = optind + 1 < argc;
  uint64_t value = 0;
  bool valueFits = true;
  // Unreadable text is refused even when no controller was given; whether a readable value fits is
  // checked only for a real write.
  if (write && !read_value(argv[optind + 1], &value, &valueFits))
    fail("### Value to write is invalid");

  // 2. Options that do not apply.
  const bool maskGiven = s.mask != 0 || !s.maskFits;
  if (maskGiven && !write)
    std::cout << "### WARNING: '-m' bitmask applies to write operations only"
              << " (ignored)" << std::endl;
  if (s.regStride != 0 && !s.allRegs) {
    std::cout << "### WARNING: '-S' register stride in combination with -R only"
              << " (ignored)" << std::endl;
    // Clearing the stride makes the warning true: the write loop then falls back to steps of 1.
    s.regStride = 0;
  }

  // 3. Selection.
  std::string info;
  uint32_t address = 0;
  bool selected;
  if (form == ItemForm::kAddress) {
    // Both conditions are needed, since an address that does not fit 32 bits must not be looked up
    // by whatever value the read left behind.
    const bool fits = read_number(item.c_str(), &address, 16) == NumberRead::kOk;
    selected = fits && Tpx4Connection::selectRegister(static_cast<int>(address),
                                                      info);
    // A failed selection with text in info is kept for the list of suggestions further down; only
    // an empty info means that nothing matched.
    if (!selected && info.empty()) {
      std::cout << "### Register 0x" << std::uppercase << std::hex
                << std::setfill('0');
      // An address beyond 32 bits is shown as given, never as its remainder.
      if (fits)
        std::cout << std::setw(4) << address;
      else
        std::cout << item.substr(item.size() > 1 && item[1] == 'X' ? 2 : 0);
      fail(" not found");
    }
  } else if (form == ItemForm::kRegisterName) {
    selected = Tpx4Connection::selectRegister(item.c_str(), info);
    if (!selected && info.empty()) fail("### Register \"" + item + "\" not found");
  } else {
    selected = Tpx4Connection::selectField(item.c_str(), info);
    if (!selected && info.empty()) fail("### Bitfield \"" + item + "\" not found");
  }
  if (!selected) {
    std::cout << "->Item not found, suggested options are:\n" << info;
    std::cout.flush();
    return 1;
  }

  // 4. Width, name and instance of the item.
  const bool isField = !Tpx4Connection::fieldName().empty();
  // Counted in bits for both kinds of item, so the sub-field and range checks below need no
  // distinction: a 32-byte register has width 256.
  const int width =
      isField ? Tpx4Connection::fieldBits() : Tpx4Connection::regBytes() * 8;
  const std::string name =
      isField ? Tpx4Connection::fieldName() : Tpx4Connection::regName();
  const int regAddress = Tpx4Connection::regAddress();
  const int regCount = Tpx4Connection::regCount();
  // Instances lie one address apart, so the distance from the base address is the instance: 0x6110
  // with base 0x6100 gives 16.
  int instance = form == ItemForm::kAddress
                     ? static_cast<int>(address) - regAddress
                     : s.regIndex;

  // 5.-9. Option checks.
  if (s.controller.empty() &&
      (s.allRegs || s.subStride != 0 || s.subSize != 0 || s.regIndex != 0 ||
       s.subIndex != 0))
    std::cout << "### WARNING: without controller address, options "
              << "-r/R/s/i/I do not apply" << std::endl;
  // Tested before the address form drops either option, so giving both is an error for names and
  // addresses alike.
  if (s.allRegs && s.regIndex != 0) fail("### Use either -r or -R, not both");
  if (form != ItemForm::kAddress) {
    if (s.regIndex < 0 || s.regIndex >= regCount)
      fail("### Register index (-r) out of range: 0.." +
           std::to_string(regCount - 1));
  } else {
    // The instance was already taken from the address, so dropping -r does not alter the
    // selection. Dropping -R does matter, because the header and the loops below look at allRegs.
    if (s.regIndex > 0) {
      std::cout << "### WARNING: -r not valid now" << std::endl;
      s.regIndex = 0;
    }
    if (s.allRegs) {
      std::cout << "### WARNING: -R not valid now" << std::endl;
      s.allRegs = false;
    }
  }
  if (s.subSize != 0) {
    // The chosen sub-field must lie wholly inside the item. For 256 bits and size 8, index 31 ends
    // at bit 256 and passes, while 32 would end at 264 and is refused. The product is formed in 64
    // bits because an index near the int limit times 64 would overflow.
    if (s.subIndex < 0 ||
        (int64_t{s.subIndex} + 1) * s.subSize > int64_t{width})
      fail("### Subfield index out of range: 0.." +
           std::to_string(std::max(width / s.subSize - 1, 0)));
  } else if (s.subIndex > 0 || s.subStride > 0) {
    std::cout << "### WARNING: options -i/I not valid without option -s"
              << std::endl;
    // Both are cleared so that the header and the transfer treat the item as a whole, as the
    // warning announces.
    s.subIndex = 0;
    s.subStride = 0;
  }
  if (!write && s.subStride > 1) {
    std::cout << "### WARNING: only option '-I 1' valid when reading;"
              << " using -I 1" << std::endl;
    // Strides 0 and 1 are left alone: they select between one sub-field and all from the index on.
    s.subStride = 1;
  }

  // 10. Information only.
  if (s.controller.empty()) {
    // Ends here even when a value was given, so nothing is written without a controller.
    std::cout << "->Info: " << info << std::endl;
    return 0;
  }

  // 11. A write must fit the item (or sub-field) it goes to.
  if (write) {
    // The register's size counts, not the field's: a narrow field inside a 32-byte register also
    // needs option -s.
    if (Tpx4Connection::regBytes() > 8 && s.subSize == 0)
      fail("### Writing registers >8 bytes directly not supported:\n"
           "    use options -s plus -i/I");
    const int k = s.subSize != 0 ? s.subSize : width;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 bits the result
    // is 0xFF.
    const uint64_t largest = k >= 64 ? UINT64_MAX : (uint64_t{1} << k) - 1;
    std::ostringstream range;
    // A separate stream keeps the hexadecimal setting out of std::cout.
    range << "[0..0x" << std::hex << largest << "]";
    // valueFits is tested too, because the stored number says nothing reliable about a value that
    // was beyond 64 bits.
    if (!valueFits || value > largest)
      fail(std::string(isField ? "### Bitfield " : "### Register ") +
           (s.subSize != 0 ? "subfield " : "") + "value out-of-range: " +
           range.str());
    // The mask has the same limit as the value, as it is counted from bit 0 of the sub-field and
    // not of the register: with -s8, 0x80 means bit 7 of each sub-field written.
    if (!s.maskFits || s.mask > largest)
      fail("### Mask value not within range: " + range.str());
  }

  // 12. Connect to chip 0.
  Tpx4Connection tpx(s.controller, 0, std::cout);
  if (!tpx.isConnected()) connect_failed(s.controller);
  // The connection uses device 0, so there must be at least one chip behind the controller.
  if (tpx.numberOfChips() == 0)
    fail("### Device number not in range: [0.." +
         std::to_string(tpx.numberOfChips() - 1) + "]");

  // 13. Header.
  std::cout << "->Info: " << info << "\n"
            << std::uppercase << std::hex << std::setfill('0');
  // The hexadecimal base, upper case and zero fill set just above stay in force from here on; the
  // addresses and display functions below depend on them.
  if (isField) std::cout << "Bitfield in ";
  std::cout << "Register 0x";
  // A register with a single instance is shown with one address even when -R was given.
  const bool range = s.allRegs && regCount > 1;
  if (range)
    std::cout << Addr{regAddress} << "-" << Addr{regAddress + regCount - 1};
  else
    std::cout << Addr{regAddress + instance};
  // The sub-field numbers are shown in decimal, and the stream is put back to hexadecimal
  // afterwards for the value and the addresses.
  if (s.subSize != 0)
    std::cout << std::dec << " (subfield=" << s.subSize
              << "bits,index=" << s.subIndex << ",stride=" << s.subStride
              << ")" << std::hex;
  std::cout << ": ";
  if (write) std::cout << "\nWrite 0x" << value;

  // 14.-16. One instance, or all of them.
  const int first = s.allRegs ? 0 : instance;
  // Without -R both ends are the same instance, so either loop below runs exactly once.
  const int last = s.allRegs ? regCount - 1 : instance;
  if (write) {
    // A stride not given is 0, which would keep the loop in place, so it is raised to 1. With -S16
    // and 3584 instances the loop writes 0, 16 and so on up to 3568.
    const int step = std::max(s.regStride, 1);
    for (instance = first; instance <= last; instance += step) {
      if (s.subSize == 0) {
        // The first failure ends the program; instances written before it keep their new value,
        // and the OKAY lines already printed show which they are.
        if (!tpx.writeItem(name, instance, value, s.mask))
          fail("###Error in writeField()");
      } else if (!tpx.writeItemSubfield(name, instance, value, s.mask,
                                        s.subSize, s.subIndex, s.subStride)) {
        fail("###Error in writeItemSubField()");
      }
      if (s.allRegs) std::cout << "\n" << Addr{regAddress + instance} << ":";
      std::cout << " OKAY";
    }
  } else {
    // One buffer of the largest register size serves all instances and is filled again by each
    // read.
    uint8_t buffer[Tpx4Connection::kMaxRegBytes];
    // Reading visits every instance in the range; the register stride of -S applies to writing
    // only.
    for (instance = first; instance <= last; ++instance) {
      int bits = 0;
      uint64_t read = 0;
      if (!tpx.readItem(name, instance, &bits, &read, buffer))
        fail("###Error in readItem()");
      const int at = regAddress + instance;
      if (s.subSize != 0) {
        // Sub-fields are cut from the raw bytes, so this also works for items wider than 64 bits,
        // which have no single number to show.
        display_fields(buffer, bits, at, s.allRegs, s.subSize, s.subIndex,
                       s.subStride, true);
      } else if (isField && bits <= 64) {
        if (s.allRegs) std::cout << "\n" << Addr{at} << ":";
        // The decimal form has no padding, while the hexadecimal one is filled to the field's
        // width: 10 bits give three digits. The stream must be left in hexadecimal, since the next
        // address label relies on it.
        std::cout << std::dec << read << " (0x" << std::hex
                  << std::setw((bits + 3) / 4) << read << ")";
      } else {
        // Registers always come here, even narrow ones, along with fields above 64 bits. The byte
        // count is rounded up, so 12 bits show two bytes.
        display_bytes(buffer, (bits + 7) / 8, at, s.allRegs, true);
      }
    }
  }

  // 17.
  std::cout << std::endl;
  tpx.closeConnection();
  return 0;
}
