/*
 * Registers the device REST routes on a web group. ControllerV1::Bind lists them and picks a
 * helper by the shape of the handler: AddRoute for controller methods whose result is turned into
 * JSON, AddStatusRoute for functions that give only success or an error, AddFileRoute for those
 * that take the whole web context, and AddUnavailable for routes answered with a fixed code. The
 * request type supplies the route's metadata and binds the parameters before the handler's work
 * starts, so a request that does not bind ends there with the binding error.
 */
#include "internal/iot/controller/iot/controller.h"

#include <utility>

#include "api/iot/v1/files.h"
#include "api/iot/v1/recording.h"
#include "internal/iot/controller/iot/files.h"

namespace vek::iot::controller {
namespace {

// Binds `Req` from the request's parameters, runs `method` and answers its
// result's JSON.
template <typename Req, typename Method>
void AddRoute(web::Group& g, const web::RouteMeta& meta,
              const ControllerV1& self, Method method) {
  // Capturing `self` copies the controller into the handler, although the parameter is a
  // reference, so the route does not point back to the object that registered it. The copy is
  // const inside the lambda, so `method` must be a const member function.
  g.Add(meta, [self, method](web::Ctx& c) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
    // An error from the method is returned from here; ToJson is reached only with a result.
    ASSIGN_OR_RETURN(auto res, (self.*method)(c.context, req));
    return res.ToJson();
  });
}

// Serves a request type under its own kMeta; a further route for the same type passes its metadata
// to the overload above.
template <typename Req, typename Method>
void AddRoute(web::Group& g, const ControllerV1& self, Method method) {
  AddRoute<Req>(g, Req::kMeta, self, method);
}

// A route answering `code` once its request binds.
template <typename Req>
void AddUnavailable(web::Group& g, Code code) {
  g.Add(Req::kMeta, [code](web::Ctx& c) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
    (void)req;
    return Error(code);
  });
}

// A route whose handler reads the request itself (uploads) or answers with
// a file.
template <typename Req, typename Fn>
void AddFileRoute(web::Group& g, Fn fn) {
  g.Add(Req::kMeta, [fn](web::Ctx& c) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
    return fn(c, req);
  });
}

// A route of one of the handlers that answer only their status.
template <typename Req, typename Fn>
void AddStatusRoute(web::Group& g, Fn fn) {
  g.Add(Req::kMeta, [fn](web::Ctx& c) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
    RETURN_IF_ERROR(fn(c.context, req));
    // Success carries a JSON null, since the handler has no result to send.
    return nlohmann::json();
  });
}

}  // namespace

void ControllerV1::Bind(web::Group& g) const {
  using C = ControllerV1;
  AddRoute<v1::SearchDevicesReq>(g, *this, &C::SearchDevices);
  AddRoute<v1::LoadDeviceReq>(g, *this, &C::LoadDevice);
  AddStatusRoute<v1::UpdateDeviceReq>(g, controller::UpdateDevice);
  AddRoute<v1::DeleteDeviceReq>(g, *this, &C::DeleteDevice);
  AddRoute<v1::StatisticDevicesReq>(g, *this, &C::StatisticDevices);
  AddRoute<v1::SearchDeviceStatusReq>(g, *this, &C::SearchDeviceStatus);
  // The same request type and method as the route above, registered again under the type's second
  // metadata.
  AddRoute<v1::SearchDeviceStatusReq>(g, v1::SearchDeviceStatusReq::kPutMeta,
                                      *this, &C::SearchDeviceStatus);
  AddRoute<v1::SearchDeviceLogReq>(g, *this, &C::SearchDeviceLog);

  // InvokeService takes the check as a third argument, which AddStatusRoute does not pass, so the
  // lambda carries its own copy of check_ and needs no pointer to the controller.
  AddStatusRoute<v1::InvokeServiceReq>(
      g, [check = check_](const Context& ctx, const v1::InvokeServiceReq& r) {
        return controller::InvokeService(ctx, r, check);
      });
  AddStatusRoute<v1::BatchInvokeServiceReq>(g, controller::BatchInvokeService);
  AddStatusRoute<v1::BroadcastServiceReq>(g, controller::BroadcastService);
  AddRoute<v1::UpdateDeviceParamReq>(g, *this, &C::UpdateDeviceParam);
  AddRoute<v1::BatchUpdateDeviceParamReq>(g, *this, &C::BatchUpdateDeviceParam);
  AddRoute<v1::UpdateShadowDesiredReq>(g, *this, &C::UpdateShadowDesired);
  AddRoute<v1::BatchUpdateShadowDesiredReq>(g, *this,
                                            &C::BatchUpdateShadowDesired);
  AddRoute<v1::QuerySyncProgressReq>(g, *this, &C::QuerySyncProgress);

  AddRoute<v1::QueryDeviceFirmwareReq>(g, *this, &C::QueryDeviceFirmware);
  AddRoute<v1::UpgradeDeviceFirmwareReq>(g, *this, &C::UpgradeDeviceFirmware);
  AddRoute<v1::LoadFirmwareUpgradeProgressReq>(g, *this,
                                               &C::LoadFirmwareUpgradeProgress);

  AddFileRoute<v1::ExportDeviceReq>(g, ExportDevice);
  AddFileRoute<v1::ExportDeviceStatusReq>(g, ExportDeviceStatus);
  AddFileRoute<v1::ExportNetParamReq>(g, ExportNetParam);
  AddFileRoute<v1::ImportNetParamReq>(
      g, [check = check_](web::Ctx& c, const v1::ImportNetParamReq&) {
        return ImportNetParam(c, check);
      });
  AddFileRoute<v1::AddDeviceFirmwareReq>(g, AddDeviceFirmware);
  AddStatusRoute<v1::OpenNodeReq>(g, OpenNode);
  AddStatusRoute<v1::CloseNodeReq>(g, CloseNode);
  // Added without a helper, because the function takes c.context and returns JSON: AddFileRoute
  // would pass the web context instead, and AddStatusRoute would drop the result.
  g.Add(v1::QuerySerialPortsReq::kMeta,
        [](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::QuerySerialPortsReq::Bind(c.request.params));
          return QuerySerialPorts(c.context, req);
        });
  AddStatusRoute<v1::StartDeviceRecordReq>(g, StartDeviceRecord);
  AddStatusRoute<v1::StopDeviceRecordReq>(g, StopDeviceRecord);
  g.Add(v1::RecordDeviceStatusReq::kMeta,
        [](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(auto req,
                           v1::RecordDeviceStatusReq::Bind(c.request.params));
          return RecordDeviceStatus(c.context, req);
        });
  AddFileRoute<v1::DownloadDeviceRecordReq>(g, DownloadDeviceRecord);
  // The radio key rollout is not reachable over REST.
  AddUnavailable<v1::StartDeviceEncryptReq>(g, Code::kNotImplemented);
  AddUnavailable<v1::StopDeviceEncryptReq>(g, Code::kNotImplemented);
  AddUnavailable<v1::EncryptDeviceStatusReq>(g, Code::kNotImplemented);
}

}  // namespace vek::iot::controller
