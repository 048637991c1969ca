/*
 * Reads and writes the registers and bitfields of one Timepix4 chip through gRPC calls to its
 * board. Access by name goes through the two tables to an address and a bit range, then to raw
 * register calls; changing a field reads the whole register, edits it and writes it back.
 * readRegs() fills a snapshot that the display methods print without further board calls. The
 * readout mode comes from a direct call or a background query, and packets from a server stream
 * that must be opened before reading and is ended by closing it.
 */
#include "Tpx4Connection.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "TableLookup.h"

namespace orvan4 {

namespace {

// Bit 0 is the least significant bit of byte 0, the order in which readReg() stores a value. Bit
// 13 is bit 5 (13 & 7) of byte 1 (13 >> 3). The range is not checked, so bytes must reach that
// far.
bool getBit(const uint8_t* bytes, int bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1; }

// Numbers bits as getBit() does and leaves the other seven bits of the byte alone. Bit 10 gives
// byte 1 and m = 0x04; switching it off ANDs the byte with 0xFB.
void setBit(uint8_t* bytes, int bit, bool on) {
  const uint8_t m = static_cast<uint8_t>(1u << (bit & 7));
  if (on) {
    bytes[bit >> 3] |= m;
  } else {
    bytes[bit >> 3] &= static_cast<uint8_t>(~m);
  }
}

// Bits from 64 up read as 0, because shifting a 64-bit value that far is undefined. In putBits()
// this clears the positions beyond the value when mask is 0, and leaves them alone when a mask is
// given.
bool valueBit(uint64_t value, int64_t bit) { return bit < 64 && ((value >> bit) & 1); }

// Sets bitCount bits of a register value from bit firstBit on, none at or
// beyond bit limit, to the low bits of value; a mask other than 0 leaves
// the bits it does not hold as they are.
void putBits(uint8_t* reg, int64_t limit, int64_t firstBit, int64_t bitCount, uint64_t value,
             uint64_t mask) {
  // The stop at limit keeps a bit range that runs past the register buffer from writing outside
  // it; the bits beyond are dropped without an error.
  for (int64_t k = 0; k < bitCount && firstBit + k < limit; ++k) {
    // value and mask are both counted from the start of the field, not of the register. For a
    // field at bit 6 with 2 bits and value 2, mask 0 clears bit 6 and sets bit 7; mask 2 sets bit
    // 7 and leaves bit 6 as it was.
    if (mask == 0 || valueBit(mask, k)) {
      setBit(reg, static_cast<int>(firstBit + k), valueBit(value, k));
    }
  }
}

// Copies bitCount bits from bit firstBit of a register value: into data
// (bit j to bit j mod 8 of byte j div 8, when data is given) and, for at most
// 64 bits, into the returned value.
uint64_t extractBits(const uint8_t* reg, int firstBit, int bitCount, uint8_t* data) {
  // The loop below sets one bits and skips zeros, so data has to start cleared. The size is
  // rounded up to whole bytes, 29 bits taking 4, and data must have that much room.
  if (data) std::memset(data, 0, (bitCount + 7) / 8);
  uint64_t value = 0;
  for (int j = 0; j < bitCount; ++j) {
    if (!getBit(reg, firstBit + j)) continue;
    if (data) setBit(data, j, true);
    // For wider items j would reach 64 and the shift would be undefined. The returned value then
    // stays 0, and data is the sole carrier of the result.
    if (bitCount <= 64) value |= uint64_t(1) << j;
  }
  return value;
}

// Rows the snapshot never reads: reading them takes packets away or has no
// meaning (write-only broadcast).
bool neverInSnapshot(const char* name) {
  // Whole names are compared, so a row renamed in TPX4_REG has to be renamed here as well;
  // otherwise the snapshot would start reading it.
  return std::strcmp(name, "REG_PACKETREADBOTTOM") == 0 ||
         std::strcmp(name, "REG_PACKETREADTOP") == 0 ||
         std::strcmp(name, "REG_SP_BROADCAST") == 0 ||
         std::strcmp(name, "REG_PIXEL_BROADCAST") == 0;
}

// These two rows have 3584 instances each. readRegs() makes one board call per instance, so
// leaving them out of a full snapshot saves 7168 calls.
bool isPixelGroup(const char* name) {
  return std::strcmp(name, "REG_PIXEL_GR_TOP") == 0 || std::strcmp(name, "REG_PIXEL_GR_BOT") == 0;
}

// An empty text matches any name, since strncmp() over 0 characters finds no difference.
bool startsWith(const char* name, const std::string& text) {
  return std::strncmp(name, text.c_str(), text.size()) == 0;
}

// n bytes as " XX" each, in either order, with a line break after every
// 32nd byte but the last.
void writeBytes(std::ostream& s, const uint8_t* bytes, int n, bool mostSignificantFirst) {
  // The stream must already be set to hex with fill '0'. For n = 64 a line break follows byte 32
  // but not byte 64. The cast to unsigned below makes the stream print a number, where a uint8_t
  // would come out as a character.
  for (int k = 0; k < n; ++k) {
    const uint8_t b = mostSignificantFirst ? bytes[n - 1 - k] : bytes[k];
    s << " " << std::setw(2) << static_cast<unsigned>(b);
    if ((k + 1) % 32 == 0 && k + 1 < n) s << "\n";
  }
}

}  // namespace

// Cursor into the register table, moved by the lookups that take an info text and read by
// regName(), regCount() and their neighbours. It is static, so the objects of this class share one
// cursor: a selection and the getter calls that belong to it must not be interleaved with another
// selection.
const tpx4reg_s* Tpx4Connection::_pCurrentReg = nullptr;
// While this is set, _pCurrentReg is the register that holds the field. Selecting a register
// clears it.
const tpx4field_s* Tpx4Connection::_pCurrentField = nullptr;

// Without a connection no stub is made, and the empty tpx4Stub_ is what makes checkTimepix4() turn
// later calls away.
Tpx4Connection::Tpx4Connection(const std::string& address, int chipIndex, std::ostream& out)
    : Orvan4Connection(address, out), chipIndex_(chipIndex) {
  if (isConnected()) tpx4Stub_ = orvan4::rpc::Timepix4::NewStub(channel());
}

// The background query goes first, because its callback uses the stub and the chip index of this
// object. After that an open packet stream is cancelled and finished while its reader and context
// still exist.
Tpx4Connection::~Tpx4Connection() {
  modeQuery_.reset();
  closeScPacketStream();
}

// Stands before the board calls so that an empty stub is never dereferenced: the caller's name
// goes to notConnected() and the caller gives up. It tells that a stub exists, not that the board
// answers.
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
  // A reply longer than the buffer is cut to capacity, and a negative capacity counts as 0.
  const int stored = std::min(n, std::max(capacity, 0));
  // Copying starts at the end of the reply, so buffer[0] gets the least significant byte: the
  // reply 12 34 is stored as 34 12. When the reply is too long for the buffer, its low-order bytes
  // are kept and the most significant ones left out.
  for (int k = 0; k < stored; ++k) buffer[k] = static_cast<uint8_t>(data[n - 1 - k]);
  *size = n;
  // *size is the length of the reply, not of the copy, and may therefore exceed capacity. Callers
  // use it to notice a register of another width, and must limit it before taking it as a buffer
  // length.
  return succeeded(status, where);
}

// The bytes are reversed in place, so the caller's buffer is in wire order afterwards and no
// longer holds the register value as readReg() would store it. The callers in this file pass local
// arrays that they do not use again.
bool Tpx4Connection::writeReg(int address, uint8_t* buffer, int size) {
  const std::string where = "Timepix4::WriteReg(addr=0x" + hex(static_cast<uint32_t>(address), 1);
  // Both refusals come before the reversal, so they leave the buffer unchanged. A negative size
  // would otherwise give std::reverse() an end before its start.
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

// Puts the four bytes together with b[0] lowest: 78 56 34 12 gives 0x12345678. They are widened to
// uint32_t before the shifts, because a top byte of 0x80 or more would not fit a signed int when
// shifted by 24.
bool Tpx4Connection::readReg32(int address, int* value) {
  uint8_t b[4] = {};
  int size = 0;
  *value = 0;
  // The capacity of 4 protects b from a wider register. The length test then rejects replies of
  // any other size, and *value stays 0.
  if (!readReg(address, b, &size, 4) || size != 4) return false;
  *value = static_cast<int>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                            uint32_t(b[3]) << 24);
  return true;
}

// The result lies between 0 and 65535, since the bytes are unsigned and no sign is extended: FF FF
// gives 65535, not -1.
bool Tpx4Connection::readReg16(int address, int* value) {
  uint8_t b[2] = {};
  int size = 0;
  *value = 0;
  if (!readReg(address, b, &size, 2) || size != 2) return false;
  *value = b[0] | b[1] << 8;
  return true;
}

// Going through uint32_t keeps the bit pattern of a negative value: -2 becomes FE FF FF FF here,
// and writeReg() sends it as FF FF FF FE.
bool Tpx4Connection::writeReg32(int address, int value) {
  const uint32_t v = static_cast<uint32_t>(value);
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return writeReg(address, b, 4);
}

// Bits 16 and up are dropped without an error, so 0x12345 is written as 0x2345.
bool Tpx4Connection::writeReg16(int address, int value) {
  const uint32_t v = static_cast<uint32_t>(value);
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return writeReg(address, b, 2);
}

// ---- items ----

bool Tpx4Connection::findItem(const std::string& name, int index, Item* item) {
  // Registers are tried before fields. A register covers its whole width, so REG_SP_BOT with 48
  // bytes gives 384 bits from bit 0. A field keeps its own bit range but takes the width of the
  // register that holds it: RO_CTRL_BOT_NCHANNELS gives address 0x4204, width 2, first bit 6 and 2
  // bits.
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

// Reads the whole register at address + index and cuts the item out of it. An item of more than 64
// bits needs data with (bitCount + 7) / 8 bytes of room, 512 for PIXEL_BOT_PIXEL_COLUMN_CONFIG.
// The outputs may be null and are written on success alone, so after a failure they hold what the
// caller put there.
bool Tpx4Connection::readItem(const std::string& name, int index, int* bitCount,
                              uint64_t* value, uint8_t* data) {
  Item item;
  if (!findItem(name, index, &item)) return false;
  // Zeroed so that bits a short reply does not cover read as 0.
  uint8_t reg[kMaxRegBytes] = {};
  int size = 0;
  if (!readReg(item.address + index, reg, &size)) return false;
  // Without data the wide value would be lost, and the 0 that extractBits() returns for it would
  // look like a real reading.
  if (item.bitCount > 64 && !data) return false;
  const uint64_t v = extractBits(reg, item.firstBit, item.bitCount, data);
  if (bitCount) *bitCount = item.bitCount;
  if (value) *value = v;
  return true;
}

// Hands back the low 32 bits of the value, so a 32-bit item reading 0xFFFFFFFF arrives as -1. For
// wider items the rest has to be taken from data.
bool Tpx4Connection::readItem(const std::string& name, int index, int* bitCount, int* value,
                              uint8_t* data) {
  uint64_t v = 0;
  if (!readItem(name, index, bitCount, &v, data)) return false;
  if (value) *value = static_cast<int>(static_cast<uint32_t>(v));
  return true;
}

// Reads instance 0. A null name is replaced first, because building a std::string from a null
// pointer is undefined.
bool Tpx4Connection::readItem(const char* name, int* value) {
  return readItem(std::string(name ? name : ""), 0, nullptr, value, nullptr);
}

// A whole register with mask 0 is written at once, as none of its old bits survive. A field or a
// masked write reads the register first, so that the neighbouring bits go back unchanged. Read and
// write are two separate board calls: callers on several threads must take turns on one register.
bool Tpx4Connection::writeItem(const std::string& name, int index, uint64_t value,
                               uint64_t mask) {
  Item item;
  if (!findItem(name, index, &item)) return false;
  uint8_t reg[kMaxRegBytes] = {};
  // Starts as the width in the table; a preceding read replaces it with the length the board
  // reported, and that many bytes are written back.
  int length = item.width;
  if (!item.isRegister || mask != 0) {
    if (!readReg(item.address + index, reg, &length)) return false;
  }
  // readReg() may report more bytes than it stored, so the length is cut to the buffer before
  // writeReg() reads from it.
  length = std::min(length, kMaxRegBytes);
  // The value carries 64 bits at most. Writing a wider register with mask 0 clears the rest:
  // REG_SP_BOT gets value in bits 0 to 63 and zeros in bits 64 to 383.
  putBits(reg, std::min(8 * item.width, 8 * kMaxRegBytes), item.firstBit, item.bitCount, value,
          mask);
  return writeReg(item.address + index, reg, length);
}

bool Tpx4Connection::writeItem(const std::string& name, uint64_t value, uint64_t mask) {
  return writeItem(name, 0, value, mask);
}

// Writes value into one subfield of an item or repeats it up to the item's end. Stride 0 writes
// the subfield at subfieldIndex alone, 1 also those after it, and n each n-th from there. On a
// 16-bit item with 4-bit subfields, index 1 and stride 2 write at bits 4 and 12. The mask applies
// within a subfield and is the same for each.
bool Tpx4Connection::writeItemSubfield(const std::string& name, int index, uint64_t value,
                                       uint64_t mask, int subfieldBits, int subfieldIndex,
                                       int stride) {
  Item item;
  // A subfield below one bit would never advance; a negative subfield index
  // would reach below the item.
  if (subfieldBits < 1 || subfieldIndex < 0 || !findItem(name, index, &item)) return false;
  uint8_t reg[kMaxRegBytes] = {};
  int length = 0;
  // The register is read first because the bits between and around the subfields must go back as
  // they were.
  if (!readReg(item.address + index, reg, &length)) return false;
  length = std::min(length, kMaxRegBytes);
  const int64_t limit = std::min(8 * item.width, 8 * kMaxRegBytes);
  const int64_t end = item.firstBit + item.bitCount;
  // Computed in 64 bits, since a large index times the subfield size could overflow an int. A
  // start at or beyond end skips the loop, and the register is then written back as it was read.
  int64_t p = item.firstBit + int64_t(subfieldIndex) * subfieldBits;
  while (p < end) {
    putBits(reg, limit, p, subfieldBits, value, mask);
    p += subfieldBits;
    if (stride == 0) break;
    // p already stands behind the subfield just written, so stride - 1 more are skipped.
    if (stride > 1) p += int64_t(stride - 1) * subfieldBits;
  }
  return writeReg(item.address + index, reg, length);
}

// ---- snapshot ----

bool Tpx4Connection::readRegs(bool skipPixelGroups, int index) {
  // Builds the snapshot in two passes: first one record per register instance, then the packed
  // copy of them in regContentsData_. Both are emptied before the connection is checked, so a call
  // without a connection leaves an empty snapshot and not the one before.
  regContents_.clear();
  regContentsData_.clear();
  if (!checkTimepix4("readRegs()")) return false;
  bool ok = true;
  // Both tables end with a row whose name is empty, and the loops over them depend on that row.
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    // Skipped rows get no record at all; displayAllRegs() shows them as not read, and the packed
    // data lacks them.
    if (neverInSnapshot(reg->name) || (skipPixelGroups && isPixelGroup(reg->name))) continue;
    int first = 0, last = reg->count - 1;
    // With -1 all instances are read, otherwise one per row, falling back to instance 0 where the
    // row has no such instance. Index 5 reads REG_COL_MASK_BOT at 0x4D05 but REG_CHIP_ID at
    // 0x9000.
    if (index != -1) first = last = (index >= 0 && index < reg->count) ? index : 0;
    for (int instance = first; instance <= last; ++instance) {
      // A fresh zeroed record: a failed read never repeats earlier bytes.
      tpx4regcontent_s record{reg->address + instance, std::vector<uint8_t>(reg->width, 0)};
      int size = 0;
      if (!readReg(static_cast<int>(record.address), record.bytes.data(), &size, reg->width)) {
        // A failed read does not end the snapshot. Its record is still stored, so zeros in a
        // record may mean a failure, which shows in the return value.
        ok = false;
      } else if (size != reg->width) {
        // Reported, but without effect on the return value. The record keeps the width of the
        // table: a short reply leaves its upper bytes 0, a long one was cut by the capacity given
        // to readReg().
        failure("readRegs()", "size mismatch, got " + std::to_string(size) + " expected " +
                                  std::to_string(reg->width) + ", register: " + reg->name);
      }
      regContents_.push_back(std::move(record));
    }
  }
  for (const tpx4regcontent_s& record : regContents_) {
    const uint32_t count = static_cast<uint32_t>(record.bytes.size());
    const size_t pos = regContentsData_.size();
    // A packed record is a 4-byte address, a 4-byte byte count and the bytes, filled up with zeros
    // to a multiple of 8. A 2-byte register takes 8 + 8 = 16 bytes, a 48-byte one 8 + 48 = 56, so
    // records start at multiples of 8. The count is the length without the filling.
    regContentsData_.resize(pos + 8 + (count + 7) / 8 * 8, 0);
    for (int k = 0; k < 4; ++k) {
      regContentsData_[pos + k] = static_cast<uint8_t>(record.address >> (8 * k));
      regContentsData_[pos + 4 + k] = static_cast<uint8_t>(count >> (8 * k));
    }
    std::copy(record.bytes.begin(), record.bytes.end(), regContentsData_.begin() + pos + 8);
  }
  return ok;
}

// Prints the records in the order they were read, with the least significant byte first, the
// reverse of displayAllRegs(). A negative limit means no limit; records = 0 leaves the heading
// alone, and bytesPerRecord = 0 the addresses.
void Tpx4Connection::displayRegContents(int records, int bytesPerRecord) {
  std::ostringstream s;
  s << "Reg Contents (size=" << regContents_.size() << ")\n";
  // Set after the heading, which therefore gives the number of records in decimal. The flags
  // belong to the local stream and do not reach out().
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

// Searches for the address of the instance itself, not of its row. Null means that the last
// readRegs() made no record for it. The pointer leads into regContents_ and is valid until the
// next readRegs().
const tpx4regcontent_s* Tpx4Connection::findContent(uint32_t address) const {
  for (const tpx4regcontent_s& record : regContents_) {
    if (record.address == address) return &record;
  }
  return nullptr;
}

// Prints one line per table row from the snapshot alone. The index has to match the one given to
// readRegs(): after a snapshot with index 5, a display with index 0 finds no record for rows with
// more than five instances and calls them not read.
void Tpx4Connection::displayAllRegs(int index) {
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setfill('0');
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    const int instance = (index >= 0 && index < reg->count) ? index : 0;
    s << regInfoString(reg, false, false, instance);
    const tpx4regcontent_s* record = findContent(reg->address + instance);
    if (!record) {
      s << " <<not read>>";
    } else if (record->bytes.size() <= 8) {
      s << " 0x";
      // Goes from the last byte down, so that the bytes 34 12 print as 0x1234. The test comes
      // before the decrement, which ends the loop after index 0 although k is unsigned.
      for (size_t k = record->bytes.size(); k-- > 0;) {
        s << std::setw(2) << static_cast<unsigned>(record->bytes[k]);
      }
    } else {
      s << "\n";
      // Values of more than 8 bytes start on a new line, 32 bytes to the line, most significant
      // byte first.
      writeBytes(s, record->bytes.data(), static_cast<int>(record->bytes.size()), true);
    }
    s << "\n";
  }
  out() << s.str() << std::flush;
}

// Cuts each field out of the record of its register, so it too depends on an earlier readRegs()
// with a matching index. Fields of up to 64 bits appear in hex and decimal, wider ones as bytes
// with the least significant first.
void Tpx4Connection::displayAllFields(int index) {
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setfill('0');
  // One buffer serves all fields, because extractBits() clears the part it is going to fill. The
  // widest fields of the table, with 4096 bits, need 512 bytes of it.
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
      const uint64_t value = extractBits(record->bytes.data(), field->bitOffset, n, data);
      if (n > 64) {
        s << "\n";
        writeBytes(s, data, (n + 7) / 8, false);
      } else {
        // (n + 3) / 4 rounds up to whole hex digits: a 14-bit field gets four, a single bit one.
        // The stream must return to hex at the end, or the next field's value would be printed in
        // decimal behind its 0x.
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
  // Answers from the stored configuration if there is one for this chip, so a mode changed on the
  // board since then is not noticed here. A stored reply with another chip index does not count,
  // and the board is asked.
  if (readoutConfig_ && readoutConfig_->idx() == chipIndex_) return readoutConfig_->mode();
  return readoutModeFresh();
}

// Asks the board on the calling thread and stores the reply for readoutMode(). A failure removes
// the stored configuration, so readoutMode() asks again next time and does not repeat an outdated
// answer.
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
    readoutConfig_.reset();
    return 99;
  }
  return readoutConfig_->mode();
}

// The return value tells whether there is a result, not whether it is good: true with *mode = 99
// means no stub or a failed call, false that ask() had no answer within the bound. The
// configuration stored for readoutMode() is not touched.
bool Tpx4Connection::readoutModeWithin(std::chrono::milliseconds bound, int* mode) {
  *mode = 99;
  const char* const where = "Timepix4::ReadoutGetConfig()";
  if (!checkTimepix4(where)) return true;
  BackgroundQuery* query;
  {
    // Covers the creation of the query and the copy of its pointer. The wait in ask() runs without
    // this mutex, so one waiting caller does not keep others from getting the pointer.
    std::lock_guard<std::mutex> lock(modeQueryMutex_);
    if (!modeQuery_) {
      // The callback has a request and a reply of its own, so a call still going on after the
      // bound shares no message object with readoutModeFresh(). It captures this, which is why the
      // destructor disposes of the query first.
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
  // Called for its handling of a failed status; the result is not needed, since answer.value is 99
  // in that case.
  succeeded(answer.status, where);
  *mode = answer.value;
  return true;
}

// The reply carries no data, so the status of the call alone decides the result.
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
  // An open stream is left as it is. Since this method returns nothing, a failed start shows in
  // readScPackets(), which finds no reader and returns 0.
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (streamReader_) return;  // a call context serves one call only
  if (!checkTimepix4("Timepix4::PacketReadout()")) return;
  if (!mayCall()) {
    failure("Timepix4::PacketReadout()", notAnswering().error_message());
    return;
  }
  orvan4::rpc::ChipIndex request;
  request.set_idx(chipIndex_);
  // Kept in a member because a context has to live as long as its call, and closeScPacketStream()
  // cancels the stream through it.
  streamContext_ = std::make_unique<grpc::ClientContext>();
  streamReader_ = tpx4Stub_->PacketReadout(streamContext_.get(), request);
}

// Waits for one message and copies its 64-bit packets. The result is the number of bytes stored; 0
// stands for no stream, a stream that is closing or has ended, another read under way, or nothing
// to store. messageBytes tells how much there was: 5 packets with a capacity of 20 return 16 and
// set it to 40.
int Tpx4Connection::readScPackets(uint8_t* buffer, size_t capacity,
                                  size_t* messageBytes) {
  if (messageBytes) *messageBytes = 0;
  std::unique_lock<std::mutex> lock(streamMutex_);
  // gRPC does not allow two Read() calls on one reader at the same time; streamReading_ turns the
  // second caller away.
  if (!streamReader_ || streamClosing_ || streamReading_) return 0;
  // The pointer stays valid without the lock, because closeScPacketStream() waits for
  // streamReading_ to be cleared before it destroys the reader.
  grpc::ClientReader<orvan4::rpc::Tpx4Packets>* reader = streamReader_.get();
  streamReading_ = true;
  // Read() blocks until the board sends something. Holding the mutex meanwhile would keep
  // closeScPacketStream() from ever reaching its cancel.
  lock.unlock();
  orvan4::rpc::Tpx4Packets message;
  const bool got = reader->Read(&message);
  lock.lock();
  streamReading_ = false;
  streamIdle_.notify_all();
  // The stream has ended or was cancelled. The reader stays in place, so openScPacketStream()
  // starts a new stream only after closeScPacketStream() has removed this one.
  if (!got) return 0;
  if (messageBytes) *messageBytes = 8 * static_cast<size_t>(message.packets_size());
  // Whole words only, as many as fit; the rest of the message is dropped.
  const size_t words = std::min<size_t>(message.packets_size(), capacity / 8);
  for (size_t k = 0; k < words; ++k) {
    const uint64_t word = message.packets(static_cast<int>(k));
    // memcpy() puts no demand on the alignment of buffer; the word is stored in the byte order of
    // the host.
    std::memcpy(buffer + 8 * k, &word, 8);
  }
  return static_cast<int>(8 * words);
}

// Cancels, waits for a reader to come out, drains and finishes the call, then destroys the reader
// before the context it runs on. It does nothing without a stream or while another close is under
// way.
void Tpx4Connection::closeScPacketStream() {
  std::unique_lock<std::mutex> lock(streamMutex_);
  if (!streamReader_ || streamClosing_) return;
  // The wait below gives up the mutex; meanwhile this flag keeps new reads and a second close out.
  streamClosing_ = true;
  // Makes a blocked Read() return false. Without it the wait would last until the board sent a
  // message or ended the stream.
  streamContext_->TryCancel();
  streamIdle_.wait(lock, [this] { return !streamReading_; });
  orvan4::rpc::Tpx4Packets rest;
  // Messages received before the cancel are read and dropped until Read() fails, as Finish() is
  // meant for a stream with nothing left to read. The final status is ignored, because the cancel
  // is deliberate.
  while (streamReader_->Read(&rest)) {
  }
  streamReader_->Finish();
  streamReader_.reset();
  streamContext_.reset();
  streamClosing_ = false;
}

// ---- table lookups ----

const tpx4reg_s* Tpx4Connection::selectRegister(const char* name) {
  // Takes whole names and leaves the cursor alone, so access to items does not disturb the current
  // selection.
  return findExactName(TPX4_REG, name);
}

// Finds the row whose instances cover the address. REG_COL_MASK_BOT has 14 from 0x4D00 on, so
// 0x4D0D still gives that row while 0x4D0E gives null.
const tpx4reg_s* Tpx4Connection::selectRegister(int address) {
  for (const tpx4reg_s* reg = TPX4_REG; reg->name[0] != '\0'; ++reg) {
    // Compared as signed 64-bit numbers, so a negative address lies below all rows and does not
    // turn into a large unsigned one.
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

// Accepts a prefix as well as a whole name and moves the cursor. If nothing is selected, both
// cursors are empty and info holds what findNameOrPrefix() left in it.
bool Tpx4Connection::selectRegister(const char* name, std::string& info) {
  _pCurrentField = nullptr;
  _pCurrentReg = findNameOrPrefix(TPX4_REG, name ? name : "", kMinPrefix, &info);
  if (!_pCurrentReg) return false;
  info = regInfoString(_pCurrentReg, true, true, 0);
  return true;
}

// An address inside a row selects the whole row, and the text gives its base: 0x4D05 is described
// as 0x4D00. On failure info is left as it was, but the cursor is cleared.
bool Tpx4Connection::selectRegister(int address, std::string& info) {
  _pCurrentField = nullptr;
  _pCurrentReg = selectRegister(address);
  if (!_pCurrentReg) return false;
  info = regInfoString(_pCurrentReg, true, true, 0);
  return true;
}

// On success both cursors are set, the field and the register that holds it, so the register
// getters answer too. On failure both are empty and info may hold names to choose from.
bool Tpx4Connection::selectField(const char* name, std::string& info) {
  _pCurrentReg = nullptr;
  const std::string text = name ? name : "";
  _pCurrentField = findNameOrPrefix(TPX4_FIELD, text, kMinPrefix, &info);
  if (!_pCurrentField) {
    if (text.size() < kMinPrefix) return false;
    // The suggestions go on with the fields that hold the text further on.
    for (const tpx4field_s* field = TPX4_FIELD; field->name[0] != '\0'; ++field) {
      // Names that begin with the text are left to the prefix search above. PLL_RES begins no
      // field name but occurs in GWT_CONF_BOT_PLL_RES_PLL, so that one is added here, provided the
      // text is not shorter than kMinPrefix.
      if (!startsWith(field->name, text) && std::strstr(field->name, text.c_str())) {
        info += std::string(field->name) + "\n";
      }
    }
    return false;
  }
  _pCurrentReg = selectRegister(static_cast<int>(_pCurrentField->address));
  info = fieldInfoString(_pCurrentField, true, true, 0);
  return true;
}

// The verbose form gives the base address and ignores instance and withDescription. The short form
// is laid out in columns for lists and adds instance to the address.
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
  // setw() applies to the next item alone, while left and right stay in force, hence the switching
  // between them. The longest count, " (3584x)", exactly fills its 8 columns, so the text after it
  // stays aligned.
  s << std::left << std::setw(24) << reg->name << " 0x" << hex(reg->address + instance, 4) << " "
    << std::right << std::setw(3) << reg->width << "B" << std::left << std::setw(8)
    << (reg->count < 2 ? "" : times);
  if (withDescription) s << " \"" << reg->description << "\"";
  return s.str();
}

// Has the same two forms as regInfoString(), with the bit range and R or RW added.
std::string Tpx4Connection::fieldInfoString(const tpx4field_s* field, bool verbose,
                                            bool withDescription, int instance) {
  if (!field) return "";
  std::ostringstream s;
  const std::string times = " (" + std::to_string(field->count) + "x)";
  std::string range = " [";
  // The highest bit comes first, and a single bit has no colon: offset 6 with 2 bits gives [7:6],
  // offset 9 with 1 bit gives [9].
  if (field->bitCount > 1) range += std::to_string(field->bitOffset + field->bitCount - 1) + ":";
  range += std::to_string(field->bitOffset) + "]";
  if (verbose) {
    s << "name=" << field->name << " " << (field->count > 1 ? "(base)" : "") << "address=0x"
      << hex(field->address, 4) << (field->count > 1 ? times : "")
      << (field->readOnly ? " R" : " RW") << " bits=" << field->bitCount << range
      << "\n       \"" << field->description << "\"";
    return s.str();
  }
  // A longer name pushes the rest of the line to the right, as setw() does not cut it. Printing
  // the range unpadded makes up for part of that: FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE is
  // 4 characters too long, and " [31:0]" without padding saves 3.
  const bool padded = std::strlen(field->name) <= 40;
  s << std::left << std::setw(40) << field->name << " 0x" << hex(field->address + instance, 4)
    << (field->readOnly ? " R  " : " RW ") << std::right << std::setw(4) << field->bitCount << "b"
    << std::setw(padded ? 10 : 0) << range << (field->count > 1 ? times : "");
  if (withDescription) s << " \"" << field->description << "\"";
  return s.str();
}

// Needs no board, since the table supplies the text. It prints to std::cout, not to out(), and
// gives the address of instance 0.
void Tpx4Connection::listAllRegisters() {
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

// The getters from here on describe the last selection. Without one, names are empty and counts
// and sizes 0.
std::string Tpx4Connection::regName() { return _pCurrentReg ? _pCurrentReg->name : ""; }
int Tpx4Connection::regCount() { return _pCurrentReg ? _pCurrentReg->count : 0; }
// Gives the base address of the row even if an address further inside it was selected; -1 stands
// for no selection.
int Tpx4Connection::regAddress() {
  return _pCurrentReg ? static_cast<int>(_pCurrentReg->address) : -1;
}
int Tpx4Connection::regBytes() { return _pCurrentReg ? _pCurrentReg->width : 0; }
// Empty after a register was selected, since that clears the field cursor.
std::string Tpx4Connection::fieldName() { return _pCurrentField ? _pCurrentField->name : ""; }
int Tpx4Connection::fieldBits() { return _pCurrentField ? _pCurrentField->bitCount : 0; }

// ---- tables ----

// Timepix4 registers: address of instance 0, name, instances, bytes each.
const tpx4reg_s TPX4_REG[] = {
    {0x4000, "REG_ROUTER_BOT", 4, 2, "Readout router channel enables, bottom"},
    {0xC000, "REG_ROUTER_TOP", 4, 2, "Readout router channel enables, top"},
    {0x4202, "REG_FRAME_WAIT_TIME_BOT", 1, 4, "Frame readout wait time, bottom"},
    {0x4203, "REG_PACKETREADBOTTOM", 1, 32, "Packet readout bottom"},
    {0x4204, "REG_RO_CTRL_BOT", 1, 2, "Readout control, bottom"},
    {0x4205, "REG_CLK_GEN_BOT", 1, 2, "Clock generator configuration, bottom"},
    {0x4206, "REG_MATRIX_CRW_BOT", 1, 2, "Matrix column readout window, bottom"},
    {0x4207, "REG_GWT_CONF_BOT", 1, 4, "Serialiser (GWT) configuration, bottom"},
    {0x4208, "REG_GWT_CONF_BOT_PLL", 1, 4, "Serialiser PLL configuration, bottom"},
    {0x4209, "REG_GWT_CONF_BOT_DLL", 1, 4, "Serialiser DLL configuration, bottom"},
    {0x4300, "REG_PLL_BOT_CONF", 1, 4, "PLL configuration, bottom"},
    {0x4B00, "REG_SQR_WAVE_BOT", 2, 4, "External square wave pattern, bottom"},
    {0x4B02, "REG_PRBS_BOT", 1, 4, "Pseudo-random bit sequence test, bottom"},
    {0x4B03, "REG_PRTP_DATA_BOT", 2, 4, "Pseudo-random test pattern data, bottom"},
    {0x4B05, "REG_PRTP_SEED_A_BOT", 2, 4, "Pseudo-random test pattern seed A, bottom"},
    {0x4B07, "REG_PRTP_SEED_B_BOT", 2, 4, "Pseudo-random test pattern seed B, bottom"},
    {0x4B09, "REG_PRTP_EN_BOT", 1, 2, "Pseudo-random test pattern enable, bottom"},
    {0x4C00, "REG_PCSTX_TESTMODE_BOT", 1, 2, "Transmitter test mode, bottom"},
    {0x4C01, "REG_PCSTX_CTRL_BOT", 1, 2, "Transmitter control, bottom"},
    {0x4C02, "REG_STATUS_MON_BOT", 1, 2, "Status monitor, bottom"},
    {0x4C03, "REG_PPROC_BOT", 1, 2, "Packet processor, bottom"},
    {0x4C04, "REG_PULL_TERM_BOT", 1, 2, "Pad pull-ups and terminations, bottom"},
    {0x4C05, "REG_SLVS_BOT", 1, 2, "SLVS transmitter current, bottom"},
    {0x4C06, "REG_TESTOUTSEL_BOT", 1, 2, "Test output selection, bottom"},
    {0x4C07, "REG_FUSEBLOW_DATA_BOT", 1, 4, "Fuse blow data, bottom"},
    {0x4C08, "REG_FUSE_CONF_BOT", 1, 2, "Fuse configuration, bottom"},
    {0x4D00, "REG_COL_MASK_BOT", 14, 2, "Column mask, bottom"},
    {0x4D20, "REG_PERIP_CMD_BOT", 1, 2, "Periphery command, bottom"},
    {0x4D21, "REG_CHIP_ID_BOT", 1, 4, "Chip identifier, bottom"},
    {0x4D22, "REG_GWT_SNAPSHOT_BOT", 1, 2, "Serialiser lock snapshot, bottom"},
    {0xC202, "REG_FRAME_WAIT_TIME_TOP", 1, 4, "Frame readout wait time, top"},
    {0xC203, "REG_PACKETREADTOP", 1, 32, "Packet readout top"},
    {0xC204, "REG_RO_CTRL_TOP", 1, 2, "Readout control, top"},
    {0xC205, "REG_CLK_GEN_TOP", 1, 2, "Clock generator configuration, top"},
    {0xC206, "REG_MATRIX_CRW_TOP", 1, 2, "Matrix column readout window, top"},
    {0xC300, "REG_PLL_TOP_CONF", 1, 4, "PLL configuration, top"},
    {0xC207, "REG_GWT_CONF_TOP", 1, 4, "Serialiser (GWT) configuration, top"},
    {0xC208, "REG_GWT_CONF_TOP_PLL", 1, 4, "Serialiser PLL configuration, top"},
    {0xC209, "REG_GWT_CONF_TOP_DLL", 1, 4, "Serialiser DLL configuration, top"},
    {0xCB00, "REG_SQR_WAVE_TOP", 2, 4, "External square wave pattern, top"},
    {0xCB02, "REG_PRBS_TOP", 1, 4, "Pseudo-random bit sequence test, top"},
    {0xCB03, "REG_PRTP_DATA_TOP", 2, 4, "Pseudo-random test pattern data, top"},
    {0xCB05, "REG_PRTP_SEED_A_TOP", 2, 4, "Pseudo-random test pattern seed A, top"},
    {0xCB07, "REG_PRTP_SEED_B_TOP", 2, 4, "Pseudo-random test pattern seed B, top"},
    {0xCB09, "REG_PRTP_EN_TOP", 1, 2, "Pseudo-random test pattern enable, top"},
    {0xCC00, "REG_PCSTX_TESTMODE_TOP", 1, 2, "Transmitter test mode, top"},
    {0xCC01, "REG_PCSTX_CTRL_TOP", 1, 2, "Transmitter control, top"},
    {0xCC02, "REG_STATUS_MON_TOP", 1, 2, "Status monitor, top"},
    {0xCC03, "REG_PPROC_TOP", 1, 2, "Packet processor, top"},
    {0xCC04, "REG_PULL_TERM_TOP", 1, 2, "Pad pull-ups and terminations, top"},
    {0xCC05, "REG_SLVS_TOP", 1, 2, "SLVS transmitter current, top"},
    {0xCC06, "REG_TESTOUTSEL_TOP", 1, 2, "Test output selection, top"},
    {0xCC07, "REG_FUSEBLOW_DATA_TOP", 1, 4, "Fuse blow data, top"},
    {0xCC08, "REG_FUSE_CONF_TOP", 1, 2, "Fuse configuration, top"},
    {0xCD00, "REG_COL_MASK_TOP", 14, 2, "Column mask, top"},
    {0xCD20, "REG_PERIP_CMD_TOP", 1, 2, "Periphery command, top"},
    {0xCD21, "REG_CHIP_ID_TOP", 1, 4, "Chip identifier, top"},
    {0xCD22, "REG_GWT_SNAPSHOT_TOP", 1, 2, "Serialiser lock snapshot, top"},
    {0x6000, "REG_PIXEL_BOT", 224, 512, "PixelConfigBottom"},
    {0x6100, "REG_PIXEL_GR_BOT", 3584, 32, "PixelGroupBottom"},
    {0x7000, "REG_SP_BOT", 224, 48, "SPConfigBottom"},
    {0x8000, "REG_MATRIX_CONF", 1, 2, "Matrix configuration"},
    {0x8001, "REG_PC24B", 1, 2, "Photon counting 24-bit threshold"},
    {0x8002, "REG_DLL_LOCK", 1, 2, "DLL lock detection"},
    {0x8003, "REG_DLL_BYPASS", 1, 2, "DLL bypass"},
    {0x8010, "REG_BROADCAST_BOT", 14, 2, "Column broadcast enables, bottom"},
    {0x8020, "REG_BROADCAST_TOP", 14, 2, "Column broadcast enables, top"},
    {0x8030, "REG_CTPR_BOT", 14, 2, "Column test pulse enables, bottom"},
    {0x8040, "REG_CTPR_TOP", 14, 2, "Column test pulse enables, top"},
    {0x8050, "REG_TP_CONF", 1, 2, "Test pulse configuration"},
    {0x8051, "REG_MATRIX_CTRL", 1, 2, "Matrix control"},
    {0x8052, "REG_TOA_PRESET", 1, 2, "ToA counter preset"},
    {0x8053, "REG_TOA_MAX", 1, 2, "ToA counter maximum"},
    {0x8054, "REG_TOA_CONF", 1, 2, "ToA configuration"},
    {0x8055, "REG_SHUTTER_ON", 1, 2, "Shutter open duration"},
    {0x8056, "REG_SHUTTER_OFF", 1, 2, "Shutter closed duration"},
    {0x8057, "REG_TP_NUM", 1, 2, "Number of test pulses"},
    {0x8058, "REG_TP_ON", 1, 2, "Test pulse on period"},
    {0x8059, "REG_TP_OFF", 1, 2, "Test pulse off period"},
    {0x8060, "REG_MATRIX_RST", 1, 2, "Matrix reset"},
    {0x8061, "REG_MATRIX_SHUTTER", 1, 2, "Matrix shutter distribution"},
    {0x8062, "REG_CLK_GEN_CENTER", 1, 2, "Clock generator configuration, centre"},
    {0x8064, "REG_TESTOUTSEL_CENTER", 1, 2, "Test output selection, centre"},
    {0x8070, "REG_DLL_CLK_EN_BOT", 14, 2, "DLL column clock enables, bottom"},
    {0x8080, "REG_DLL_CLK_EN_TOP", 14, 2, "DLL column clock enables, top"},
    {0x8100, "REG_EOC_MON_BOT", 224, 2, "End-of-column DLL monitor, bottom"},
    {0x8200, "REG_EOC_MON_TOP", 224, 2, "End-of-column DLL monitor, top"},
    {0x9000, "REG_CHIP_ID", 1, 4, "ChipIDRegister"},
    {0xA000, "REG_VBIASADC", 1, 2, "DAC Register"},
    {0xA001, "REG_VBIASDAC", 1, 2, "DAC Register"},
    {0xA002, "REG_VBIASDISCPMOS", 1, 2, "DAC Register"},
    {0xA003, "REG_VBIASDISCTRAFF", 1, 2, "DAC Register"},
    {0xA004, "REG_VBIASDISCTAILNMOS", 1, 2, "DAC Register"},
    {0xA005, "REG_VBIASIKRUM", 1, 2, "DAC Register"},
    {0xA006, "REG_VBIASLEVELSHIFT", 1, 2, "DAC Register"},
    {0xA007, "REG_VBIASPREAMP", 1, 2, "DAC Register"},
    {0xA008, "REG_VCASCDISC", 1, 2, "DAC Register"},
    {0xA009, "REG_VCASCPREAMP", 1, 2, "DAC Register"},
    {0xA00A, "REG_VCONTROLVCO", 1, 2, "DAC Register"},
    {0xA00B, "REG_VFBK", 1, 2, "DAC Register"},
    {0xA00C, "REG_VTHRESHOLD", 1, 2, "DAC Register"},
    {0xA00D, "REG_VTPULSECOARSE", 1, 2, "DAC Register"},
    {0xA00E, "REG_VTPULSEFINE", 1, 2, "DAC Register"},
    {0xA010, "REG_VDAC_VCASCDISC", 1, 2, "Voltage DACs Gain Register"},
    {0xA011, "REG_VDAC_VCASCPREAMP", 1, 2, "Voltage DACs Gain Register"},
    {0xA012, "REG_VDAC_VCONTROLVCO", 1, 2, "Voltage DACs Gain Register"},
    {0xA013, "REG_VDAC_VFBK", 1, 2, "Voltage DACs Gain Register"},
    {0xA014, "REG_VDAC_VTHRESHOLD", 1, 2, "Voltage DACs Gain Register"},
    {0xA015, "REG_VDAC_VTPULSECOARSE", 1, 2, "Voltage DACs Gain Register"},
    {0xA016, "REG_VDAC_VTPULSEFINE", 1, 2, "Voltage DACs Gain Register"},
    {0xA01A, "REG_DACOUT_SEL", 1, 4, "DAC output selection"},
    {0xA01B, "REG_ANA_PERIPHERY", 1, 2, "Analogue periphery"},
    {0xA020, "REG_PLL_CENTRE_CONF", 1, 4, "PLL configuration, centre"},
    {0xA030, "REG_CLOCKREF", 1, 2, "ADC clock reference"},
    {0xA031, "REG_NPERIODS", 1, 2, "ADC number of periods"},
    {0xA032, "REG_OPMODE", 1, 2, "ADC operation mode"},
    {0xA033, "REG_ADC_CTRL", 1, 2, "ADC control"},
    {0xA034, "REG_ADC_FILTER", 1, 4, "ADC filtered value"},
    {0xAC04, "REG_PULL_TERM_CENTER", 1, 2, "Pad pull-ups and terminations, centre"},
    {0xAC05, "REG_SLVS_CENTER", 1, 2, "SLVS transmitter current, centre"},
    {0xAFFE, "REG_SP_BROADCAST", 1, 48, "SP broadcast write register"},
    {0xAFFF, "REG_PIXEL_BROADCAST", 1, 32, "Pixel broadcast write register"},
    {0xE000, "REG_PIXEL_TOP", 224, 512, "PixelConfigTop"},
    {0xE100, "REG_PIXEL_GR_TOP", 3584, 32, "PixelGroupTop"},
    {0xF000, "REG_SP_TOP", 224, 48, "SPConfigTop"},
    {0, "", 0, 0, ""},
};

// Their bitfields, register by register in TPX4_REG order: register address,
// name, instances, bit offset, bit count, read-only.
const tpx4field_s TPX4_FIELD[] = {
    {0x4000, "ROUTER_BOT_CHAN_ENABLE", 4, 0, 16, false, "Channel enable bits"},
    {0xC000, "ROUTER_TOP_CHAN_ENABLE", 4, 0, 16, false, "Channel enable bits"},
    {0x4202, "FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE", 1, 0, 32, false, "Wait time after the column readout is done"},
    {0x4203, "PACKETREADBOTTOM_PACKET3", 1, 192, 64, true, "Packet 3 read out via slow control."},
    {0x4203, "PACKETREADBOTTOM_PACKET2", 1, 128, 64, true, "Packet 2 read out via slow control."},
    {0x4203, "PACKETREADBOTTOM_PACKET1", 1, 64, 64, true, "Packet 1 read out via slow control."},
    {0x4203, "PACKETREADBOTTOM_PACKET0", 1, 0, 64, true, "Packet 0 read out via slow control."},
    {0x4204, "RO_CTRL_BOT_READOUT_ENABLE", 1, 9, 1, false, "Enables the readout"},
    {0x4204, "RO_CTRL_BOT_SELECT_ROUTING_TABLE", 1, 8, 1, false, "Selects the routing table"},
    {0x4204, "RO_CTRL_BOT_NCHANNELS", 1, 6, 2, false, "Number of output channels"},
    {0x4204, "RO_CTRL_BOT_FRAME_READOUT_TRIGGER", 1, 5, 1, false, "Frame readout trigger source"},
    {0x4204, "RO_CTRL_BOT_START_FRAME_READOUT", 1, 4, 1, false, "Starts a frame readout"},
    {0x4204, "RO_CTRL_BOT_READ_PACKETS_VIA_SLOW_CTRL", 1, 3, 1, false, "If 1, use slow control for packet readout"},
    {0x4204, "RO_CTRL_BOT_CRW_MODE", 1, 2, 1, false, "Column readout window mode"},
    {0x4204, "RO_CTRL_BOT_READOUT_MODE", 1, 0, 2, false, "Selects readout mode:. 00: Off. 01: Data-driven 10: 8b-frame 11: 16b-frame"},
    {0x4205, "CLK_GEN_BOT_CLK_ENCODER_EN", 1, 10, 1, false, "Encoder clock enable"},
    {0x4205, "CLK_GEN_BOT_CLK_ENCODER_SRC", 1, 7, 3, false, "Encoder clock source"},
    {0x4205, "CLK_GEN_BOT_CLK_DATAPATH_EN", 1, 6, 1, false, "Data path clock enable"},
    {0x4205, "CLK_GEN_BOT_CLK_DATAPATH_SRC", 1, 3, 3, false, "Data path clock source"},
    {0x4205, "CLK_GEN_BOT_BYPASS_PLL", 1, 2, 1, false, "Bypasses the PLL"},
    {0x4205, "CLK_GEN_BOT_DUAL_EDGE_CLK", 1, 1, 1, false, "Dual edge clocking"},
    {0x4205, "CLK_GEN_BOT_ENABLE_CLOCKGATING", 1, 0, 1, false, "Enables clock gating"},
    {0x4206, "MATRIX_CRW_BOT_DURATION", 1, 6, 3, false, "Duration"},
    {0x4206, "MATRIX_CRW_BOT_NUM_OF_BANKS", 1, 3, 3, false, "Number of banks"},
    {0x4206, "MATRIX_CRW_BOT_COLS_PER_BANK", 1, 0, 3, false, "Columns per bank"},
    {0x4207, "GWT_CONF_BOT_HIGH_BW_EN", 1, 24, 1, false, "High bandwidth enable"},
    {0x4207, "GWT_CONF_BOT_START_UP_EN", 1, 16, 8, false, "Start-up enable per serialiser"},
    {0x4207, "GWT_CONF_BOT_GWT_EN", 1, 8, 8, false, "Serialiser enable per link"},
    {0x4207, "GWT_CONF_BOT_EN_PLL", 1, 0, 8, false, "PLL enable"},
    {0x4208, "GWT_CONF_BOT_PLL_RES_PLL", 1, 27, 4, false, "PLL filter resistor"},
    {0x4208, "GWT_CONF_BOT_PLL_ICP_PLL", 1, 24, 3, false, "PLL charge pump current"},
    {0x4208, "GWT_CONF_BOT_PLL_ADJ_CP_PLL", 1, 20, 4, false, "PLL charge pump adjustment"},
    {0x4208, "GWT_CONF_BOT_PLL_ADJ_VCO_PLL", 1, 16, 4, false, "PLL oscillator adjustment"},
    {0x4208, "GWT_CONF_BOT_PLL_CAP_SMALL_PLL", 1, 12, 4, false, "PLL small filter capacitor"},
    {0x4208, "GWT_CONF_BOT_PLL_CAP_LARGE_PLL", 1, 8, 4, false, "PLL large filter capacitor"},
    {0x4208, "GWT_CONF_BOT_PLL_RST_VCNTR_VDD_PLL", 1, 0, 8, false, "PLL control voltage reset"},
    {0x4209, "GWT_CONF_BOT_DLL_RST_FIFO_GWT", 1, 19, 8, false, "Serialiser FIFO reset"},
    {0x4209, "GWT_CONF_BOT_DLL_RST_VCNTR_VDD_DLL", 1, 11, 8, false, "DLL control voltage reset"},
    {0x4209, "GWT_CONF_BOT_DLL_CP_CUR", 1, 8, 3, false, "DLL charge pump current"},
    {0x4209, "GWT_CONF_BOT_DLL_DLLCONFIRMCOUNTSELECT", 1, 6, 2, false, "DLL lock confirmation count"},
    {0x4209, "GWT_CONF_BOT_DLL_THRESHOLD_FOR_DLL_LOCK", 1, 0, 6, false, "DLL lock threshold"},
    {0x4300, "PLL_BOT_CONF_RES", 1, 23, 4, false, "Filter resistor"},
    {0x4300, "PLL_BOT_CONF_ICP", 1, 20, 3, false, "Charge pump current"},
    {0x4300, "PLL_BOT_CONF_ADJ_CP", 1, 16, 4, false, "Charge pump adjustment"},
    {0x4300, "PLL_BOT_CONF_DIV_2_ON", 1, 15, 1, false, "Divide by two"},
    {0x4300, "PLL_BOT_CONF_EN_PLL", 1, 14, 1, false, "PLL enable"},
    {0x4300, "PLL_BOT_CONF_CAP_SMALL", 1, 10, 4, false, "Small filter capacitor"},
    {0x4300, "PLL_BOT_CONF_CAP_LARGE", 1, 6, 4, false, "Large filter capacitor"},
    {0x4300, "PLL_BOT_CONF_RST_VCNTR_VDD", 1, 5, 1, false, "Control voltage reset"},
    {0x4300, "PLL_BOT_CONF_ADJ_VCO", 1, 1, 4, false, "Oscillator adjustment"},
    {0x4300, "PLL_BOT_CONF_SELECT_LOCAL_CLK_REF_PLL", 1, 0, 1, false, "Selects the local reference clock"},
    {0x4B00, "SQR_WAVE_BOT_EXT_SQR_PTRN", 2, 0, 32, false, "External square wave pattern"},
    {0x4B02, "PRBS_BOT_EXT_PRBS_MODE", 1, 8, 24, false, "Pseudo-random bit sequence mode"},
    {0x4B02, "PRBS_BOT_EXT_PRBS_EN", 1, 0, 8, false, "Pseudo-random bit sequence enable"},
    {0x4B03, "PRTP_DATA_BOT_PRTP_TEST_DATA", 2, 0, 32, false, "Test pattern data"},
    {0x4B05, "PRTP_SEED_A_BOT_PRTP_SEED_A", 2, 0, 29, false, "Test pattern seed A"},
    {0x4B07, "PRTP_SEED_B_BOT_PRTP_SEED_B", 2, 0, 29, false, "Test pattern seed B"},
    {0x4B09, "PRTP_EN_BOT_PRTP_ENABLE", 1, 0, 8, false, "Test pattern enable per link"},
    {0x4C00, "PCSTX_TESTMODE_BOT_EXT_SQR_PTRN_VALID", 1, 8, 8, false, "Square wave pattern valid per link"},
    {0x4C00, "PCSTX_TESTMODE_BOT_BYPASS_SCRAMBLER", 1, 0, 8, false, "Bypasses the scrambler per link"},
    {0x4C01, "PCSTX_CTRL_BOT_RST_OUTPUT_BLOCK", 1, 5, 8, false, "Output block reset per link"},
    {0x4C01, "PCSTX_CTRL_BOT_REVERSE_BITS", 1, 4, 1, false, "Reverses the bit order"},
    {0x4C01, "PCSTX_CTRL_BOT_SPEED_DIV_LOG2", 1, 0, 4, false, "Link speed divider (log2)"},
    {0x4C02, "STATUS_MON_BOT_SIGNAL_SELECT", 1, 10, 2, false, "Monitored signal selection"},
    {0x4C02, "STATUS_MON_BOT_HEARTBEAT_PERIOD_SHIFT", 1, 5, 5, false, "Determines period for sending the heartbat packet (1 << period)"},
    {0x4C02, "STATUS_MON_BOT_ENABLE_HEARTBEAT", 1, 4, 1, false, "Enables heartbeat packets"},
    {0x4C02, "STATUS_MON_BOT_ENABLE_CTRL_DATA_TEST", 1, 3, 1, false, "Enables control data test packets"},
    {0x4C02, "STATUS_MON_BOT_ENABLE_GLOBAL_TIME_RESET", 1, 2, 1, false, "Enables the global time reset"},
    {0x4C02, "STATUS_MON_BOT_ENABLE_GLOBAL_TIME", 1, 1, 1, false, "Enables the global time"},
    {0x4C02, "STATUS_MON_BOT_ENABLE_STATUS_PROC", 1, 0, 1, false, "Enables the status processor"},
    {0x4C03, "PPROC_BOT_ENABLE_PROC", 1, 15, 1, false, "Enables packet processing"},
    {0x4C03, "PPROC_BOT_DISCARD_PACKETS", 1, 14, 1, false, "Discards packets"},
    {0x4C03, "PPROC_BOT_MAX_LATENCY", 1, 0, 14, false, "Maximum packet latency"},
    {0x4C04, "PULL_TERM_BOT_ENABLE_ANALOG_IN", 1, 13, 1, false, "Enables the analogue input pad"},
    {0x4C04, "PULL_TERM_BOT_ENABLE_DAC_OUT", 1, 12, 1, false, "Enables the DAC output pad"},
    {0x4C04, "PULL_TERM_BOT_DS_I2C", 1, 11, 1, false, "I2C drive strength"},
    {0x4C04, "PULL_TERM_BOT_TERM_RESET", 1, 10, 1, false, "Reset input termination"},
    {0x4C04, "PULL_TERM_BOT_TERM_T0_SYNC", 1, 9, 1, false, "T0 sync input termination"},
    {0x4C04, "PULL_TERM_BOT_PULL_ENABLE_T0_SYNC", 1, 8, 1, false, "T0 sync input pull enable"},
    {0x4C04, "PULL_TERM_BOT_TERM_SHUTTER", 1, 7, 1, false, "Shutter input termination"},
    {0x4C04, "PULL_TERM_BOT_PULL_ENABLE_SHUTTER", 1, 6, 1, false, "Shutter input pull enable"},
    {0x4C04, "PULL_TERM_BOT_TERM_CLK_REF_PLL", 1, 5, 1, false, "Reference clock input termination"},
    {0x4C04, "PULL_TERM_BOT_PULL_ENABLE_CLK_REF_PLL", 1, 4, 1, false, "Reference clock input pull enable"},
    {0x4C04, "PULL_TERM_BOT_TERM_SC_CLOCK_IN", 1, 3, 1, false, "Slow control clock input termination"},
    {0x4C04, "PULL_TERM_BOT_PULL_ENABLE_SC_CLOCK_IN", 1, 2, 1, false, "Slow control clock input pull enable"},
    {0x4C04, "PULL_TERM_BOT_TERM_SC_DATA_IN", 1, 1, 1, false, "Slow control data input termination"},
    {0x4C04, "PULL_TERM_BOT_PULL_ENABLE_SC_DATA_IN", 1, 0, 1, false, "Slow control data input pull enable"},
    {0x4C05, "SLVS_BOT_CSET_TX_SLVS", 1, 0, 3, false, "SLVS transmitter current setting"},
    {0x4C06, "TESTOUTSEL_BOT_SEL_GWT", 1, 5, 3, false, "Serialiser test output selection"},
    {0x4C06, "TESTOUTSEL_BOT_SEL_TEST_OUT", 1, 0, 5, false, "Test output selection"},
    {0x4C07, "FUSEBLOW_DATA_BOT_BLOWDATA", 1, 0, 32, false, "Data to blow into the fuses"},
    {0x4C08, "FUSE_CONF_BOT_BLOWPULSELENGTH", 1, 0, 4, false, "Selects fuse blow pulse length. {blowPulseLength<<4} * 25ns"},
    {0x4D00, "COL_MASK_BOT_COLUMN_MASK", 14, 0, 16, false, "Column mask bits"},
    {0x4D20, "PERIP_CMD_BOT_PERIP_CMD", 1, 0, 4, false, "Periphery command code"},
    {0x4D21, "CHIP_ID_BOT_CHIP_ID_HIGH", 1, 16, 16, false, "Chip identifier, high half"},
    {0x4D21, "CHIP_ID_BOT_CHIP_ID_LOW", 1, 0, 16, false, "Chip identifier, low half"},
    {0x4D22, "GWT_SNAPSHOT_BOT_GWT_INSTANT_LOCK_PLL", 1, 8, 8, false, "Serialiser PLL lock per link"},
    {0x4D22, "GWT_SNAPSHOT_BOT_GWT_LOCK_DLL", 1, 0, 8, false, "Serialiser DLL lock per link"},
    {0xC202, "FRAME_WAIT_TIME_TOP_CRW_WAIT_TIME_AFTER_DONE", 1, 0, 32, false, "Wait time after the column readout is done"},
    {0xC203, "PACKETREADTOP_PACKET3", 1, 192, 64, true, "Packet 3 read out via slow control."},
    {0xC203, "PACKETREADTOP_PACKET2", 1, 128, 64, true, "Packet 2 read out via slow control."},
    {0xC203, "PACKETREADTOP_PACKET1", 1, 64, 64, true, "Packet 1 read out via slow control."},
    {0xC203, "PACKETREADTOP_PACKET0", 1, 0, 64, true, "Packet 0 read out via slow control."},
    {0xC204, "RO_CTRL_TOP_READOUT_ENABLE", 1, 9, 1, false, "Enables the readout"},
    {0xC204, "RO_CTRL_TOP_SELECT_ROUTING_TABLE", 1, 8, 1, false, "Selects the routing table"},
    {0xC204, "RO_CTRL_TOP_NCHANNELS", 1, 6, 2, false, "Number of output channels"},
    {0xC204, "RO_CTRL_TOP_FRAME_READOUT_TRIGGER", 1, 5, 1, false, "Frame readout trigger source"},
    {0xC204, "RO_CTRL_TOP_START_FRAME_READOUT", 1, 4, 1, false, "Starts a frame readout"},
    {0xC204, "RO_CTRL_TOP_READ_PACKETS_VIA_SLOW_CTRL", 1, 3, 1, false, "If 1, use slow control for packet readout"},
    {0xC204, "RO_CTRL_TOP_CRW_MODE", 1, 2, 1, false, "Column readout window mode"},
    {0xC204, "RO_CTRL_TOP_READOUT_MODE", 1, 0, 2, false, "Selects the readout mode: 0 off, 1 data-driven, 2 8-bit frame, 3 16-bit frame"},
    {0xC205, "CLK_GEN_TOP_CLK_ENCODER_EN", 1, 10, 1, false, "Encoder clock enable"},
    {0xC205, "CLK_GEN_TOP_CLK_ENCODER_SRC", 1, 7, 3, false, "Encoder clock source"},
    {0xC205, "CLK_GEN_TOP_CLK_DATAPATH_EN", 1, 6, 1, false, "Data path clock enable"},
    {0xC205, "CLK_GEN_TOP_CLK_DATAPATH_SRC", 1, 3, 3, false, "Data path clock source"},
    {0xC205, "CLK_GEN_TOP_BYPASS_PLL", 1, 2, 1, false, "Bypasses the PLL"},
    {0xC205, "CLK_GEN_TOP_DUAL_EDGE_CLK", 1, 1, 1, false, "Dual edge clocking"},
    {0xC205, "CLK_GEN_TOP_ENABLE_CLOCKGATING", 1, 0, 1, false, "Enables clock gating"},
    {0xC206, "MATRIX_CRW_TOP_DURATION", 1, 6, 3, false, "Duration"},
    {0xC206, "MATRIX_CRW_TOP_NUM_OF_BANKS", 1, 3, 3, false, "Number of banks"},
    {0xC206, "MATRIX_CRW_TOP_COLS_PER_BANK", 1, 0, 3, false, "Columns per bank"},
    {0xC300, "PLL_TOP_CONF_RES", 1, 23, 4, false, "Filter resistor"},
    {0xC300, "PLL_TOP_CONF_ICP", 1, 20, 3, false, "Charge pump current"},
    {0xC300, "PLL_TOP_CONF_ADJ_CP", 1, 16, 4, false, "Charge pump adjustment"},
    {0xC300, "PLL_TOP_CONF_DIV_2_ON", 1, 15, 1, false, "Divide by two"},
    {0xC300, "PLL_TOP_CONF_EN_PLL", 1, 14, 1, false, "PLL enable"},
    {0xC300, "PLL_TOP_CONF_CAP_SMALL", 1, 10, 4, false, "Small filter capacitor"},
    {0xC300, "PLL_TOP_CONF_CAP_LARGE", 1, 6, 4, false, "Large filter capacitor"},
    {0xC300, "PLL_TOP_CONF_RST_VCNTR_VDD", 1, 5, 1, false, "Control voltage reset"},
    {0xC300, "PLL_TOP_CONF_ADJ_VCO", 1, 1, 4, false, "Oscillator adjustment"},
    {0xC300, "PLL_TOP_CONF_SELECT_LOCAL_CLK_REF_PLL", 1, 0, 1, false, "Selects the local reference clock"},
    {0xC207, "GWT_CONF_TOP_HIGH_BW_EN", 1, 24, 1, false, "High bandwidth enable"},
    {0xC207, "GWT_CONF_TOP_START_UP_EN", 1, 16, 8, false, "Start-up enable per serialiser"},
    {0xC207, "GWT_CONF_TOP_GWT_EN", 1, 8, 8, false, "Serialiser enable per link"},
    {0xC207, "GWT_CONF_TOP_EN_PLL", 1, 0, 8, false, "PLL enable"},
    {0xC208, "GWT_CONF_TOP_PLL_RES_PLL", 1, 27, 4, false, "PLL filter resistor"},
    {0xC208, "GWT_CONF_TOP_PLL_ICP_PLL", 1, 24, 3, false, "PLL charge pump current"},
    {0xC208, "GWT_CONF_TOP_PLL_ADJ_CP_PLL", 1, 20, 4, false, "PLL charge pump adjustment"},
    {0xC208, "GWT_CONF_TOP_PLL_ADJ_VCO_PLL", 1, 16, 4, false, "PLL oscillator adjustment"},
    {0xC208, "GWT_CONF_TOP_PLL_CAP_SMALL_PLL", 1, 12, 4, false, "PLL small filter capacitor"},
    {0xC208, "GWT_CONF_TOP_PLL_CAP_LARGE_PLL", 1, 8, 4, false, "PLL large filter capacitor"},
    {0xC208, "GWT_CONF_TOP_PLL_RST_VCNTR_VDD_PLL", 1, 0, 8, false, "PLL control voltage reset"},
    {0xC209, "GWT_CONF_TOP_DLL_RST_FIFO_GWT", 1, 19, 8, false, "Serialiser FIFO reset"},
    {0xC209, "GWT_CONF_TOP_DLL_RST_VCNTR_VDD_DLL", 1, 11, 8, false, "DLL control voltage reset"},
    {0xC209, "GWT_CONF_TOP_DLL_CP_CUR", 1, 8, 3, false, "DLL charge pump current"},
    {0xC209, "GWT_CONF_TOP_DLL_DLLCONFIRMCOUNTSELECT", 1, 6, 2, false, "DLL lock confirmation count"},
    {0xC209, "GWT_CONF_TOP_DLL_THRESHOLD_FOR_DLL_LOCK", 1, 0, 6, false, "DLL lock threshold"},
    {0xCB00, "SQR_WAVE_TOP_EXT_SQR_PTRN", 2, 0, 32, false, "External square wave pattern"},
    {0xCB02, "PRBS_TOP_EXT_PRBS_MODE", 1, 8, 24, false, "Pseudo-random bit sequence mode"},
    {0xCB02, "PRBS_TOP_EXT_PRBS_EN", 1, 0, 8, false, "Pseudo-random bit sequence enable"},
    {0xCB03, "PRTP_DATA_TOP_PRTP_TEST_DATA", 2, 0, 32, false, "Test pattern data"},
    {0xCB05, "PRTP_SEED_A_TOP_PRTP_SEED_A", 2, 0, 29, false, "Test pattern seed A"},
    {0xCB07, "PRTP_SEED_B_TOP_PRTP_SEED_B", 2, 0, 29, false, "Test pattern seed B"},
    {0xCB09, "PRTP_EN_TOP_PRTP_ENABLE", 1, 0, 8, false, "Test pattern enable per link"},
    {0xCC00, "PCSTX_TESTMODE_TOP_EXT_SQR_PTRN_VALID", 1, 8, 8, false, "Square wave pattern valid per link"},
    {0xCC00, "PCSTX_TESTMODE_TOP_BYPASS_SCRAMBLER", 1, 0, 8, false, "Bypasses the scrambler per link"},
    {0xCC01, "PCSTX_CTRL_TOP_RST_OUTPUT_BLOCK", 1, 5, 8, false, "Output block reset per link"},
    {0xCC01, "PCSTX_CTRL_TOP_REVERSE_BITS", 1, 4, 1, false, "Reverses the bit order"},
    {0xCC01, "PCSTX_CTRL_TOP_SPEED_DIV_LOG2", 1, 0, 4, false, "Link speed divider (log2)"},
    {0xCC02, "STATUS_MON_TOP_SIGNAL_SELECT", 1, 10, 2, false, "Monitored signal selection"},
    {0xCC02, "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 1, 5, 5, false, "Period of the heartbeat packet (1 << period)"},
    {0xCC02, "STATUS_MON_TOP_ENABLE_HEARTBEAT", 1, 4, 1, false, "Enables heartbeat packets"},
    {0xCC02, "STATUS_MON_TOP_ENABLE_CTRL_DATA_TEST", 1, 3, 1, false, "Enables control data test packets"},
    {0xCC02, "STATUS_MON_TOP_ENABLE_GLOBAL_TIME_RESET", 1, 2, 1, false, "Enables the global time reset"},
    {0xCC02, "STATUS_MON_TOP_ENABLE_GLOBAL_TIME", 1, 1, 1, false, "Enables the global time"},
    {0xCC02, "STATUS_MON_TOP_ENABLE_STATUS_PROC", 1, 0, 1, false, "Enables the status processor"},
    {0xCC03, "PPROC_TOP_ENABLE_PROC", 1, 15, 1, false, "Enables packet processing"},
    {0xCC03, "PPROC_TOP_DISCARD_PACKETS", 1, 14, 1, false, "Discards packets"},
    {0xCC03, "PPROC_TOP_MAX_LATENCY", 1, 0, 14, false, "Maximum packet latency"},
    {0xCC04, "PULL_TERM_TOP_ENABLE_ANALOG_IN", 1, 13, 1, false, "Enables the analogue input pad"},
    {0xCC04, "PULL_TERM_TOP_ENABLE_DAC_OUT", 1, 12, 1, false, "Enables the DAC output pad"},
    {0xCC04, "PULL_TERM_TOP_DS_I2C", 1, 11, 1, false, "I2C drive strength"},
    {0xCC04, "PULL_TERM_TOP_TERM_RESET", 1, 10, 1, false, "Reset input termination"},
    {0xCC04, "PULL_TERM_TOP_TERM_T0_SYNC", 1, 9, 1, false, "T0 sync input termination"},
    {0xCC04, "PULL_TERM_TOP_PULL_ENABLE_T0_SYNC", 1, 8, 1, false, "T0 sync input pull enable"},
    {0xCC04, "PULL_TERM_TOP_TERM_SHUTTER", 1, 7, 1, false, "Shutter input termination"},
    {0xCC04, "PULL_TERM_TOP_PULL_ENABLE_SHUTTER", 1, 6, 1, false, "Shutter input pull enable"},
    {0xCC04, "PULL_TERM_TOP_TERM_CLK_REF_PLL", 1, 5, 1, false, "Reference clock input termination"},
    {0xCC04, "PULL_TERM_TOP_PULL_ENABLE_CLK_REF_PLL", 1, 4, 1, false, "Reference clock input pull enable"},
    {0xCC04, "PULL_TERM_TOP_TERM_SC_CLOCK_IN", 1, 3, 1, false, "Slow control clock input termination"},
    {0xCC04, "PULL_TERM_TOP_PULL_ENABLE_SC_CLOCK_IN", 1, 2, 1, false, "Slow control clock input pull enable"},
    {0xCC04, "PULL_TERM_TOP_TERM_SC_DATA_IN", 1, 1, 1, false, "Slow control data input termination"},
    {0xCC04, "PULL_TERM_TOP_PULL_ENABLE_SC_DATA_IN", 1, 0, 1, false, "Slow control data input pull enable"},
    {0xCC05, "SLVS_TOP_CSET_TX_SLVS", 1, 0, 3, false, "SLVS transmitter current setting"},
    {0xCC06, "TESTOUTSEL_TOP_SEL_GWT", 1, 5, 3, false, "Serialiser test output selection"},
    {0xCC06, "TESTOUTSEL_TOP_SEL_TEST_OUT", 1, 0, 5, false, "Test output selection"},
    {0xCC07, "FUSEBLOW_DATA_TOP_BLOWDATA", 1, 0, 32, false, "Data to blow into the fuses"},
    {0xCC08, "FUSE_CONF_TOP_BLOWPULSELENGTH", 1, 0, 4, false, "Fuse blow pulse length (value << 4 times 25 ns)"},
    {0xCD00, "COL_MASK_TOP_COLUMN_MASK", 14, 0, 16, false, "Column mask bits"},
    {0xCD20, "PERIP_CMD_TOP_PERIP_CMD", 1, 0, 4, false, "Periphery command code"},
    {0xCD21, "CHIP_ID_TOP_CHIP_ID_HIGH", 1, 16, 16, false, "Chip identifier, high half"},
    {0xCD21, "CHIP_ID_TOP_CHIP_ID_LOW", 1, 0, 16, false, "Chip identifier, low half"},
    {0xCD22, "GWT_SNAPSHOT_TOP_GWT_INSTANT_LOCK_PLL", 1, 8, 8, false, "Serialiser PLL lock per link"},
    {0xCD22, "GWT_SNAPSHOT_TOP_GWT_LOCK_DLL", 1, 0, 8, false, "Serialiser DLL lock per link"},
    {0x6000, "PIXEL_BOT_PIXEL_COLUMN_CONFIG", 224, 0, 4096, false, "Pixel configuration data"},
    {0x6100, "PIXEL_GR_BOT_PIXEL_GROUP_CONFIG", 3584, 0, 256, false, "Pixel group configuration data"},
    {0x7000, "SP_BOT_SP_CONFIG", 224, 0, 384, false, "Super pixel configuration data"},
    {0x8000, "MATRIX_CONF_RESERVED", 1, 14, 2, false, "Not used"},
    {0x8000, "MATRIX_CONF_LOW_GAIN_MODE_BIT", 1, 13, 1, false, "Low gain mode"},
    {0x8000, "MATRIX_CONF_LOG_GAIN_ENABLE", 1, 12, 1, false, "Logarithmic gain enable"},
    {0x8000, "MATRIX_CONF_POLARITY", 1, 11, 1, false, "Input charge polarity"},
    {0x8000, "MATRIX_CONF_RESET_CONFIG", 1, 10, 1, false, "Resets the pixel configuration"},
    {0x8000, "MATRIX_CONF_RESERVED", 1, 9, 1, false, "Not used"},
    {0x8000, "MATRIX_CONF_PERIODIC_SHUTTER", 1, 8, 1, false, "Periodic shutter"},
    {0x8000, "MATRIX_CONF_SHUTTER_MODE", 1, 7, 1, false, "Shutter mode"},
    {0x8000, "MATRIX_CONF_RESERVED", 1, 5, 2, false, "Not used"},
    {0x8000, "MATRIX_CONF_SHUTTER_SELECT", 1, 3, 1, false, "Shutter source selection"},
    {0x8000, "MATRIX_CONF_ENABLE_TDC", 1, 2, 1, false, "Enables the TDC"},
    {0x8000, "MATRIX_CONF_OP_MODE", 1, 0, 2, false, "Selects the pixel operation mode. 00: ToA/ToT, 01: PC24b, 10: PC16b, 11: PC8b"},
    {0x8001, "PC24B_PC24B_THR", 1, 0, 16, false, "Threshold (num of hits) in 24b PC mode. Shifted to left by 8 => min val 256"},
    {0x8002, "DLL_LOCK_LOCK_WINDOW", 1, 8, 2, false, "DLL lock window"},
    {0x8002, "DLL_LOCK_LOCK_THRESHOLD", 1, 0, 8, false, "DLL lock threshold"},
    {0x8003, "DLL_BYPASS_POWER_UP", 1, 9, 1, false, "DLL power up"},
    {0x8003, "DLL_BYPASS_COARSE_BITS", 1, 5, 4, false, "DLL coarse setting"},
    {0x8003, "DLL_BYPASS_FINE_BITS", 1, 1, 4, false, "DLL fine setting"},
    {0x8003, "DLL_BYPASS_BYPASS", 1, 0, 1, false, "Bypasses the DLL"},
    {0x8010, "BROADCAST_BOT_COLUMN_EN", 14, 0, 16, false, "Column broadcast enable bits"},
    {0x8020, "BROADCAST_TOP_COLUMN_EN", 14, 0, 16, false, "Column broadcast enable bits"},
    {0x8030, "CTPR_BOT_ENABLE", 14, 0, 16, false, "Column test pulse enable bits"},
    {0x8040, "CTPR_TOP_ENABLE", 14, 0, 16, false, "Column test pulse enable bits"},
    {0x8050, "TP_CONF_TP_PHASE", 1, 10, 4, false, "Test pulse phase"},
    {0x8050, "TP_CONF_TP_ENABLE", 1, 9, 1, false, "Test pulse enable"},
    {0x8050, "TP_CONF_LINK_SHUTTER_AND_TP", 1, 8, 1, false, "Links test pulses to the shutter"},
    {0x8050, "TP_CONF_SELECT_DIGITAL_TP", 1, 7, 1, false, "Selects digital test pulses"},
    {0x8050, "TP_CONF_SHUTTER2TP_LAT", 1, 0, 7, false, "Latency from shutter to test pulse"},
    {0x8051, "MATRIX_CTRL_MATRIX_OP_CODE", 1, 0, 4, false, "Matrix operation code"},
    {0x8052, "TOA_PRESET_TOA_PRESET_VAL", 1, 0, 16, false, "ToA counter preset value"},
    {0x8053, "TOA_MAX_TOA_MAX_VAL", 1, 0, 16, false, "ToA counter maximum value"},
    {0x8054, "TOA_CONF_TOA_CLK_EDGE", 1, 3, 1, false, "ToA clock edge"},
    {0x8054, "TOA_CONF_STOP_ON_OVERFLOW", 1, 2, 1, false, "Stops the counter on overflow"},
    {0x8054, "TOA_CONF_BIN_OR_GRAY", 1, 1, 1, false, "Binary or Gray counter"},
    {0x8054, "TOA_CONF_TOA_ENABLE", 1, 0, 1, false, "ToA enable"},
    {0x8055, "SHUTTER_ON_SHIFT_DURATION", 1, 11, 5, false, "Duration shift"},
    {0x8055, "SHUTTER_ON_DURATION", 1, 0, 11, false, "Duration"},
    {0x8056, "SHUTTER_OFF_SHIFT_DURATION", 1, 11, 5, false, "Duration shift"},
    {0x8056, "SHUTTER_OFF_DURATION", 1, 0, 11, false, "Duration"},
    {0x8057, "TP_NUM_TP_NUMBER", 1, 0, 16, false, "Number of test pulses"},
    {0x8058, "TP_ON_TP_PERIOD_ON", 1, 0, 16, false, "Test pulse on period"},
    {0x8059, "TP_OFF_TP_PERIOD_OFF", 1, 0, 16, false, "Test pulse off period"},
    {0x8060, "MATRIX_RST_RST_MATRIX_ON_FE_RST", 1, 9, 1, false, "Resets the matrix on a front-end reset"},
    {0x8060, "MATRIX_RST_RESET_DURATION", 1, 6, 3, false, "Reset duration"},
    {0x8060, "MATRIX_RST_NUM_OF_BANKS", 1, 3, 3, false, "Number of banks"},
    {0x8060, "MATRIX_RST_COLS_PER_BANK", 1, 0, 3, false, "Columns per bank"},
    {0x8061, "MATRIX_SHUTTER_DURATION", 1, 6, 3, false, "Duration"},
    {0x8061, "MATRIX_SHUTTER_NUM_OF_BANKS", 1, 3, 3, false, "Number of banks"},
    {0x8061, "MATRIX_SHUTTER_COLS_PER_BANK", 1, 0, 3, false, "Columns per bank"},
    {0x8062, "CLK_GEN_CENTER_CLK_DLL_FREQ_SEL", 1, 2, 3, false, "DLL clock frequency selection"},
    {0x8062, "CLK_GEN_CENTER_BYPASS_PLL", 1, 1, 1, false, "Bypasses the PLL"},
    {0x8062, "CLK_GEN_CENTER_ENABLE_CLOCKGATING", 1, 0, 1, false, "Enables clock gating"},
    {0x8064, "TESTOUTSEL_CENTER_SEL_TEST_OUT_DLL_LOCK", 1, 5, 8, false, "DLL lock test output selection"},
    {0x8064, "TESTOUTSEL_CENTER_SEL_TEST_OUT", 1, 0, 5, false, "Test output selection"},
    {0x8070, "DLL_CLK_EN_BOT_DLL_ENABLE_COLUMN_CLK", 14, 0, 16, false, "Column clock enable bits"},
    {0x8080, "DLL_CLK_EN_TOP_DLL_ENABLE_COLUMN_CLK", 14, 0, 16, false, "Column clock enable bits"},
    {0x8100, "EOC_MON_BOT_RESERVED", 224, 9, 7, true, "Not used"},
    {0x8100, "EOC_MON_BOT_DLL_OUT_FINE", 224, 5, 4, true, "DLL fine setting from the controller"},
    {0x8100, "EOC_MON_BOT_DLL_OUT_COARSE", 224, 1, 4, true, "DLL coarse setting from the controller"},
    {0x8100, "EOC_MON_BOT_DLL_IS_LOCKED", 224, 0, 1, true, "DLL lock status from the controller"},
    {0x8200, "EOC_MON_TOP_RESERVED", 224, 9, 7, true, "Not used"},
    {0x8200, "EOC_MON_TOP_DLL_OUT_FINE", 224, 5, 4, true, "DLL fine setting from the controller"},
    {0x8200, "EOC_MON_TOP_DLL_OUT_COARSE", 224, 1, 4, true, "DLL coarse setting from the controller"},
    {0x8200, "EOC_MON_TOP_DLL_IS_LOCKED", 224, 0, 1, true, "DLL lock status from the controller"},
    {0x9000, "CHIP_ID_CHIP_ID_HIGH", 1, 16, 16, false, "Chip identifier, high half"},
    {0x9000, "CHIP_ID_CHIP_ID_LOW", 1, 0, 16, false, "Chip identifier, low half"},
    {0xA000, "DAC_VBIASADC", 1, 0, 8, false, "VBIASADC DAC value"},
    {0xA001, "DAC_VBIASDAC", 1, 0, 8, false, "VBIASDAC DAC value"},
    {0xA002, "DAC_VBIASDISCPMOS", 1, 0, 8, false, "VBIASDISCPMOS DAC value"},
    {0xA003, "DAC_VBIASDISCTRAFF", 1, 0, 8, false, "VBIASDISCTRAFF DAC value"},
    {0xA004, "DAC_VBIASDISCTAILNMOS", 1, 0, 8, false, "VBIASDISCTAILNMOS DAC value"},
    {0xA005, "DAC_VBIASIKRUM", 1, 0, 8, false, "VBIASIKRUM DAC value"},
    {0xA006, "DAC_VBIASLEVELSHIFT", 1, 0, 8, false, "VBIASLEVELSHIFT DAC value"},
    {0xA007, "DAC_VBIASPREAMP", 1, 0, 8, false, "VBIASPREAMP DAC value"},
    {0xA008, "DAC_VCASCDISC", 1, 0, 8, false, "VCASCDISC DAC value"},
    {0xA009, "DAC_VCASCPREAMP", 1, 0, 8, false, "VCASCPREAMP DAC value"},
    {0xA00A, "DAC_VCONTROLVCO", 1, 0, 8, false, "VCONTROLVCO DAC value"},
    {0xA00B, "DAC_VFBK", 1, 0, 8, false, "VFBK DAC value"},
    {0xA00C, "DAC_VTHRESHOLD", 1, 0, 14, false, "VTHRESHOLD DAC value"},
    {0xA00D, "DAC_VTPULSECOARSE", 1, 0, 8, false, "VTPULSECOARSE DAC value"},
    {0xA00E, "DAC_VTPULSEFINE", 1, 0, 14, false, "VTPULSEFINE DAC value"},
    {0xA010, "VDAC_GAIN_VDAC_VCASCDISC", 1, 0, 4, false, "VCASCDISC DAC gain"},
    {0xA011, "VDAC_GAIN_VDAC_VCASCPREAMP", 1, 0, 4, false, "VCASCPREAMP DAC gain"},
    {0xA012, "VDAC_GAIN_VDAC_VCONTROLVCO", 1, 0, 4, false, "VCONTROLVCO DAC gain"},
    {0xA013, "VDAC_GAIN_VDAC_VFBK", 1, 0, 4, false, "VFBK DAC gain"},
    {0xA014, "VDAC_GAIN_VDAC_VTHRESHOLD", 1, 0, 4, false, "VTHRESHOLD DAC gain"},
    {0xA015, "VDAC_GAIN_VDAC_VTPULSECOARSE", 1, 0, 4, false, "VTPULSECOARSE DAC gain"},
    {0xA016, "VDAC_GAIN_VDAC_VTPULSEFINE", 1, 0, 4, false, "VTPULSEFINE DAC gain"},
    {0xA01A, "DACOUT_SEL_SEL_DACOUT_BUFFER", 1, 28, 3, false, "DAC output buffer selection"},
    {0xA01A, "DACOUT_SEL_SEL_DACOUT_CENTRE", 1, 22, 6, false, "DAC output selection, centre"},
    {0xA01A, "DACOUT_SEL_SEL_DACOUT_TOP", 1, 11, 11, false, "DAC output selection, top"},
    {0xA01A, "DACOUT_SEL_SEL_DACOUT_BOT", 1, 0, 11, false, "DAC output selection, bottom"},
    {0xA01B, "ANA_PERIPHERY_SELECT_VCO_CONTROL", 1, 7, 1, false, "Oscillator control selection"},
    {0xA01B, "ANA_PERIPHERY_SELECT_POLARITY_OR_LOGGAINEN", 1, 6, 1, false, "Selects polarity or log gain enable"},
    {0xA01B, "ANA_PERIPHERY_R1_BANDGAP", 1, 3, 3, false, "Bandgap resistor R1"},
    {0xA01B, "ANA_PERIPHERY_R3_BANDGAP", 1, 0, 3, false, "Bandgap resistor R3"},
    {0xA020, "PLL_CENTRE_CONF_RES", 1, 23, 4, false, "Filter resistor"},
    {0xA020, "PLL_CENTRE_CONF_ICP", 1, 20, 3, false, "Charge pump current"},
    {0xA020, "PLL_CENTRE_CONF_ADJ_CP", 1, 16, 4, false, "Charge pump adjustment"},
    {0xA020, "PLL_CENTRE_CONF_DIV_2_ON", 1, 15, 1, false, "Divide by two"},
    {0xA020, "PLL_CENTRE_CONF_EN_PLL", 1, 14, 1, false, "PLL enable"},
    {0xA020, "PLL_CENTRE_CONF_CAP_SMALL", 1, 10, 4, false, "Small filter capacitor"},
    {0xA020, "PLL_CENTRE_CONF_CAP_LARGE", 1, 6, 4, false, "Large filter capacitor"},
    {0xA020, "PLL_CENTRE_CONF_RST_VCNTR_VDD", 1, 5, 1, false, "Control voltage reset"},
    {0xA020, "PLL_CENTRE_CONF_ADJ_VCO", 1, 1, 4, false, "Oscillator adjustment"},
    {0xA020, "PLL_CENTRE_CONF_SELECT_LOCAL_CLK_REF_PLL", 1, 0, 1, false, "Selects the local reference clock"},
    {0xA030, "ADC_CONF_CLOCKREF", 1, 0, 16, false, "ADC clock reference"},
    {0xA031, "ADC_CONF_NPERIODS", 1, 0, 16, false, "ADC number of periods"},
    {0xA032, "ADC_CONF_OPMODE", 1, 0, 2, false, "ADC operation mode"},
    {0xA033, "ADC_CTRL_ENABLE_ADC", 1, 0, 1, false, "Enables the ADC"},
    {0xA034, "ADC_FILTER_ADC_FILTER_VALUE", 1, 0, 32, true, "ADC filtered value"},
    {0xAC04, "PULL_TERM_CENTER_ENABLE_ANALOG_IN", 1, 13, 1, false, "Enables the analogue input pad"},
    {0xAC04, "PULL_TERM_CENTER_ENABLE_DAC_OUT", 1, 12, 1, false, "Enables the DAC output pad"},
    {0xAC04, "PULL_TERM_CENTER_DS_I2C", 1, 11, 1, false, "I2C drive strength"},
    {0xAC04, "PULL_TERM_CENTER_TERM_RESET", 1, 10, 1, false, "Reset input termination"},
    {0xAC04, "PULL_TERM_CENTER_TERM_T0_SYNC", 1, 9, 1, false, "T0 sync input termination"},
    {0xAC04, "PULL_TERM_CENTER_PULL_ENABLE_T0_SYNC", 1, 8, 1, false, "T0 sync input pull enable"},
    {0xAC04, "PULL_TERM_CENTER_TERM_SHUTTER", 1, 7, 1, false, "Shutter input termination"},
    {0xAC04, "PULL_TERM_CENTER_PULL_ENABLE_SHUTTER", 1, 6, 1, false, "Shutter input pull enable"},
    {0xAC04, "PULL_TERM_CENTER_TERM_CLK_REF_PLL", 1, 5, 1, false, "Reference clock input termination"},
    {0xAC04, "PULL_TERM_CENTER_PULL_ENABLE_CLK_REF_PLL", 1, 4, 1, false, "Reference clock input pull enable"},
    {0xAC04, "PULL_TERM_CENTER_TERM_SC_CLOCK_IN", 1, 3, 1, false, "Slow control clock input termination"},
    {0xAC04, "PULL_TERM_CENTER_PULL_ENABLE_SC_CLOCK_IN", 1, 2, 1, false, "Slow control clock input pull enable"},
    {0xAC04, "PULL_TERM_CENTER_TERM_SC_DATA_IN", 1, 1, 1, false, "Slow control data input termination"},
    {0xAC04, "PULL_TERM_CENTER_PULL_ENABLE_SC_DATA_IN", 1, 0, 1, false, "Slow control data input pull enable"},
    {0xAC05, "SLVS_CENTER_CSET_TX_SLVS", 1, 0, 3, false, "SLVS transmitter current setting"},
    {0xAFFE, "SP_BROADCAST_SP_CONFIG_DATA", 1, 0, 384, false, "Super pixel configuration broadcast data"},
    {0xAFFF, "PIXEL_BROADCAST_PIXEL_CONFIG_DATA", 1, 0, 256, false, "Pixel configuration broadcast data"},
    {0xE000, "PIXEL_TOP_PIXEL_COLUMN_CONFIG", 224, 0, 4096, false, "Pixel configuration data"},
    {0xE100, "PIXEL_GR_TOP_PIXEL_GROUP_CONFIG", 3584, 0, 256, false, "Pixel group configuration data"},
    {0xF000, "SP_TOP_SP_CONFIG", 224, 0, 384, false, "Super pixel configuration data"},
    {0, "", 0, 0, 0, false, ""},
};

}  // namespace orvan4
