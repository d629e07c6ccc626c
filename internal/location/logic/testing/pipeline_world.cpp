/*
 * Puts fakes for the device, settings, map, fence and open API services in place of the registered
 * ones and collects what the position pipeline sends out. Pushes, events and frames all go into
 * one OutputLog under the tags "push", "event" and "frame", so a test can check their order across
 * kinds as well as their text. Pushes and events are also kept as full objects, in lists with
 * mutexes of their own.
 */
#include "internal/location/logic/testing/pipeline_world.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace vek::location::testing {

// One lock covers all kinds of output, so the order of the entries is the order in which the calls
// got it.
void OutputLog::Add(std::string what, std::string text) {
  std::lock_guard lock(mu_);
  entries_.emplace_back(std::move(what), std::move(text));
}

std::vector<std::string> OutputLog::Order() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [w, t] : entries_) out.push_back(w);
  return out;
}

std::vector<std::string> OutputLog::Texts(const std::string& what) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [w, t] : entries_) {
    if (w == what) out.push_back(t);
  }
  return out;
}

// Parses the copy that Texts returns, so the lock is not held meanwhile; an entry that is not JSON
// throws.
std::vector<Json> OutputLog::Parsed(const std::string& what) const {
  std::vector<Json> out;
  for (const auto& t : Texts(what)) out.push_back(Json::parse(t));
  return out;
}

size_t OutputLog::Count(const std::string& what) const {
  return Texts(what).size();
}

Status Settings::QueryCacheConfig(const Context&,
                                  const system::QueryConfigInput& in,
                                  system::QueryConfigOutput& out) {
  // Cleared first, so a reused output holds nothing old even when the read fails.
  out = {};
  if (fail) return Error(Code::kInternalError, "", "settings read failed");
  for (const std::string& k : in.keys) {
    // A null value stands for a setting that was never stored: the read succeeds but gives no
    // record.
    if (k == kLocationOutputSetting && !value.is_null()) {
      out.records.push_back({k, value, Json()});
    }
  }
  return OkStatus();
}
// This and the other operations below answer kNotImplemented; only the cached read above gives
// settings.
Status Settings::Add(const Context&, const system::AddConfigInput&) {
  return Error(Code::kNotImplemented);
}
Status Settings::DeleteConfig(const Context&,
                              const system::DeleteConfigInput&) {
  return Error(Code::kNotImplemented);
}
Result<system::LoadConfigOutput> Settings::LoadConfig(
    const Context&, const system::LoadConfigInput&) {
  return Error(Code::kNotImplemented);
}
Result<system::QueryConfigOutput> Settings::QueryConfig(
    const Context&, const system::QueryConfigInput&) {
  return Error(Code::kNotImplemented);
}
Status Settings::UpsetConfig(const Context&, const system::UpsetConfigInput&) {
  return Error(Code::kNotImplemented);
}

// Keeps each push twice: its text in the shared log for the order, and the whole input here for
// its other fields.
class PushLog final : public IOpenApi {
 public:
  explicit PushLog(OutputLog& out) : out_(out) {}
  Status Init(const Context&) override { return OkStatus(); }
  Result<open_api::PushJsonOutput> PushJson(
      const Context&, const open_api::PushJsonInput& in) override {
    // The log's lock is released again before this object's own is taken, so the two are never
    // held together.
    out_.Add("push", in.msg);
    std::lock_guard lock(mu_);
    inputs_.push_back(in);
    return open_api::PushJsonOutput{};
  }
  bool HasTarget(const Context&) override { return has_target.load(); }
  std::vector<open_api::PushJsonInput> Inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  // Atomic, so a test can switch the target while another thread asks for it.
  std::atomic<bool> has_target{true};
  Result<open_api::SearchDevicesOutput> SearchDevices(
      const Context&, const open_api::SearchDevicesInput&) override {
    return Error(Code::kNotImplemented);
  }

 private:
  // Not owned; the log must outlive the last push.
  OutputLog& out_;
  mutable std::mutex mu_;
  std::vector<open_api::PushJsonInput> inputs_;
};

// Members are built in the order the class declares them, so the fakes must be declared before the
// overrides that take them.
PipelineWorld::PipelineWorld()
    : maps(std::make_shared<vek::testing::FakeSpaceMap>()),
      fences(std::make_shared<vek::testing::FakeFence>()),
      settings_(std::make_shared<Settings>()),
      pushes_(std::make_shared<PushLog>(out)),
      device_override_(devices.fake()),
      config_override_(settings_),
      map_override_(maps),
      fence_override_(fences),
      open_api_override_(pushes_) {
  devices.fake()->OnLoadDeviceNameAndUserData(
      [this](const iot::model::LoadDeviceNameAndUserDataInput& in)
          -> Result<iot::model::LoadDeviceNameAndUserDataOutput> {
        std::lock_guard lock(names_mu_);
        auto it = names_.find(in.Uid);
        // A uid that Name was not called for answers kNotFound, which lets a test cover the lookup
        // failing.
        if (it == names_.end()) return Error(Code::kNotFound);
        return it->second;
      });
  location_pos::Subscribe(
      topic, "test", [this](const location_pos::PosEvent& e) {
        out.Add("event", e.data.dump());
        std::lock_guard lock(events_mu_);
        // Stores its own copy, so Events can hand it out after the callback has returned.
        events_.push_back(std::make_shared<const location_pos::PosEvent>(e));
      });
}

PipelineWorld::~PipelineWorld() = default;

// A null value makes the setting absent.
void PipelineWorld::SetOutput(Json value) {
  settings_->value = std::move(value);
}
void PipelineWorld::FailSettings(bool fail) { settings_->fail = fail; }

void PipelineWorld::Name(const std::string& uid, std::string name,
                         Json user_data) {
  std::lock_guard lock(names_mu_);
  names_[uid] = {std::move(name), std::move(user_data)};
}

std::vector<location_pos::Msg> PipelineWorld::Events() const {
  std::lock_guard lock(events_mu_);
  return events_;
}

void PipelineWorld::SetOpenApiTarget(bool has) { pushes_->has_target = has; }

std::vector<open_api::PushJsonInput> PipelineWorld::PushInputs() const {
  return pushes_->Inputs();
}

// The sink points back at this world, which must outlive it.
FrameSink PipelineWorld::Frames() {
  return [this](std::string frame) { out.Add("frame", std::move(frame)); };
}

}  // namespace vek::location::testing
