// The device record the open API hands to outside systems: the device list
// of its REST surface and the pushed "Device" messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/enum/device_type.h"
#include "internal/open_api/model/open_api.h"

namespace vek::open_api {

// {"coords"}, the list left out when empty.
struct DeviceItemCoordinate {
  std::vector<double> coords;
};

// "type", "online", "onlineTime", "uid", "power" (left out when unknown),
// "product", "coordinate" (left out when absent), "name", "userData" (left
// out when empty), "series", "version".
struct DeviceItem {
  DeviceType type = DeviceType::kNone;
  bool online = false;
  int64_t online_time = 0;  // Unix seconds
  std::string uid;
  std::optional<int64_t> power;
  std::string product;
  std::optional<DeviceItemCoordinate> coordinate;
  std::string name;
  Json user_data;
  std::string series;
  std::string version;

  Json ToJson() const;
};

// The item of a found device: its placement's numbers copied, its short id
// left out.
DeviceItem DeviceItemOf(const Device& d);

}  // namespace vek::open_api
