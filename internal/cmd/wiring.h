// Registration of every service implementation, in dependency order, before
// any server or task that uses them starts.
#pragma once

#include <memory>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/ws/hub.h"
#include "internal/fence/logic/fence.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/location/logic/location.h"
#include "internal/space_map/logic/space_map.h"
#include "internal/system/logic/register.h"
#include "internal/system/software/logic/system.h"

namespace vek::cmd {

inline constexpr char kDebugPasswordKey[] = "system.debugPassword";

// The registered services the start-up itself drives.
struct Services {
  system::SystemServices system;
  std::shared_ptr<system::sSystem> software;
  std::shared_ptr<iot::device::sDevice> device;
  std::shared_ptr<space_map::sSpaceMap> space_map;
  std::shared_ptr<fence::sFence> fence;
  std::shared_ptr<location::sLocation> location;
};

// Opens the shared business connection and registers the settings,
// dictionary, resource and status services, then the system service with
// its resource monitor (whose task starts here and runs for the life of the
// process), then the user service. The debug password is the configuration
// value "system.debugPassword" (default "Quintara"). Then the open-API
// service (its proxy reads the chosen web port; a CA file for TLS brokers
// may be named by the configuration value "openapi.mqtt.caFile"), then the
// device service with its counter and request-id services, the map
// service, the fence service and the location service (its position frames
// go to every client of `hub`, its anchor diagnostics callback to the
// device protocol's event callbacks). Fails with the connection's error.
Result<Services> RegisterServices(const Context& ctx,
                                  std::shared_ptr<ws::Hub> hub);

}  // namespace vek::cmd
