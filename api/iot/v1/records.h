// Records shared by the device routes: the request pieces several
// declarations bind, and the response records of devices, their documents,
// status reports and log entries.
//
// Response records write their keys in declaration order; a field marked
// (omit) is left out when empty (a text without characters, a document that
// is null or has no members, a time of 0, an absent number). Plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/db/page.h"

namespace vek::api::iot::v1 {

inline constexpr char kIotTag[] = "Iot";
inline constexpr char kNodeTag[] = "Node";

inline constexpr char kUidRequired[] = "请输入设备uid";
inline constexpr char kServiceRequired[] = "请输入服务名";
inline constexpr char kParamRequired[] = "请输入参数名";
inline constexpr char kShadowRequired[] = "请输入影子名";
inline constexpr char kCountInvalid[] = "次数无效";

// The selection of several devices: "uids" (a list; one query value is a
// one-element list), "emptyAsAll" (an empty list stands for every device of
// "deviceType"), "deviceType", "onlyOnline" (bound, read by no route).
struct DeviceReqUids {
  std::vector<std::string> uids;
  bool empty_as_all = false;
  int64_t device_type = 0;
  bool only_online = false;
  static Result<DeviceReqUids> Bind(const nlohmann::json& params);
  // True when the request names devices: a non-empty list, or "emptyAsAll"
  // with a kind.
  bool Selects() const {
    return !uids.empty() || (empty_as_all && device_type != 0);
  }
};

// The JSON object of `key` in `params`: an object as given or as a JSON text
// (a form field); anything else, or nothing, is null (empty).
nlohmann::json ObjectParam(const nlohmann::json& params, const char* key);

// A yes/no filter that may be left open: absent, null or "" leave `out`
// empty; otherwise the value binds as a bool (51 when it is none).
Status BindTriState(const nlohmann::json& params, const char* key,
                    std::optional<bool>& out);

// True for null and for an object, list or text without members.
bool IsEmptyDocument(const nlohmann::json& j);

struct DeviceShadow {
  std::string name;
  nlohmann::json reported;    // (omit)
  nlohmann::json desired;     // (omit)
  int64_t reported_time = 0;  // "reportedTime" (omit)
  nlohmann::json ToJson() const;
};

struct DeviceStatus {
  std::string source;
  nlohmann::json reported;    // (omit)
  int64_t reported_time = 0;  // "reportedTime" (omit)
  nlohmann::json ToJson() const;
};

struct DeviceParam {
  std::string name;
  nlohmann::json param;  // (omit)
  nlohmann::json ToJson() const;
};

// The fields a device list and a device detail share.
struct DeviceBrief {
  std::string name;
  int64_t type = 0;
  bool online = false;
  int64_t online_time = 0;  // "onlineTime", Unix seconds
  std::string uid;
  std::string decimal_uid;  // "decimalUid" (omit)
  std::string series;
  std::string version;
  std::optional<int64_t> power;  // percent (omit)
  int64_t sid = 0;
  std::string product;
  bool need_restart = false;  // "needRestart"
};

// One device of a list.
struct DeviceItem : DeviceBrief {
  nlohmann::json detect_data;  // "detectData" (omit)
  nlohmann::json ToJson() const;
};

// One device with its documents; "needRestart" comes last.
struct Device : DeviceBrief {
  std::vector<DeviceShadow> shadows;  // (omit)
  std::vector<DeviceStatus> status;
  std::vector<DeviceParam> params;
  nlohmann::json user_data;  // "userData" (omit)
  nlohmann::json ToJson() const;
};

struct DeviceStatusRecord {
  std::string uid;
  std::string name;
  int64_t type = 0;
  std::string version;
  std::string product;
  int64_t sid = 0;  // (omit)
  std::string source;
  nlohmann::json reported;    // (omit)
  int64_t reported_time = 0;  // "reportedTime" (omit)
  nlohmann::json ToJson() const;
};

struct DeviceLog {
  std::string uid;
  std::string log_type;  // "logType"
  int64_t time = 0;
  std::string content;
  nlohmann::json ToJson() const;
};

// {"records": [...], "total", "nextToken" (omit)}.
template <typename T>
nlohmann::json PageJson(const std::vector<T>& records,
                        const db::PageOutput& page) {
  nlohmann::json j = nlohmann::json::array();
  for (const T& r : records) j.push_back(r.ToJson());
  nlohmann::json out = db::ToJson(page);
  out["records"] = std::move(j);
  return out;
}

// The null "data" of a route that answers nothing.
struct EmptyRes {
  nlohmann::json ToJson() const { return nullptr; }
};

}  // namespace vek::api::iot::v1
