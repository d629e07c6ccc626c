// Requests and responses of the service calls (one device, a list, a whole
// kind), the parameter and desired-shadow edits and the shadow
// synchronisation progress.
//
// "data", "param", "desired" and "fields" are JSON objects (as given or as a
// JSON text); anything else counts as empty. Binding failures answer
// kValidationFailed (51) with the rule's message; the routes' own checks are
// the controller's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/iot/v1/records.h"
#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::iot::v1 {

// "uid" and "name" from the path, both required; "data".
struct InvokeServiceReq {
  static constexpr web::RouteMeta kMeta{"/devices/{uid}/services/{name}", "PUT",
                                        "Call a service of one device",
                                        kIotTag};
  std::string uid;
  std::string name;
  nlohmann::json data;
  static Result<InvokeServiceReq> Bind(const nlohmann::json& params);
};

// The device selection, "name" (required) and "data".
struct BatchInvokeServiceReq {
  static constexpr web::RouteMeta kMeta{"/services/{name}/batch", "PUT",
                                        "Call a service on a list of devices",
                                        kIotTag};
  DeviceReqUids devices;
  std::string name;
  nlohmann::json data;
  static Result<BatchInvokeServiceReq> Bind(const nlohmann::json& params);
};

// "deviceType", "name" (required) and "data".
struct BroadcastServiceReq {
  static constexpr web::RouteMeta kMeta{
      "/broadcast/services/{name}", "PUT",
      "Call a service on every device of a kind", kIotTag};
  int64_t device_type = 0;
  std::string name;
  nlohmann::json data;
  static Result<BroadcastServiceReq> Bind(const nlohmann::json& params);
};

// One device's document: "uid" and "name" (required, each with its
// message), the whole document and "fields" (a partial document).
struct UpdateDocumentReq {
  std::string uid;
  std::string name;
  nlohmann::json whole;
  nlohmann::json fields;
};

// The whole document is "param".
struct UpdateDeviceParamReq : UpdateDocumentReq {
  static constexpr web::RouteMeta kMeta{"/devices/{uid}/params/{name}", "PUT",
                                        "Replace or patch a parameter",
                                        kIotTag};
  static Result<UpdateDeviceParamReq> Bind(const nlohmann::json& params);
};

// The whole document is "desired".
struct UpdateShadowDesiredReq : UpdateDocumentReq {
  static constexpr web::RouteMeta kMeta{
      "/devices/{uid}/shadows/{name}", "PUT",
      "Replace or patch the desired document of a shadow", kIotTag};
  static Result<UpdateShadowDesiredReq> Bind(const nlohmann::json& params);
};

// Many devices' document: the device selection, "name" (required) and
// "fields".
struct BatchUpdateDocumentReq {
  DeviceReqUids devices;
  std::string name;
  nlohmann::json fields;
};

struct BatchUpdateDeviceParamReq : BatchUpdateDocumentReq {
  static constexpr web::RouteMeta kMeta{"/params/{name}/batch", "PUT",
                                        "Patch one parameter on many devices",
                                        kIotTag};
  static Result<BatchUpdateDeviceParamReq> Bind(const nlohmann::json& params);
};

struct BatchUpdateShadowDesiredReq : BatchUpdateDocumentReq {
  static constexpr web::RouteMeta kMeta{
      "/shadows/{name}/batch", "PUT",
      "Patch one shadow's desired document on many devices", kIotTag};
  static Result<BatchUpdateShadowDesiredReq> Bind(const nlohmann::json& params);
};

// The device selection and the shadow "name" (required).
struct QuerySyncProgressReq {
  static constexpr web::RouteMeta kMeta{
      "/shadows/{name}/sync_progress", "POST",
      "Devices that have not yet taken a shadow", kIotTag};
  DeviceReqUids devices;
  std::string name;
  static Result<QuerySyncProgressReq> Bind(const nlohmann::json& params);
};
struct UnSyncedDevice {
  std::string uid;
  std::string name;
};
// "records" is null (not []) when every device is in step.
struct QuerySyncProgressRes {
  std::vector<UnSyncedDevice> records;
  int64_t total_count = 0;
  nlohmann::json ToJson() const;
};

}  // namespace vek::api::iot::v1
