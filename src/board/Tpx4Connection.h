// Tpx4Connection is an Orvan4Connection bound to one Timepix4 chip of the
// board: its registers and bitfields (rows of the tables in
// Tpx4RegisterTables.h), the register snapshot, the readout mode and the
// slow-control packet stream.
#ifndef ORVAN4_TPX4CONNECTION_H_
#define ORVAN4_TPX4CONNECTION_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "BackgroundQuery.h"
#include "Orvan4Connection.h"
#include "Tpx4RegisterTables.h"
#include "pixelchip.grpc.pb.h"

namespace orvan4 {

// One register instance of a snapshot.
struct tpx4regcontent_s {
  uint32_t address;              // register address + instance
  std::vector<uint8_t> bytes;    // the value, least significant byte first
};

class Tpx4Connection : public Orvan4Connection {
 public:
  // The largest register instance, in bytes.
  static constexpr int kMaxRegBytes = 512;

  Tpx4Connection(const std::string& address, int chipIndex, std::ostream& out);
  ~Tpx4Connection();

  int chipIndex() const { return chipIndex_; }
  using Orvan4Connection::chipIndex;  // the chip list accessor

  // Raw access. In buffers register bytes are least significant first.
  // readReg stores at most `capacity` bytes; size becomes the reply's length.
  bool readReg(int address, uint8_t* buffer, int* size,
               int capacity = kMaxRegBytes);
  // Sends the first size bytes; the buffer holds them in wire order
  // (most significant first) afterwards.
  bool writeReg(int address, uint8_t* buffer, int size);
  bool readReg32(int address, int* value);
  bool readReg16(int address, int* value);
  bool writeReg32(int address, int value);
  bool writeReg16(int address, int value);

  // Items are registers or bitfields by exact name. Any out pointer may be
  // null; data needs room for (bitCount + 7) / 8 bytes and is required for
  // items wider than 64 bits.
  bool readItem(const std::string& name, int index, int* bitCount,
                uint64_t* value, uint8_t* data = nullptr);
  bool readItem(const std::string& name, int index, int* bitCount,
                int* value, uint8_t* data = nullptr);
  bool readItem(const char* name, int* value);
  // A mask of 0 writes the whole item, any other mask only its set bits.
  bool writeItem(const std::string& name, int index, uint64_t value,
                 uint64_t mask);
  bool writeItem(const std::string& name, uint64_t value, uint64_t mask);
  // Writes subfields of subfieldBits bits: subfield subfieldIndex, then every
  // stride-th one up to the item's end (stride 0: that one only).
  bool writeItemSubfield(const std::string& name, int index, uint64_t value,
                         uint64_t mask, int subfieldBits, int subfieldIndex,
                         int stride);

  // The last snapshot, one line per register or bitfield instance.
  void displayAllRegs(int index);
  void displayAllFields(int index);

  // Snapshot of every register instance (index -1) or of one instance per
  // register; the packet-readout and broadcast registers are left out.
  bool readRegs(bool skipPixelGroups, int index);
  uint64_t regContentsDataSize() const { return regContentsData_.size(); }
  // Valid until the next readRegs().
  const uint8_t* regContentsData() const { return regContentsData_.data(); }
  void displayRegContents(int records, int bytesPerRecord);

  // Readout mode (0..3), or 99 when it cannot be read. readoutMode() asks
  // the board once and keeps the answer; readoutModeFresh() always asks.
  int readoutMode();
  int readoutModeFresh();
  // Asks the board for the readout mode and waits at most bound, for a
  // caller that must not wait on the board (the writer at a new file). True
  // when an answer came: *mode is the mode, or 99 when the call failed (its
  // failure line written here, on the caller's thread). False when none
  // came in time (*mode 99): the call goes on on a thread of the connection
  // and its answer, when it comes late, answers the next readoutModeWithin()
  // whose own call is not answered in time. One call is out at a time. Any
  // thread may call it; the destructor cancels a call that is out. Leaves
  // readoutMode()'s kept answer alone.
  bool readoutModeWithin(std::chrono::milliseconds bound, int* mode);
  bool resetMatrix();

  // Slow-control packet stream. closeScPacketStream() may be called from
  // another thread while readScPackets() blocks and releases it; the stream
  // can be opened again after closing. While the stream is open and no
  // message has come for kStreamIdleCheck, a watch asks the board whether
  // it still answers (one call with kCallDeadline); when it does not, the
  // stream is cancelled, so that a reader never blocks on a board that went
  // away.
  void openScPacketStream();
  // Blocks for one message and stores its whole 64-bit words (host order),
  // at most capacity bytes of them; returns the bytes stored, 0 when the
  // stream is not open, has ended or was cancelled. messageBytes, when
  // given, receives the size of the whole message, so that a caller can
  // tell how much of it did not fit. A stream that ends with a failure (the
  // board went away, stopped answering or refused it) says so in one line.
  int readScPackets(uint8_t* buffer, size_t capacity,
                    size_t* messageBytes = nullptr);
  // Whether the open stream has ended with a failure.
  bool scPacketStreamFailed();
  static constexpr std::chrono::seconds kStreamIdleCheck{2};
  void closeScPacketStream();

  // Table lookups; the plain forms touch no static.
  static const tpx4reg_s* selectRegister(const char* name);
  static const tpx4reg_s* selectRegister(int address);
  static const tpx4field_s* selectField(const char* name);
  // Exact name, else a unique prefix of at least two characters; on failure
  // info lists the candidates (left as it was for a shorter text).
  static bool selectRegister(const char* name, std::string& info);
  static bool selectRegister(int address, std::string& info);
  static bool selectField(const char* name, std::string& info);
  static std::string regInfoString(const tpx4reg_s* reg, bool verbose,
                                   bool withDescription, int instance);
  static std::string fieldInfoString(const tpx4field_s* field, bool verbose,
                                     bool withDescription, int instance);
  static void listAllRegisters();
  static void listAllBitfields();
  static std::string regName();
  static int regCount();
  static int regAddress();
  static int regBytes();
  static std::string fieldName();
  static int fieldBits();

 private:
  // Where an item's bits lie in its register.
  struct Item {
    uint32_t address;  // instance 0
    int count;
    int width;         // bytes of the holding register
    int firstBit;
    int bitCount;
    bool isRegister;
  };
  // Shorter names are matched exactly only, never as a prefix.
  static constexpr size_t kMinPrefix = 2;

  // Exact register name first, then exact field name; false also for an
  // instance index outside 0..count-1.
  static bool findItem(const std::string& name, int index, Item* item);
  bool checkTimepix4(const std::string& where) const;
  const tpx4regcontent_s* findContent(uint32_t address) const;
  // The stream watch's thread.
  void watchStream();
  // Ends the stream call once it has ended: its status and the line.
  void finishStream(std::unique_lock<std::mutex>& lock);

  int chipIndex_;
  std::unique_ptr<orvan4::rpc::Timepix4::Stub> tpx4Stub_;
  // Made by the first readoutModeWithin(); ends before the stub.
  std::mutex modeQueryMutex_;
  std::unique_ptr<BackgroundQuery> modeQuery_;

  std::mutex streamMutex_;
  std::condition_variable streamIdle_;
  std::unique_ptr<grpc::ClientContext> streamContext_;
  std::unique_ptr<grpc::ClientReader<orvan4::rpc::Tpx4Packets>> streamReader_;
  bool streamReading_ = false;   // a readScPackets() is inside Read()
  bool streamClosing_ = false;
  bool streamEnded_ = false;     // Read() returned false; Finish() done
  bool streamFailed_ = false;    // it ended with a failure
  bool streamLost_ = false;      // the watch found the board not answering
  uint64_t streamMessages_ = 0;  // messages read, for the watch
  std::thread streamWatch_;

  std::unique_ptr<orvan4::rpc::Tpx4ReadoutConfig> readoutConfig_;
  std::vector<tpx4regcontent_s> regContents_;
  std::vector<uint8_t> regContentsData_;

  // Selection state of the command-line tools (single-threaded use only).
  static const tpx4reg_s* _pCurrentReg;
  static const tpx4field_s* _pCurrentField;
};

}  // namespace orvan4

#endif  // ORVAN4_TPX4CONNECTION_H_
