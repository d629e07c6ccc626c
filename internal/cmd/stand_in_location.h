// The location service until the position pipeline is built: every "Pos"
// event goes to the web clients as the short position frame
//   {"uid", "name": "Pos", "deviceName", "userData" (when not empty),
//    "data": {"mapId", "pos", "time", "vel", "posVar"}}
// with the event's values as received ("time" the reception time when the
// event has none); no map, wall, fence, open-API or recorder step runs.
// Offline notices are accepted and ignored; the map-feature and map-device
// operations answer 58.
//
// Thread-safe: the hub and the device service take their own locks.
#pragma once

#include <memory>

#include "common/core/clock.h"
#include "common/ws/hub.h"
#include "internal/location/logic/location_base.h"

namespace vek::cmd {

class StandInLocation final : public location::LocationBase {
 public:
  StandInLocation(std::shared_ptr<ws::Hub> hub, const Clock& clock)
      : hub_(std::move(hub)), clock_(clock) {}

  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx,
      const location::ProcessDeviceOfflineInput& in) override;
  Status ProcessPosEvent(const Context& ctx, const Json& event) override;

 private:
  std::shared_ptr<ws::Hub> hub_;
  const Clock& clock_;
};

}  // namespace vek::cmd
