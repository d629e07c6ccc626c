// Fakes of the self-calibration tests: the protocol's event callbacks (a
// test sends events to what is registered), and a location service that
// records the calls a run makes (links, map writes, coordinates) and fails
// the n-th call of an operation on request. Header-only; thread-safe: each
// fake's mutex guards its members and no lock is held while a callback or a
// hook runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/location/logic/event_callbacks.h"
#include "internal/location/logic/location_base.h"

namespace vek::location::testing {

// An "AnchorRange" event: `rx` received the range from `tx`.
inline Json Range(const std::string& rx, const std::string& tx, double dis) {
  return Json{{"uid", rx},
              {"name", "AnchorRange"},
              {"data", {{"uid", tx}, {"dis", dis}}}};
}

class FakeEvents {
 public:
  RegisterEventCallback Register() {
    return [this](const Context&, std::string key, EventCallback cb) {
      std::lock_guard lock(mu_);
      registered_.push_back(key);
      callbacks_[key] = std::move(cb);
    };
  }
  RemoveEventCallback Remove() {
    return [this](const std::string& key) {
      std::lock_guard lock(mu_);
      removed_.push_back(key);
      callbacks_.erase(key);
    };
  }
  // Hands `event` to every callback registered now; returns how many.
  size_t Send(const Json& event) {
    std::vector<EventCallback> now;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, cb] : callbacks_) now.push_back(cb);
    }
    for (const auto& cb : now) cb(Context(), event);
    return now.size();
  }
  std::vector<std::string> Registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::vector<std::string> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, EventCallback> callbacks_;
  std::vector<std::string> registered_;
  std::vector<std::string> removed_;
};

class RunLocation final : public LocationBase {
 public:
  // Called with the operation's name before each recorded call, without the
  // lock; set before a run starts.
  std::function<void(const std::string& op)> on_call;

  // The `nth` call (from 1) of `op` answers `e`.
  void Fail(const std::string& op, int nth, Error e) {
    std::lock_guard lock(mu_);
    failures_[{op, nth}] = std::move(e);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    failures_.clear();
    counts_.clear();
    links_.clear();
    valids_.clear();
    coordinates_.clear();
  }
  std::vector<UpsetMapDeviceLinksInput> Links() const {
    std::lock_guard lock(mu_);
    return links_;
  }
  std::vector<ValidParamInput> Valids() const {
    std::lock_guard lock(mu_);
    return valids_;
  }
  std::vector<UpdateMapDeviceCoordinateInput> Coordinates() const {
    std::lock_guard lock(mu_);
    return coordinates_;
  }

  Result<ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context&, const ProcessDeviceOfflineInput&) override {
    return ProcessDeviceOfflineOutput{};
  }
  Status ProcessPosEvent(const Context&, const Json&) override {
    return OkStatus();
  }
  Result<UpsetMapDeviceLinksOutput> UpsetLinks(
      const Context&, const UpsetMapDeviceLinksInput& in) override {
    RETURN_IF_ERROR(Call("UpsetLinks", [&] { links_.push_back(in); }));
    return UpsetMapDeviceLinksOutput{};
  }
  Result<ValidParamOutput> Valid(const Context&,
                                 const ValidParamInput& in) override {
    RETURN_IF_ERROR(Call("Valid", [&] { valids_.push_back(in); }));
    return ValidParamOutput{};
  }
  Result<UpdateMapDeviceCoordinateOutput> UpdateCoordinate(
      const Context&, const UpdateMapDeviceCoordinateInput& in) override {
    RETURN_IF_ERROR(
        Call("UpdateCoordinate", [&] { coordinates_.push_back(in); }));
    return UpdateMapDeviceCoordinateOutput{};
  }

 private:
  template <typename F>
  Status Call(const std::string& op, F record) {
    if (on_call) on_call(op);
    std::lock_guard lock(mu_);
    record();
    auto it = failures_.find({op, ++counts_[op]});
    if (it != failures_.end()) return it->second;
    return OkStatus();
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, Error> failures_;
  std::map<std::string, int> counts_;
  std::vector<UpsetMapDeviceLinksInput> links_;
  std::vector<ValidParamInput> valids_;
  std::vector<UpdateMapDeviceCoordinateInput> coordinates_;
};

}  // namespace vek::location::testing
