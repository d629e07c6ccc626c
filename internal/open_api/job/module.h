// The start of the open-API module, run once after the location module:
//   1. the three push-target settings "open.api.hook", "open.api.udp" and
//      "open.api.mqtt" registered with one Add (stored values of existing
//      fields kept); an error ends the start;
//   2. the device-status push job (device_status.h); its registration error
//      ends the start;
//   3. Init of the registered open-API service (the outward MQTT task).
// The settings and open-API services must be registered.
#pragma once

#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/open_api/job/device_status.h"
#include "internal/system/model/config.h"

namespace vek::open_api {

// The three push-target settings with their defaults, in the order added.
std::vector<system::Config> DefaultPushSettings();

Status Init(const Context& ctx, DeviceStatusJobDeps job = {});

}  // namespace vek::open_api
