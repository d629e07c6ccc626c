// Requests of the routes that answer with a file or take an uploaded one:
// the device and status exports, the network-parameter export and import and
// the firmware upload. Uploaded files arrive in the request's files (field
// "file"), not in these records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/iot/v1/records.h"
#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::iot::v1 {

// The filters of the device search, without paging.
struct ExportDeviceReq {
  static constexpr web::RouteMeta kMeta{"/devices/export", "GET",
                                        "CSV of devices", kIotTag};
  int64_t device_type = 0;
  std::string query;
  std::string sid;
  std::optional<bool> online;
  std::string not_version;
  static Result<ExportDeviceReq> Bind(const nlohmann::json& params);
};

// "type" (device kind), "source" (status name), "startTime", "endTime".
struct ExportDeviceStatusReq {
  static constexpr web::RouteMeta kMeta{"/export_device_status", "GET",
                                        "CSV of one status source", kIotTag};
  int64_t type = 0;
  std::string source;
  int64_t start_time = 0;
  int64_t end_time = 0;
  static Result<ExportDeviceStatusReq> Bind(const nlohmann::json& params);
};

struct ExportNetParamReq {
  static constexpr web::RouteMeta kMeta{"/shadows/export_net_param", "GET",
                                        "CSV of network parameters", kIotTag};
  DeviceReqUids devices;
  static Result<ExportNetParamReq> Bind(const nlohmann::json& params);
};

struct ImportNetParamReq {
  static constexpr web::RouteMeta kMeta{"/shadows/import_net_param", "PUT",
                                        "Import network parameters from CSV",
                                        kIotTag};
  static Result<ImportNetParamReq> Bind(const nlohmann::json&) {
    return ImportNetParamReq{};
  }
};

struct AddDeviceFirmwareReq {
  static constexpr web::RouteMeta kMeta{
      "/firmwares", "POST", "Store an uploaded firmware image", kIotTag};
  int64_t device_type = 0;
  static Result<AddDeviceFirmwareReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::api::iot::v1
