/*
 * Records what the callers send and answers from values the test sets beforehand. The recording
 * calls, the setters and the getters share mu_, and the getters return copies that stay valid
 * while other threads go on calling.
 */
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

std::vector<location::AutoDeployDeviceInput> FakeLocation::AutoDeploys() const {
  std::lock_guard lock(mu_);
  return deploys_;
}

void FakeLocation::SetAutoDeployError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // An empty optional clears an earlier error, so later starts succeed again.
  deploy_error_ = std::move(err);
}

void FakeLocation::SetAutoDeployProgress(
    Result<location::AutoDeployDeviceProgressOutput> progress) {
  std::lock_guard lock(mu_);
  progress_ = std::move(progress);
}

Status FakeLocation::AutoDeploy(const Context&,
                                const location::AutoDeployDeviceInput& in) {
  std::lock_guard lock(mu_);
  // Recorded before the error is looked at, so a start that is answered with an error still counts
  // in AutoDeploys().
  deploys_.push_back(in);
  if (deploy_error_) return *deploy_error_;
  return OkStatus();
}

Result<location::AutoDeployDeviceProgressOutput>
FakeLocation::AutoDeployProgress(
    const Context&, const location::AutoDeployDeviceProgressInput&) {
  std::lock_guard lock(mu_);
  // The same answer is given for any input until the test sets another, and it may be an error.
  return progress_;
}

}  // namespace vek::testing
