/*
 * Answers the Timepix4 calls of a gRPC service: register reads and writes, the readout
 * configuration and a server-streamed packet readout. Each handler first hands its request and a
 * short text summary to calls_.admit and goes no further unless the admission is OK; chips,
 * registers, configuration and the packet script come from state_. PacketReadout stays in its
 * handler for the life of the stream, polling for cancellation and for stopping_, and keeps
 * openStreams_ and cancelledStreams_ up to date.
 */
#include "SimBoardServices.h"

#include <thread>

namespace orvan4sim {

namespace rpc = orvan4::rpc;
using grpc::StatusCode;

namespace {

std::string chipSummary(const rpc::ChipIndex& req) { return "idx=" + std::to_string(req.idx()); }

// Two digits per byte, high half first, in the order of the string: the bytes 0x0A 0xFF give
// "0AFF".
std::string bytesText(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Reading each byte as unsigned char keeps values from 0x80 up positive, so both digit indexes
  // stay within 0 to 15.
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

std::string accessSummary(uint32_t idx, int32_t addr, int32_t count, int32_t stride) {
  return "idx=" + std::to_string(idx) + " addr=" + hexText(static_cast<uint32_t>(addr)) +
         " count=" + std::to_string(count) + " stride=" + std::to_string(stride);
}

// The board moves one instance per call; proto3 sends 1 and 0 alike for unset.
Status singleInstance(int32_t count, int32_t stride) {
  // Both 0 and 1 pass for either value; anything negative or larger is refused.
  if (count > 1 || count < 0 || stride > 1 || stride < 0) {
    return Status(StatusCode::UNIMPLEMENTED, "only count 1 and stride 1 are supported");
  }
  return Status::OK;
}

// Value bytes made `n` long on the most significant side (cut or zero-filled).
std::string withLength(const std::string& msbFirst, int n) {
  // A negative n asks for no change of length.
  if (n < 0) return msbFirst;
  size_t len = static_cast<size_t>(n);
  // The value 12 34 56 78 becomes 56 78 for n = 2, 00 00 12 34 56 78 for n = 6, and empty for n =
  // 0.
  if (len <= msbFirst.size()) return msbFirst.substr(msbFirst.size() - len);
  return std::string(len - msbFirst.size(), '\0') + msbFirst;
}

}  // namespace

Status Timepix4Service::Reset(ServerContext*, const rpc::Empty* req, rpc::Empty*) {
  // Nothing in state_ is touched here; the admission's status is the whole answer.
  return calls_.admit("Reset", *req, "").status;
}

Status Timepix4Service::ReadReg(ServerContext*, const rpc::ReadRegRequest* req, rpc::ReadRegReply* reply) {
  Admission a = calls_.admit("ReadReg", *req,
                             accessSummary(req->idx(), req->addr(), req->count(), req->stride()) +
                                 (req->length() != 0 ? " length=" + std::to_string(req->length()) : ""));
  if (!a.status.ok()) return a.status;
  Status s = singleInstance(req->count(), req->stride());
  if (!s.ok()) return s;
  std::string value;
  s = state_.readChipRegister(req->idx(), static_cast<uint32_t>(req->addr()), &value);
  if (!s.ok()) return s;
  // The register is read first because its width is known only from the value. A length of 0 skips
  // the check; a negative one turns into a huge size_t and so never matches.
  if (req->length() != 0 && static_cast<size_t>(req->length()) != value.size()) {
    return Status(StatusCode::INVALID_ARGUMENT, "register " + hexText(static_cast<uint32_t>(req->addr())) +
                                                    " is " + std::to_string(value.size()) + " bytes wide");
  }
  reply->set_idx(req->idx());
  reply->set_addr(req->addr());
  // Count and stride are reported as 1 even when the request left them at 0.
  reply->set_count(1);
  reply->set_stride(1);
  // The admission, not the request's length, sets how many bytes go out: a negative replyLength
  // sends the register whole, another value cuts or pads it.
  reply->set_data(withLength(value, a.replyLength));
  return Status::OK;
}

Status Timepix4Service::WriteReg(ServerContext*, const rpc::WriteRegRequest* req, rpc::WriteRegReply* reply) {
  Admission a = calls_.admit("WriteReg", *req,
                             accessSummary(req->idx(), req->addr(), req->count(), req->stride()) +
                                 " data=" + bytesText(req->data()));
  if (!a.status.ok()) return a.status;
  Status s = singleInstance(req->count(), req->stride());
  if (!s.ok()) return s;
  // The data goes on as received, with no size check here; idx is put in the reply only once the
  // write is OK.
  s = state_.writeChipRegister(req->idx(), static_cast<uint32_t>(req->addr()), req->data());
  if (!s.ok()) return s;
  reply->set_idx(req->idx());
  return Status::OK;
}

Status Timepix4Service::PixelMatrixReset(ServerContext*, const rpc::ChipIndex* req, rpc::Empty*) {
  Admission a = calls_.admit("PixelMatrixReset", *req, chipSummary(*req));
  if (!a.status.ok()) return a.status;
  // Beyond admission, the chip's existence is the only condition; no pixel state changes here.
  if (!state_.hasChip(req->idx())) {
    return Status(StatusCode::NOT_FOUND, "no Timepix4 chip with index " + std::to_string(req->idx()));
  }
  return Status::OK;
}

Status Timepix4Service::ReadoutSetConfig(ServerContext*, const rpc::Tpx4ReadoutConfig* req, rpc::Empty*) {
  Admission a = calls_.admit("ReadoutSetConfig", *req,
                             "idx=" + std::to_string(req->idx()) + " mode=" + std::to_string(req->mode()));
  if (!a.status.ok()) return a.status;
  return state_.setReadoutConfig(static_cast<uint32_t>(req->idx()), *req);
}

Status Timepix4Service::ReadoutGetConfig(ServerContext*, const rpc::ChipIndex* req,
                                         rpc::Tpx4ReadoutConfig* reply) {
  Admission a = calls_.admit("ReadoutGetConfig", *req, chipSummary(*req));
  if (!a.status.ok()) return a.status;
  return state_.readoutConfig(req->idx(), reply);
}

// Returns true once d has passed, and false as soon as the call is cancelled or the board stops.
// Sleeping at most about 2 ms at a time keeps the reaction quick however long d is, and checking
// before the clock reports a closed stream even for d = 0.
bool Timepix4Service::waitWhileOpen(ServerContext* ctx, std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (ctx->IsCancelled() || stopping_.load()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(2)));
  }
}

Status Timepix4Service::PacketReadout(ServerContext* ctx, const rpc::ChipIndex* req,
                                      grpc::ServerWriter<rpc::Tpx4Packets>* writer) {
  Admission a = calls_.admit("PacketReadout", *req, chipSummary(*req));
  if (!a.status.ok()) return a.status;
  if (!state_.hasChip(req->idx())) {
    return Status(StatusCode::NOT_FOUND, "no Timepix4 chip with index " + std::to_string(req->idx()));
  }
  // Counts the stream for as long as the handler runs; the destructor takes it back on every
  // return below. Calls refused above are not counted.
  struct OpenCount {
    std::atomic<int>& n;
    explicit OpenCount(std::atomic<int>& c) : n(c) { ++n; }
    ~OpenCount() { --n; }
  } open(openStreams_);

  // Taken once before the first message, so the stream does not ask state_ again.
  const PacketStreamScript script = state_.packetStream();
  bool alive = true;
  for (size_t i = 0; i < script.messages.size() && alive; ++i) {
    // The interval lies between messages, so the first goes out at once. With no interval there is
    // no wait, and a failed Write is what ends the loop early.
    if (i > 0 && script.interval.count() > 0) alive = waitWhileOpen(ctx, script.interval);
    if (!alive) break;
    rpc::Tpx4Packets msg;
    msg.set_idx(static_cast<int32_t>(req->idx()));
    for (uint64_t w : script.messages[i]) msg.add_packets(w);
    alive = writer->Write(msg);
  }
  // A held stream leaves this loop only through cancellation or a board stop, since an elapsed
  // hour just starts the next wait. Clearing alive then keeps endStatus from being returned.
  if (alive && script.holdOpen) {
    while (waitWhileOpen(ctx, std::chrono::hours(1))) {
    }
    alive = false;
  }
  if (alive) return script.endStatus;
  // Checked before the cancellation count, so a stream that ends while the board is stopping is
  // not counted as cancelled.
  if (stopping_.load()) return Status(StatusCode::UNAVAILABLE, "board stopping");
  ++cancelledStreams_;  // cancelled, or the client went away
  return Status(StatusCode::CANCELLED, "packet stream cancelled by the client");
}

}  // namespace orvan4sim
