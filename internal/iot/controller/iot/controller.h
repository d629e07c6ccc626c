// ControllerV1 of the device module in the "/api/v1" group: the 34 device
// routes. Each handler checks its request (kInvalidParameter, 53, when a
// check fails), brings the uids it passes on into the installation's letter
// case, calls the device service (looked up in the registry on every call,
// so an unregistered one answers 68) and answers the service's error
// unchanged. Nothing is written before the last call: checks and validators
// run first.
//
// The routes that answer with a file or take one (device and status exports,
// the network-parameter export and import, the firmware upload) are in
// files.h. The serial-node and recording routes check their request and
// answer what the node service answers; the radio key rollout routes answer
// kNotImplemented (58) without reaching the device service.
//
// Stateless and thread-safe.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/iot/v1/device.h"
#include "api/iot/v1/firmware.h"
#include "api/iot/v1/iot.h"
#include "api/iot/v1/operate.h"
#include "api/iot/v1/recording.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/web/ctx.h"
#include "common/web/router.h"

namespace vek::iot::controller {

namespace v1 = api::iot::v1;

// Validates a submitted parameter or desired-shadow document (or the fields
// of one) by the document's name: the normalised value, the validator's
// error, or the value unchanged when the name has no validator. The
// composition root binds it to the device module's validator table.
using DocumentCheck = std::function<Result<nlohmann::json>(
    std::string_view name, const nlohmann::json& value)>;

// The four handlers that the open API serves too, with its own requests
// copied into these records.
//
// One device's service. A name "ProxyWriteParam-<param>" merges "data" into
// the parameter <param> (validated by `check`; nothing is sent); any other
// name is sent without waiting for the reply.
Status InvokeService(const Context& ctx, const v1::InvokeServiceReq& req,
                     const DocumentCheck& check);
// The same service for every uid of the request, without waiting.
Status BatchInvokeService(const Context& ctx,
                          const v1::BatchInvokeServiceReq& req);
// The service for every online device of a kind: beacons, beacon tags and
// tags as one group message through their gateways (kind 1, or the anchors
// for tags), other kinds (0: all) one message per online device. No online
// device: success, nothing sent.
Status BroadcastService(const Context& ctx, const v1::BroadcastServiceReq& req);
// Sets a device's name and user data.
Status UpdateDevice(const Context& ctx, const v1::UpdateDeviceReq& req);

// Serial nodes: "type" must be exactly "SerialPort" and "config" an object
// with members (else kInvalidParameter); the config goes on as JSON text.
Status OpenNode(const Context& ctx, const v1::OpenNodeReq& req);
Status CloseNode(const Context& ctx, const v1::CloseNodeReq& req);
// {"ports": [...]} of the node service.
Result<nlohmann::json> QuerySerialPorts(const Context& ctx,
                                        const v1::QuerySerialPortsReq& req);

// Raw-traffic recording. The duration must fit 32 bits (else
// kInvalidParameter); the uids go on unchanged (no case conversion).
Status StartDeviceRecord(const Context& ctx,
                         const v1::StartDeviceRecordReq& req);
Status StopDeviceRecord(const Context& ctx, const v1::StopDeviceRecordReq& req);
// {"recording", "startTime", "duration" (seconds so far), "totalDuration",
// "deviceUids"}, each left out when empty: {} while idle.
Result<nlohmann::json> RecordDeviceStatus(const Context& ctx,
                                          const v1::RecordDeviceStatusReq& req);
// The newest recording as an attachment: a file under "<name>.bin", a
// directory zipped into a temporary "<name>-XXXXXX.zip" beside it (removed
// on every way out) and served as "<name>.zip". Packing failures answer
// kInternalError "create temp zip file <name>" or "zip dir <name>".
Result<nlohmann::json> DownloadDeviceRecord(
    web::Ctx& c, const v1::DownloadDeviceRecordReq& req);

class ControllerV1 final : public v1::IIotV1 {
 public:
  explicit ControllerV1(DocumentCheck check) : check_(std::move(check)) {}

  // Adds the 34 routes to `g`.
  void Bind(web::Group& g) const;

  // The free handlers above, with this controller's document check.
  Status InvokeService(const Context& ctx,
                       const v1::InvokeServiceReq& req) const override;
  Status BatchInvokeService(
      const Context& ctx, const v1::BatchInvokeServiceReq& req) const override;
  Status BroadcastService(const Context& ctx,
                          const v1::BroadcastServiceReq& req) const override;
  Status UpdateDevice(const Context& ctx,
                      const v1::UpdateDeviceReq& req) const override;

  Result<v1::SearchDevicesRes> SearchDevices(
      const Context& ctx, const v1::SearchDevicesReq& req) const;
  // kNotFound for a device that is not stored.
  Result<v1::LoadDeviceRes> LoadDevice(const Context& ctx,
                                       const v1::LoadDeviceReq& req) const;
  Result<v1::EmptyRes> DeleteDevice(const Context& ctx,
                                    const v1::DeleteDeviceReq& req) const;
  Result<v1::StatisticDevicesRes> StatisticDevices(
      const Context& ctx, const v1::StatisticDevicesReq& req) const;
  // Each report gets the name, kind, version, short id and product of its
  // device (one search for the page); those of deleted devices stay empty.
  Result<v1::SearchDeviceStatusRes> SearchDeviceStatus(
      const Context& ctx, const v1::SearchDeviceStatusReq& req) const;
  Result<v1::SearchDeviceLogRes> SearchDeviceLog(
      const Context& ctx, const v1::SearchDeviceLogReq& req) const;

  // Whole document or fields ("fields" wins when both are given), validated
  // by the document's name.
  Result<v1::EmptyRes> UpdateDeviceParam(
      const Context& ctx, const v1::UpdateDeviceParamReq& req) const;
  Result<v1::EmptyRes> UpdateShadowDesired(
      const Context& ctx, const v1::UpdateShadowDesiredReq& req) const;
  // The fields on every device of the selection ("emptyAsAll" with a kind:
  // every device of the kind, an empty uid list passed on).
  Result<v1::EmptyRes> BatchUpdateDeviceParam(
      const Context& ctx, const v1::BatchUpdateDeviceParamReq& req) const;
  Result<v1::EmptyRes> BatchUpdateShadowDesired(
      const Context& ctx, const v1::BatchUpdateShadowDesiredReq& req) const;
  // The uids are passed on as given (no case conversion).
  Result<v1::QuerySyncProgressRes> QuerySyncProgress(
      const Context& ctx, const v1::QuerySyncProgressReq& req) const;

  Result<v1::QueryDeviceFirmwareRes> QueryDeviceFirmware(
      const Context& ctx, const v1::QueryDeviceFirmwareReq& req) const;
  // Anchors of series "TDOA": stores the version as the expected one and
  // starts the automatic upgrade (whose failure to start is not reported);
  // others: one manual upgrade run.
  Result<v1::EmptyRes> UpgradeDeviceFirmware(
      const Context& ctx, const v1::UpgradeDeviceFirmwareReq& req) const;
  Result<v1::LoadFirmwareUpgradeProgressRes> LoadFirmwareUpgradeProgress(
      const Context& ctx, const v1::LoadFirmwareUpgradeProgressReq& req) const;

 private:
  DocumentCheck check_;
};

}  // namespace vek::iot::controller
