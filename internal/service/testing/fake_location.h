// An ILocation for tests of the device side: records a copy of every
// position event and every offline notice; the map-feature and map-device
// operations answer kNotImplemented (58).
//
// Thread-safe: mu_ guards every member.
#pragma once

#include <mutex>
#include <vector>

#include "internal/service/location.h"

namespace vek::testing {

class FakeLocation : public ILocation {
 public:
  // Copies of the events, in the order of the calls.
  std::vector<Json> PosEvents() const;
  std::vector<location::ProcessDeviceOfflineInput> Offlines() const;

#define VEK_FAKE_LOCATION_DECLARE(Op, In, Out) \
  Result<location::Out> Op(const Context& ctx, const location::In& in) override;
  VEK_ILOCATION_OPERATIONS(VEK_FAKE_LOCATION_DECLARE)
#undef VEK_FAKE_LOCATION_DECLARE
  Status SearchFeature(const Context& ctx,
                       const location::SearchMapFeatureInput& in,
                       location::SearchMapFeatureOutput& out) override;

  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx,
      const location::ProcessDeviceOfflineInput& in) override;
  void ProcessPosEvent(const Context& ctx, const Json& event) override;

 private:
  mutable std::mutex mu_;
  std::vector<Json> pos_events_;
  std::vector<location::ProcessDeviceOfflineInput> offlines_;
};

}  // namespace vek::testing
