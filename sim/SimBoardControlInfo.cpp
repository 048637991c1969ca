/*
 * Answers the board-level calls: identity, shutdown, chip list, register access and a log stream.
 * Each handler first hands its name, request and a short text to admit(), and returns before
 * touching BoardState when that status is not OK. An admitted call then copies data out of
 * BoardState, records something there, or goes through its regMapAccess(). The two single-register
 * calls are turned into one-item register map lists, so they share the range checks and masking of
 * RegMapAccess. The two list replies are shortened last, from the finished reply.
 */
#include "SimBoardServices.h"

namespace orvan4sim {

namespace rpc = orvan4::rpc;

namespace {

// A reply of the wrong length keeps at most `n` items (n < 0: all).
template <typename Items>
void keepAtMost(Items* items, int n) {
  // With 4 items and n = 1 this deletes 3 items starting at index 1; n = 0 empties the list. A
  // list already shorter than n stays as it is, so a reply is cut but not padded.
  if (n >= 0 && items->size() > n) items->DeleteSubrange(n, items->size() - n);
}

// Builds the text handed to admit(), with actions joined by "; ". A READ shows its address, a
// write adds "=value", and the two MODIFY forms also add "/mask".
std::string summarize(const rpc::RegMapActionList& actions) {
  std::string s;
  for (const rpc::RegMapAction& a : actions.items()) {
    if (!s.empty()) s += "; ";
    // The generated name function gives an empty string for a number outside the enum, so the raw
    // number is put in its place.
    s += rpc::RegMapOp_Name(a.oper()) + (rpc::RegMapOp_IsValid(a.oper()) ? "" : std::to_string(a.oper()));
    s += " " + hexText(a.addr());
    if (a.oper() != rpc::READ) s += "=" + hexText(a.value());
    if (a.oper() == rpc::MODIFY || a.oper() == rpc::MODIFY_READ) s += "/" + hexText(a.mask());
  }
  return s;
}

// One action on the board register at `offset`, answered with the offset and
// the value the register map returns.
Status boardRegisterAccess(BoardState& state, uint32_t offset, rpc::RegMapAction action,
                           rpc::FpgaRegRpl* reply) {
  // An offset past the window is not checked here, because regMapAccess() refuses the resulting
  // address. If the sum wraps around 32 bits it lands below the base, which is refused too.
  action.set_addr(kBoardRegisterBase + offset);
  rpc::RegMapActionList actions;
  *actions.add_items() = action;
  rpc::RegMapValueList values;
  Status s = state.regMapAccess(actions, &values);
  if (!s.ok()) return s;
  reply->set_offset(offset);
  // Item 0 exists only because the callers pass READ, WRITE_READ or MODIFY_READ. A plain WRITE or
  // MODIFY succeeds without adding a value, and this access would then be out of range.
  reply->set_value(values.items(0).value());
  return Status::OK;
}

}  // namespace

Status ControlInfoService::GetVersion(ServerContext*, const rpc::Empty* req, rpc::Version* reply) {
  Admission a = calls_.admit("GetVersion", *req, "");
  if (!a.status.ok()) return a.status;
  *reply = state_.version();
  return Status::OK;
}

Status ControlInfoService::GetFirmwareVersion(ServerContext*, const rpc::Empty* req, rpc::Version* reply) {
  Admission a = calls_.admit("GetFirmwareVersion", *req, "");
  if (!a.status.ok()) return a.status;
  *reply = state_.firmwareVersion();
  return Status::OK;
}

Status ControlInfoService::GetSerial(ServerContext*, const rpc::Empty* req, rpc::Int64Value* reply) {
  Admission a = calls_.admit("GetSerial", *req, "");
  if (!a.status.ok()) return a.status;
  reply->set_value(state_.serial());
  return Status::OK;
}

Status ControlInfoService::Shutdown(ServerContext*, const rpc::ShutdownRequest* req, rpc::Empty*) {
  // An unknown action keeps its number as text, so both the admission text and the error below can
  // name it. The check itself comes after admit(), so an invalid request also passes through the
  // recorder.
  const std::string name = rpc::ShutdownAction_IsValid(req->action())
                               ? rpc::ShutdownAction_Name(req->action())
                               : std::to_string(req->action());
  Admission a = calls_.admit("Shutdown", *req, "action=" + name);
  if (!a.status.ok()) return a.status;
  if (!rpc::ShutdownAction_IsValid(req->action())) {
    return Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown shutdown action " + name);
  }
  // Recorded only: the simulated board keeps serving.
  state_.recordShutdown(req->action());
  return Status::OK;
}

Status ControlInfoService::SysConfig(ServerContext*, const rpc::StringValue* req, rpc::StringValue*) {
  return calls_.admit("SysConfig", *req, req->value()).status;
}

Status ControlInfoService::SysUpdate(ServerContext*, const rpc::UpdateCall* req, rpc::UpdateResponse* reply) {
  Admission a = calls_.admit("SysUpdate", *req, "action=" + rpc::UpdateAction_Name(req->action()));
  if (!a.status.ok()) return a.status;
  // No update is carried out: the answer is success at once, with the caller's sequence number
  // echoed.
  reply->set_result(rpc::SUCCESS);
  reply->set_sequence(req->sequence());
  return Status::OK;
}

Status ControlInfoService::PowerDisable(ServerContext*, const rpc::Empty* req, rpc::Empty*) {
  return calls_.admit("PowerDisable", *req, "").status;
}

Status ControlInfoService::GetPixelChipInfo(ServerContext*, const rpc::Empty* req, rpc::PixelChipList* reply) {
  Admission a = calls_.admit("GetPixelChipInfo", *req, "");
  if (!a.status.ok()) return a.status;
  *reply = state_.chips();
  // Cuts the copy in the reply; the list held by BoardState keeps its full length.
  keepAtMost(reply->mutable_items(), a.replyLength);
  return Status::OK;
}

Status ControlInfoService::ResetPixelChips(ServerContext*, const rpc::Empty* req, rpc::Empty*) {
  return calls_.admit("ResetPixelChips", *req, "").status;
}

Status ControlInfoService::RegMapAccess(ServerContext*, const rpc::RegMapActionList* req,
                                        rpc::RegMapValueList* reply) {
  Admission a = calls_.admit("RegMapAccess", *req, summarize(*req));
  if (!a.status.ok()) return a.status;
  Status s = state_.regMapAccess(*req, reply);
  if (!s.ok()) {
    reply->Clear();
    return s;
  }
  // The cut comes after the access, so every action has taken effect even when the reply holds
  // fewer values.
  keepAtMost(reply->mutable_items(), a.replyLength);
  return Status::OK;
}

Status ControlInfoService::FpgaRegWrite(ServerContext*, const rpc::FpgaRegWriteReq* req, rpc::FpgaRegRpl* reply) {
  Admission a = calls_.admit("FpgaRegWrite", *req,
                             "offset=" + hexText(req->offset()) + " value=" + hexText(req->value()) +
                                 " mask=" + hexText(req->mask()));
  if (!a.status.ok()) return a.status;
  rpc::RegMapAction action;
  // A zero mask selects a plain write of the whole word. Passed on as MODIFY_READ it would keep
  // every old bit and change nothing. Both operations return the stored value, which
  // boardRegisterAccess() needs.
  action.set_oper(req->mask() != 0 ? rpc::MODIFY_READ : rpc::WRITE_READ);
  action.set_value(req->value());
  action.set_mask(req->mask());
  return boardRegisterAccess(state_, req->offset(), action, reply);
}

Status ControlInfoService::FpgaRegRead(ServerContext*, const rpc::FpgaRegReadReq* req, rpc::FpgaRegRpl* reply) {
  Admission a = calls_.admit("FpgaRegRead", *req, "offset=" + hexText(req->offset()));
  if (!a.status.ok()) return a.status;
  rpc::RegMapAction action;
  action.set_oper(rpc::READ);
  return boardRegisterAccess(state_, req->offset(), action, reply);
}

Status ControlInfoService::GetLogging(ServerContext*, const rpc::Empty* req,
                                      grpc::ServerWriter<rpc::LogLine>* writer) {
  Admission a = calls_.admit("GetLogging", *req, "");
  if (!a.status.ok()) return a.status;
  rpc::LogLine line;
  line.set_text("simulated Orvan4 board: " + state_.version().product());
  // Sends a single line; returning from the handler then ends the stream.
  writer->Write(line);
  return Status::OK;
}

}  // namespace orvan4sim
