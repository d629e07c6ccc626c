/*
 * Records pushes and searches, and can block pushes so that a test can observe callers in flight.
 * After Hold, PushJson records its input and then waits until Release; one condition variable
 * signals both new pushes and the release.
 */
#include "internal/service/testing/fake_open_api.h"

#include <utility>

namespace vek::testing {

void FakeOpenApi::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeOpenApi::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<open_api::PushJsonInput> FakeOpenApi::Pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

bool FakeOpenApi::WaitForPushes(size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // False means the timeout passed with fewer than n pushes recorded.
  return cv_.wait_for(lock, timeout, [&] { return pushes_.size() >= n; });
}

Status FakeOpenApi::Init(const Context&) { return OkStatus(); }

Result<open_api::PushJsonOutput> FakeOpenApi::PushJson(
    const Context&, const open_api::PushJsonInput& in) {
  std::unique_lock lock(mu_);
  pushes_.push_back(in);
  // Notified before the wait, so WaitForPushes can count a push that is still held.
  cv_.notify_all();
  // Waiting releases mu_, so other pushes can be recorded and Release can take the lock.
  cv_.wait(lock, [&] { return !held_; });
  return open_api::PushJsonOutput{};
}

void FakeOpenApi::OnSearch(SearchFn fn) {
  std::lock_guard lock(mu_);
  search_ = std::move(fn);
}

std::vector<open_api::SearchDevicesInput> FakeOpenApi::Searches() const {
  std::lock_guard lock(mu_);
  return searches_;
}

Result<open_api::SearchDevicesOutput> FakeOpenApi::SearchDevices(
    const Context&, const open_api::SearchDevicesInput& in) {
  SearchFn fn;
  {
    std::lock_guard lock(mu_);
    searches_.push_back(in);
    fn = search_;
  }
  // The script runs outside the lock, so it may call the fake again.
  if (!fn) return Error(Code::kNotImplemented);
  return fn(in);
}

}  // namespace vek::testing
