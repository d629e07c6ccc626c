// Requests and responses of the firmware list, the upgrade start and its
// progress.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/iot/v1/records.h"
#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::iot::v1 {

// "deviceType" (the controller requires it non-zero).
struct QueryDeviceFirmwareReq {
  static constexpr web::RouteMeta kMeta{
      "/firmwares", "GET", "Firmware versions on offer for a kind", kIotTag};
  int64_t device_type = 0;
  static Result<QueryDeviceFirmwareReq> Bind(const nlohmann::json& params);
};
struct FirmwareSeries {
  std::string series;
  std::vector<std::string> versions;
  std::vector<std::string> notices;  // change notes, one per version
  bool auto_upgrade = false;         // "auto"
};
struct QueryDeviceFirmwareRes {
  std::vector<FirmwareSeries> records;
  nlohmann::json ToJson() const;
};

// "nodeType", "deviceType", "series", "version", "count" (default 3, at
// least 1), "intervalMs".
struct UpgradeDeviceFirmwareReq {
  static constexpr web::RouteMeta kMeta{"/firmwares", "PUT",
                                        "Start a firmware upgrade", kIotTag};
  int64_t node_type = 0;
  int64_t device_type = 0;
  std::string series;
  std::string version;
  int64_t count = 3;
  int64_t interval_ms = 0;
  static Result<UpgradeDeviceFirmwareReq> Bind(const nlohmann::json& params);
};

// "deviceType", "series".
struct LoadFirmwareUpgradeProgressReq {
  static constexpr web::RouteMeta kMeta{
      "/firmwares/progress", "GET", "Upgrade progress of a series", kIotTag};
  int64_t device_type = 0;
  std::string series;
  static Result<LoadFirmwareUpgradeProgressReq> Bind(
      const nlohmann::json& params);
};
// "auto" is always false: no upgrade run reports it.
struct LoadFirmwareUpgradeProgressRes {
  bool upgrading = false;
  std::string series;
  std::string version;
  int64_t progress = 0;
  int64_t write_progress = 0;
  int64_t total_count = 0;
  int64_t succeed_count = 0;
  nlohmann::json ToJson() const;
};

}  // namespace vek::api::iot::v1
