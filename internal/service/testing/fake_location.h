// An ILocation for tests of the device side and of the routes: records a
// copy of every position event, every offline notice and every
// self-calibration start (answering the error set with SetAutoDeployError,
// success by default); the progress answers what SetAutoDeployProgress set.
// The map-feature and map-device operations answer kNotImplemented (58).
//
// Thread-safe: mu_ guards every member.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "internal/location/logic/location_base.h"

namespace vek::testing {

class FakeLocation : public location::LocationBase {
 public:
  // Copies of the events, in the order of the calls.
  std::vector<Json> PosEvents() const;
  std::vector<location::ProcessDeviceOfflineInput> Offlines() const;
  std::vector<location::AutoDeployDeviceInput> AutoDeploys() const;
  void SetAutoDeployError(std::optional<Error> err);
  void SetAutoDeployProgress(
      Result<location::AutoDeployDeviceProgressOutput> progress);

  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx,
      const location::ProcessDeviceOfflineInput& in) override;
  Status ProcessPosEvent(const Context& ctx, const Json& event) override;
  Status AutoDeploy(const Context& ctx,
                    const location::AutoDeployDeviceInput& in) override;
  Result<location::AutoDeployDeviceProgressOutput> AutoDeployProgress(
      const Context& ctx,
      const location::AutoDeployDeviceProgressInput& in) override;

 private:
  mutable std::mutex mu_;
  std::vector<Json> pos_events_;
  std::vector<location::ProcessDeviceOfflineInput> offlines_;
  std::vector<location::AutoDeployDeviceInput> deploys_;
  std::optional<Error> deploy_error_;
  Result<location::AutoDeployDeviceProgressOutput> progress_ =
      location::AutoDeployDeviceProgressOutput{};
};

}  // namespace vek::testing
