// An ILocation for tests of the device side: records a copy of every
// position event and every offline notice; the map-feature and map-device
// operations answer kNotImplemented (58).
//
// Thread-safe: mu_ guards every member.
#pragma once

#include <mutex>
#include <vector>

#include "internal/location/logic/location_base.h"

namespace vek::testing {

class FakeLocation : public location::LocationBase {
 public:
  // Copies of the events, in the order of the calls.
  std::vector<Json> PosEvents() const;
  std::vector<location::ProcessDeviceOfflineInput> Offlines() const;

  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx,
      const location::ProcessDeviceOfflineInput& in) override;
  Status ProcessPosEvent(const Context& ctx, const Json& event) override;

 private:
  mutable std::mutex mu_;
  std::vector<Json> pos_events_;
  std::vector<location::ProcessDeviceOfflineInput> offlines_;
};

}  // namespace vek::testing
