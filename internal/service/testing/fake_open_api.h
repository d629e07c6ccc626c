// An IOpenApi for tests of the producers of Open-API messages: records a
// copy of every pushed message. While held, PushJson waits until Release, so
// that a test can show that its caller does not wait for the push (the real
// PushJson never blocks). SearchDevices records its input and answers what
// the script set with OnSearch gives; kNotImplemented without one.
//
// Thread-safe: mu_ guards every member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/service/open_api.h"

namespace vek::testing {

class FakeOpenApi : public IOpenApi {
 public:
  // Later pushes wait until Release.
  void Hold();
  // Lets every waiting and later push through.
  void Release();
  // Copies of the pushed messages, in order (held pushes included).
  std::vector<open_api::PushJsonInput> Pushes() const;
  // Waits until `n` pushes have arrived or `timeout` has passed; true when
  // they have.
  bool WaitForPushes(size_t n, std::chrono::milliseconds timeout) const;
  using SearchFn = std::function<Result<open_api::SearchDevicesOutput>(
      const open_api::SearchDevicesInput&)>;
  // Answers later searches; runs without the lock held.
  void OnSearch(SearchFn fn);
  std::vector<open_api::SearchDevicesInput> Searches() const;

  Status Init(const Context& ctx) override;
  Result<open_api::PushJsonOutput> PushJson(
      const Context& ctx, const open_api::PushJsonInput& in) override;
  // Always: every push is recorded.
  bool HasTarget(const Context&) override { return true; }
  Result<open_api::SearchDevicesOutput> SearchDevices(
      const Context& ctx, const open_api::SearchDevicesInput& in) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  std::vector<open_api::PushJsonInput> pushes_;
  SearchFn search_;
  std::vector<open_api::SearchDevicesInput> searches_;
};

}  // namespace vek::testing
