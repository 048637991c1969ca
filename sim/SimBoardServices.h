// The four gRPC services of the simulated board, one class each, all acting
// on one BoardState and recording into one CallRecorder. Every handler first
// calls CallRecorder::admit() with its method name, so each can be logged,
// delayed, failed or answered with a reply of the wrong length.
#ifndef ORVAN4SIM_SIMBOARDSERVICES_H_
#define ORVAN4SIM_SIMBOARDSERVICES_H_

#include <atomic>

#include "control.grpc.pb.h"
#include "peripheral.grpc.pb.h"
#include "pixelchip.grpc.pb.h"

#include "SimBoardCalls.h"
#include "SimBoardState.h"

namespace orvan4sim {

using grpc::ServerContext;
using grpc::Status;

// Board-level calls. The class has no mutable data of its own: gRPC may run handlers on several
// threads at once, and the shared board data is guarded by the lock inside BoardState.
class ControlInfoService final : public orvan4::rpc::ControlInfo::Service {
 public:
  // Keeps references, not copies, so both objects must outlive the service.
  ControlInfoService(BoardState& state, CallRecorder& calls) : state_(state), calls_(calls) {}

  Status GetVersion(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::Version*) override;
  Status GetFirmwareVersion(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::Version*) override;
  Status GetSerial(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::Int64Value*) override;
  // A known action is appended to the board's shutdown list; an unknown number gives
  // INVALID_ARGUMENT and is not appended.
  Status Shutdown(ServerContext*, const orvan4::rpc::ShutdownRequest*, orvan4::rpc::Empty*) override;
  Status SysConfig(ServerContext*, const orvan4::rpc::StringValue*, orvan4::rpc::StringValue*) override;
  Status SysUpdate(ServerContext*, const orvan4::rpc::UpdateCall*, orvan4::rpc::UpdateResponse*) override;
  Status PowerDisable(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::Empty*) override;
  Status GetPixelChipInfo(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::PixelChipList*) override;
  // Returns the admission status and nothing more: chip registers, queued packets and readout
  // configuration keep their contents.
  Status ResetPixelChips(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::Empty*) override;
  // A refused list changes no register and returns no values, even if only its last action is bad.
  Status RegMapAccess(ServerContext*, const orvan4::rpc::RegMapActionList*,
                      orvan4::rpc::RegMapValueList*) override;
  // Takes an offset from the board register base, not a bus address. The reply holds the word as
  // stored after the write, so with a mask it can differ from the value sent.
  Status FpgaRegWrite(ServerContext*, const orvan4::rpc::FpgaRegWriteReq*, orvan4::rpc::FpgaRegRpl*) override;
  // An offset that has not been written reads as 0.
  Status FpgaRegRead(ServerContext*, const orvan4::rpc::FpgaRegReadReq*, orvan4::rpc::FpgaRegRpl*) override;
  Status GetLogging(ServerContext*, const orvan4::rpc::Empty*,
                    grpc::ServerWriter<orvan4::rpc::LogLine>*) override;

 private:
  BoardState& state_;
  CallRecorder& calls_;
};

// Data link calls. ConfigSlowControl, ConfigNone and GetChipCapabilities return NOT_FOUND for an
// index missing from the chip list; ConfigXGbe and ConfigOptical accept any index.
class DataStreamService final : public orvan4::rpc::DataStream::Service {
 public:
  DataStreamService(BoardState& state, CallRecorder& calls) : state_(state), calls_(calls) {}

  Status ConfigXGbe(ServerContext*, const orvan4::rpc::XGbeConfig*, orvan4::rpc::Empty*) override;
  Status ConfigOptical(ServerContext*, const orvan4::rpc::OpticalLinkConfig*, orvan4::rpc::Empty*) override;
  Status ConfigSlowControl(ServerContext*, const orvan4::rpc::ChipIndex*, orvan4::rpc::Empty*) override;
  Status ConfigNone(ServerContext*, const orvan4::rpc::ChipIndex*, orvan4::rpc::Empty*) override;
  Status GetChipCapabilities(ServerContext*, const orvan4::rpc::ChipIndex*,
                             orvan4::rpc::DataStreamPathList*) override;
  // Returns what setLinkConfig() stored, which is an empty list until that is called.
  Status GetConfig(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::LinkConfigList*) override;

 private:
  BoardState& state_;
  CallRecorder& calls_;
};

// Sensor calls. A request for unknown ids still succeeds; the valid flag of each point tells
// whether a value was found.
class PeripheralService final : public orvan4::rpc::Peripheral::Service {
 public:
  PeripheralService(BoardState& state, CallRecorder& calls) : state_(state), calls_(calls) {}

  Status SenseNow(ServerContext*, const orvan4::rpc::StringList*, orvan4::rpc::DataPointList*) override;

 private:
  BoardState& state_;
  CallRecorder& calls_;
};

// Chip-level calls. Unlike the other services it has state of its own, the two stream counters,
// and it depends on a stop flag owned elsewhere.
class Timepix4Service final : public orvan4::rpc::Timepix4::Service {
 public:
  // `stopping` is set when the board shuts down: open packet streams end.
  Timepix4Service(BoardState& state, CallRecorder& calls, const std::atomic<bool>& stopping)
      : state_(state), calls_(calls), stopping_(stopping) {}

  Status Reset(ServerContext*, const orvan4::rpc::Empty*, orvan4::rpc::Empty*) override;
  Status ReadReg(ServerContext*, const orvan4::rpc::ReadRegRequest*, orvan4::rpc::ReadRegReply*) override;
  Status WriteReg(ServerContext*, const orvan4::rpc::WriteRegRequest*, orvan4::rpc::WriteRegReply*) override;
  Status PixelMatrixReset(ServerContext*, const orvan4::rpc::ChipIndex*, orvan4::rpc::Empty*) override;
  Status PacketReadout(ServerContext*, const orvan4::rpc::ChipIndex*,
                       grpc::ServerWriter<orvan4::rpc::Tpx4Packets>*) override;
  Status ReadoutSetConfig(ServerContext*, const orvan4::rpc::Tpx4ReadoutConfig*, orvan4::rpc::Empty*) override;
  Status ReadoutGetConfig(ServerContext*, const orvan4::rpc::ChipIndex*,
                          orvan4::rpc::Tpx4ReadoutConfig*) override;

  // Reads the counter without a lock, so the number may be out of date as soon as it is returned.
  // A test that expects a certain count has to poll for it.
  int openPacketStreams() const { return openStreams_.load(); }
  int cancelledPacketStreams() const { return cancelledStreams_.load(); }

 private:
  // Waits `d`; false as soon as the client cancels or the board stops.
  bool waitWhileOpen(ServerContext* ctx, std::chrono::milliseconds d) const;

  BoardState& state_;
  CallRecorder& calls_;
  // A reference, so a stream that is already running can see the flag change. The flag must
  // outlive the service and its open calls.
  const std::atomic<bool>& stopping_;
  // Atomic because handlers on several gRPC threads and a reader outside them may use the counters
  // at the same time.
  std::atomic<int> openStreams_{0};
  std::atomic<int> cancelledStreams_{0};
};

}  // namespace orvan4sim

#endif  // ORVAN4SIM_SIMBOARDSERVICES_H_
