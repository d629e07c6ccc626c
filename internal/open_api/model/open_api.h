// Records of the open-API service: the pushed messages and its own device
// search, which adds the coordinates of anchors and beacons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"
#include "common/enum/device_type.h"

namespace vek::open_api {

// One message for the outward transports: `uid` selects the queue, `msg` is
// the encoded Open-API message passed on unchanged, `debug` asks for extra
// log lines.
struct PushJsonInput {
  std::string uid;
  std::string msg;
  bool debug = false;
};
struct PushJsonOutput {};

struct SearchDevicesInput {
  std::vector<std::string> uids;
  DeviceType device_type = DeviceType::kNone;  // kNone: every kind
  std::string query;                           // name prefix or uid
  std::optional<bool> online;                  // none: online or not
  db::PageInput page;
};

// A device's placement: "coords" [x, y, z] in local metres of its map, or
// [longitude, latitude, z] when "csr" (left out when empty) is "WGS84".
struct DeviceCoordinate {
  std::vector<double> coords;
  std::string csr;
};

// "uid", "name", "type", "online", "onlineTime", "sid", "sidGroup",
// "series", "version", "power" (left out when unknown), "product",
// "coordinate" and "userData" (both left out when empty).
struct Device {
  std::string uid;
  std::string name;
  DeviceType type = DeviceType::kNone;
  bool online = false;
  int64_t online_time = 0;  // Unix seconds
  int64_t sid = 0;
  std::string sid_group;
  std::string series;
  std::string version;
  std::optional<int64_t> power;  // percent
  std::string product;
  std::optional<DeviceCoordinate> coordinate;
  Json user_data;
};

// "total", "nextToken", "records".
struct SearchDevicesOutput {
  db::PageOutput page;
  std::vector<Device> records;
};

void to_json(Json& j, const DeviceCoordinate& v);
void to_json(Json& j, const Device& v);
void to_json(Json& j, const SearchDevicesOutput& v);

}  // namespace vek::open_api
