// What the simulated Orvan4 board knows and remembers: identity, chip list,
// board registers, per-chip Timepix4 registers, readout configuration, the
// scripted slow-control packet stream, and the requests it has acted on.
// Every operation is thread-safe; the gRPC services and the tests share it.
#ifndef ORVAN4SIM_SIMBOARDSTATE_H_
#define ORVAN4SIM_SIMBOARDSTATE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "common.pb.h"
#include "control.pb.h"
#include "pixelchip.pb.h"

namespace orvan4sim {

// Board registers live at this bus address plus their offset; the board
// answers offsets 0 .. kBoardRegisterWindow - 1 and refuses other addresses.
constexpr uint32_t kBoardRegisterBase = 0x43C00000;
constexpr uint32_t kBoardRegisterWindow = 0x10000;
constexpr uint32_t kFirmwareVersionOffset = 0x00;
constexpr uint32_t kBitfileDateOffset = 0x7C;  // FPGA_BITFILE_DATE

// The gateware date word: day 31..27, month 26..23, year-2000 22..17,
// hour 16..12, minute 11..6, second 5..0.
uint32_t packBitfileDate(int year, int month, int day, int hour, int minute, int second);

// Default identity of a fresh board; tests compare client texts against them.
constexpr uint32_t kDefaultFirmwareRegister = 0x1A2B;
constexpr int64_t kDefaultSerial = 0x0123456789ABCDEF;
constexpr uint32_t kDefaultChipIdBase = 0x54500000;  // chip i has id base + i
constexpr int kDefaultChipRevision = 2;
constexpr const char* kAdcVoltageId = "carrier/adc/volt";
constexpr float kDefaultAdcVoltage = 1.25f;

// The 32-byte packet-readout registers hold this word when there is no data.
constexpr uint64_t kEmptyPacket = 0xFFFFFFFF00000000ULL;

// What PacketReadout streams, replayed from the start for every call.
struct PacketStreamScript {
  std::vector<std::vector<uint64_t>> messages;  // one Tpx4Packets message each
  std::chrono::milliseconds interval{0};        // pause before every message but the first
  bool holdOpen = false;     // after the messages, wait for the client to cancel
  grpc::Status endStatus;    // status of a stream that ends by itself
};

class BoardState {
 public:
  explicit BoardState(int numChips);

  orvan4::rpc::Version version() const;
  void setVersion(const orvan4::rpc::Version& v);
  orvan4::rpc::Version firmwareVersion() const;
  void setFirmwareVersion(const orvan4::rpc::Version& v);
  int64_t serial() const;
  void setSerial(int64_t serial);

  // Chip list. setChips() also gives every listed chip its register file
  // (REG_CHIP_ID preset to the chip's id) and readout configuration.
  orvan4::rpc::PixelChipList chips() const;
  void setChips(const orvan4::rpc::PixelChipList& chips);
  void setNumChips(int n);  // chips 0..n-1 with default ids

  // One RegMapAccess request: READ adds {addr, value}; WRITE stores value;
  // MODIFY stores (old & ~mask) | (value & mask); WRITE_READ and MODIFY_READ
  // do the same and add the stored value. An address outside the window or
  // an unknown operation refuses the whole request before anything changes.
  grpc::Status regMapAccess(const orvan4::rpc::RegMapActionList& actions,
                            orvan4::rpc::RegMapValueList* values);
  uint32_t boardRegister(uint32_t offset) const;
  void setBoardRegister(uint32_t offset, uint32_t value);

  // Timepix4 register instances, value bytes most significant first, as
  // many as the register is wide. Unknown chip or address, or a value of
  // another length, is an error. Reading a packet-readout register takes the
  // next queued set of packets (four empty packets when none is queued);
  // writes to it are ignored.
  grpc::Status readChipRegister(uint32_t chip, uint32_t address, std::string* msbFirst);
  grpc::Status writeChipRegister(uint32_t chip, uint32_t address, const std::string& msbFirst);
  std::string chipRegister(uint32_t chip, uint32_t address) const;  // "" when unknown
  // Stored as given, so a test can make the board answer with another width.
  void setChipRegister(uint32_t chip, uint32_t address, const std::string& msbFirst);
  // Numeric forms for registers up to 8 bytes wide.
  uint64_t chipRegisterValue(uint32_t chip, uint32_t address) const;
  void setChipRegisterValue(uint32_t chip, uint32_t address, uint64_t value);
  // Queue one read result of a packet-readout register (0x4203 or 0xC203):
  // packets[k] is PACKETk, bits 64k+63 .. 64k of the register.
  void queuePacketRead(uint32_t chip, uint32_t address, const std::array<uint64_t, 4>& packets);
  size_t queuedPacketReads(uint32_t chip, uint32_t address) const;

  // Readout configuration per chip, as ReadoutGetConfig returns it (its idx
  // is the chip's index unless a test sets another).
  grpc::Status readoutConfig(uint32_t chip, orvan4::rpc::Tpx4ReadoutConfig* config) const;
  grpc::Status setReadoutConfig(uint32_t chip, const orvan4::rpc::Tpx4ReadoutConfig& config);
  void setReadoutMode(uint32_t chip, orvan4::rpc::Tpx4ReadoutOp mode);

  PacketStreamScript packetStream() const;
  void setPacketStream(const PacketStreamScript& script);

  void recordShutdown(orvan4::rpc::ShutdownAction action);
  std::vector<orvan4::rpc::ShutdownAction> shutdownActions() const;

  // Peripheral data points; false for an unknown id.
  bool sensor(const std::string& id, float* value) const;

  void recordXGbeConfig(const orvan4::rpc::XGbeConfig& config);
  std::vector<orvan4::rpc::XGbeConfig> xgbeConfigs() const;
  orvan4::rpc::LinkConfigList linkConfig() const;
  void setLinkConfig(const orvan4::rpc::LinkConfigList& config);

  bool hasChip(uint32_t chip) const;

 private:
  struct Chip {
    std::map<uint32_t, std::string> registers;  // written instances, MSB first
    std::map<uint32_t, std::deque<std::array<uint64_t, 4>>> packetReads;
    orvan4::rpc::Tpx4ReadoutConfig readout;
  };

  Chip* chipLocked(uint32_t chip);
  const Chip* chipLocked(uint32_t chip) const;
  void setChipsLocked(const orvan4::rpc::PixelChipList& chips);
  grpc::Status instanceLocked(uint32_t chip, uint32_t address, Chip** c, int* width);

  mutable std::mutex mu_;
  orvan4::rpc::Version version_;
  orvan4::rpc::Version firmwareVersion_;
  int64_t serial_ = kDefaultSerial;
  orvan4::rpc::PixelChipList chipList_;
  std::map<uint32_t, Chip> chips_;  // by chip index
  std::map<uint32_t, uint32_t> boardRegisters_;
  PacketStreamScript packetStream_;
  std::vector<orvan4::rpc::ShutdownAction> shutdowns_;
  std::map<std::string, float> sensors_;
  std::vector<orvan4::rpc::XGbeConfig> xgbeConfigs_;
  orvan4::rpc::LinkConfigList linkConfig_;
};

}  // namespace orvan4sim

#endif  // ORVAN4SIM_SIMBOARDSTATE_H_
