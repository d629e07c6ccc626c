// Test support of the firmware upgrade runs: a memory store on a fake clock,
// a registry of online devices, images by (kind, series, version), expected
// versions, and a sender that records every message and may run a script
// (the device's answers) for each send.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device::testing {

struct SentMessages {
  std::string uid;
  std::vector<sender::Message> messages;
};

// A sleeper that moves the fake clock on by the time asked for; a raised
// flag makes it return at once. For code that runs on one thread.
inline UpgradeSleeper AdvancingSleeper(FakeClock& clock) {
  return [&clock](std::chrono::milliseconds d, StopFlag* stop) {
    if (stop && stop->Raised()) return true;
    clock.Advance(d);
    return stop && stop->Raised();
  };
}

class UpgradeFixture : public ::testing::Test {
 protected:
  using Script = std::function<Status(const SentMessages&)>;

  // The environment over this fixture's fakes; `sleep` null waits on the
  // fake clock.
  UpgradeEnv Env(UpgradeSleeper sleep = nullptr) {
    return UpgradeEnv{
        .cache = cache_,
        .clock = clock_,
        .sleep = std::move(sleep),
        .send = [this](const Context&, NodeType, const std::string& uid,
                       std::vector<sender::Message> messages) -> Status {
          SentMessages sent{uid, std::move(messages)};
          Script script;
          {
            std::lock_guard lock(mu_);
            sent_.push_back(sent);
            script = script_;
          }
          return script ? script(sent) : OkStatus();
        },
        .get_firmware =
            [this](const Context&, DeviceType kind, const std::string& series,
                   const std::string& version) -> Result<FirmwareImage> {
          std::lock_guard lock(mu_);
          auto it = images_.find(ImageKey(kind, series, version));
          if (it == images_.end()) {
            return Error(Code::kInvalidParameter, "固件不存在");
          }
          return it->second;
        },
        .query_upgrade_devices = [this](const Context&, DeviceType kind,
                                        const std::string& series,
                                        const std::string& not_version)
            -> Result<std::vector<model::Device>> {
          std::lock_guard lock(mu_);
          if (query_error_) return *query_error_;
          std::vector<model::Device> out;
          for (const auto& [uid, d] : devices_) {
            if (d.Model.Type == kind && d.Series == series &&
                (not_version.empty() || d.Version != not_version)) {
              out.push_back(d);
            }
          }
          return out;
        },
        .node_type = [this](const Context&,
                            const std::string& uid) -> Result<NodeType> {
          std::lock_guard lock(mu_);
          auto it = node_types_.find(uid);
          return it == node_types_.end() ? NodeType::kDirect : it->second;
        },
        .online_uids = [this](const Context&, DeviceType kind)
            -> Result<std::vector<std::string>> {
          std::lock_guard lock(mu_);
          std::vector<std::string> out;
          for (const auto& [uid, d] : devices_) {
            if (d.Model.Type == kind) out.push_back(uid);
          }
          return out;
        },
        .expected_firmwares = [this](const Context&)
            -> Result<std::vector<model::FirmwareVersion>> {
          std::lock_guard lock(mu_);
          std::vector<model::FirmwareVersion> out;
          for (const auto& [key, v] : expected_) out.push_back(v);
          return out;
        },
        .expected_firmware =
            [this](const Context&, DeviceType kind,
                   const std::string& series) -> Result<std::string> {
          std::lock_guard lock(mu_);
          auto it = expected_.find({kind, series});
          return it == expected_.end() ? std::string() : it->second.Version;
        },
        .test_mode = [this](const Context&) { return test_mode_.load(); },
        .direct = nullptr,
        .direct_auto = nullptr,
        .multicast = nullptr,
        .soft_gateway_anchors = nullptr,
        .soft_gateway_tags = nullptr,
    };
  }

  void Online(const std::string& uid, DeviceType kind,
              const std::string& series, const std::string& version) {
    std::lock_guard lock(mu_);
    model::Device d;
    d.Uid = uid;
    d.Model.Type = kind;
    d.Series = series;
    d.Version = version;
    d.Online = true;
    devices_[uid] = d;
  }
  void Offline(const std::string& uid) {
    std::lock_guard lock(mu_);
    devices_.erase(uid);
  }
  void Image(DeviceType kind, const std::string& series,
             const std::string& version, std::string data) {
    std::lock_guard lock(mu_);
    images_[ImageKey(kind, series, version)] = {std::move(data), "sum"};
  }
  void Expect(DeviceType kind, const std::string& series,
              const std::string& version) {
    std::lock_guard lock(mu_);
    expected_[{kind, series}] = {kind, series, version};
  }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<SentMessages> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The names sent to `uid`, in order, every message of every send.
  std::vector<std::string> Names(const std::string& uid) {
    std::vector<std::string> out;
    for (const SentMessages& s : Sent()) {
      if (s.uid != uid) continue;
      for (const sender::Message& m : s.messages) out.push_back(m.Name);
    }
    return out;
  }
  // A device's write-state report, as the packet processor records it.
  void Report(FirmwareUpgrades& up, const std::string& uid, DeviceType kind,
              const std::string& series, int64_t progress, int64_t flag) {
    model::UpdateDeviceFirmwareWriteProgressInput in;
    in.Uid = uid;
    in.DeviceType = kind;
    in.Series = series;
    in.Progress = progress;
    in.CanCheck = flag & kFlagCanCheck;
    in.CheckOk = flag & kFlagCheckOk;
    in.CanWrite = flag & kFlagCanWrite;
    in.Entered = flag & kFlagEntered;
    ASSERT_TRUE(up.UpdateWriteProgress(ctx_, in));
  }
  bool Locked(DeviceType kind, const std::string& series) {
    auto r = cache_->Contains(ctx_, UpgradeLockKey(kind, series));
    return r && *r;
  }
  // The upgrade progress recorded for `uid`; -1 when none.
  int64_t Progress(DeviceType kind, const std::string& series,
                   const std::string& uid) {
    auto r = cache_->HGet(ctx_, UpgradeProgressKey(kind, series), uid);
    if (!r || !*r || (*r)->IsNil()) return -1;
    return Var((*r)->json().value("progress", Json(-1))).Int64();
  }

  static std::string ImageKey(DeviceType kind, const std::string& series,
                              const std::string& version) {
    return std::to_string(static_cast<int>(kind)) + "/" + series + "/" +
           version;
  }

  Context ctx_;
  FakeClock clock_;
  cache::Cache cache_{cache::AdapterMemory::Create(clock_, false)};
  std::atomic<bool> test_mode_{false};
  std::mutex mu_;
  std::map<std::string, model::Device> devices_;  // guarded by mu_
  std::map<std::string, NodeType> node_types_;    // guarded by mu_
  std::map<std::string, FirmwareImage> images_;   // guarded by mu_
  std::map<std::pair<DeviceType, std::string>, model::FirmwareVersion>
      expected_;                      // guarded by mu_
  std::optional<Error> query_error_;  // guarded by mu_
  std::vector<SentMessages> sent_;    // guarded by mu_
  Script script_;                     // guarded by mu_
};

}  // namespace vek::iot::device::testing
