/*
 * Answers sensor queries by looking up each requested id in BoardState, in request order and with
 * repeats kept.
 */
#include "SimBoardServices.h"

namespace orvan4sim {

namespace rpc = orvan4::rpc;

Status PeripheralService::SenseNow(ServerContext*, const rpc::StringList* req, rpc::DataPointList* reply) {
  std::string summary;
  for (const std::string& id : req->items()) summary += (summary.empty() ? "" : " ") + id;
  Admission a = calls_.admit("SenseNow", *req, summary);
  if (!a.status.ok()) return a.status;
  for (const std::string& id : req->items()) {
    // replyLength 0 gives an empty list and a negative one sets no limit.
    if (a.replyLength >= 0 && reply->items_size() >= a.replyLength) break;
    rpc::DataPoint* point = reply->add_items();
    point->set_id(id);
    float value;
    // An unknown id still gets its point, with the id but without value or valid flag, so points
    // stay aligned with the request.
    if (state_.sensor(id, &value)) {
      point->mutable_value()->set_type(rpc::FLOAT);
      point->mutable_value()->set_float_value(value);
      point->set_valid(true);
    }
  }
  return Status::OK;
}

}  // namespace orvan4sim
