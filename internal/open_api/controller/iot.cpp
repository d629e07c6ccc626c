/*
 * Registers the device routes and carries out the service calls, the device edit and the device
 * search. Calls and edits are copied field by field into console requests, and the proxy's status
 * is returned as it comes. The search takes another path: it asks the open API service and
 * converts the found devices into response items.
 */
#include "internal/open_api/controller/iot.h"

#include <utility>

#include "internal/open_api/controller/route.h"
#include "internal/open_api/model/device_item.h"
#include "internal/service/services.h"

namespace vek::open_api::controller::iot {

namespace v1 = openapi::iot::v1;
namespace console = ::vek::api::iot::v1;

void ControllerV1::Bind(web::Group& g) const {
  // Captured by value in every handler, because the routes are called after Bind has returned.
  const ControllerV1 self = *this;
  AddRoute<v1::BatchInvokeServiceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.BatchInvokeService(c.context, r);
  });
  AddRoute<v1::BroadcastServiceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.BroadcastService(c.context, r);
  });
  AddRoute<v1::InvokeServiceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.InvokeService(c.context, r);
  });
  AddRoute<v1::UpdateDeviceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.UpdateDevice(c.context, r);
  });
  // Bound by hand so that the lambda itself can map an empty optional to a JSON value. The steps
  // run in order: parameters that do not bind return their error before any search starts.
  g.Add(v1::SearchDevicesReq::kMeta,
        [self](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::SearchDevicesReq req,
                           v1::SearchDevicesReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(auto res, self.SearchDevices(c.context, req));
          // Errors have already returned above, so this tests only the optional; no devices gives
          // a null value, not an object with an empty list.
          if (!res) return nlohmann::json();
          return res->ToJson();
        });
  // The bound request is ignored, as the method needs nothing but the context.
  AddRoute<v1::QueryMapDevicesReq>(g, [self](web::Ctx& c, const auto&) {
    return self.QueryMapDevices(c.context);
  });
  AddRoute<v1::RemoveMapDeviceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.RemoveMapDevice(c.context, r);
  });
  AddRoute<v1::UpdateCoordinateReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.UpdateCoordinate(c.context, r);
  });
  AddRoute<v1::UpsetLinksReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.UpsetLinks(c.context, r);
  });
  AddRoute<v1::DeleteLinksReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.DeleteLinks(c.context, r);
  });
}

Status ControllerV1::BatchInvokeService(
    const Context& ctx, const v1::BatchInvokeServiceReq& req) const {
  console::BatchInvokeServiceReq fwd;
  // Every selection field has to be copied: one left out would reach the handler as its default,
  // with no error to show it.
  fwd.devices.uids = req.uids;
  fwd.devices.empty_as_all = req.empty_as_all;
  fwd.devices.device_type = req.device_type;
  fwd.devices.only_online = req.only_online;
  fwd.name = req.name;
  fwd.data = req.data;
  return proxy_->BatchInvokeService(ctx, fwd);
}

Status ControllerV1::BroadcastService(
    const Context& ctx, const v1::BroadcastServiceReq& req) const {
  // No uids are passed on here; the device type is the only selector.
  console::BroadcastServiceReq fwd;
  fwd.device_type = req.device_type;
  fwd.name = req.name;
  fwd.data = req.data;
  return proxy_->BroadcastService(ctx, fwd);
}

Status ControllerV1::InvokeService(const Context& ctx,
                                   const v1::InvokeServiceReq& req) const {
  console::InvokeServiceReq fwd;
  fwd.uid = req.uid;
  fwd.name = req.name;
  fwd.data = req.data;
  return proxy_->InvokeService(ctx, fwd);
}

Status ControllerV1::UpdateDevice(const Context& ctx,
                                  const v1::UpdateDeviceReq& req) const {
  console::UpdateDeviceReq fwd;
  fwd.uid = req.uid;
  // Both fields are copied whether or not the caller filled them, so what an unfilled one means is
  // left to the handler.
  fwd.name = req.name;
  fwd.user_data = req.user_data;
  return proxy_->UpdateDevice(ctx, fwd);
}

Result<std::optional<v1::SearchDevicesRes>> ControllerV1::SearchDevices(
    const Context& ctx, const v1::SearchDevicesReq& req) const {
  SearchDevicesInput in;
  in.device_type = static_cast<DeviceType>(req.device_type);
  in.query = req.query;
  in.online = req.online;
  in.page = req.page;
  ASSIGN_OR_RETURN(SearchDevicesOutput out,
                   service::OpenApi().SearchDevices(ctx, in));
  // Decided by the records of this page, not by the total: a page past the end gives no data even
  // if the total is 12. A failed search has returned above, so an empty optional always means
  // success.
  if (out.records.empty()) return std::optional<v1::SearchDevicesRes>();
  v1::SearchDevicesRes res;
  // Taken from the search's page figure, since the records may be only part of the matches.
  res.total = out.page.total;
  res.records.reserve(out.records.size());
  for (const auto& d : out.records)
    res.records.push_back(DeviceItemOf(d).ToJson());
  // Moved so that the record list is not copied into the reply.
  return std::optional<v1::SearchDevicesRes>(std::move(res));
}

}  // namespace vek::open_api::controller::iot
