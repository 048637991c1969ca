// chunkview: inspects a run file, either walking its chunks or scanning the
// Timepix4 words of its data chunks.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>

#include "DataInspector.h"
#include "options.h"

namespace {

// The program runs in one pass: main turns the command line into a Settings value, opens the file
// in a single DataInspector, prints a heading, and hands both to either walkChunks or scanWords.
// The two paths advance the same inspector through the file, by chunk or by 8-byte word, so a run
// takes exactly one of them. Totals and counters are kept inside the inspector and have a meaning
// only after the walk or scan, which is why they are printed last.
const uint32_t VERSION_ID = 0x22101300;

// What one run of the program does; the mode line names the same choice.
enum class Mode { kChunkWalk, kDisplay, kTestGenCheck, kCounterCheck, kStatistics };

// Filled by parseOptions and constant from then on. The defaults describe a run without options: a
// plain chunk walk that prints only the totals.
struct Settings {
  Mode mode = Mode::kChunkWalk;
  // The chunk walk alone reads showConfig, listChunks and showJson; showCounter matters only when
  // displaying pixels and showEoc only with statistics. Set in another mode, they are ignored.
  bool showConfig = false;  // -c
  bool showCounter = false; // -C
  bool showEoc = false;     // -e
  bool listChunks = false;  // -f
  bool showJson = false;    // -j
  int bins = 0;             // -H; 0: no histogram
  // A link count for the two checks, but a stride for the pixel display, where it is a divisor and
  // so must not be 0.
  int links = 1;            // -L
  bool reverse = false;     // -r
  uint64_t skip = 0;        // -s
  bool raw = false;         // -R
  bool info = false;        // -P
  // Kept apart from fileName so that an empty argument still counts as a name given.
  bool haveFile = false;
  std::string fileName;
};

// Reads getopt's optarg, so it may be called only while an option that takes a value is being
// handled. arg_error does not return, so an unreadable value never reaches the range test.
int readInt(char option, int lo, int hi) {
  int value = 0;
  const NumberRead result = read_number(optarg, &value);
  if (result == NumberRead::kUnreadable) arg_error(option);
  if (result == NumberRead::kOutOfRange || value < lo || value > hi)
    arg_range(option, lo, hi);
  return value;
}

// The first of -P/-R, -Q, -q, -p runs, whatever order they are given in.
Mode pickMode(bool display, bool testGen, bool counters, bool statistics) {
  if (display) return Mode::kDisplay;
  if (testGen) return Mode::kTestGenCheck;
  if (counters) return Mode::kCounterCheck;
  if (statistics) return Mode::kStatistics;
  return Mode::kChunkWalk;
}

Settings parseOptions(int argc, char** argv) {
  Settings s;
  bool testGen = false, counters = false, statistics = false;
  // An int, not a char, so that getopt's closing -1 stays distinct from every option letter.
  int option;
  while ((option = getopt(argc, argv, "cCefhH:jL:pPQqrRs:V")) != -1) {
    switch (option) {
      case 'h': usage(); std::exit(0);
      case 'V':
        show_version(VERSION_ID);
        std::exit(0);
      case 'c': s.showConfig = true; break;
      case 'C': s.showCounter = true; break;
      case 'e': s.showEoc = true; break;
      case 'f': s.listChunks = true; break;
      case 'j': s.showJson = true; break;
      // The lower bound of 1 keeps 0 free to mean that no histogram was asked for.
      case 'H': s.bins = readInt('H', 1, 65536); break;
      case 'L': s.links = readInt('L', 1, 8); break;
      case 'p': statistics = true; break;
      case 'P': s.info = true; break;
      case 'R': s.raw = true; break;
      case 'Q': testGen = true; break;
      case 'q': counters = true; break;
      case 'r': s.reverse = true; break;
      case 's':
        // The full 64-bit range is allowed, so there are no bounds to quote: a value too large for
        // it ends in arg_error just like an unreadable one.
        if (read_number(optarg, &s.skip) != NumberRead::kOk) arg_error('s');
        break;
      // getopt returns '?' for an unknown letter or a missing value, after printing its own
      // message.
      default: usage(); std::exit(1);
    }
  }
  // After the loop optind is the index of the first argument that is not an option; any further
  // ones are ignored.
  if (optind < argc) {
    s.haveFile = true;
    s.fileName = argv[optind];
  }
  // Chosen after the loop because precedence depends on the whole set of flags. Both -P and -R
  // lead to the display, which still needs the two flags separately.
  s.mode = pickMode(s.info || s.raw, testGen, counters, statistics);
  return s;
}

void writeModeLine(const Settings& s) {
  switch (s.mode) {
    case Mode::kTestGenCheck:
      std::cout << "=> Check TestGenerator pixel format (#links=" << s.links
                << ")";
      break;
    case Mode::kCounterCheck:
      std::cout << "=> Check TestGenerator counter (#links=" << s.links << ")";
      break;
    case Mode::kDisplay:
      std::cout << "=> Display pixels (using stride=" << s.links << ")";
      break;
    case Mode::kStatistics:
      std::cout << "=> Scan pixels gathering statistics";
      break;
    case Mode::kChunkWalk:
      std::cout << "=> ORVAN4 data file check";
      break;
  }
  // The chunk walk never applies -r, so its heading does not claim it.
  if (s.mode != Mode::kChunkWalk && s.reverse) std::cout << " (bytes reversed)";
  std::cout << std::endl;
}

// A check that examined nothing also finds no errors; this line keeps such a run from passing for
// a good one.
void reportNothingChecked(uint64_t examined) {
  if (examined == 0)
    std::cout << "### Nothing was actually checked: check file contents"
              << std::endl;
}

void scanWords(orvan4::DataInspector& inspector, const Settings& s) {
  // The count is tested before nextPixel, so no word beyond the requested number is consumed. In a
  // shorter file the loop ends early and skipped holds what was really passed over.
  uint64_t skipped = 0;
  while (skipped < s.skip && inspector.nextPixel()) ++skipped;
  // With -s 10 this prints pixel 11 and bytes 50, which is 80 in hexadecimal.
  if (skipped > 0)
    std::cout << "Skip to pixel " << skipped + 1 << " (bytes " << std::hex
              << skipped * 8 << std::dec << ")" << std::endl;
  inspector.setReverseBytes(s.reverse);

  switch (s.mode) {
    case Mode::kDisplay: {
      // Numbering continues from the skipped words, so the number shown is the position in the
      // file, while the stride counts from the first word after the skip: -s 10 -L 4 shows pixels
      // 14, 18, 22 and so on.
      uint64_t number = skipped;
      while (inspector.nextPixel()) {
        ++number;
        if ((number - skipped) % s.links == 0)
          inspector.displayPixel(number, s.showCounter, s.raw, s.info);
      }
      break;
    }
    case Mode::kTestGenCheck: {
      const uint64_t examined =
          inspector.checkAsTestGenPixels(std::cout, s.links);
      std::cout << "Total pixelpackets = " << inspector.pixelCounterTotal()
                << " (heartbeats = " << inspector.heartbeatCounter() << ")"
                << std::endl;
      reportNothingChecked(examined);
      break;
    }
    case Mode::kCounterCheck: {
      const uint64_t examined = inspector.checkAsCounters(std::cout, s.links);
      std::cout << "Total 'packets' = " << inspector.pixelCounterTotal()
                << std::endl;
      reportNothingChecked(examined);
      break;
    }
    case Mode::kStatistics:
      // The flag is set only when toaHistogram will be called below. This call must come first,
      // since the outputs after it report what it gathered.
      inspector.processAllPixels(s.bins > 0);
      if (s.showEoc) inspector.logEocCounters();
      inspector.savePixelCounterImage("inspect", inspector.pixelIsFromTop());
      if (s.bins > 0) inspector.toaHistogram(std::cout, s.bins);
      std::cout << "Total pixelpackets = " << inspector.pixelCounterTotal()
                << std::endl;
      inspector.logChunkCounters();
      break;
    // main sends this mode to walkChunks; the case only completes the switch.
    case Mode::kChunkWalk:
      break;
  }
}

void walkChunks(orvan4::DataInspector& inspector, const Settings& s) {
  bool first = true;
  while (inspector.nextChunk()) {
    const std::string name = inspector.chunkTypeString();
    if (s.listChunks) {
      // Printed with the first chunk, so a file without chunks gets no table heading.
      if (first) {
        std::cout << "--> List of chunks:" << std::endl
                  << std::left << std::setw(25) << "Chunk Header" << std::right
                  << "  " << "Size [bytes]" << std::endl
                  << std::left << std::setw(25) << "------------" << std::right
                  << "  " << "------------" << std::endl;
      }
      std::cout << std::left << std::setw(25) << name << std::right << "  "
                << inspector.chunkBytes() << std::endl;
    }
    first = false;
    if (s.showJson && inspector.chunkIsJson()) {
      // With -f the row just printed already names the chunk.
      if (!s.listChunks) std::cout << "=> " << name << ":" << std::endl;
      const std::string json = inspector.jsonString();
      std::cout << (json.empty() ? "<empty>" : json) << std::endl;
      // A chunk shown as JSON is not also tried as a configuration.
      continue;
    }
    if (s.showConfig && inspector.chunkIsTpx4Config()) {
      if (!s.listChunks)
        std::cout << "=> " << name << " (size=" << inspector.chunkBytes()
                  << "):";
      inspector.displayTpx4Config(std::cout);
    }
  }

  // nextChunk returns false for the end of the file as well as for a failure, so the causes are
  // told apart here, each tested on its own.
  if (inspector.errNo() != 0)
    std::cout << "### Error errno: " << std::strerror(inspector.errNo())
              << std::endl;
  if (inspector.ferror()) std::cout << "### File error" << std::endl;
  if (inspector.feof())
    std::cout << "=> End-of-file reached (index=" << inspector.fileIndex()
              << ")" << std::endl;
  else
    std::cout << "### Not at end-of-file?" << std::endl;
  // A pixel takes 8 bytes and the division drops a remainder: 84 bytes count as 10 pixels.
  std::cout << "Chunks = " << inspector.headerTotal()
            << ", Total data bytes = " << inspector.chunkBytesTotal() << " ("
            << inspector.chunkBytesTotal() / 8 << " pixels)" << std::endl;
  inspector.logChunkCounters();
  if (s.bins > 0) inspector.chunkSizesHistogram(std::cout, s.bins);
  if (inspector.hasError())
    std::cout << "### There were errors in this file" << std::endl;
  std::cout << "Exiting.." << std::endl;
}

}  // namespace

// Outside the unnamed namespace because options.h declares it for the shared option code, which
// prints it on a bad argument. std::dec undoes the hexadecimal setting, which would otherwise stay
// on std::cout.
void usage() {
  std::cout
      << "chunkview version " << std::hex << VERSION_ID << std::dec << "\n"
      << "Inspect the data in a file containing ORVAN4 data.\n"
      << "\n"
      << "Usage: chunkview [-h|V] [-c] [-C] [-e] [-f] [-j] [-H <bins>] [-L <links>]\n"
      << "                [-p|P|Q|q|R] [-s <cnt>] <filename>\n"
      << "  -h         : Show this help text.\n"
      << "  -V         : Show version.\n"
      << "  -c         : In case of a chunk containing a Timepix4 configuration,\n"
      << "               display the contents, i.e. each register setting.\n"
      << "  -C         : Display a pixel packet counter as the first number (with options -P/R/Q).\n"
      << "  -e         : Display a list of EoC counters (with option -p).\n"
      << "  -f         : Display individual chunk headers and sizes (without options -p/P/Q).\n"
      << "  -j         : Show JSON string in case of JSON-formatted chunks (without options -p/P/Q).\n"
      << "  -H <bins>  : Display a histogram with <bins> bins (lines of text) of:\n"
      << "               ToA (with option -p) or data chunk sizes (without -p).\n"
      << "  -L <links> : Number of (Timepix4) links (with option -Q or -q) *or*\n"
      << "               the stride when displaying pixels (with option -P;\n"
      << "               use option -s to start from a pixel other than the first).\n"
      << "  -p         : Scan the pixels, collecting statistics\n"
      << "               on ToA and EoC and pixel x/y 'hits'\n"
      << "               (a greyscale image representation of the x/y counters is generated).\n"
      << "  -P         : Scan the pixels, display info on each pixel.\n"
      << "  -R         : Scan the pixels, display raw 64-bit value (hex) of each pixel.\n"
      << "  -Q         : Scan the pixels, checking for ...\n"
      << "               (NB currently: check for test-generator format)\n"
      << "  -q         : Scan 8-byte packets, checking for being an incrementing counter value per link.\n"
      << "  -s <cnt>   : Skip <cnt> pixels before starting the pixel scan (with option -p/P/Q).\n"
      << " <filename>: Name of data file." << std::endl;
}

int main(int argc, char** argv) {
  const Settings settings = parseOptions(argc, argv);
  // Tested after parsing, so -h and -V work without a file and a bad option is reported first.
  if (!settings.haveFile) {
    std::cout << "### Provide a file name" << std::endl;
    return 0;
  }
  orvan4::DataInspector inspector(std::cout, true);
  if (!inspector.setFile(settings.fileName)) return 0;

  // Written only once the file is open, so a failed open is not preceded by a mode heading.
  writeModeLine(settings);
  std::cout << "File opened: " << settings.fileName << std::endl
            << "File header: " << inspector.fileHeaderString() << std::endl
            << "File size  : " << inspector.fileSize() << " bytes" << std::endl;
  if (settings.mode == Mode::kChunkWalk)
    walkChunks(inspector, settings);
  else
    scanWords(inspector, settings);
  return 0;
}
