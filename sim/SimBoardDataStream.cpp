/*
 * Handles the data link calls: a configuration request is admitted, then checked against the chip
 * list, recorded or simply acknowledged. No link is opened here; the lasting effect in BoardState
 * is the list of 10G requests kept by ConfigXGbe. GetConfig returns the separately set link
 * configuration, so it does not reflect those requests.
 */
#include "SimBoardServices.h"

namespace orvan4sim {

namespace rpc = orvan4::rpc;

namespace {

std::string chipSummary(const rpc::ChipIndex& req) { return "idx=" + std::to_string(req.idx()); }

// Shared check for the calls that name a chip. It takes the BoardState lock only for the lookup,
// so the answer describes the chip list at that moment.
Status chipStatus(const BoardState& state, uint32_t chip) {
  if (state.hasChip(chip)) return Status::OK;
  return Status(grpc::StatusCode::NOT_FOUND, "no Timepix4 chip with index " + std::to_string(chip));
}

}  // namespace

Status DataStreamService::ConfigXGbe(ServerContext*, const rpc::XGbeConfig* req, rpc::Empty*) {
  Admission a = calls_.admit("ConfigXGbe", *req,
                             "idx=" + std::to_string(req->idx()) + " src=" + req->primary().source_ip() +
                                 " dst=" + req->primary().dest_ip() + " port=" +
                                 std::to_string(req->primary().port()));
  if (!a.status.ok()) return a.status;
  // Stored only after admission, so a call refused there is missing from xgbeConfigs(). The index
  // is not compared with the chip list.
  state_.recordXGbeConfig(*req);
  return Status::OK;
}

Status DataStreamService::ConfigOptical(ServerContext*, const rpc::OpticalLinkConfig* req, rpc::Empty*) {
  return calls_.admit("ConfigOptical", *req, "idx=" + std::to_string(req->idx())).status;
}

Status DataStreamService::ConfigSlowControl(ServerContext*, const rpc::ChipIndex* req, rpc::Empty*) {
  Admission a = calls_.admit("ConfigSlowControl", *req, chipSummary(*req));
  // A refusal from admit() wins over NOT_FOUND, so a scripted failure shows even for an unknown
  // chip.
  return a.status.ok() ? chipStatus(state_, req->idx()) : a.status;
}

Status DataStreamService::ConfigNone(ServerContext*, const rpc::ChipIndex* req, rpc::Empty*) {
  Admission a = calls_.admit("ConfigNone", *req, chipSummary(*req));
  return a.status.ok() ? chipStatus(state_, req->idx()) : a.status;
}

Status DataStreamService::GetChipCapabilities(ServerContext*, const rpc::ChipIndex* req,
                                              rpc::DataStreamPathList* reply) {
  Admission a = calls_.admit("GetChipCapabilities", *req, chipSummary(*req));
  if (!a.status.ok()) return a.status;
  Status s = chipStatus(state_, req->idx());
  if (!s.ok()) return s;
  // Every known chip reports the same two paths, whatever its type or revision.
  reply->add_items(rpc::DSPATH_SLOW_CONTROL);
  reply->add_items(rpc::DSPATH_XGBE);
  return Status::OK;
}

Status DataStreamService::GetConfig(ServerContext*, const rpc::Empty* req, rpc::LinkConfigList* reply) {
  Admission a = calls_.admit("GetConfig", *req, "");
  if (!a.status.ok()) return a.status;
  *reply = state_.linkConfig();
  return Status::OK;
}

}  // namespace orvan4sim
