/*
 * Reads and writes the registers of one Timepix4 chip over gRPC, whole or by named bit range, and
 * receives the chip's packet stream. A name goes through the tables TPX4_REG and TPX4_FIELD to an
 * address and a bit range, then through readReg() or writeReg(), which turn the byte order between
 * wire and memory. A snapshot taken by readRegs() stays in regContents_, and the display methods
 * print from it without calling the board. The packet stream has its own state under streamMutex_,
 * shared by the reading caller, a watch thread and the closing caller. The selected register and
 * field are static, so all connections share them.
 */
#include "Tpx4Connection.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

#include "TableLookup.h"

namespace orvan4 {

namespace {

// Bit 0 is the lowest bit of byte 0, which fits the memory order readReg() delivers: bit 10 is bit
// 2 of byte 1.
bool getBit(const uint8_t* bytes, int bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1; }

void setBit(uint8_t* bytes, int bit, bool on) {
  const uint8_t m = static_cast<uint8_t>(1u << (bit & 7));
  if (on) {
    bytes[bit >> 3] |= m;
  } else {
    bytes[bit >> 3] &= static_cast<uint8_t>(~m);
  }
}

// Shifting a 64-bit value by 64 or more is undefined, so bits from 64 on count as 0 here. Items
// wider than 64 bits depend on this.
bool valueBit(uint64_t value, int64_t bit) { return bit < 64 && ((value >> bit) & 1); }

// Sets bitCount bits of a register value from bit firstBit on, none at or
// beyond bit limit, to the low bits of value; a mask other than 0 leaves
// the bits it does not hold as they are.
void putBits(uint8_t* reg, int64_t limit, int64_t firstBit, int64_t bitCount, uint64_t value,
             uint64_t mask) {
  // Mask and value both count from firstBit, not from bit 0 of the register. With firstBit 8,
  // bitCount 4, value 0xA and mask 0x2, only k = 1 passes, so bit 9 becomes 1 and bits 8, 10 and
  // 11 keep their state.
  for (int64_t k = 0; k < bitCount && firstBit + k < limit; ++k) {
    if (mask == 0 || valueBit(mask, k)) {
      setBit(reg, static_cast<int>(firstBit + k), valueBit(value, k));
    }
  }
}

// Copies bitCount bits from bit firstBit of a register value: into data
// (bit j to bit j mod 8 of byte j div 8, when data is given) and, for at most
// 64 bits, into the returned value.
uint64_t extractBits(const uint8_t* reg, int firstBit, int bitCount, uint8_t* data) {
  // The bytes are cleared first because the loop below skips 0 bits and sets only the 1 bits.
  if (data) std::memset(data, 0, (bitCount + 7) / 8);
  uint64_t value = 0;
  for (int j = 0; j < bitCount; ++j) {
    if (!getBit(reg, firstBit + j)) continue;
    if (data) setBit(data, j, true);
    // Bits 4 to 6 of a byte 0x50 are 1, 0, 1 and give 5. Above 64 bits the shift would be
    // undefined, so the returned value stays 0 and only data holds the result.
    if (bitCount <= 64) value |= uint64_t(1) << j;
  }
  return value;
}

// Rows the snapshot never reads: reading them takes packets away or has no
// meaning (write-only broadcast).
bool neverInSnapshot(const char* name) {
  return std::strcmp(name, "REG_PACKETREADBOTTOM") == 0 ||
         std::strcmp(name, "REG_PACKETREADTOP") == 0 ||
         std::strcmp(name, "REG_SP_BROADCAST") == 0 ||
         std::strcmp(name, "REG_PIXEL_BROADCAST") == 0;
}

// The registers readRegs() leaves out when its caller asks to skip the pixel groups.
bool isPixelGroup(const char* name) {
  return std::strcmp(name, "REG_PIXEL_GR_TOP") == 0 || std::strcmp(name, "REG_PIXEL_GR_BOT") == 0;
}

// An empty text is the start of every name.
bool startsWith(const char* name, const std::string& text) {
  return std::strncmp(name, text.c_str(), text.size()) == 0;
}

// n bytes as " XX" each, in either order, with a line break after every
// 32nd byte but the last.
void writeBytes(std::ostream& s, const uint8_t* bytes, int n, bool mostSignificantFirst) {
  for (int k = 0; k < n; ++k) {
    const uint8_t b = mostSignificantFirst ? bytes[n - 1 - k] : bytes[k];
    // The cast makes the stream print a number; a uint8_t would come out as a character.
    // Hexadecimal and the '0' fill must already be set on s.
    s << " " << std::setw(2) << static_cast<unsigned>(b);
    if ((k + 1) % 32 == 0 && k + 1 < n) s << "\n";
  }
}

}  // namespace

// Null means nothing is selected. Selecting a field also sets the register that holds it;
// selecting a register clears the field.
const tpx4reg_s* Tpx4Connection::_pCurrentReg = nullptr;
const tpx4field_s* Tpx4Connection::_pCurrentField = nullptr;

// The stub is made only when the base constructor got the board's identity. Otherwise it stays
// null, and checkTimepix4() then refuses the chip operations.
Tpx4Connection::Tpx4Connection(const std::string& address, int chipIndex, std::ostream& out)
    : Orvan4Connection(address, out), chipIndex_(chipIndex) {
  if (isConnected()) tpx4Stub_ = orvan4::rpc::Timepix4::NewStub(channel());
}

Tpx4Connection::~Tpx4Connection() {
  // The mode query calls through this object and its stub, so it has to end while both still
  // exist. Closing the stream joins the watch thread; destroying a std::thread that is still
  // joinable would end the program.
  modeQuery_.reset();
  closeScPacketStream();
}

// Tests the stub and not isConnected(): a board that has merely stopped answering for a while
// passes here, and unaryCall() then decides whether a call may go out.
bool Tpx4Connection::checkTimepix4(const std::string& where) const {
  if (tpx4Stub_) return true;
  notConnected(where);
  return false;
}

// ---- raw access ----

bool Tpx4Connection::readReg(int address, uint8_t* buffer, int* size, int capacity) {
  *size = 0;
  const std::string where = "Timepix4::ReadReg(addr=0x" + hex(static_cast<uint32_t>(address), 1);
  if (!checkTimepix4(where)) return false;
  orvan4::rpc::ReadRegRequest request;
  request.set_idx(chipIndex_);
  request.set_addr(address);
  request.set_count(1);
  request.set_stride(1);
  orvan4::rpc::ReadRegReply reply;
  const grpc::Status status =
      unaryCall(*tpx4Stub_, &orvan4::rpc::Timepix4::Stub::ReadReg, request, &reply);
  // Wire order is most significant byte first; memory order the reverse.
  const std::string& data = reply.data();
  const int n = static_cast<int>(data.size());
  // At most capacity bytes are stored, the least significant ones, while *size receives the full
  // reply length. A 4-byte reply with capacity 2 puts data[3] and data[2] into the buffer and sets
  // *size to 4, so callers must compare *size before they rely on the bytes.
  const int stored = std::min(n, std::max(capacity, 0));
  for (int k = 0; k < stored; ++k) buffer[k] = static_cast<uint8_t>(data[n - 1 - k]);
  *size = n;
  return succeeded(status, where);
}

// Takes the bytes least significant first and reverses them in place for the wire. The caller's
// buffer is therefore left in wire order and must be reversed or refilled before it is used again.
bool Tpx4Connection::writeReg(int address, uint8_t* buffer, int size) {
  const std::string where = "Timepix4::WriteReg(addr=0x" + hex(static_cast<uint32_t>(address), 1);
  // A negative size is refused before the stub is checked, so it fails without a line.
  if (size < 0 || !checkTimepix4(where)) return false;
  std::reverse(buffer, buffer + size);
  orvan4::rpc::WriteRegRequest request;
  request.set_idx(chipIndex_);
  request.set_addr(address);
  request.set_count(1);
  request.set_stride(1);
  request.set_data(buffer, size);
  orvan4::rpc::WriteRegReply reply;
  return succeeded(
      unaryCall(*tpx4Stub_, &orvan4::rpc::Timepix4::Stub::WriteReg, request, &reply), where);
}

bool Tpx4Connection::readReg32(int address, int* value) {
  uint8_t b[4] = {};
  int size = 0;
  *value = 0;
  // The register must be exactly 4 bytes wide; any other length fails and leaves *value at 0.
  // Bytes 78 56 34 12 give 0x12345678, and a top byte of 0x80 or more gives a negative int.
  if (!readReg(address, b, &size, 4) || size != 4) return false;
  *value = static_cast<int>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                            uint32_t(b[3]) << 24);
  return true;
}

bool Tpx4Connection::readReg16(int address, int* value) {
  uint8_t b[2] = {};
  int size = 0;
  *value = 0;
  // As in readReg32(), another width is a failure. The result lies in 0..65535 and is never
  // negative.
  if (!readReg(address, b, &size, 2) || size != 2) return false;
  *value = b[0] | b[1] << 8;
  return true;
}

bool Tpx4Connection::writeReg32(int address, int value) {
  const uint32_t v = static_cast<uint32_t>(value);
  // Least significant byte first, as writeReg() expects: 0x12345678 becomes 78 56 34 12 here and
  // 12 34 56 78 on the wire.
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return writeReg(address, b, 4);
}

bool Tpx4Connection::writeReg16(int address, int value) {
  const uint32_t v = static_cast<uint32_t>(value);
  // The upper 16 bits of value are dropped without notice: 0x12345 writes 0x2345.
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return writeReg(address, b, 2);
}

// ---- items ----

bool Tpx4Connection::findItem(const std::string& name, int index, Item* item) {
  // Names must match exactly, and a register wins over a field of the same name. A register counts
  // as an item that starts at bit 0 and covers its full width, so the callers treat both kinds
  // alike. The lookups used here leave the static selection as it is.
  if (const tpx4reg_s* reg = selectRegister(name.c_str())) {
    *item = {reg->address, reg->count, reg->width, 0, 8 * reg->width, true};
  } else if (const tpx4field_s* field = selectField(name.c_str())) {
    // Every field lies inside a register of the table.
    const tpx4reg_s* holder = selectRegister(static_cast<int>(field->address));
    *item = {field->address, field->count, holder->width, field->bitOffset, field->bitCount, false};
  } else {
    return false;
  }
  // A negative index would address another register.
  return index >= 0 && index < item->count;
}

// Reads the whole register that holds the item and cuts the item's bits out of it. bitCount, value
// and data may each be null, except that an item wider than 64 bits needs data.
bool Tpx4Connection::readItem(const std::string& name, int index, int* bitCount,
                              uint64_t* value, uint8_t* data) {
  Item item;
  if (!findItem(name, index, &item)) return false;
  uint8_t reg[kMaxRegBytes] = {};
  int size = 0;
  // The instances of an item lie at consecutive addresses, so the index is simply added.
  if (!readReg(item.address + index, reg, &size)) return false;
  if (item.bitCount > 64 && !data) return false;
  const uint64_t v = extractBits(reg, item.firstBit, item.bitCount, data);
  if (bitCount) *bitCount = item.bitCount;
  // For an item wider than 64 bits this is 0; its content is in data alone.
  if (value) *value = v;
  return true;
}

bool Tpx4Connection::readItem(const std::string& name, int index, int* bitCount, int* value,
                              uint8_t* data) {
  uint64_t v = 0;
  if (!readItem(name, index, bitCount, &v, data)) return false;
  // Keeps the low 32 bits: a 40-bit item loses its top 8, and 0xFFFFFFFF comes out as -1.
  if (value) *value = static_cast<int>(static_cast<uint32_t>(v));
  return true;
}

bool Tpx4Connection::readItem(const char* name, int* value) {
  // A null name becomes an empty one, which matches no row because the search stops at the empty
  // end row, so the call returns false.
  return readItem(std::string(name ? name : ""), 0, nullptr, value, nullptr);
}

// Changes one item and writes its register back whole. Unless the register is fully replaced, this
// takes a read call and then a write call, so nobody else may change the same register in between.
bool Tpx4Connection::writeItem(const std::string& name, int index, uint64_t value,
                               uint64_t mask) {
  Item item;
  if (!findItem(name, index, &item)) return false;
  uint8_t reg[kMaxRegBytes] = {};
  int length = item.width;
  // The other bits of the register must survive, so its present content is read first: setting a
  // 2-bit field at bit 4 to 3 in a register holding 0x0F writes 0x3F. A register written without a
  // mask needs no read; its bits above 64 become 0.
  if (!item.isRegister || mask != 0) {
    if (!readReg(item.address + index, reg, &length)) return false;
  }
  // readReg() reports the full reply length, which can be more than reg holds.
  length = std::min(length, kMaxRegBytes);
  putBits(reg, std::min(8 * item.width, 8 * kMaxRegBytes), item.firstBit, item.bitCount, value,
          mask);
  return writeReg(item.address + index, reg, length);
}

bool Tpx4Connection::writeItem(const std::string& name, uint64_t value, uint64_t mask) {
  return writeItem(name, 0, value, mask);
}

// Treats the item as a row of subfields of subfieldBits each and writes the same value to one or
// several of them, starting at subfieldIndex. The mask applies within each subfield, and the rest
// of the register is read first and kept.
bool Tpx4Connection::writeItemSubfield(const std::string& name, int index, uint64_t value,
                                       uint64_t mask, int subfieldBits, int subfieldIndex,
                                       int stride) {
  Item item;
  // A subfield below one bit would never advance; a negative subfield index
  // would reach below the item.
  if (subfieldBits < 1 || subfieldIndex < 0 || !findItem(name, index, &item)) return false;
  uint8_t reg[kMaxRegBytes] = {};
  int length = 0;
  if (!readReg(item.address + index, reg, &length)) return false;
  length = std::min(length, kMaxRegBytes);
  const int64_t limit = std::min(8 * item.width, 8 * kMaxRegBytes);
  const int64_t end = item.firstBit + item.bitCount;
  // 64-bit arithmetic, as a large index times the subfield size could overflow an int.
  int64_t p = item.firstBit + int64_t(subfieldIndex) * subfieldBits;
  while (p < end) {
    putBits(reg, limit, p, subfieldBits, value, mask);
    p += subfieldBits;
    // Stride 0 writes one subfield, 1 each from there on, n every nth. In a 16-bit register with
    // 4-bit subfields, index 1 and stride 2 write bits 4 to 7, then 12 to 15; the next position,
    // 20, lies past the end.
    if (stride == 0) break;
    if (stride > 1) p += int64_t(stride - 1) * subfieldBits;
  }
  return writeReg(item.address + index, reg, length);
}

// ---- snapshot ----

bool Tpx4Connection::readRegs(bool skipPixelGroups, int index) {
  // Cleared before the connection is checked, so a failed snapshot leaves nothing from an earlier
  // one to display.
  regContents_.clear();
  regContentsData_.clear();
  if (!checkTimepix4("readRegs()")) return false;
  bool ok = true;
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    if (neverInSnapshot(reg->name) || (skipPixelGroups && isPixelGroup(reg->name))) continue;
    int first = 0, last = reg->count - 1;
    // Index -1 takes all instances. Any other index takes one: for a count of 4, index 2 reads
    // instance 2, while 7 falls back to instance 0.
    if (index != -1) first = last = (index >= 0 && index < reg->count) ? index : 0;
    for (int instance = first; instance <= last; ++instance) {
      // A fresh zeroed record: a failed read never repeats earlier bytes.
      tpx4regcontent_s record{reg->address + instance, std::vector<uint8_t>(reg->width, 0)};
      int size = 0;
      if (!readReg(static_cast<int>(record.address), record.bytes.data(), &size, reg->width)) {
        // The walk goes on after a failed read and the record is still added, so one bad register
        // does not cost the remaining ones.
        ok = false;
      } else if (size != reg->width) {
        failure("readRegs()", "size mismatch, got " + std::to_string(size) + " expected " +
                                  std::to_string(reg->width) + ", register: " + reg->name);
      }
      regContents_.push_back(std::move(record));
    }
  }
  // Packs the records into one flat buffer: 4 bytes address and 4 bytes length, low byte first,
  // then the data padded with zeros to a multiple of 8. A 2-byte register takes 8 + 8 = 16 bytes,
  // a 9-byte one 8 + 16 = 24.
  for (const tpx4regcontent_s& record : regContents_) {
    const uint32_t count = static_cast<uint32_t>(record.bytes.size());
    const size_t pos = regContentsData_.size();
    regContentsData_.resize(pos + 8 + (count + 7) / 8 * 8, 0);
    for (int k = 0; k < 4; ++k) {
      regContentsData_[pos + k] = static_cast<uint8_t>(record.address >> (8 * k));
      regContentsData_[pos + 4 + k] = static_cast<uint8_t>(count >> (8 * k));
    }
    std::copy(record.bytes.begin(), record.bytes.end(), regContentsData_.begin() + pos + 8);
  }
  return ok;
}

// A negative limit means no limit, and 0 shows none. Bytes appear in memory order, least
// significant first, unlike in displayAllRegs().
void Tpx4Connection::displayRegContents(int records, int bytesPerRecord) {
  // Formatting in a local stream keeps the hexadecimal and fill settings from sticking to out().
  std::ostringstream s;
  s << "Reg Contents (size=" << regContents_.size() << ")\n";
  s << std::uppercase << std::hex << std::setfill('0');
  for (size_t i = 0; i < regContents_.size(); ++i) {
    if (records >= 0 && i == static_cast<size_t>(records)) break;
    const tpx4regcontent_s& record = regContents_[i];
    s << std::setw(4) << record.address << ":";
    for (size_t k = 0; k < record.bytes.size(); ++k) {
      if (bytesPerRecord >= 0 && k == static_cast<size_t>(bytesPerRecord)) break;
      s << " " << std::setw(2) << static_cast<unsigned>(record.bytes[k]);
    }
    s << "\n";
  }
  out() << s.str() << std::flush;
}

// Null when the snapshot has no record for this address. The pointer goes into regContents_, so
// the next readRegs() makes it invalid.
const tpx4regcontent_s* Tpx4Connection::findContent(uint32_t address) const {
  for (const tpx4regcontent_s& record : regContents_) {
    if (record.address == address) return &record;
  }
  return nullptr;
}

void Tpx4Connection::displayAllRegs(int index) {
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setfill('0');
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    // The same fallback to instance 0 as in readRegs(), so the index given there finds its records
    // here.
    const int instance = (index >= 0 && index < reg->count) ? index : 0;
    s << regInfoString(reg, false, false, instance);
    const tpx4regcontent_s* record = findContent(reg->address + instance);
    if (!record) {
      s << " <<not read>>";
    } else if (record->bytes.size() <= 8) {
      s << " 0x";
      // Counts down from the last byte so that the number reads normally: bytes 34 12 print as
      // 0x1234. The test comes before the decrement because k is unsigned and cannot go below 0.
      for (size_t k = record->bytes.size(); k-- > 0;) {
        s << std::setw(2) << static_cast<unsigned>(record->bytes[k]);
      }
    } else {
      s << "\n";
      writeBytes(s, record->bytes.data(), static_cast<int>(record->bytes.size()), true);
    }
    s << "\n";
  }
  out() << s.str() << std::flush;
}

void Tpx4Connection::displayAllFields(int index) {
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setfill('0');
  uint8_t data[kMaxRegBytes];
  for (const tpx4field_s* field = TPX4_FIELD; field->name[0] != '\0'; ++field) {
    const int instance = (index >= 0 && index < field->count) ? index : 0;
    s << fieldInfoString(field, false, false, instance);
    const tpx4regcontent_s* record = findContent(field->address + instance);
    if (!record) {
      s << "  <<not read>>";
    } else {
      // Every field lies inside its register, whose whole value the record holds.
      const int n = field->bitCount;
      // data receives the bits in either case, but only the wide branch below prints it; up to 64
      // bits the returned value is enough.
      const uint64_t value = extractBits(record->bytes.data(), field->bitOffset, n, data);
      if (n > 64) {
        s << "\n";
        writeBytes(s, data, (n + 7) / 8, false);
      } else {
        // One hexadecimal digit per 4 bits, rounded up: a 5-bit field gets 2 digits. The decimal
        // form follows in brackets, then the stream goes back to hexadecimal for the next field.
        s << "  0x" << std::setw((n + 3) / 4) << value << " (" << std::dec << value << ")"
          << std::hex;
      }
    }
    s << "\n";
  }
  out() << s.str() << std::flush;
}

// ---- readout mode, matrix reset ----

int Tpx4Connection::readoutMode() {
  // Answers from the last configuration read, without a call, when that one names this chip. A
  // mode changed on the board since then shows only after readoutModeFresh().
  if (readoutConfig_ && readoutConfig_->idx() == chipIndex_) return readoutConfig_->mode();
  return readoutModeFresh();
}

int Tpx4Connection::readoutModeFresh() {
  if (!checkTimepix4("Timepix4::ReadoutGetConfig()")) {
    readoutConfig_.reset();
    return 99;
  }
  if (!readoutConfig_) readoutConfig_ = std::make_unique<orvan4::rpc::Tpx4ReadoutConfig>();
  orvan4::rpc::ChipIndex request;
  request.set_idx(chipIndex_);
  if (!succeeded(unaryCall(*tpx4Stub_, &orvan4::rpc::Timepix4::Stub::ReadoutGetConfig, request,
                           readoutConfig_.get()),
                 "Timepix4::ReadoutGetConfig()")) {
    // A failed read drops the cached configuration, so the next readoutMode() asks the board again
    // and does not return an outdated mode. 99 stands for a mode that could not be read.
    readoutConfig_.reset();
    return 99;
  }
  return readoutConfig_->mode();
}

// Returns false only when ask() gives no answer. True means the question is settled, not that it
// succeeded: with no stub or a failed call *mode is 99. The cached configuration of readoutMode()
// is neither used nor changed.
bool Tpx4Connection::readoutModeWithin(std::chrono::milliseconds bound, int* mode) {
  *mode = 99;
  const char* const where = "Timepix4::ReadoutGetConfig()";
  if (!checkTimepix4(where)) return true;
  BackgroundQuery* query;
  {
    // The lock covers the creation of the query, so that concurrent callers share one; it is
    // released before ask() may wait.
    std::lock_guard<std::mutex> lock(modeQueryMutex_);
    if (!modeQuery_) {
      modeQuery_ = std::make_unique<BackgroundQuery>([this](grpc::ClientContext* context) {
        orvan4::rpc::ChipIndex request;
        request.set_idx(chipIndex_);
        orvan4::rpc::Tpx4ReadoutConfig reply;
        BackgroundQuery::Answer answer;
        answer.status = unaryCall(*tpx4Stub_, &orvan4::rpc::Timepix4::Stub::ReadoutGetConfig,
                                  request, &reply, context);
        answer.value = answer.status.ok() ? static_cast<int>(reply.mode()) : 99;
        return answer;
      });
    }
    query = modeQuery_.get();
  }
  BackgroundQuery::Answer answer;
  if (!query->ask(bound, &answer)) return false;
  succeeded(answer.status, where);
  *mode = answer.value;
  return true;
}

bool Tpx4Connection::resetMatrix() {
  if (!checkTimepix4("Timepix4::PixelResetMatrix()")) return false;
  orvan4::rpc::ChipIndex request;
  request.set_idx(chipIndex_);
  orvan4::rpc::Empty reply;
  return succeeded(
      unaryCall(*tpx4Stub_, &orvan4::rpc::Timepix4::Stub::PixelMatrixReset, request, &reply),
      "Timepix4::PixelResetMatrix()");
}

// ---- packet stream ----

void Tpx4Connection::openScPacketStream() {
  // An ended stream keeps its reader until closeScPacketStream() runs, so a stream that failed
  // must be closed before this opens a new one.
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (streamReader_) return;  // a call context serves one call only
  if (!checkTimepix4("Timepix4::PacketReadout()")) return;
  // The stream does not go through unaryCall(), so the check for a board that stopped answering is
  // made here.
  if (!mayCall()) {
    failure("Timepix4::PacketReadout()", notAnswering().error_message());
    return;
  }
  orvan4::rpc::ChipIndex request;
  request.set_idx(chipIndex_);
  streamContext_ = std::make_unique<grpc::ClientContext>();
  streamReader_ = tpx4Stub_->PacketReadout(streamContext_.get(), request);
  // Reset on opening and not on closing, so scPacketStreamFailed() still tells how the last stream
  // ended after it was closed.
  streamEnded_ = streamFailed_ = streamLost_ = false;
  streamMessages_ = 0;
  try {
    // The new thread first waits for streamMutex_, which is held here, so it sees the stream fully
    // set up.
    streamWatch_ = std::thread([this] { watchStream(); });
  } catch (const std::system_error& e) {
    // The stream still works; only a board that goes away is not noticed.
    failure("Timepix4::PacketReadout()",
            std::string("no thread to watch the stream: ") + e.what());
  }
}

// Tells a quiet stream from a dead board. When no message came for kStreamIdleCheck, it makes a
// short call: an answer starts a new idle period, no answer cancels the stream.
void Tpx4Connection::watchStream() {
  std::unique_lock<std::mutex> lock(streamMutex_);
  uint64_t seen = streamMessages_;
  while (!streamClosing_ && !streamEnded_) {
    if (streamIdle_.wait_for(lock, kStreamIdleCheck,
                             [&] { return streamClosing_ || streamEnded_ ||
                                          streamMessages_ != seen; })) {
      seen = streamMessages_;
      continue;
    }
    // The call can last up to its deadline; holding the lock that long would block readers and
    // closing. The state may change meanwhile, so the flags are tested again afterwards.
    lock.unlock();
    const bool answering = stillAnswering();
    lock.lock();
    if (!answering && !streamClosing_ && !streamEnded_) {
      streamLost_ = true;
      // The cancel makes a blocked Read() return false; the reader then finishes the stream, and
      // streamLost_ selects the message it reports.
      streamContext_->TryCancel();
      return;
    }
    seen = streamMessages_;
  }
}

// Waits for one message and copies its 64-bit words in host byte order. 0 can mean no stream, an
// ended or closing one, another caller already reading, or a message of which nothing was copied;
// scPacketStreamFailed() tells whether the stream failed.
int Tpx4Connection::readScPackets(uint8_t* buffer, size_t capacity,
                                  size_t* messageBytes) {
  if (messageBytes) *messageBytes = 0;
  std::unique_lock<std::mutex> lock(streamMutex_);
  if (!streamReader_ || streamClosing_ || streamReading_ || streamEnded_) return 0;
  grpc::ClientReader<orvan4::rpc::Tpx4Packets>* reader = streamReader_.get();
  // Read() blocks, so it runs without the lock. This flag keeps a second reader out and makes
  // closeScPacketStream() wait, which keeps the reader object alive during the read.
  streamReading_ = true;
  lock.unlock();
  orvan4::rpc::Tpx4Packets message;
  const bool got = reader->Read(&message);
  lock.lock();
  streamReading_ = false;
  if (got) ++streamMessages_;
  // While closing, the closing thread calls Finish() itself; it must happen once per stream.
  if (!got && !streamClosing_) finishStream(lock);
  // Wakes the watch, which sees the new message count, and a close waiting for streamReading_ to
  // clear.
  streamIdle_.notify_all();
  if (!got) return 0;
  if (messageBytes) *messageBytes = 8 * static_cast<size_t>(message.packets_size());
  // Whole words only, as many as fit; the rest of the message is dropped.
  const size_t words = std::min<size_t>(message.packets_size(), capacity / 8);
  for (size_t k = 0; k < words; ++k) {
    const uint64_t word = message.packets(static_cast<int>(k));
    std::memcpy(buffer + 8 * k, &word, 8);
  }
  return static_cast<int>(8 * words);
}

void Tpx4Connection::finishStream(std::unique_lock<std::mutex>& lock) {
  (void)lock;  // held by the caller
  // Called after Read() returned false, so no message is left. The reader object stays for
  // closeScPacketStream() to release.
  const grpc::Status status = streamReader_->Finish();
  streamEnded_ = true;
  if (status.ok()) return;
  streamFailed_ = true;
  failure("Timepix4::PacketReadout()",
          streamLost_ ? "the board stopped answering; the packet stream is closed"
                      : "the packet stream ended: " + status.error_message());
}

bool Tpx4Connection::scPacketStreamFailed() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  return streamFailed_;
}

// Cancels the stream, waits for a running read, finishes the call and joins the watch before
// anything is released. Without an open stream, or while another thread is closing, it returns at
// once.
void Tpx4Connection::closeScPacketStream() {
  std::unique_lock<std::mutex> lock(streamMutex_);
  if (!streamReader_ || streamClosing_) return;
  streamClosing_ = true;
  streamContext_->TryCancel();
  streamIdle_.notify_all();
  streamIdle_.wait(lock, [this] { return !streamReading_; });
  if (!streamEnded_) {
    orvan4::rpc::Tpx4Packets rest;
    // Takes what had already arrived until Read() reports the end, so that Finish() has nothing
    // left to wait for.
    while (streamReader_->Read(&rest)) {
    }
    streamReader_->Finish();
  }
  std::thread watch = std::move(streamWatch_);
  // The watch needs the lock to leave its loop, so joining it with the lock held would deadlock.
  // streamClosing_ stays set meanwhile, which keeps other readers and closers out.
  lock.unlock();
  // The watch may be inside its call to the board: at most one deadline.
  if (watch.joinable()) watch.join();
  lock.lock();
  // The reader goes before the context its call runs in, and both only after the watch, which uses
  // the context to cancel.
  streamReader_.reset();
  streamContext_.reset();
  streamClosing_ = false;
}

// ---- table lookups ----

const tpx4reg_s* Tpx4Connection::selectRegister(const char* name) {
  return findExactName(TPX4_REG, name);
}

const tpx4reg_s* Tpx4Connection::selectRegister(int address) {
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    // A row covers count addresses from its base: base 0x100 with count 4 answers for 0x100 to
    // 0x103, always with the same row. Comparing in 64 bits keeps a negative address from turning
    // into a large unsigned one.
    if (address >= static_cast<int64_t>(reg->address) &&
        address < static_cast<int64_t>(reg->address) + reg->count) {
      return reg;
    }
  }
  return nullptr;
}

const tpx4field_s* Tpx4Connection::selectField(const char* name) {
  return findExactName(TPX4_FIELD, name);
}

// Exact name or unique prefix. A failure leaves nothing selected; info then lists the candidates,
// or stays as it was for a text shorter than kMinPrefix.
bool Tpx4Connection::selectRegister(const char* name, std::string& info) {
  _pCurrentField = nullptr;
  _pCurrentReg = findNameOrPrefix(TPX4_REG, name ? name : "", kMinPrefix, &info);
  if (!_pCurrentReg) return false;
  info = regInfoString(_pCurrentReg, true, true, 0);
  return true;
}

bool Tpx4Connection::selectRegister(int address, std::string& info) {
  _pCurrentField = nullptr;
  _pCurrentReg = selectRegister(address);
  // Here a failure leaves info untouched, as an address has no candidates to offer.
  if (!_pCurrentReg) return false;
  info = regInfoString(_pCurrentReg, true, true, 0);
  return true;
}

bool Tpx4Connection::selectField(const char* name, std::string& info) {
  _pCurrentReg = nullptr;
  const std::string text = name ? name : "";
  _pCurrentField = findNameOrPrefix(TPX4_FIELD, text, kMinPrefix, &info);
  if (!_pCurrentField) {
    // For so short a text findNameOrPrefix() wrote no list, so none is continued here either.
    if (text.size() < kMinPrefix) return false;
    // The suggestions go on with the fields that hold the text further on.
    for (const tpx4field_s* field = TPX4_FIELD; field->name[0] != '\0'; ++field) {
      // Names that begin with the text are already in info; leaving them out avoids listing them
      // twice.
      if (!startsWith(field->name, text) && std::strstr(field->name, text.c_str())) {
        info += std::string(field->name) + "\n";
      }
    }
    return false;
  }
  // Selects the register around the field too, so regName() and regAddress() answer for it.
  _pCurrentReg = selectRegister(static_cast<int>(_pCurrentField->address));
  info = fieldInfoString(_pCurrentField, true, true, 0);
  return true;
}

// The verbose form shows the base address and ignores instance and withDescription; the short form
// shows the address of the given instance.
std::string Tpx4Connection::regInfoString(const tpx4reg_s* reg, bool verbose,
                                          bool withDescription, int instance) {
  if (!reg) return "";
  std::ostringstream s;
  const std::string times = " (" + std::to_string(reg->count) + "x)";
  if (verbose) {
    s << "name=" << reg->name << " " << (reg->count > 1 ? "(base)" : "") << "address=0x"
      << hex(reg->address, 4) << " bytes=" << reg->width << (reg->count > 1 ? times : "")
      << " \"" << reg->description << "\"";
    return s.str();
  }
  s << std::left << std::setw(24) << reg->name << " 0x" << hex(reg->address + instance, 4) << " "
    << std::right << std::setw(3) << reg->width << "B" << std::left << std::setw(8)
    << (reg->count < 2 ? "" : times);
  if (withDescription) s << " \"" << reg->description << "\"";
  return s.str();
}

std::string Tpx4Connection::fieldInfoString(const tpx4field_s* field, bool verbose,
                                            bool withDescription, int instance) {
  if (!field) return "";
  std::ostringstream s;
  const std::string times = " (" + std::to_string(field->count) + "x)";
  std::string range = " [";
  // The high bit comes first: offset 4 with 3 bits gives [6:4], while a single bit gives just [4].
  if (field->bitCount > 1) range += std::to_string(field->bitOffset + field->bitCount - 1) + ":";
  range += std::to_string(field->bitOffset) + "]";
  if (verbose) {
    s << "name=" << field->name << " " << (field->count > 1 ? "(base)" : "") << "address=0x"
      << hex(field->address, 4) << (field->count > 1 ? times : "")
      << (field->readOnly ? " R" : " RW") << " bits=" << field->bitCount << range
      << "\n       \"" << field->description << "\"";
    return s.str();
  }
  // A name over 40 characters has already pushed the columns to the right, so the range is then
  // printed without padding.
  const bool padded = std::strlen(field->name) <= 40;
  s << std::left << std::setw(40) << field->name << " 0x" << hex(field->address + instance, 4)
    << (field->readOnly ? " R  " : " RW ") << std::right << std::setw(4) << field->bitCount << "b"
    << std::setw(padded ? 10 : 0) << range << (field->count > 1 ? times : "");
  if (withDescription) s << " \"" << field->description << "\"";
  return s.str();
}

void Tpx4Connection::listAllRegisters() {
  // Static, so there is no connection whose out() could be used; the list goes to std::cout.
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    std::cout << regInfoString(reg, false, true, 0) << "\n";
  }
  std::cout.flush();
}

void Tpx4Connection::listAllBitfields() {
  for (const tpx4field_s* field = TPX4_FIELD; field->name[0] != '\0'; ++field) {
    std::cout << fieldInfoString(field, false, true, 0) << "\n";
  }
  std::cout.flush();
}

// With nothing selected, also after a failed selection, these return an empty name, 0 for counts
// and sizes, and -1 for the address.
std::string Tpx4Connection::regName() { return _pCurrentReg ? _pCurrentReg->name : ""; }
int Tpx4Connection::regCount() { return _pCurrentReg ? _pCurrentReg->count : 0; }
int Tpx4Connection::regAddress() {
  return _pCurrentReg ? static_cast<int>(_pCurrentReg->address) : -1;
}
int Tpx4Connection::regBytes() { return _pCurrentReg ? _pCurrentReg->width : 0; }
std::string Tpx4Connection::fieldName() { return _pCurrentField ? _pCurrentField->name : ""; }
int Tpx4Connection::fieldBits() { return _pCurrentField ? _pCurrentField->bitCount : 0; }

}  // namespace orvan4
