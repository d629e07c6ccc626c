// Requests and responses of the device list, detail, edit and delete, the
// counts, the status-report search and the device log.
//
// Binding failures answer kValidationFailed (51) with the rule's message;
// the routes' own checks are the controller's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/iot/v1/records.h"
#include "common/core/error.h"
#include "common/db/page.h"
#include "common/web/router.h"

namespace vek::api::iot::v1 {

// "deviceType" (0: every kind), "query", "sid" (bound, not searched by),
// "online" (absent, null or "": both; else true or false), "notVersion",
// "needRestart", and the paging fields.
struct SearchDevicesReq {
  static constexpr web::RouteMeta kMeta{"/devices", "GET", "Search devices",
                                        kIotTag};
  int64_t device_type = 0;
  std::string query;
  std::string sid;
  std::optional<bool> online;
  std::string not_version;
  bool need_restart = false;
  db::PageInput page;
  static Result<SearchDevicesReq> Bind(const nlohmann::json& params);
};
struct SearchDevicesRes {
  std::vector<DeviceItem> records;
  db::PageOutput page;
  nlohmann::json ToJson() const { return PageJson(records, page); }
};

// "uid" from the path, required.
struct LoadDeviceReq {
  static constexpr web::RouteMeta kMeta{
      "/devices/{uid}", "GET",
      "One device with its shadows, status and "
      "parameters",
      kIotTag};
  std::string uid;
  static Result<LoadDeviceReq> Bind(const nlohmann::json& params);
};
struct LoadDeviceRes {
  Device record;
  nlohmann::json ToJson() const { return record.ToJson(); }
};

// "uid" (required), "name", "userData" (a JSON object; anything else is
// empty).
struct UpdateDeviceReq {
  static constexpr web::RouteMeta kMeta{
      "/devices/{uid}", "PUT", "Set a device's name and user data", kIotTag};
  std::string uid;
  std::string name;
  nlohmann::json user_data;
  static Result<UpdateDeviceReq> Bind(const nlohmann::json& params);
};

// "uid" from the path, without a rule.
struct DeleteDeviceReq {
  static constexpr web::RouteMeta kMeta{"/devices/{uid}", "DELETE",
                                        "Delete a device", kIotTag};
  std::string uid;
  static Result<DeleteDeviceReq> Bind(const nlohmann::json& params);
};

struct StatisticDevicesReq {
  static constexpr web::RouteMeta kMeta{"/devices/statistic", "GET",
                                        "Device counts", kIotTag};
  static Result<StatisticDevicesReq> Bind(const nlohmann::json&) {
    return StatisticDevicesReq{};
  }
};
struct DeviceTypeStatistic {
  int64_t type = 0;
  int64_t total_count = 0;
  int64_t online_count = 0;
};
struct StatisticDevicesRes {
  int64_t total_count = 0;
  int64_t online_count = 0;
  std::vector<DeviceTypeStatistic> statistics;
  bool must_upgrade = false;
  nlohmann::json ToJson() const;
};

// "sources" (a list; the controller requires it non-empty), "uids",
// "startTime", "endTime" (Unix seconds, 0: open) and the paging fields.
// Served for GET and PUT.
struct SearchDeviceStatusReq {
  static constexpr web::RouteMeta kMeta{"/device_status", "GET",
                                        "Search status reports", kIotTag};
  static constexpr web::RouteMeta kPutMeta{"/device_status", "PUT",
                                           "Search status reports", kIotTag};
  std::vector<std::string> sources;
  std::vector<std::string> uids;
  int64_t start_time = 0;
  int64_t end_time = 0;
  db::PageInput page;
  static Result<SearchDeviceStatusReq> Bind(const nlohmann::json& params);
};
struct SearchDeviceStatusRes {
  std::vector<DeviceStatusRecord> records;
  db::PageOutput page;
  nlohmann::json ToJson() const { return PageJson(records, page); }
};

// "deviceType", "uid", "logType", "startTime", "endTime" and the paging
// fields.
struct SearchDeviceLogReq {
  static constexpr web::RouteMeta kMeta{"/device_logs", "GET",
                                        "Search the device log", kIotTag};
  int64_t device_type = 0;
  std::string uid;
  std::string log_type;
  int64_t start_time = 0;
  int64_t end_time = 0;
  db::PageInput page;
  static Result<SearchDeviceLogReq> Bind(const nlohmann::json& params);
};
struct SearchDeviceLogRes {
  std::vector<DeviceLog> records;
  db::PageOutput page;
  nlohmann::json ToJson() const { return PageJson(records, page); }
};

}  // namespace vek::api::iot::v1
