// Records of the location service's reaction to a device going offline.
#pragma once

#include <string>

#include "common/enum/device_type.h"

namespace vek::location {

// A device that went offline; only tags and beacon tags are acted on.
struct ProcessDeviceOfflineInput {
  DeviceType device_type = DeviceType::kNone;
  std::string uid;
};
struct ProcessDeviceOfflineOutput {};

}  // namespace vek::location
