// Service calls, parameter and desired-shadow edits and the shadow
// synchronisation progress.
#include <string_view>
#include <utility>

#include "api/iot/v1/records.h"
#include "internal/iot/controller/iot/controller.h"
#include "internal/iot/controller/iot/uids.h"
#include "internal/service/services.h"

namespace vek::iot::controller {
namespace {

// The service name prefix of a parameter write offered as a device action.
constexpr std::string_view kProxyWriteParam = "ProxyWriteParam-";

// `value` through the validator of document `name`, read back as an object.
Result<nlohmann::json> Checked(const DocumentCheck& check,
                               std::string_view name,
                               const nlohmann::json& value) {
  // Without a validator the value passes unchanged, even when it is not an object.
  if (!check) return value;
  ASSIGN_OR_RETURN(nlohmann::json out, check(name, value));
  // A validator result such as null or an array becomes {}, so that the writes after a check
  // receive an object. A validator error has already returned above.
  if (!out.is_object()) return nlohmann::json::object();
  return out;
}

// How a document kind is written: whole or by fields, for one device or the
// same fields for many.
struct DocumentWrites {
  // Replaces nothing by itself: UpdateDocument picks this one only when the request carries no
  // fields.
  Status (*whole)(const Context&, const std::string& uid,
                  const std::string& name, nlohmann::json doc);
  Status (*fields)(const Context&, const std::string& uid,
                   const std::string& name, nlohmann::json fields);
  // Batches exist by fields only; there is no whole-document counterpart.
  Status (*batch)(const Context&, DeviceType kind,
                  std::vector<std::string> uids, const std::string& name,
                  nlohmann::json fields);
};

// The lambdas capture nothing, which lets them convert to the plain function pointers of
// DocumentWrites. They are matched by position: whole, fields, batch. The first two share a
// signature, so swapping them would still compile and send field edits down the whole-document
// path.
const DocumentWrites kParamWrites = {
    [](const Context& ctx, const std::string& uid, const std::string& name,
       nlohmann::json doc) {
      return service::Device().UpdateParam(ctx, {uid, name, std::move(doc)});
    },
    [](const Context& ctx, const std::string& uid, const std::string& name,
       nlohmann::json fields) {
      return service::Device().UpdateParamFields(
          ctx, {uid, name, std::move(fields)});
    },
    [](const Context& ctx, DeviceType kind, std::vector<std::string> uids,
       const std::string& name, nlohmann::json fields) {
      return service::Device().BatchUpdateSameParamFields(
          ctx, {kind, std::move(uids), name, std::move(fields)});
    },
};

// Same order as kParamWrites, but each entry ends in the desired-shadow call of the service.
const DocumentWrites kShadowWrites = {
    [](const Context& ctx, const std::string& uid, const std::string& name,
       nlohmann::json doc) {
      return service::Device().UpdateDesired(ctx, {uid, name, std::move(doc)});
    },
    [](const Context& ctx, const std::string& uid, const std::string& name,
       nlohmann::json fields) {
      return service::Device().UpdateDesiredFields(
          ctx, {uid, name, std::move(fields)});
    },
    [](const Context& ctx, DeviceType kind, std::vector<std::string> uids,
       const std::string& name, nlohmann::json fields) {
      return service::Device().BatchUpdateSameDesiredFields(
          ctx, {kind, std::move(uids), name, std::move(fields)});
    },
};

// Shared by the parameter and shadow routes; `w` decides which of the two is written. When a
// request carries both fields and a whole document, the fields win and the whole document is
// ignored. With neither, or without a uid or name, the answer is an invalid parameter.
Status UpdateDocument(const Context& ctx, const v1::UpdateDocumentReq& req,
                      const DocumentCheck& check, const DocumentWrites& w) {
  const bool by_fields = !v1::IsEmptyDocument(req.fields);
  if (req.uid.empty() || req.name.empty() ||
      (!by_fields && v1::IsEmptyDocument(req.whole))) {
    return InvalidParameter();
  }
  // Converted once here, so both kinds of write below get the same form of the uid.
  const std::string uid = utility::ToInstallationCase(req.uid);
  // Only the part that will be written is checked, and a failed check returns before any write.
  ASSIGN_OR_RETURN(
      nlohmann::json subject,
      Checked(check, req.name, by_fields ? req.fields : req.whole));
  if (by_fields) return w.fields(ctx, uid, req.name, std::move(subject));
  return w.whole(ctx, uid, req.name, std::move(subject));
}

// Writes the same fields to each selected device. A whole document is not accepted here, and a
// request whose device selection selects nothing is refused, as is one with empty fields.
Status BatchUpdateDocument(const Context& ctx,
                           const v1::BatchUpdateDocumentReq& req,
                           const DocumentCheck& check,
                           const DocumentWrites& w) {
  if (req.name.empty() || !req.devices.Selects() ||
      v1::IsEmptyDocument(req.fields)) {
    return InvalidParameter();
  }
  // The fields are checked once for the whole batch, before the service is called, so a bad value
  // changes no device.
  ASSIGN_OR_RETURN(nlohmann::json fields, Checked(check, req.name, req.fields));
  return w.batch(ctx, Kind(req.devices.device_type),
                 InInstallationCase(req.devices.uids), req.name,
                 std::move(fields));
}

}  // namespace

// A name starting with kProxyWriteParam is turned into a parameter write and never reaches the
// device as a service call. Other names are invoked asynchronously, with the data passed on
// unchecked by `check`.
Status InvokeService(const Context& ctx, const v1::InvokeServiceReq& req,
                     const DocumentCheck& check) {
  if (req.uid.empty() || req.name.empty()) return InvalidParameter();
  const std::string uid = utility::ToInstallationCase(req.uid);
  if (req.name.starts_with(kProxyWriteParam)) {
    // The prefix is 16 characters long, so "ProxyWriteParam-net" leaves "net" as the parameter
    // name. The bare prefix leaves an empty name and is refused on the next line.
    const std::string param = req.name.substr(kProxyWriteParam.size());
    if (param.empty()) return InvalidParameter();
    // Checked under the parameter's name, not the service name, so the same validator applies as
    // in UpdateDeviceParam.
    ASSIGN_OR_RETURN(nlohmann::json fields, Checked(check, param, req.data));
    return service::Device().UpdateParamFields(ctx,
                                               {uid, param, std::move(fields)});
  }
  model::AsyncInvokeDeviceServiceInput in;
  in.Uid = uid;
  in.Name = req.name;
  in.Data = req.data;
  model::AsyncInvokeDeviceServiceOutput out;  // the request id is dropped
  return service::Device().AsyncInvokeService(ctx, in, out);
}

// Needs an explicit list of uids: the test is on the list itself, so a device type alone is
// refused here.
Status BatchInvokeService(const Context& ctx,
                          const v1::BatchInvokeServiceReq& req) {
  if (req.devices.uids.empty() || req.name.empty()) return InvalidParameter();
  model::AsyncBatchInvokeDeviceServiceOutput ids;  // dropped
  return service::Device().AsyncBatchInvokeService(
      ctx, {InInstallationCase(req.devices.uids), req.name, req.data}, ids);
}

// Reaches the devices of one type in one of two ways. Beacons and beacon tags go through gateways
// and tags through anchors, as a single multicast. For other types the online devices are looked
// up first and then invoked as a batch.
Status BroadcastService(const Context& ctx,
                        const v1::BroadcastServiceReq& req) {
  const DeviceType kind = Kind(req.device_type);
  // kNone stands for "no carrier" and leads to the lookup further down.
  DeviceType carrier = DeviceType::kNone;
  if (kind == DeviceType::kBeacon || kind == DeviceType::kBeaconTag) {
    carrier = DeviceType::kGateway;
  } else if (kind == DeviceType::kTag) {
    carrier = DeviceType::kAnchor;
  }
  if (carrier != DeviceType::kNone) {
    // Two device types are passed: first the carrier that takes the multicast, then the type the
    // service is meant for. For a tag broadcast these are kAnchor and kTag.
    return service::Device().MulticastDeviceService(
        ctx, {carrier, {}, kind, "", req.name, req.data});
  }
  model::SearchDevicesInput search;
  search.page_size = 0;  // every match
  search.Kind = kind;
  // Devices that are offline at the time of the search are left out and do not get the call later
  // from here.
  search.Online = true;
  ASSIGN_OR_RETURN(model::SearchDevicesOutput found,
                   service::Device().Search(ctx, search));
  // With no device of the type online, the broadcast counts as done and no batch call is made.
  if (found.Records.empty()) return OkStatus();
  model::AsyncBatchInvokeDeviceServiceInput in;
  in.Uids.reserve(found.Records.size());
  for (const model::Device& d : found.Records) in.Uids.push_back(d.Uid);
  in.Name = req.name;
  in.Data = req.data;
  model::AsyncBatchInvokeDeviceServiceOutput ids;  // dropped
  return service::Device().AsyncBatchInvokeService(ctx, in, ids);
}

Result<v1::EmptyRes> ControllerV1::UpdateDeviceParam(
    const Context& ctx, const v1::UpdateDeviceParamReq& req) const {
  RETURN_IF_ERROR(UpdateDocument(ctx, req, check_, kParamWrites));
  return v1::EmptyRes{};
}

Result<v1::EmptyRes> ControllerV1::UpdateShadowDesired(
    const Context& ctx, const v1::UpdateShadowDesiredReq& req) const {
  RETURN_IF_ERROR(UpdateDocument(ctx, req, check_, kShadowWrites));
  return v1::EmptyRes{};
}

Result<v1::EmptyRes> ControllerV1::BatchUpdateDeviceParam(
    const Context& ctx, const v1::BatchUpdateDeviceParamReq& req) const {
  RETURN_IF_ERROR(BatchUpdateDocument(ctx, req, check_, kParamWrites));
  return v1::EmptyRes{};
}

Result<v1::EmptyRes> ControllerV1::BatchUpdateShadowDesired(
    const Context& ctx, const v1::BatchUpdateShadowDesiredReq& req) const {
  RETURN_IF_ERROR(BatchUpdateDocument(ctx, req, check_, kShadowWrites));
  return v1::EmptyRes{};
}

// Answers with the total count and the uid and name of each device that has not synchronised yet.
// The progress gives only uids, so a second call to the service looks up the names.
Result<v1::QuerySyncProgressRes> ControllerV1::QuerySyncProgress(
    const Context& ctx, const v1::QuerySyncProgressReq& req) const {
  if (!req.devices.Selects() || req.name.empty()) return InvalidParameter();
  ASSIGN_OR_RETURN(
      model::QuerySyncProgressOutput out,
      service::Device().QuerySyncProgress(
          ctx, {Kind(req.devices.device_type), req.devices.uids, req.name}));
  v1::QuerySyncProgressRes res;
  res.total_count = out.TotalCount;
  // This return must stay ahead of the search. An empty uid list does not mean "no devices" there:
  // BroadcastService leaves it empty to search by type.
  if (out.UnSyncedUids.empty()) return res;
  model::SearchDevicesInput search;
  search.page_size = 0;  // every match
  search.Uids = std::move(out.UnSyncedUids);
  ASSIGN_OR_RETURN(model::SearchDevicesOutput found,
                   service::Device().Search(ctx, search));
  // Built from the search result, so an unsynchronised uid that the search does not find is
  // missing from the records.
  for (model::Device& d : found.Records) {
    res.records.push_back({std::move(d.Uid), std::move(d.Name)});
  }
  return res;
}

Status ControllerV1::InvokeService(const Context& ctx,
                                   const v1::InvokeServiceReq& req) const {
  // The qualification is needed: inside the member the bare name would find the member itself, not
  // the free function. The free function takes the validator as an argument because it has no
  // access to check_.
  return controller::InvokeService(ctx, req, check_);
}

Status ControllerV1::BatchInvokeService(
    const Context& ctx, const v1::BatchInvokeServiceReq& req) const {
  return controller::BatchInvokeService(ctx, req);
}

Status ControllerV1::BroadcastService(
    const Context& ctx, const v1::BroadcastServiceReq& req) const {
  return controller::BroadcastService(ctx, req);
}

Status ControllerV1::UpdateDevice(const Context& ctx,
                                  const v1::UpdateDeviceReq& req) const {
  return controller::UpdateDevice(ctx, req);
}

}  // namespace vek::iot::controller
