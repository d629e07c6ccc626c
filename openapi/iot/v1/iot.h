// Requests and responses of the open API's device routes: service calls
// and device edits (forwarded to the console's device handlers), the device
// list, and the devices and links of the default map (building 1, map 1).
// Tags: "OpenApi", and "Iot" for the device edit and list.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/db/page.h"
#include "common/web/router.h"

namespace vek::openapi::iot::v1 {

inline constexpr char kTag[] = "OpenApi";
inline constexpr char kIotTag[] = "Iot";

// "uids", "emptyAsAll", "deviceType", "onlyOnline", "name" (path), "data".
struct BatchInvokeServiceReq {
  static constexpr web::RouteMeta kMeta{"/services/{name}/batch", "PUT",
                                        "Call a service on a list of devices",
                                        kTag};
  std::vector<std::string> uids;
  bool empty_as_all = false;
  int64_t device_type = 0;
  bool only_online = false;
  std::string name;
  nlohmann::json data;  // an object, or null
  static Result<BatchInvokeServiceReq> Bind(const nlohmann::json& params);
};

// "deviceType", "name" (path), "data".
struct BroadcastServiceReq {
  static constexpr web::RouteMeta kMeta{
      "/broadcast/services/{name}", "PUT",
      "Call a service on every online device of a kind", kTag};
  int64_t device_type = 0;
  std::string name;
  nlohmann::json data;  // an object, or null
  static Result<BroadcastServiceReq> Bind(const nlohmann::json& params);
};

// "uid" and "name" (path), "data".
struct InvokeServiceReq {
  static constexpr web::RouteMeta kMeta{"/devices/{uid}/services/{name}", "PUT",
                                        "Call a service of one device", kTag};
  std::string uid;
  std::string name;
  nlohmann::json data;  // an object, or null
  static Result<InvokeServiceReq> Bind(const nlohmann::json& params);
};

// "uid" (path), "name", "userData".
struct UpdateDeviceReq {
  static constexpr web::RouteMeta kMeta{
      "/devices/{uid}", "PUT", "Set a device's name and user data", kIotTag};
  std::string uid;
  std::string name;
  nlohmann::json user_data;  // an object, or null
  static Result<UpdateDeviceReq> Bind(const nlohmann::json& params);
};

// "deviceType" (0: every kind), "query" (name prefix or uid), "online"
// (absent, null or "": both), the page fields.
struct SearchDevicesReq {
  static constexpr web::RouteMeta kMeta{"/devices", "GET", "Search devices",
                                        kIotTag};
  int64_t device_type = 0;
  std::string query;
  std::optional<bool> online;
  db::PageInput page;
  static Result<SearchDevicesReq> Bind(const nlohmann::json& params);
};
// {"records": device items, "total"}.
struct SearchDevicesRes {
  std::vector<nlohmann::json> records;
  int64_t total = 0;
  nlohmann::json ToJson() const;
};

// {"coords"}, the list left out when empty.
struct DeviceCoordinate {
  std::vector<double> coords;
};

// "uid", "name", "online", "power" (null when unknown), "disable",
// "unSynced", "coordinate" (left out when absent).
struct MapDevice {
  std::string uid;
  std::string name;
  bool online = false;
  std::optional<int64_t> power;
  bool disable = false;
  bool un_synced = false;
  std::optional<DeviceCoordinate> coordinate;
};

// {"oneUid", "twoUid"}; links are undirected.
struct DeviceLink {
  std::string one_uid;
  std::string two_uid;
};
using Link = DeviceLink;

struct QueryMapDevicesReq {
  static constexpr web::RouteMeta kMeta{
      "/map_devices", "GET", "Devices and links of the default map", kTag};
  static Result<QueryMapDevicesReq> Bind(const nlohmann::json&) {
    return QueryMapDevicesReq{};
  }
};
// {"devices", "links"}.
struct QueryMapDevicesRes {
  std::vector<MapDevice> devices;
  std::vector<DeviceLink> links;
  nlohmann::json ToJson() const;
};

struct RemoveMapDeviceReq {
  static constexpr web::RouteMeta kMeta{"/map_devices/{deviceUid}", "DELETE",
                                        "Take a device off the default map",
                                        kTag};
  std::string device_uid;
  static Result<RemoveMapDeviceReq> Bind(const nlohmann::json& params);
};

// "coordinates": an object from uid to {"coords": [x, y, z]}, kept as sent
// (the controller checks it).
struct UpdateCoordinateReq {
  static constexpr web::RouteMeta kMeta{"/map_devices/update_coordinate", "PUT",
                                        "Place devices on the default map",
                                        kTag};
  nlohmann::json coordinates;
  static Result<UpdateCoordinateReq> Bind(const nlohmann::json& params);
};

// "links": a list of {"oneUid", "twoUid"}; anything else is
// kValidationFailed.
struct UpsetLinksReq {
  static constexpr web::RouteMeta kMeta{"/map_devices/update_links", "PUT",
                                        "Link devices of the default map",
                                        kTag};
  std::vector<Link> links;
  static Result<UpsetLinksReq> Bind(const nlohmann::json& params);
};

struct DeleteLinksReq {
  static constexpr web::RouteMeta kMeta{"/map_devices/delete_links", "PUT",
                                        "Unlink devices of the default map",
                                        kTag};
  std::vector<Link> links;
  static Result<DeleteLinksReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::openapi::iot::v1
