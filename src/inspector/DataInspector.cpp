/*
 * Walks a data file chunk by chunk, decodes the 64-bit words of its data chunks, and prints,
 * checks or counts them. setFile() resets the state and checks the file header; nextChunk() then
 * moves from header to header and keeps JSON and register bodies in memory. refillBlock() drives
 * nextChunk() to supply blocks of data words, unless setDataChunk() has supplied one from memory.
 * The walk rests on filePosition_, chunkBytes_ and bodyToSkip_ agreeing with the position of the
 * open file. The histograms and the image only read counters, so processAllPixels() has to run
 * before them.
 */
#include "DataInspector.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <png++/png.hpp>
#include <stdexcept>

namespace orvan4 {

namespace {

// nextChunk() leaves this in chunkType_ when the walk stops. With all 16 type bits set it cannot
// lie below the configuration group, so chunkIsData() is false for it.
constexpr uint64_t kEndOfFileType = 0xffff000000000000ULL;
// checkAsTestGenPixels() compares this with the low 30 bits of a word, the part below the ToA
// field.
constexpr uint64_t kTestGenPattern = 0x2AEBA954;
// Deeper JSON is refused: the pretty-printer recurses per level.
constexpr int kMaxJsonDepth = 128;
// JSON and register-contents bodies are kept in memory up to this size; no
// writer produces larger ones (user data arrives in messages of 16 MiB).
constexpr uint64_t kMaxKeptBody = 16 * 1024 * 1024;
// Pieces in which such bodies are read.
constexpr uint64_t kBodyPiece = 64 * 1024;

// Pixels of one EoC column (a double column): 64 super-pixels of 8.
constexpr uint64_t kPixelsPerColumn = 512;

// 448 pixel columns, 2 white separator columns and 10 columns of grey scale make 460.
constexpr unsigned kImageWidth = 460;
constexpr unsigned kImageHeight = 512;

uint64_t eocOf(uint64_t word) { return (word >> 55) & 0xff; }
uint64_t pixnrOf(uint64_t word) { return (word >> 46) & 0x1ff; }
uint64_t toaOf(uint64_t word) { return (word >> 30) & 0xffff; }
uint64_t topOf(uint64_t word) { return word >> 63; }

// Pads with zeros to `digits`. A 64-bit value has at most 16 hex digits, so the buffer holds it
// with its terminator for the widths used here.
std::string hexString(uint64_t value, int digits) {
  char text[24];
  snprintf(text, sizeof text, "%0*llx", digits,
           static_cast<unsigned long long>(value));
  return text;
}

// Accepts a chunk type (bits 63..48) and gives the key it is counted under.
bool acceptChunkType(uint64_t type, uint64_t* counterKey) {
  // Top, bottom and plain ToA/ToT chunks are counted together under one key. On false *counterKey
  // is left as it was.
  switch (type) {
    case O4HDR_TPX4TOATOT_TOP:
    case O4HDR_TPX4TOATOT_BOTTOM:
    case O4HDR_TPX4TOATOT:
      *counterKey = O4HDR_TPX4TOATOT;
      return true;
    case O4HDR_TPX4PC24:
    case O4HDR_TPX4FRAME8:
    case O4HDR_TPX4FRAME16:
    case O4HDR_TPX4PIXCFG:
    case O4HDR_TPX4CFG:
    case O4HDR_CHIPINFO:
    case O4HDR_BOARDINFO:
    case O4HDR_RUNINFO:
      *counterKey = type;
      return true;
    default:
      // User chunks share one counter, whatever their encoding and content id.
      if ((type & O4HDR_GROUPID_MASK) == O4HDR_GROUPID_USER) {
        *counterKey = O4HDR_GROUPID_USER;
        return true;
      }
      return false;
  }
}

// Restores a stream's number formatting when the scope ends.
class FormatGuard {
 public:
  // Covers flags and fill character only; a width set with setw lasts for a single output and
  // needs no restoring.
  explicit FormatGuard(std::ostream& os)
      : os_(os), flags_(os.flags()), fill_(os.fill()) {}
  ~FormatGuard() {
    os_.flags(flags_);
    os_.fill(fill_);
  }

 private:
  std::ostream& os_;
  std::ios::fmtflags flags_;
  char fill_;
};

}  // namespace

DataInspector::DataInspector(std::ostream& log, bool withReadBuffer)
    : log_(log) {
  // The buffer has to exist before init(), which points nextWord_ at it. Without a buffer
  // refillBlock() takes no words from a file, and only setDataChunk() can supply them.
  if (withReadBuffer) readBuffer_.reset(new unsigned char[SUBCHUNKSIZE]);
  init();
}

DataInspector::DataInspector(const std::string& fileName, std::ostream& log)
    : DataInspector(log, true) {
  // The result is dropped because a constructor cannot return it; a failure shows in error_ and in
  // the log.
  setFile(fileName);
}

DataInspector::~DataInspector() {
  if (file_ != nullptr) fclose(file_);
}

// Brings the object back to the state without a file, so that setFile() can be called again on the
// same inspector. The read buffer is kept.
void DataInspector::init() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  fileName_.clear();
  error_ = false;
  errNo_ = 0;
  fileSize_ = 0;
  filePosition_ = 0;
  std::memset(fileHeader_, 0, sizeof fileHeader_);
  headerCount_ = 0;
  chunkType_ = 0;
  chunkBytes_ = 0;
  bodyToSkip_ = 0;
  countedDataBytes_ = 0;
  dataBytesTotal_ = 0;
  wordsInBlock_ = 0;
  nextWord_ = readBuffer_.get();
  wordsLeftInChunk_ = 0;
  fileWordsEnded_ = false;
  sizedEndReached_ = false;
  wordCount_ = 0;
  currentWord_ = 0;
  haveWord_ = false;
  blockMode_ = false;
  reverseBytes_ = false;
  frame8Started_ = frame16Started_ = false;
  // 999 stands for no segment; a real address has 3 bits and lies in 0..7.
  segmentAddress_ = 999;
  framePixelIndex_ = 0;
  segmentActive_ = false;
  lastTestGenHeartbeat_ = 0;
  // Index 0 is the bottom half and 1 the top. A value of 0 means none seen yet, which keeps
  // displayControlWord() from printing a difference for the first word of a kind.
  for (int half = 0; half < 2; ++half)
    lastHeartbeat_[half] = lastCtrlData_[half] = lastShutterRise_[half] = 0;
  chunkSizes_.clear();
  chunkCounters_.clear();
  clearCounters();
}

// Clears only the counts the last scan can have touched: every counted word
// went through its EoC counter, and a pixel's number begins with its EoC
// (EoC * 512 + pixnr), so a column whose EoC counter is 0 holds no counts,
// and without any pixel counted no ToA value was counted either. A short
// file then costs no pass over all pixels.
void DataInspector::clearCounters() {
  bool pixelsCounted = false;
  for (uint64_t eoc = 0; eoc <= TPX4_EOC_MAX_COLNR; ++eoc) {
    if (eocCounters_[eoc] == 0) continue;
    pixelCounters_.clear(eoc * kPixelsPerColumn, kPixelsPerColumn);
    pixelsCounted = true;
  }
  if (pixelsCounted) toaCounters_.clear();
  std::memset(eocCounters_, 0, sizeof eocCounters_);
}

void DataInspector::HitCounts::clear(uint64_t first, uint64_t count) {
  // `first` and `count` are in cells, not bytes. Both arrays are cleared over the same range,
  // since they are indexed alike.
  std::memset(cells_.get() + first, 0, count * sizeof cells_[0]);
  std::memset(carries_.get() + first, 0, count * sizeof carries_[0]);
}

void DataInspector::fail(const std::string& message) {
  log_ << message << std::endl;
  // The flag stays set while the walk goes on, so it tells that something failed since setFile(),
  // not that the last call did.
  error_ = true;
}

bool DataInspector::setFile(const std::string& fileName) {
  init();
  fileName_ = fileName;
  file_ = fopen(fileName.c_str(), "rb");
  if (file_ == nullptr) {
    fail("### Failed to open file " + fileName);
    return false;
  }
  errNo_ = readSize(&fileSize_);
  if (errNo_ != 0) {
    fail("### Failed to 'stat' file " + fileName);
    return false;
  }
  // From here on a failure leaves the file open; the next init() or the destructor closes it.
  if (fread(fileHeader_, 1, sizeof fileHeader_, file_) != sizeof fileHeader_) {
    fail("### Failed to read file header");
    return false;
  }
  filePosition_ = sizeof fileHeader_;
  uint64_t magic;
  std::memcpy(&magic, fileHeader_, sizeof magic);
  // Numbers in the file are little-endian, so each one read is converted to the host's order after
  // the copy.
  magic = le64toh(magic);
  if (magic != O4HDR_MAGIC) {
    fail("### Doesn't look like a ORVAN4 data file:\n    expected header 0x" +
         hexString(O4HDR_MAGIC, 16) + ", got 0x" + hexString(magic, 16));
    return false;
  }
  return true;
}

// The size is taken from the open file, so a file that is replaced under
// the name cannot mislead the walk.
int DataInspector::readSize(uint64_t* size) const {
  struct stat st;
  if (fstat(fileno(file_), &st) != 0) return errno;
  *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return 0;
}

uint64_t DataInspector::bytesLeftInFile() const {
  // filePosition_ marks the start of the current chunk's body, not how far that body has been
  // read, so the result can be compared with chunkBytes_ directly. Without the test the unsigned
  // difference would wrap once the position lies past the end.
  return fileSize_ > filePosition_ ? fileSize_ - filePosition_ : 0;
}

uint64_t DataInspector::sizeNow() const {
  // readSize() leaves its argument alone when it fails, so the size taken at open is then the
  // answer.
  uint64_t size = fileSize_;
  readSize(&size);
  return size;
}

std::string DataInspector::whyCut() const {
  return sizeNow() > fileSize_
             ? " (the file has grown since it was opened: it is being written)"
             : "";
}

bool DataInspector::ferror() const {
  return file_ != nullptr && ::ferror(file_) != 0;
}

bool DataInspector::feof() const {
  // The walk can stop at the size taken at open without any read meeting the real end of the file;
  // sizedEndReached_ covers that case.
  return file_ != nullptr && (sizedEndReached_ || ::feof(file_) != 0);
}

// Finishes the previous chunk, then reads the next header. False means either the end of the walk,
// with chunkType_ set to kEndOfFileType, or a rejected header, whose own type stays in chunkType_
// and after which the walk can go on.
bool DataInspector::nextChunk() {
  if (file_ == nullptr) return false;
  if (bodyToSkip_ > 0) {
    // Seeking past the end of a regular file succeeds, so a truncated body is found by the size
    // comparison below and not here.
    if (fseeko(file_, static_cast<off_t>(bodyToSkip_), SEEK_CUR) != 0) {
      errNo_ = errno;
      chunkType_ = kEndOfFileType;
      return false;
    }
    bodyToSkip_ = 0;
  }
  const uint64_t left = bytesLeftInFile();
  // chunkBytes_ still belongs to the previous chunk. If its body starts at 600 in a file of 1000
  // bytes and declares 800, 400 are left: the chunk is clipped to 400 and filePosition_ lands on
  // 1000, the end.
  if (chunkBytes_ > left) {
    log_ << "### Truncated last chunk #" << headerCount_ << whyCut() << std::endl;
    error_ = true;
    clipChunk(left);
  }
  filePosition_ += chunkBytes_;

  // The walk ends at the size taken at open: a file that is still being
  // written is reported as it was then, never counted beyond that size.
  unsigned char raw[8];
  const size_t want = std::min<uint64_t>(sizeof raw, bytesLeftInFile());
  const size_t got = want > 0 ? fread(raw, 1, want, file_) : 0;
  // At a regular end `want` is 0 and nothing is logged. With 5 bytes left, 5 are read and reported
  // as a truncated header.
  if (got != sizeof raw) {
    const uint64_t size = sizeNow();
    if (size < filePosition_) {
      // The file shrank under the walk.
      log_ << "### Truncated last chunk #" << headerCount_ << std::endl;
      error_ = true;
      // Example: the last body filled 600..1000 and the file now has 700 bytes. 300 are missing,
      // so the chunk is clipped from 400 to 100 and both position and size become 700.
      const uint64_t missing = filePosition_ - size;
      clipChunk(chunkBytes_ > missing ? chunkBytes_ - missing : 0);
      filePosition_ = fileSize_ = size;
    } else if (got > 0) {
      log_ << "### Truncated chunk header @ index=" << filePosition_
           << whyCut() << std::endl;
      error_ = true;
    }
    // True when all bytes up to the recorded size were read, be it none or part of a header. After
    // a shorter read the stream's own end or error flag tells the reason.
    sizedEndReached_ = want == got;
    chunkType_ = kEndOfFileType;
    chunkBytes_ = 0;
    return false;
  }
  ++headerCount_;
  filePosition_ += sizeof raw;
  uint64_t header;
  std::memcpy(&header, raw, sizeof header);
  header = le64toh(header);

  const uint64_t type = header & O4HDR_CHUNKTYPE_MASK;
  uint64_t counterKey = 0;
  const bool accepted = acceptChunkType(type, &counterKey);
  // Top and bottom chunks take the plain ToA/ToT type, so that later tests compare with one value
  // only.
  chunkType_ = counterKey == O4HDR_TPX4TOATOT ? O4HDR_TPX4TOATOT : type;
  // The header gives the size in 64-bit words: a field of 100 means a body of 800 bytes.
  chunkBytes_ = ((header & O4HDR_CHUNKSIZE_MASK) >> O4HDR_CHUNKSIZE_SHIFT) * 8;
  // Counts the body bytes not yet read from the file. Whoever reads from the body must subtract
  // what it took, or the seek in the next call misses the next header.
  bodyToSkip_ = chunkBytes_;
  countedDataBytes_ = 0;
  if (!accepted) {
    log_ << "### Invalid header 0x" << hexString(type, 16)
         << " @ index=" << filePosition_ - sizeof raw << std::endl;
    error_ = true;
    // bodyToSkip_ is already set, so the next call steps over this body. The chunk enters neither
    // the counters nor the data totals.
    return false;
  }
  ++chunkCounters_[counterKey];
  if (chunkIsData()) {
    countedDataBytes_ = chunkBytes_;
    ++chunkSizes_[chunkBytes_];
    dataBytesTotal_ += chunkBytes_;
  } else if (chunkIsJson()) {
    readJsonBody();
  } else if (chunkIsTpx4Config()) {
    readConfigBody();
  }
  return true;
}

// A data chunk cut short by the end of the file counts, in the total and in
// the sizes, with the bytes the file holds rather than the size it declares.
void DataInspector::clipChunk(uint64_t present) {
  // Non-zero only for a counted data chunk. With 800 bytes declared and 400 present, the total
  // drops by 400 and the chunk moves from size 800 to size 400. Storing 400 as the counted size
  // lets a second clip, after the file has shrunk, start from the right figure.
  if (countedDataBytes_ > 0) {
    dataBytesTotal_ -= countedDataBytes_ - present;
    // A size that no chunk has any more must go, since chunkSizesHistogram() takes its range from
    // the largest key.
    if (--chunkSizes_[countedDataBytes_] == 0) chunkSizes_.erase(countedDataBytes_);
    ++chunkSizes_[present];
    countedDataBytes_ = present;
  }
  chunkBytes_ = present;
}

void DataInspector::readJsonBody() {
  jsonText_.clear();
  // Nothing has been read yet, so bodyToSkip_ keeps the full size and the next nextChunk() reports
  // the truncation itself.
  if (chunkBytes_ > bytesLeftInFile()) {
    fail("### Failed to read JSON chunk " + chunkTypeString());
    return;
  }
  // The text ends at the first zero byte; the rest of the body is skipped.
  std::string text;
  bool textEnded = false;
  char piece[kBodyPiece];
  // The size is tested before each piece, so the text can pass the limit by at most one piece
  // before the loop ends; the test after the loop then refuses it.
  while (!textEnded && bodyToSkip_ > 0 && text.size() <= kMaxKeptBody) {
    const size_t want = std::min<uint64_t>(bodyToSkip_, sizeof piece);
    const size_t got = fread(piece, 1, want, file_);
    // Subtracted before the check for a short read, so that the count is right on the failure path
    // too.
    bodyToSkip_ -= got;
    const char* zero = static_cast<const char*>(std::memchr(piece, 0, got));
    textEnded = zero != nullptr;
    text.append(piece, textEnded ? zero - piece : got);
    if (got != want) {
      fail("### Failed to read JSON chunk " + chunkTypeString());
      return;
    }
  }
  const std::string failure =
      "### Error reading JSON from chunk " + chunkTypeString();
  // A text that is too long or does not parse is logged and leaves jsonText_ empty, but does not
  // set error_: the walk through the chunks is not disturbed by it.
  if (text.size() > kMaxKeptBody) {
    log_ << failure << std::endl;
    return;
  }
  try {
    // The parser calls this at each nesting step with the depth of the parent, 0 for the outermost
    // value. So 128 nested levels pass and the 129th throws, which ends the parse at once instead
    // of building the whole tree.
    auto limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                         nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth)
        throw std::runtime_error("JSON nested too deeply");
      return true;
    };
    const nlohmann::json parsed = nlohmann::json::parse(text, limitDepth);
    jsonText_ = parsed.dump(2, ' ', false);
  } catch (...) {  // parse errors, invalid UTF-8 on output, out of memory
    jsonText_.clear();
    log_ << failure << std::endl;
  }
}

void DataInspector::readConfigBody() {
  configBytes_.clear();
  // Never more than the file holds, nor more than any chip's registers.
  const uint64_t available = std::min(chunkBytes_, bytesLeftInFile());
  // A complete body of 20 MiB gives 16 MiB kept and 4 MiB left in bodyToSkip_ for the next
  // nextChunk() to seek over. The kept part stays usable although the chunk is reported as a
  // failure.
  const uint64_t keep = std::min(available, kMaxKeptBody);
  configBytes_.assign(keep, 0);
  const size_t got = fread(configBytes_.data(), 1, keep, file_);
  bodyToSkip_ -= got;
  if (got != keep || available < chunkBytes_) {
    fail("### Failed to read TPX4-config chunk " + chunkTypeString());
  } else if (keep < available) {
    fail("### TPX4-config chunk " + chunkTypeString() + " too large: only " +
         std::to_string(keep) + " bytes kept");
  }
}

bool DataInspector::chunkIsData() const {
  // Tests the group only, so an unknown type within the data groups counts as data too;
  // refillBlock() relies on this for rejected headers.
  return chunkType_ < O4HDR_GROUPID_CONFIG;
}

bool DataInspector::chunkIsJson() const {
  // Looks at the encoding bits alone, whatever group the chunk belongs to.
  return (chunkType_ & O4HDR_ENCODING_MASK) == O4HDR_ENCODING_JSON;
}

bool DataInspector::chunkIsTpx4Config() const {
  return chunkType_ == O4HDR_TPX4CFG;
}

bool DataInspector::chunkIsTpx4PixConfig() const {
  return chunkType_ == O4HDR_TPX4PIXCFG;
}

std::string DataInspector::chunkTypeString() const {
  return chunkTypeString(chunkType_);
}

std::string DataInspector::chunkTypeString(uint64_t type) {
  // A whole chunk header may be passed, as the size bits are masked off. A user type is put
  // together from its fields: JSON with content id 5 gives USERHDR_JSON_Content5.
  type &= O4HDR_CHUNKTYPE_MASK;
  switch (type) {
    case O4HDR_TPX4TOATOT_TOP: return "O4HDR_TPX4TOATOT_TOP";
    case O4HDR_TPX4TOATOT_BOTTOM: return "O4HDR_TPX4TOATOT_BOTTOM";
    case O4HDR_TPX4TOATOT: return "O4HDR_TPX4TOATOT";
    case O4HDR_TPX4PC24: return "O4HDR_TPX4PC24";
    case O4HDR_TPX4FRAME8: return "O4HDR_TPX4FRAME8";
    case O4HDR_TPX4FRAME16: return "O4HDR_TPX4FRAME16";
    case O4HDR_TPX4PIXCFG: return "O4HDR_TPX4PIXCFG";
    case O4HDR_TPX4CFG: return "O4HDR_TPX4CFG";
    case O4HDR_CHIPINFO: return "O4HDR_CHIPINFO";
    case O4HDR_BOARDINFO: return "O4HDR_BOARDINFO";
    case O4HDR_RUNINFO: return "O4HDR_RUNINFO";
    default: break;
  }
  if ((type & O4HDR_GROUPID_MASK) != O4HDR_GROUPID_USER) return "???";
  const uint64_t encoding = type & O4HDR_ENCODING_MASK;
  const uint64_t content = (type & O4HDR_CONTENTID_MASK) >> O4HDR_CHUNKTYPE_SHIFT;
  std::string name = "USERHDR";
  if (encoding == 0 && content == 0) return name;
  if (encoding == O4HDR_ENCODING_BINARY) name += "_BIN";
  else if (encoding == O4HDR_ENCODING_JSON) name += "_JSON";
  else if (encoding == O4HDR_ENCODING_USER) name += "_<USER-encoded>";
  else name += "_<reserved>";
  return name + "_Content" + std::to_string(content);
}

std::string DataInspector::fileHeaderString() {
  // Ends the string after at most 7 characters. This overwrites the last byte of the magic number,
  // which setFile() has compared by then.
  fileHeader_[7] = 0;
  return reinterpret_cast<const char*>(fileHeader_);
}

void DataInspector::displayTpx4Config(std::ostream& os) const {
  if (configBytes_.empty()) return;
  os << std::hex << std::uppercase << std::setfill('0');
  const uint64_t size = configBytes_.size();
  uint64_t at = 0;
  // The padding of the last record may reach past a body cut short.
  while (at < size && size - at >= 8) {
    // Each record starts with 8 bytes: the register address in the low 32 bits and the byte count
    // in the high 32 bits. The register's bytes follow, padded to whole 64-bit words.
    uint64_t header;
    std::memcpy(&header, &configBytes_[at], sizeof header);
    header = le64toh(header);
    const uint64_t address = header & 0xffffffff;
    const uint64_t count = header >> 32;
    // The loop condition guarantees that 8 bytes are left, so the subtraction cannot wrap, as
    // adding a large count to `at` might. A record that claims more than is left ends the listing.
    if (count > size - at - 8) break;
    const unsigned char* bytes = &configBytes_[at + 8];
    os << '\n' << std::setw(4) << address << ':';
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0 && i % 32 == 0) os << "\n     ";
      os << ' ' << std::setw(2) << static_cast<unsigned>(bytes[i]);
    }
    if (count <= 8) {
      uint64_t value = 0;
      // Bytes are stored lowest first, so going from the last to the first builds the number: 34
      // 12 becomes 0x1234. Longer registers do not fit in 64 bits and are shown as bytes only.
      for (uint64_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
      if (count <= 2) os << "      ";
      os << "   (0x" << std::setw(static_cast<int>(2 * count)) << value << ')';
    }
    // The count is rounded up to whole words: 10 bytes take 16, and with the header the next
    // record starts 24 bytes further on.
    at += 8 + (count + 7) / 8 * 8;
  }
  os << '\n';
  os << std::dec << std::nouppercase << std::setfill(' ');
}

void DataInspector::setDataChunk(const void* data, uint64_t bytes) {
  blockMode_ = true;
  // The data is not copied, so the caller's memory must stay valid until the words are used. Bytes
  // after the last whole word are ignored: 20 bytes give 2 words.
  wordsInBlock_ = bytes / 8;
  nextWord_ = static_cast<const unsigned char*>(data);
}

// Reads the next piece of data-chunk words from the file.
bool DataInspector::refillBlock() {
  if (blockMode_) {
    // The block from setDataChunk() is used up. The end is reported once, and the next call turns
    // to the file again.
    blockMode_ = false;
    return false;
  }
  if (file_ == nullptr || !readBuffer_ || fileWordsEnded_) return false;
  for (;;) {
    while (wordsLeftInChunk_ == 0) {
      bool accepted;
      // Passes over accepted chunks without data words and stops at the first data chunk, a
      // rejected header or the end. The loop around it repeats for a data chunk with an empty
      // body.
      do {
        accepted = nextChunk();
      } while (accepted && !chunkIsData());
      // A rejected data-group header is reported; its body is still read.
      if (!chunkIsData()) {
        // Remembered until init(), so that further calls do not start the walk again.
        fileWordsEnded_ = true;
        return false;
      }
      // A body that reaches past the end of the file is limited to the whole words the file has.
      wordsLeftInChunk_ = std::min(chunkBytes_, bytesLeftInFile()) / 8;
    }
    const uint64_t want = std::min(wordsLeftInChunk_ * 8, SUBCHUNKSIZE);
    const size_t got = fread(readBuffer_.get(), 1, want, file_);
    // Keeps the unsigned count from wrapping. What remains of the body is what nextChunk() seeks
    // over.
    bodyToSkip_ -= std::min<uint64_t>(got, bodyToSkip_);
    // A word cut short by the end of the file is dropped here. If nothing whole was read and the
    // stream has no error, the loop goes on to the next header.
    wordsInBlock_ = got / 8;
    wordsLeftInChunk_ -= wordsInBlock_;
    // A short read ends the chunk where the file ends; the next header
    // read reports the truncation.
    if (got != want) wordsLeftInChunk_ = 0;
    nextWord_ = readBuffer_.get();
    if (wordsInBlock_ > 0) return true;
    if (::ferror(file_)) {
      fileWordsEnded_ = true;
      return false;
    }
  }
}

std::string DataInspector::pixelTypeString() const {
  return pixelTypeString(eocOf(currentWord_));
}

std::string DataInspector::pixelTypeString(uint64_t code) {
  // An unknown code gives four question marks, and logEocCounters() compares with exactly that
  // text, so the two must change together.
  switch (code) {
    case TPX4_EOC_HEARTBEAT: return "HEARTBEAT";
    case TPX4_EOC_SHUTTER_RISE: return "SHUTTER_RISE";
    case TPX4_EOC_SHUTTER_FALL: return "SHUTTER_FALL";
    case TPX4_EOC_T0_SYNC: return "T0_SYNC";
    case TPX4_EOC_SIGNAL_RISE: return "SIGNAL_RISE";
    case TPX4_EOC_SIGNAL_FALL: return "SIGNAL_FALL";
    case TPX4_EOC_CTRL_DATA_TEST: return "CTRL_DATA_TEST";
    case TPX4_EOC_FRAME_START: return "FRAME_START";
    case TPX4_EOC_FRAME_END: return "FRAME_END";
    case TPX4_EOC_SEGMENT_START: return "SEGMENT_START";
    case TPX4_EOC_SEGMENT_END: return "SEGMENT_END";
    case ORVAN4_EMPTY_PACKET: return "ORVAN4_EMPTY_PACKET";
    default: return code > TPX4_EOC_MAX_COLNR ? "????" : "DATA";
  }
}

bool DataInspector::pixelIsData() const {
  return haveWord_ && eocOf(currentWord_) <= TPX4_EOC_MAX_COLNR;
}

bool DataInspector::pixelIsFromTop() const {
  return haveWord_ && topOf(currentWord_) != 0;
}

// Prints currentWord_ and carries state from call to call: the open frame, the segment and the
// last counter values of each half. Words have to be shown in file order for the differences and
// indexes to be right. With `raw` but without `info` it returns before it touches that state.
void DataInspector::displayPixel(uint64_t index, bool counter, bool raw,
                                 bool info) {
  std::ostream& out = std::cout;
  const uint64_t word = currentWord_;
  if (counter) out << std::setw(4) << index << ": ";
  if (raw) {
    out << hexString(word, 16);
    if (!info) {
      out << '\n';
      return;
    }
    out << ' ';
  }
  if (segmentActive_) {
    if (frame8Started_) {
      out << "FRAME8 pixel, segm=" << segmentAddress_
          << " index=" << framePixelIndex_ << ", pix0-7: ";
      // The pixels are interleaved: bytes 7, 5, 3, 1 come first, then 6, 4, 2, 0. The word
      // 1122334455667788 is printed as 11 33 55 77 22 44 66 88.
      static const int kOrder[8] = {7, 5, 3, 1, 6, 4, 2, 0};
      for (int i = 0; i < 8; ++i)
        out << (i ? " " : "") << hexString((word >> (8 * kOrder[i])) & 0xff, 2);
      out << '\n';
      framePixelIndex_ += 8;
    } else if (frame16Started_) {
      out << "FRAME16 pixel, segm=" << segmentAddress_
          << " index=" << framePixelIndex_ << ", pix0-3: ";
      // The same byte order as for 8 bits, taken two at a time with the high byte first:
      // 1122334455667788 gives 1133 5577 2244 6688.
      static const int kPairs[4][2] = {{7, 5}, {3, 1}, {6, 4}, {2, 0}};
      for (int i = 0; i < 4; ++i) {
        const uint64_t value = ((word >> (8 * kPairs[i][0])) & 0xff) << 8 |
                               ((word >> (8 * kPairs[i][1])) & 0xff);
        out << (i ? " " : "") << hexString(value, 4);
      }
      out << '\n';
      framePixelIndex_ += 4;
    } else {
      out << "### FRAME?? pixel: " << hexString(word, 16) << '\n';
    }
    return;
  }
  // The special words are compared as a whole before any field is read, so displayControlWord()
  // never sees them.
  if (word == kIdleWord) {
    out << "IDLE" << '\n';
    return;
  }
  if (word == kEmptyPacketWord) {
    out << "ORVAN4-EMPTY-PACKET" << '\n';
    return;
  }
  displayControlWord(out, eocOf(word));
  out << '\n';
}

// The rest of displayPixel's line for a word that is neither a frame pixel
// word nor one of the two special words.
void DataInspector::displayControlWord(std::ostream& out, uint64_t eoc) {
  const uint64_t word = currentWord_;
  const uint64_t top = topOf(word);
  const uint64_t value = word & 0x7fffffffffffffULL;  // bits 54..0
  const char* half = top ? "T " : "B ";
  const bool frameChunk =
      chunkType_ == O4HDR_TPX4FRAME8 || chunkType_ == O4HDR_TPX4FRAME16;
  FormatGuard guard(out);

  if (eoc == TESTGEN_HEARTBEAT) {
    out << "TESTGEN-HEARTBEAT " << value << " (diff="
        << (lastTestGenHeartbeat_ != 0 ? value - lastTestGenHeartbeat_ : 0)
        << ")";
    lastTestGenHeartbeat_ = value;
  } else if (eoc == TPX4_EOC_HEARTBEAT) {
    // Each half has its own counter, so the difference is taken against the last heartbeat of the
    // same half.
    uint64_t& last = lastHeartbeat_[top];
    out << "HEARTBEAT " << half << value;
    if (last != 0) {
      // A smaller value than before means that the counter restarted; the unsigned difference
      // would be a huge number.
      if (value < last) out << " (diff=reset)";
      else out << " (diff=" << value - last << ")";
    }
    last = value;
  } else if (eoc == TPX4_EOC_CTRL_DATA_TEST) {
    uint64_t& last = lastCtrlData_[top];
    out << "CTRL-DATA " << half << value;
    if (last != 0) out << " (diff=" << value - last << ")";
    last = value;
  } else if (eoc == TPX4_EOC_SHUTTER_RISE) {
    out << "SHUTTER_RISE " << half << value;
    lastShutterRise_[top] = value;
  } else if (eoc == TPX4_EOC_SHUTTER_FALL) {
    uint64_t& rise = lastShutterRise_[top];
    out << "SHUTTER_FALL " << half << value << " (diff=";
    if (rise != 0) out << value - rise;
    else out << "??";
    out << ")";
    rise = 0;
  } else if (eoc == TPX4_EOC_T0_SYNC) {
    out << "T0_SYNC " << half << value;
  } else if (eoc <= TPX4_EOC_MAX_COLNR &&
             (chunkType_ == O4HDR_TPX4TOATOT || chunkType_ == O4HDR_TPX4PC24)) {
    const uint64_t pixnr = pixnrOf(word);
    // The pixel number splits into a super-pixel (upper 6 bits), a column of the double column
    // (bit 2) and a row in the super-pixel (lower 2 bits). EoC 3 with pixel number 13 gives x =
    // 2*3+1 = 7 and y = 4*1+1 = 5. For the top half, which is turned by 180 degrees, that becomes
    // x = 440 and y = 506.
    uint64_t x = 2 * eoc + ((word >> 48) & 1);
    uint64_t y = 4 * ((word >> 49) & 0x3f) + ((word >> 46) & 3);
    if (top) {
      x = 447 - x;
      y = 511 - y;
    }
    out << std::hex << "top=" << top << " eoc=" << std::setw(2) << eoc
        << " pixnr=" << std::setw(3) << pixnr << std::dec << " (x="
        << std::setw(3) << x << " y=" << std::setw(3) << y << ")" << std::hex;
    if (chunkType_ == O4HDR_TPX4TOATOT) {
      out << " toa=" << std::setw(4) << toaOf(word)
          << " uftoa-sta/sto=" << ((word >> 22) & 0xf) << ","
          << ((word >> 26) & 0xf) << " ftoa-f/r=" << std::setw(2)
          << ((word >> 12) & 0x1f) << "," << std::setw(2)
          << ((word >> 17) & 0x1f) << " tot=" << std::setw(3)
          << ((word >> 1) & 0x7ff) << " pileup=" << (word & 1);
    } else {
      out << " pc=" << std::setw(6) << (word & 0xffffff);
    }
  } else if (eoc == TPX4_EOC_FRAME_START) {
    out << "FRAME_START ";
    if (frame8Started_ || frame16Started_) out << "(### Already started) ";
    // The pixel width comes from the chunk type, as the word itself is not asked for it. In any
    // other chunk no frame is opened.
    if (chunkType_ == O4HDR_TPX4FRAME8) {
      out << "(8-bit) ";
      frame8Started_ = true;
    } else if (chunkType_ == O4HDR_TPX4FRAME16) {
      out << "(16-bit) ";
      frame16Started_ = true;
    } else {
      out << "(### Mismatched chunk type: " << chunkTypeString() << ") ";
    }
    displayFrameFields(out);
  } else if (eoc == TPX4_EOC_FRAME_END) {
    out << "FRAME_END ";
    // Goes by the frame that was opened, not by the chunk type, so an end without a start is
    // reported.
    if (frame8Started_) {
      out << "(8-bit) ";
      frame8Started_ = false;
    } else if (frame16Started_) {
      out << "(16-bit) ";
      frame16Started_ = false;
    } else {
      out << "(### Unexpected) ";
    }
    displayFrameFields(out);
    segmentAddress_ = 999;
  } else if (eoc == TPX4_EOC_SEGMENT_START) {
    out << "SEGMENT_START ";
    if (!frameChunk) out << "(### Unexpected) ";
    displayFrameFields(out);
    segmentAddress_ = (word >> 52) & 7;
    framePixelIndex_ = 0;
    // Outside a frame chunk the word is only reported. Going active there would make
    // displayPixel() print the following words as frame pixels.
    if (frameChunk) segmentActive_ = true;
  } else if (eoc == TPX4_EOC_SEGMENT_END) {
    out << "SEGMENT_END ";
    if (!segmentActive_) out << "(### Unexpected) ";
    displayFrameFields(out);
    segmentAddress_ = 999;
    segmentActive_ = false;
  } else if (eoc <= TPX4_EOC_MAX_COLNR) {
    out << "### Unhandled data type " << std::hex << chunkType_ << std::dec
        << " @ EoC=" << eoc;
  } else {
    out << "### Unhandled EoC=" << eoc << " (" << pixelTypeString(eoc) << ")";
  }
}

void DataInspector::displayFrameFields(std::ostream& out) const {
  const uint64_t word = currentWord_;
  FormatGuard guard(out);
  out << std::hex << "top=" << topOf(word) << " header=" << std::setw(2)
      << eocOf(word) << " segment_addr=" << ((word >> 52) & 7)
      << " readout_mode=" << ((word >> 50) & 3);
}

// Checks words that come from `links` sources in turn, one word from each. The first pixel word of
// each link only sets what is expected next and is not checked. The result counts the words after
// that, fillers included, and is 0 when the words run out before each link has had its first.
uint64_t DataInspector::checkAsTestGenPixels(std::ostream& os, int links) {
  struct Link {
    uint64_t toa = 0, pixnr = 0, eoc = 0;  // expected next
    uint64_t errors = 0;                    // consecutive
    uint64_t lastErrorCnt = 0;
  };
  links = std::max(1, std::min(links, 8));
  const uint64_t step = TPX4_EOC_MAX_COLS / links;
  Link link[8];
  // The ToA goes from 65535 back to 0, and pixel number 511 is followed by 0 in the next column.
  // Each link stays within its own `step` columns: with a step of 28, column 27 is followed by 0
  // and column 55 by 28.
  auto expectAfter = [step](Link& l, uint64_t word) {
    l.toa = (toaOf(word) + 1) % 65536;
    l.pixnr = (pixnrOf(word) + 1) % 512;
    l.eoc = eocOf(word);
    if (l.pixnr == 0) {
      ++l.eoc;
      if (l.eoc % step == 0) l.eoc -= step;
    }
  };
  auto isFiller = [](uint64_t word) {
    return word == kIdleWord || eocOf(word) == TESTGEN_HEARTBEAT;
  };
  FormatGuard guard(os);
  uint64_t cnt = 0, examined = 0, idle = 0, heartbeats = 0;
  uint64_t word = 0;
  for (int l = 0; l < links; ++l) {
    // Fillers do not take a link's turn, here or in the main loop, where `continue` leaves `l` as
    // it is.
    do {
      if (!nextPixel(&word)) return 0;
      ++cnt;
    } while (isFiller(word));
    expectAfter(link[l], word);
  }
  uint64_t expectedHeartbeat = 0;
  int l = 0;
  while (nextPixel(&word)) {
    ++cnt;
    ++examined;
    if (word == kIdleWord) {
      ++idle;
      os << "IDLE" << '\n';
      continue;
    }
    if (eocOf(word) == TESTGEN_HEARTBEAT) {
      const uint64_t h = word & ((uint64_t{1} << 54) - 1);
      if (h != expectedHeartbeat)
        os << "### HEARTBEAT " << h << " (" << expectedHeartbeat << ")"
           << '\n';
      // The next value follows from the one received, so a single gap in the heartbeats gives a
      // single message.
      expectedHeartbeat = (h + 1) & ((uint64_t{1} << 54) - 1);
      ++heartbeats;
      continue;
    }
    Link& k = link[l];
    const uint64_t pixnr = pixnrOf(word), eoc = eocOf(word), toa = toaOf(word);
    const uint64_t pattern = word & 0x3fffffff;
    const bool good = pattern == kTestGenPattern && pixnr == k.pixnr &&
                      eoc == k.eoc && toa == k.toa;
    // Lets a ToA of 51 pass where 50 or 52 was expected. On one link the run 49, 51, 51, 52 is
    // accepted: 51 stands in for 50, then again for 52, and the last word fits. A tolerated word
    // neither adds to the run of errors nor ends it.
    const bool tolerated =
        toa == 0x33 && (k.toa == 50 || k.toa == 52) && pixnr == k.pixnr;
    if (good) {
      // The first five errors of a run have lines of their own. The length of the run is given
      // when a good word ends it, or after the loop if none does.
      if (k.errors > 1) {
        os << "### Consecutive errs ";
        if (links > 1) os << "(lnk=" << l << ")";
        os << ": " << k.errors << " (cnt=" << cnt << ")" << '\n';
      }
      k.errors = 0;
    } else if (!tolerated) {
      ++k.errors;
      if (k.errors <= 5) {
        os << "### " << std::setw(7) << cnt << ": " << std::hex
           << "pixnr=" << std::setw(3) << pixnr << " (" << std::setw(3)
           << k.pixnr << ")" << ", eoc=" << std::setw(2) << eoc << " ("
           << std::setw(2) << k.eoc << ")" << ", toa " << std::setw(5) << toa
           << " (" << std::setw(5) << k.toa << ")";
        if (pattern != kTestGenPattern)
          os << ", fixed=" << std::setw(8) << pattern;
        os << std::dec;
        if (links > 1) {
          os << " (lnk=" << l << ")";
        } else {
          // Turns column and pixel number into one running number, so that the difference tells
          // how many pixels were jumped. A lower value than expected is taken as wrapped: ToA 4
          // where 65530 was expected gives 65540 - 65530 = 10.
          uint64_t a = eoc * 512 + pixnr;
          const uint64_t e = k.eoc * 512 + k.pixnr;
          if (a < e) a += N_PIXELS;
          const uint64_t t = toa < k.toa ? toa + 65536 : toa;
          os << " (diffs = " << a - e << ", " << t - k.toa
             << ", pix=" << (cnt - k.lastErrorCnt) / links << ")";
        }
        os << '\n';
      }
      k.lastErrorCnt = cnt;
    }
    // Expectation follows the word received, good or bad. On a single link a lost word therefore
    // gives one error, not an error for each word after it.
    expectAfter(k, word);
    l = (l + 1) % links;
  }
  for (int s = 0; s < 8; ++s)
    if (link[s].errors > 1)
      os << "### Consecutive errs (lnk=" << s << "): " << link[s].errors
         << " (cnt=" << cnt << ")" << std::endl;
  if (idle > 0) os << "IDLE packets: " << idle << std::endl;
  if (heartbeats > 0) os << "HEARTBEAT packets: " << heartbeats << std::endl;
  return examined;
}

uint64_t DataInspector::checkAsCounters(std::ostream& os, int links) {
  links = std::max(1, std::min(links, 8));
  uint64_t expected[8] = {};
  uint64_t errors[8] = {};
  FormatGuard guard(os);
  os << std::setfill('0');
  uint64_t cnt = 0, examined = 0, word = 0;
  // The first word of each link sets its starting value, so a counter may begin anywhere.
  for (int l = 0; l < links && nextPixel(&word); ++l) {
    ++cnt;
    expected[l] = word + 1;
  }
  int l = 0;
  while (nextPixel(&word)) {
    ++cnt;
    ++examined;
    if (word == expected[l]) {
      if (errors[l] > 1) {
        os << "### Consecutive errs ";
        if (links > 1) os << "(lnk=" << l << ")";
        os << ": " << errors[l] << " (cnt=" << cnt << ")" << '\n';
      }
      errors[l] = 0;
    } else {
      if (++errors[l] <= 5)
        os << "### " << std::setw(7) << cnt << ": " << std::hex
           << std::setw(8) << word << ", expected " << std::setw(8)
           << expected[l] << std::dec << '\n';
      // Takes up the count from the received word, and the increment below then applies to both
      // cases: if 15 arrives where 10 was expected, 16 is expected next.
      expected[l] = word;
    }
    ++expected[l];
    l = (l + 1) % links;
  }
  for (int s = 0; s < 8; ++s)
    if (errors[s] > 1)
      os << "### Consecutive errs (lnk=" << s << "): " << errors[s]
         << " (cnt=" << cnt << ")" << std::endl;
  return examined;
}

// Counts all words up to the end of the source, block by block. The counts add to those already
// there; init() is what clears them.
void DataInspector::processAllPixels(bool countToaValues) {
  while (wordsInBlock_ > 0 || refillBlock()) {
    // Copies of the source's state, which the counting cannot change, held
    // in registers.
    const unsigned char* next = nextWord_;
    const uint64_t words = wordsInBlock_;
    const bool reverse = reverseBytes_;
    // A block never spans two chunks, so the chunk type can be tested once per block instead of
    // once per word.
    const bool countToa = countToaValues && chunkType_ == O4HDR_TPX4TOATOT;
    uint64_t word = 0;
    for (uint64_t i = 0; i < words; ++i, next += sizeof word) {
      std::memcpy(&word, next, sizeof word);
      word = le64toh(word);
      if (reverse) word = __builtin_bswap64(word);
      countWord(word, countToa, eocCounters_, pixelCounters_, toaCounters_);
    }
    // Marks the block as used up, so that the loop condition fetches the next one.
    nextWord_ = next;
    wordsInBlock_ = 0;
    wordCount_ += words;
    // The last word of the block. The loop is entered with at least one word, so this is a word
    // from the source and not the initial 0.
    currentWord_ = word;
    haveWord_ = true;
  }
}

void DataInspector::logEocCounters() {
  log_ << "EoC counters:" << std::endl;
  for (uint64_t code = 0; code < 256; ++code) {
    log_ << std::setw(3) << code << "  " << eocCounters_[code];
    const std::string name = pixelTypeString(code);
    if (code > TPX4_EOC_MAX_COLNR) {
      // Column codes are listed with the bare count. Codes above them get their name, or question
      // marks if they have none but did occur.
      if (name != "????")
        log_ << "  (" << name << ")";
      else if (eocCounters_[code] != 0)
        log_ << "  (\?\?\?)";
    }
    log_ << std::endl;
  }
}

void DataInspector::logChunkCounters() {
  if (chunkCounters_.empty()) return;
  log_ << "=> Chunk counters:" << std::endl;
  for (const auto& entry : chunkCounters_)
    log_ << std::left << std::setw(25) << chunkTypeString(entry.first)
         << std::right << entry.second << std::endl;
  log_ << std::right;
}

void DataInspector::chunkSizesHistogram(std::ostream& os, int bins) {
  bins = std::max(bins, 1);
  // Without data chunks every bin stays empty.
  const uint64_t max = chunkSizes_.empty() ? 0 : chunkSizes_.rbegin()->first;
  // The share per bin is rounded up and 1 is added, which puts the largest size inside the last
  // bin at the latest. For 1000 bytes and 10 bins the width is 101, and 1000 / 101 = 9 is the last
  // index. With no sizes at all the width is 1, never 0.
  const uint64_t width = (max + bins - 1) / bins + 1;
  std::vector<uint64_t> counts(bins, 0);
  for (const auto& entry : chunkSizes_) counts[entry.first / width] += entry.second;
  os << "Chunk Size   Bin Count" << std::endl
     << "----------   ---------" << std::endl;
  for (int i = 0; i < bins; ++i)
    os << std::setw(9) << i * width << "      " << std::setw(6) << counts[i]
       << std::endl;
  // The closing line is the upper edge of the last bin, without a count.
  os << std::setw(9) << bins * width << std::endl << std::endl;
}

void DataInspector::toaHistogram(std::ostream& os, int bins) {
  bins = std::max(1, std::min(bins, 65536));
  // 65536 / bins rounded up, so no index reaches `bins`: 100 bins are 656 wide, and 65535 / 656 =
  // 99. With many bins the last ones can stay empty; 1000 bins are 66 wide and only 993 are used.
  const uint64_t width = (65535 + bins) / bins;
  std::vector<uint64_t> sums(bins, 0);
  for (uint64_t t = 0; t < 65536; ++t) sums[t / width] += toaCounters_[t];
  os << "  ToA     Bin Count" << std::endl
     << "-------   ---------" << std::endl;
  for (int j = 0; j < bins; ++j)
    os << std::setw(6) << j * width << "     " << std::setw(6) << sums[j]
       << std::endl;
  os << std::setw(6) << bins * width << std::endl << std::endl;
}

void DataInspector::savePixelCounterImage(const std::string& name,
                                          bool mirror) {
  // The highest count sets the scale: it becomes full white, and the other pixels are shaded in
  // proportion.
  uint64_t max = 0;
  for (uint64_t n = 0; n < N_PIXELS; ++n)
    max = std::max(max, pixelCounters_[n]);
  const std::string target = name + ".png";
  // Written beside the target and renamed over it, so that a reader never
  // sees half an image and a failed write leaves the old one in place.
  const std::string temp = target + ".tmp" + std::to_string(getpid());
  bool created = false;
  try {
    png::image<png::gray_pixel_16> image(kImageWidth, kImageHeight);
    for (unsigned row = 0; row < kImageHeight; ++row) {
      image.set_pixel(448, row, 65535);
      image.set_pixel(449, row, 65535);
      // The grey scale runs from 65535 in the top row down to 65535 - 128 * 511 = 127 in the
      // bottom row.
      const auto ramp = static_cast<png::gray_pixel_16>(65535 - 128 * row);
      for (unsigned col = 450; col < kImageWidth; ++col)
        image.set_pixel(col, row, ramp);
    }
    for (uint64_t n = 0; n < N_PIXELS; ++n) {
      // The same split as in displayControlWord(), from the running number EoC * 512 + pixel
      // number. For n = 1549 that is EoC 3 and pixel number 13, so x = 7 and y = 5.
      uint64_t x = 2 * (n / 512) + ((n >> 2) & 1);
      uint64_t y = 4 * ((n / 8) % 64) + (n % 4);
      if (mirror) {
        x = 447 - x;
        y = 511 - y;
      }
      // Without any hits the image is black; the test avoids a division by zero.
      const double scaled =
          max == 0 ? 0.0
                   : static_cast<double>(pixelCounters_[n]) * 65535.0 / max;
      // Image rows count from the top and y from the bottom, so y = 5 goes to row 506.
      image.set_pixel(static_cast<unsigned>(x), static_cast<unsigned>(511 - y),
                      static_cast<png::gray_pixel_16>(scaled));
    }
    // Creates the file, or empties one left under the same name, before the image is written by
    // name. The open fails on a symbolic link; `created` is then still false, and the handler
    // leaves that name alone.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                        0666);
    if (fd < 0)
      throw std::runtime_error("cannot create " + temp + ": " +
                               std::strerror(errno));
    close(fd);
    created = true;
    image.write(temp);
    // Both names are in the same directory, so the rename replaces the old image in one step.
    if (rename(temp.c_str(), target.c_str()) != 0)
      throw std::runtime_error("cannot replace " + target + ": " +
                               std::strerror(errno));
  } catch (const std::exception& e) {
    if (created) unlink(temp.c_str());
    log_ << "### PNG error: " << e.what() << std::endl;
  }
}

}  // namespace orvan4
