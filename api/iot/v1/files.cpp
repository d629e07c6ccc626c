/*
 * Reads the parameters of the device, status and network-parameter exports and of the firmware
 * upload into typed requests, stopping at the first failed status.
 */
#include "api/iot/v1/files.h"

#include "common/web/bind.h"

namespace vek::api::iot::v1 {

// Takes the filters of SearchDevicesReq except needRestart, which an export does not read.
Result<ExportDeviceReq> ExportDeviceReq::Bind(const nlohmann::json& params) {
  ExportDeviceReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  b.String("query", r.query);
  b.String("sid", r.sid);
  b.String("notVersion", r.not_version);
  RETURN_IF_ERROR(b.status());
  RETURN_IF_ERROR(BindTriState(params, "online", r.online));
  return r;
}

Result<ExportDeviceStatusReq> ExportDeviceStatusReq::Bind(
    const nlohmann::json& params) {
  ExportDeviceStatusReq r;
  web::Binder b(params);
  b.Int("type", r.type);
  b.String("source", r.source);
  b.Int("startTime", r.start_time);
  b.Int("endTime", r.end_time);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<ExportNetParamReq> ExportNetParamReq::Bind(
    const nlohmann::json& params) {
  ExportNetParamReq r;
  // The uid list is bound by its own type, so its rules and errors are those of DeviceReqUids.
  ASSIGN_OR_RETURN(r.devices, DeviceReqUids::Bind(params));
  return r;
}

Result<AddDeviceFirmwareReq> AddDeviceFirmwareReq::Bind(
    const nlohmann::json& params) {
  AddDeviceFirmwareReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  RETURN_IF_ERROR(b.status());
  return r;
}

}  // namespace vek::api::iot::v1
