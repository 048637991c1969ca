/*
 * Keeps the simulated board's data in maps and lists behind one mutex. Public methods take the
 * lock themselves and hand out copies, so no caller holds a reference into guarded data; the
 * methods ending in Locked expect the caller to hold it already. Since std::mutex is not
 * recursive, a method holding the lock must call only those. Chip access goes from chip index to
 * Chip, then by address to stored bytes or, for the two packet-readout addresses, to a queue that
 * each read shortens by one. Registers that were not written read as zero.
 */
#include "SimBoardState.h"

#include "SimBoardCalls.h"
#include "SimBoardTpx4Registers.h"

namespace orvan4sim {

using grpc::Status;
using grpc::StatusCode;
namespace rpc = orvan4::rpc;

namespace {

std::string noChip(uint32_t chip) {
  return "no Timepix4 chip with index " + std::to_string(chip);
}

// The low `width` bytes of value, most significant first.
std::string msbBytes(uint64_t value, int width) {
  // Starts as zeros and fills from the end: 0x54500001 at width 4 gives 54 50 00 01, and at width
  // 32 the first 24 bytes stay zero. The i < 8 limit also keeps the shift below 64 bits. A width
  // under 8 drops the high bytes.
  std::string bytes(width, '\0');
  for (int i = 0; i < width && i < 8; ++i) {
    bytes[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// Reverses msbBytes() for up to 8 bytes: 12 34 gives 0x34 | 0x12 << 8 = 0x1234. Of a longer string
// only the last 8 bytes count.
uint64_t lowValue(const std::string& msbFirst) {
  uint64_t v = 0;
  size_t n = msbFirst.size();
  for (size_t i = 0; i < 8 && i < n; ++i) {
    // The step through uint8_t matters where char is signed: a byte of 0x80 would otherwise extend
    // its sign over all higher bits.
    v |= static_cast<uint64_t>(static_cast<uint8_t>(msbFirst[n - 1 - i])) << (8 * i);
  }
  return v;
}

bool isPacketRead(uint32_t address) {
  return address == kPacketReadBottom || address == kPacketReadTop;
}

rpc::Version defaultVersion(const char* product, const char* commit) {
  rpc::Version v;
  v.set_product(product);
  v.set_majr(1);
  v.set_minr(4);
  v.set_patch(2);
  v.set_build_date("2024-05-17 09:30:00");
  v.set_commit_info(commit);
  return v;
}

}  // namespace

// Each field is masked to its width, not range checked, so years outside 2000..2063 wrap. The
// casts come before the shifts because a day of 16 or more reaches bit 31. 2022-08-19 10:31:30
// gives 0x98000000 | 0x04000000 | 0x002C0000 | 0xA000 | 0x7C0 | 0x1E = 0x9C2CA7DE.
uint32_t packBitfileDate(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(day & 0x1F) << 27) | (static_cast<uint32_t>(month & 0xF) << 23) |
         (static_cast<uint32_t>((year - 2000) & 0x3F) << 17) |
         (static_cast<uint32_t>(hour & 0x1F) << 12) | (static_cast<uint32_t>(minute & 0x3F) << 6) |
         static_cast<uint32_t>(second & 0x3F);
}

BoardState::BoardState(int numChips)
    : version_(defaultVersion("orvan4-ctrl-sim", "sim-controller-0001")),
      firmwareVersion_(defaultVersion("orvan4-fw-sim", "sim-firmware-0001")) {
  boardRegisters_[kFirmwareVersionOffset] = kDefaultFirmwareRegister;
  boardRegisters_[kBitfileDateOffset] = packBitfileDate(2022, 8, 19, 10, 31, 30);
  sensors_[kAdcVoltageId] = kDefaultAdcVoltage;
  // Takes the lock itself. The lines above need none, as no other thread can know the object yet.
  setNumChips(numChips);
}

rpc::Version BoardState::version() const {
  std::lock_guard<std::mutex> l(mu_);
  return version_;
}

void BoardState::setVersion(const rpc::Version& v) {
  std::lock_guard<std::mutex> l(mu_);
  version_ = v;
}

rpc::Version BoardState::firmwareVersion() const {
  std::lock_guard<std::mutex> l(mu_);
  return firmwareVersion_;
}

void BoardState::setFirmwareVersion(const rpc::Version& v) {
  std::lock_guard<std::mutex> l(mu_);
  firmwareVersion_ = v;
}

int64_t BoardState::serial() const {
  std::lock_guard<std::mutex> l(mu_);
  return serial_;
}

void BoardState::setSerial(int64_t serial) {
  std::lock_guard<std::mutex> l(mu_);
  serial_ = serial;
}

rpc::PixelChipList BoardState::chips() const {
  std::lock_guard<std::mutex> l(mu_);
  return chipList_;
}

void BoardState::setChips(const rpc::PixelChipList& chips) {
  std::lock_guard<std::mutex> l(mu_);
  setChipsLocked(chips);
}

// The list is built before locking, which keeps the locked part short. With n of 0 or less it is
// empty, and every chip is removed.
void BoardState::setNumChips(int n) {
  rpc::PixelChipList list;
  for (int i = 0; i < n; ++i) {
    rpc::PixelChipInfo* info = list.add_items();
    info->set_type(rpc::TIMEPIX4);
    info->set_chip_id(kDefaultChipIdBase + i);
    info->set_idx(i);
    info->set_revision(kDefaultChipRevision);
  }
  std::lock_guard<std::mutex> l(mu_);
  setChipsLocked(list);
}

// Needs mu_ held. Chips whose index is in the new list keep their registers, queued packets and
// readout configuration; the others are dropped. If an index appears twice, the later entry sets
// the chip id, while chipList_ keeps both entries.
void BoardState::setChipsLocked(const rpc::PixelChipList& chips) {
  chipList_ = chips;
  std::map<uint32_t, Chip> kept;
  for (const rpc::PixelChipInfo& info : chips.items()) {
    auto old = chips_.find(info.idx());
    Chip c;
    if (old != chips_.end()) {
      // Copied rather than moved, because a repeated index looks up the same old chip again.
      c = old->second;
    } else {
      c.readout.set_idx(static_cast<int32_t>(info.idx()));
    }
    // Written for kept chips too, so the id register follows the new list and replaces anything
    // stored there before.
    c.registers[kChipIdRegister] = msbBytes(info.chip_id(), 4);
    kept[info.idx()] = std::move(c);
  }
  chips_ = std::move(kept);
}

bool BoardState::hasChip(uint32_t chip) const {
  std::lock_guard<std::mutex> l(mu_);
  return chipLocked(chip) != nullptr;
}

// The pointer is valid only while mu_ stays held, since setChipsLocked() replaces the whole map.
BoardState::Chip* BoardState::chipLocked(uint32_t chip) {
  auto it = chips_.find(chip);
  return it == chips_.end() ? nullptr : &it->second;
}

const BoardState::Chip* BoardState::chipLocked(uint32_t chip) const {
  auto it = chips_.find(chip);
  return it == chips_.end() ? nullptr : &it->second;
}

Status BoardState::regMapAccess(const rpc::RegMapActionList& actions, rpc::RegMapValueList* values) {
  std::lock_guard<std::mutex> l(mu_);
  // A separate pass over all actions before the first write is what makes a refused request leave
  // no partial change.
  for (const rpc::RegMapAction& a : actions.items()) {
    // The last accepted address is 0x43C0FFFF; 0x43C10000 gives a difference equal to the window
    // and is refused. Testing the lower bound first keeps the subtraction from wrapping.
    if (a.addr() < kBoardRegisterBase || a.addr() - kBoardRegisterBase >= kBoardRegisterWindow) {
      return Status(StatusCode::OUT_OF_RANGE, "no board register at " + hexText(a.addr()));
    }
    if (!rpc::RegMapOp_IsValid(a.oper())) {
      return Status(StatusCode::INVALID_ARGUMENT, "unknown register operation " + std::to_string(a.oper()));
    }
  }
  for (const rpc::RegMapAction& a : actions.items()) {
    // The lookup creates a missing register as 0, so a first READ returns 0 and a first MODIFY
    // starts from 0.
    uint32_t& reg = boardRegisters_[a.addr() - kBoardRegisterBase];
    switch (a.oper()) {
      case rpc::WRITE:
      case rpc::WRITE_READ:
        reg = a.value();
        break;
      case rpc::MODIFY:
      case rpc::MODIFY_READ:
        // With 0x1A2B stored, value 0xFF and mask 0xF0: 0x1A0B | 0xF0 = 0x1AFB. Value bits outside
        // the mask are ignored.
        reg = (reg & ~a.mask()) | (a.value() & a.mask());
        break;
      default:
        break;
    }
    // Actions run in order, so a READ sees the writes before it in the same list. Plain writes add
    // nothing, so value k need not belong to action k.
    if (a.oper() == rpc::READ || a.oper() == rpc::WRITE_READ || a.oper() == rpc::MODIFY_READ) {
      rpc::RegMapValue* v = values->add_items();
      v->set_addr(a.addr());
      v->set_value(reg);
    }
  }
  return Status::OK;
}

uint32_t BoardState::boardRegister(uint32_t offset) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = boardRegisters_.find(offset);
  return it == boardRegisters_.end() ? 0 : it->second;
}

// Takes an offset and does not check it against the window, unlike regMapAccess().
void BoardState::setBoardRegister(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> l(mu_);
  boardRegisters_[offset] = value;
}

// Needs mu_ held. The chip is checked first, so an unknown chip gives NOT_FOUND whatever the
// address. Width is set only when the result is OK.
Status BoardState::instanceLocked(uint32_t chip, uint32_t address, Chip** c, int* width) {
  *c = chipLocked(chip);
  if (*c == nullptr) return Status(StatusCode::NOT_FOUND, noChip(chip));
  const Tpx4RegisterSpan* reg = findTpx4Register(address);
  if (reg == nullptr) {
    return Status(StatusCode::INVALID_ARGUMENT, "no Timepix4 register at address " + hexText(address));
  }
  *width = reg->width;
  return Status::OK;
}

Status BoardState::readChipRegister(uint32_t chip, uint32_t address, std::string* msbFirst) {
  std::lock_guard<std::mutex> l(mu_);
  Chip* c;
  int width;
  Status s = instanceLocked(chip, address, &c, &width);
  if (!s.ok()) return s;
  if (isPacketRead(address)) {
    std::array<uint64_t, 4> packets = {kEmptyPacket, kEmptyPacket, kEmptyPacket, kEmptyPacket};
    auto& queue = c->packetReads[address];
    // Each read uses up one queued set, in the order queued. An empty queue is no error and leaves
    // the four empty packets in place.
    if (!queue.empty()) {
      packets = queue.front();
      queue.pop_front();
    }
    msbFirst->clear();
    // Packet 3 goes first because the bytes are most significant first, so packet 0 fills the last
    // 8 of the 32 bytes.
    for (int k = 3; k >= 0; --k) msbFirst->append(msbBytes(packets[k], 8));
    return Status::OK;
  }
  // A stored value is returned at its own length, so one placed by setChipRegister() with another
  // width reaches the client unchanged.
  auto it = c->registers.find(address);
  *msbFirst = it == c->registers.end() ? std::string(width, '\0') : it->second;
  return Status::OK;
}

Status BoardState::writeChipRegister(uint32_t chip, uint32_t address, const std::string& msbFirst) {
  std::lock_guard<std::mutex> l(mu_);
  Chip* c;
  int width;
  Status s = instanceLocked(chip, address, &c, &width);
  if (!s.ok()) return s;
  // Checked for packet-readout registers as well: a wrong length is an error there, although a
  // right one is then discarded.
  if (static_cast<int>(msbFirst.size()) != width) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  "register " + hexText(address) + " is " + std::to_string(width) + " bytes wide, got " +
                      std::to_string(msbFirst.size()));
  }
  if (!isPacketRead(address)) c->registers[address] = msbFirst;
  return Status::OK;
}

// Looks without side effects: it reads the stored bytes and leaves the packet queues alone, unlike
// readChipRegister().
std::string BoardState::chipRegister(uint32_t chip, uint32_t address) const {
  std::lock_guard<std::mutex> l(mu_);
  const Chip* c = chipLocked(chip);
  const Tpx4RegisterSpan* reg = findTpx4Register(address);
  if (c == nullptr || reg == nullptr) return "";
  auto it = c->registers.find(address);
  return it == c->registers.end() ? std::string(reg->width, '\0') : it->second;
}

void BoardState::setChipRegister(uint32_t chip, uint32_t address, const std::string& msbFirst) {
  std::lock_guard<std::mutex> l(mu_);
  Chip* c = chipLocked(chip);
  if (c != nullptr) c->registers[address] = msbFirst;
}

// Must not take mu_ here, since chipRegister() locks it.
uint64_t BoardState::chipRegisterValue(uint32_t chip, uint32_t address) const {
  return lowValue(chipRegister(chip, address));
}

// An unknown address is ignored. In a register wider than 8 bytes the value fills the low end and
// the rest becomes zero.
void BoardState::setChipRegisterValue(uint32_t chip, uint32_t address, uint64_t value) {
  const Tpx4RegisterSpan* reg = findTpx4Register(address);
  if (reg != nullptr) setChipRegister(chip, address, msbBytes(value, reg->width));
}

// Ignored for an unknown chip or any other address, so a test can confirm with queuedPacketReads()
// that its set was stored.
void BoardState::queuePacketRead(uint32_t chip, uint32_t address, const std::array<uint64_t, 4>& packets) {
  std::lock_guard<std::mutex> l(mu_);
  Chip* c = chipLocked(chip);
  if (c != nullptr && isPacketRead(address)) c->packetReads[address].push_back(packets);
}

size_t BoardState::queuedPacketReads(uint32_t chip, uint32_t address) const {
  std::lock_guard<std::mutex> l(mu_);
  const Chip* c = chipLocked(chip);
  if (c == nullptr) return 0;
  auto it = c->packetReads.find(address);
  return it == c->packetReads.end() ? 0 : it->second.size();
}

Status BoardState::readoutConfig(uint32_t chip, rpc::Tpx4ReadoutConfig* config) const {
  std::lock_guard<std::mutex> l(mu_);
  const Chip* c = chipLocked(chip);
  if (c == nullptr) return Status(StatusCode::NOT_FOUND, noChip(chip));
  *config = c->readout;
  return Status::OK;
}

Status BoardState::setReadoutConfig(uint32_t chip, const rpc::Tpx4ReadoutConfig& config) {
  std::lock_guard<std::mutex> l(mu_);
  Chip* c = chipLocked(chip);
  if (c == nullptr) return Status(StatusCode::NOT_FOUND, noChip(chip));
  // Replaces the whole configuration, including its idx, which is not compared with the chip.
  c->readout = config;
  return Status::OK;
}

void BoardState::setReadoutMode(uint32_t chip, rpc::Tpx4ReadoutOp mode) {
  std::lock_guard<std::mutex> l(mu_);
  Chip* c = chipLocked(chip);
  if (c != nullptr) c->readout.set_mode(mode);
}

// The caller works on its own copy, so a later setPacketStream() does not alter a script already
// fetched.
PacketStreamScript BoardState::packetStream() const {
  std::lock_guard<std::mutex> l(mu_);
  return packetStream_;
}

void BoardState::setPacketStream(const PacketStreamScript& script) {
  std::lock_guard<std::mutex> l(mu_);
  packetStream_ = script;
}

void BoardState::recordShutdown(rpc::ShutdownAction action) {
  std::lock_guard<std::mutex> l(mu_);
  shutdowns_.push_back(action);
}

std::vector<rpc::ShutdownAction> BoardState::shutdownActions() const {
  std::lock_guard<std::mutex> l(mu_);
  return shutdowns_;
}

// Leaves *value untouched when the id is unknown, so callers must test the result before using it.
bool BoardState::sensor(const std::string& id, float* value) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sensors_.find(id);
  if (it == sensors_.end()) return false;
  *value = it->second;
  return true;
}

// Appends in order of arrival and keeps repeats; linkConfig_ is not updated from it.
void BoardState::recordXGbeConfig(const rpc::XGbeConfig& config) {
  std::lock_guard<std::mutex> l(mu_);
  xgbeConfigs_.push_back(config);
}

std::vector<rpc::XGbeConfig> BoardState::xgbeConfigs() const {
  std::lock_guard<std::mutex> l(mu_);
  return xgbeConfigs_;
}

rpc::LinkConfigList BoardState::linkConfig() const {
  std::lock_guard<std::mutex> l(mu_);
  return linkConfig_;
}

void BoardState::setLinkConfig(const rpc::LinkConfigList& config) {
  std::lock_guard<std::mutex> l(mu_);
  linkConfig_ = config;
}

}  // namespace orvan4sim
