#include "internal/service/testing/fake_location.h"

namespace vek::testing {

std::vector<Json> FakeLocation::PosEvents() const {
  std::lock_guard lock(mu_);
  return pos_events_;
}

std::vector<location::ProcessDeviceOfflineInput> FakeLocation::Offlines()
    const {
  std::lock_guard lock(mu_);
  return offlines_;
}

Result<location::ProcessDeviceOfflineOutput> FakeLocation::ProcessDeviceOffline(
    const Context&, const location::ProcessDeviceOfflineInput& in) {
  std::lock_guard lock(mu_);
  offlines_.push_back(in);
  return location::ProcessDeviceOfflineOutput{};
}

Status FakeLocation::ProcessPosEvent(const Context&, const Json& event) {
  std::lock_guard lock(mu_);
  pos_events_.push_back(event);
  return OkStatus();
}

}  // namespace vek::testing
