/*
 * Turns route parameters into typed requests for service calls, parameter edits and shadow edits,
 * and writes the answer on synchronisation progress. A Bind fills a local request through a
 * web::Binder, returns early when the binder or the device selection reports an error, and reads
 * its JSON documents with ObjectParam only after that. ObjectParam reports no errors, so a
 * malformed document arrives as null inside a successful request.
 */
#include "api/iot/v1/operate.h"

#include "common/web/bind.h"

namespace vek::api::iot::v1 {
namespace {

// Req needs the members of UpdateDocumentReq. The two documents stay separate: with whole_key
// "param" and {"param": {"a": 1}}, whole is {"a": 1} and fields is null, so a replacement can be
// told from a patch.
template <typename Req>
Result<Req> BindDocument(const nlohmann::json& params, const char* name_rule,
                         const char* whole_key) {
  Req r;
  web::Binder b(params);
  b.String("uid", r.uid).Required(kUidRequired);
  b.String("name", r.name).Required(name_rule);
  RETURN_IF_ERROR(b.status());
  r.whole = ObjectParam(params, whole_key);
  r.fields = ObjectParam(params, "fields");
  return r;
}

// Takes no whole-document key, so a batch carries only "fields". The device selection is bound
// first, and its error is returned before a missing name is noticed.
template <typename Req>
Result<Req> BindBatchDocument(const nlohmann::json& params,
                              const char* name_rule) {
  Req r;
  ASSIGN_OR_RETURN(r.devices, DeviceReqUids::Bind(params));
  web::Binder b(params);
  b.String("name", r.name).Required(name_rule);
  RETURN_IF_ERROR(b.status());
  r.fields = ObjectParam(params, "fields");
  return r;
}

}  // namespace

Result<InvokeServiceReq> InvokeServiceReq::Bind(const nlohmann::json& params) {
  InvokeServiceReq r;
  web::Binder b(params);
  b.String("uid", r.uid).Required(kUidRequired);
  b.String("name", r.name).Required(kServiceRequired);
  RETURN_IF_ERROR(b.status());
  r.data = ObjectParam(params, "data");
  return r;
}

Result<BatchInvokeServiceReq> BatchInvokeServiceReq::Bind(
    const nlohmann::json& params) {
  BatchInvokeServiceReq r;
  ASSIGN_OR_RETURN(r.devices, DeviceReqUids::Bind(params));
  web::Binder b(params);
  b.String("name", r.name).Required(kServiceRequired);
  RETURN_IF_ERROR(b.status());
  r.data = ObjectParam(params, "data");
  return r;
}

Result<BroadcastServiceReq> BroadcastServiceReq::Bind(
    const nlohmann::json& params) {
  BroadcastServiceReq r;
  web::Binder b(params);
  // Has no Required rule, so binding does not insist on a kind as it does on the name.
  b.Int("deviceType", r.device_type);
  b.String("name", r.name).Required(kServiceRequired);
  RETURN_IF_ERROR(b.status());
  r.data = ObjectParam(params, "data");
  return r;
}

Result<UpdateDeviceParamReq> UpdateDeviceParamReq::Bind(
    const nlohmann::json& params) {
  return BindDocument<UpdateDeviceParamReq>(params, kParamRequired, "param");
}

Result<UpdateShadowDesiredReq> UpdateShadowDesiredReq::Bind(
    const nlohmann::json& params) {
  return BindDocument<UpdateShadowDesiredReq>(params, kShadowRequired,
                                              "desired");
}

Result<BatchUpdateDeviceParamReq> BatchUpdateDeviceParamReq::Bind(
    const nlohmann::json& params) {
  return BindBatchDocument<BatchUpdateDeviceParamReq>(params, kParamRequired);
}

Result<BatchUpdateShadowDesiredReq> BatchUpdateShadowDesiredReq::Bind(
    const nlohmann::json& params) {
  return BindBatchDocument<BatchUpdateShadowDesiredReq>(params,
                                                        kShadowRequired);
}

Result<QuerySyncProgressReq> QuerySyncProgressReq::Bind(
    const nlohmann::json& params) {
  QuerySyncProgressReq r;
  ASSIGN_OR_RETURN(r.devices, DeviceReqUids::Bind(params));
  web::Binder b(params);
  b.String("name", r.name).Required(kShadowRequired);
  RETURN_IF_ERROR(b.status());
  return r;
}

nlohmann::json QuerySyncProgressRes::ToJson() const {
  nlohmann::json list;  // null when none is out of step
  for (const auto& d : records) {
    // The first push_back turns the null into an array; without records the answer keeps
    // "records": null.
    list.push_back({{"uid", d.uid}, {"name", d.name}});
  }
  return {{"records", std::move(list)}, {"totalCount", total_count}};
}

}  // namespace vek::api::iot::v1
