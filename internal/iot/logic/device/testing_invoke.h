// Test support of service invocation and retrying tasks: sDevice registered
// as the device service (the sender looks devices up through it), its own
// callback registries, a counting poll sleeper, and dispatchers that record
// every packet instead of publishing it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/iot/logic/device/testing_device.h"
#include "internal/iot/protocol/sender/sender.h"

namespace vek::iot::device::testing {

// One packet handed to a dispatcher.
struct SentPacket {
  std::string uid;  // the receiving device; for a multicast the gateways
                    // in uid order, joined by ","
  Json packet;
};

class InvokeTestBase : public DeviceServiceTest {
 protected:
  void SetUp() override {
    DeviceServiceTest::SetUp();
    DeviceDeps deps = NewDeviceDeps(*cache_, clock_, service_rdbms_,
                                    [](std::function<void()> f) { f(); });
    deps.seed = 7;
    deps.callbacks = &callbacks_;
    deps.poll_sleep = [this](std::chrono::nanoseconds d) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        hook = on_sleep_;
      }
      if (hook) hook();
    };
    device_ = std::make_shared<sDevice>(std::move(deps));
    device_override_.emplace(device_);
  }

  // A stored device; online means online since after the server start.
  void Device(const std::string& uid, DeviceType kind, bool online) {
    Exec(
        "INSERT INTO iot_device (uid, type, online, online_time) "
        "VALUES (?, ?, ?, ?)",
        {uid, int64_t{static_cast<int>(kind)}, int64_t{online ? 1 : 0},
         start_ + 10});
  }

  // The packets dispatched so far.
  std::vector<SentPacket> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The names of the messages of every packet dispatched so far, one list
  // per packet.
  std::vector<std::vector<std::string>> SentNames() {
    std::vector<std::vector<std::string>> out;
    for (const SentPacket& p : Sent()) {
      std::vector<std::string> names;
      for (const Json& m : p.packet.at("messages")) {
        names.push_back(m.at("name").get<std::string>());
      }
      out.push_back(std::move(names));
    }
    return out;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Runs on the poll sleeper's thread after each recorded sleep.
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  // Runs in the dispatcher after each recorded packet, with its receiver.
  void OnSend(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_send_ = std::move(hook);
  }
  // Makes the dispatcher refuse every packet for `uid`.
  void Refuse(const std::string& uid, Error e) {
    std::lock_guard lock(mu_);
    refuse_[uid] = std::move(e);
  }

  handler::Callbacks callbacks_;
  std::optional<service::ScopedOverride<IDevice>> device_override_;

 private:
  Status Record(const std::string& uid, const Json& packet) {
    Status result = OkStatus();
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({uid, packet});
      if (auto it = refuse_.find(uid); it != refuse_.end()) {
        result = it->second;
      }
      hook = on_send_;
    }
    if (hook) hook(uid);
    return result;
  }

  std::mutex mu_;
  std::vector<SentPacket> sent_;                     // guarded by mu_
  std::vector<std::chrono::nanoseconds> sleeps_;     // guarded by mu_
  std::function<void()> on_sleep_;                   // guarded by mu_
  std::function<void(const std::string&)> on_send_;  // guarded by mu_
  std::map<std::string, Error> refuse_;              // guarded by mu_

 protected:
  sender::ScopedHandlers handlers_{
      [this](const vek::Context&, NodeType, DeviceType, const std::string&,
             const std::string& uid,
             const Json& packet) { return Record(uid, packet); },
      [this](const vek::Context&, const std::vector<model::Device>& devices,
             DeviceType group_type, const std::string& group_id,
             const Json& packet) {
        std::vector<std::string> sorted;
        for (const model::Device& d : devices) sorted.push_back(d.Uid);
        std::sort(sorted.begin(), sorted.end());
        std::string uids;
        for (const std::string& u : sorted) {
          uids += (uids.empty() ? "" : ",") + u;
        }
        Json p = packet;
        p["groupType"] = static_cast<int>(group_type);
        p["groupId"] = group_id;
        return Record(uids, p);
      }};
};

}  // namespace vek::iot::device::testing
