// Test support of the firmware upgrade runs: a memory store on a fake clock,
// a registry of online devices, images by (kind, series, version), expected
// versions, event-callback registries of its own, and a sender and service
// invocation that record every message and may run a script (the device's
// answers) for each hand-over.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device::testing {

// One hand-over to the sender or to service invocation.
struct SentMessages {
  std::string uid;  // the device; for a group send the gateways joined by ","
  std::vector<sender::Message> messages;
  // "send", "group" (group_type, group_id), "async" or "invoke" (timeout).
  std::string via = "send";
  NodeType node_type = NodeType::kNone;
  DeviceType group_type = DeviceType::kNone;
  std::string group_id;
  int64_t timeout = 0;
  std::shared_ptr<StopFlag> wake;  // of an "invoke"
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

// Virtual time shared by tasks on threads of their own: a sleep waits until
// every task that has slept through this sleeper is asleep, and then the
// clock moves on to the earliest wake-up. A task takes part from its first
// sleep until its thread ends; a raised flag ends its sleep at once. A task
// that ends often wakes another one that has not slept yet (the waiter of a
// wait group): after a task ended, the clock waits for the next sleep to
// begin (at most 300 ms of real time) before it moves on. Nor does it move
// before `starters` tasks have joined (the tasks a run starts at once, which
// would otherwise begin at different times).
class SharedTimeSleeper {
 public:
  SharedTimeSleeper(FakeClock& clock, int starters)
      : state_(std::make_shared<State>(clock, starters)) {}
  UpgradeSleeper Sleeper() {
    return [state = state_](std::chrono::milliseconds d, StopFlag* stop) {
      return state->Sleep(d, stop);
    };
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    State(FakeClock& c, int s) : clock(c), starters(s) {}
    FakeClock& clock;
    const int starters;
    std::mutex mu;
    std::condition_variable cv;
    // Each task's wake-up time while asleep, nullopt while it runs.
    std::map<int64_t, std::optional<int64_t>> tasks;  // guarded by mu
    int64_t next_id = 0;                              // guarded by mu
    // Set when a task ended, cleared when a sleep begins.
    std::optional<std::chrono::steady_clock::time_point> ended;  // by mu

    bool Sleep(std::chrono::milliseconds d, StopFlag* stop);
    // With every task asleep, moves the clock to the earliest wake-up.
    void AdvanceIfAllAsleep() {
      if (next_id < starters) return;
      if (ended && std::chrono::steady_clock::now() - *ended <
                       std::chrono::milliseconds(300)) {
        return;
      }
      std::optional<int64_t> earliest;
      for (const auto& [id, wake] : tasks) {
        if (!wake) return;
        if (!earliest || *wake < *earliest) earliest = *wake;
      }
      const int64_t now = clock.NowMs();
      if (earliest && *earliest > now) {
        clock.Advance(std::chrono::milliseconds(*earliest - now));
      }
      cv.notify_all();
    }
  };
  // This thread's place in one sleeper; leaves it when the thread ends.
  struct Member {
    std::shared_ptr<State> state;
    int64_t id;
    ~Member() {
      std::lock_guard lock(state->mu);
      state->tasks.erase(id);
      state->ended = std::chrono::steady_clock::now();
      state->cv.notify_all();
    }
  };

  std::shared_ptr<State> state_;
};

inline bool SharedTimeSleeper::State::Sleep(std::chrono::milliseconds d,
                                            StopFlag* stop) {
  thread_local std::vector<std::unique_ptr<Member>> places;
  std::unique_lock lock(mu);
  Member* me = nullptr;
  for (const auto& m : places) {
    if (m->state.get() == this) me = m.get();
  }
  if (!me) {
    const int64_t id = next_id++;
    tasks[id] = std::nullopt;
    // The thread's places end with it (after the lock is released).
    lock.unlock();
    places.push_back(std::make_unique<Member>(Member{shared_from_this(), id}));
    lock.lock();
    me = places.back().get();
  }
  const int64_t wake = clock.NowMs() + d.count();
  tasks[me->id] = wake;
  ended.reset();
  bool raised = false;
  while (true) {
    if (stop && stop->Raised()) {
      raised = true;
      break;
    }
    if (clock.NowMs() >= wake) break;
    AdvanceIfAllAsleep();
    if (clock.NowMs() >= wake) break;
    // A raised flag is seen within a millisecond of real time.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  tasks[me->id] = std::nullopt;
  return raised;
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
        .send = [this](const Context&, NodeType nt, const std::string& uid,
                       std::vector<sender::Message> messages) -> Status {
          SentMessages sent;
          sent.uid = uid;
          sent.messages = std::move(messages);
          sent.node_type = nt;
          return Record(std::move(sent));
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
          if (online_error_) return *online_error_;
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
        .send_group = [this](const Context&,
                             const std::vector<model::Device>& via,
                             DeviceType group_type, const std::string& group_id,
                             std::vector<sender::Message> messages) -> Status {
          SentMessages sent;
          for (const model::Device& d : via) {
            sent.uid += (sent.uid.empty() ? "" : ",") + d.Uid;
          }
          sent.messages = std::move(messages);
          sent.via = "group";
          sent.group_type = group_type;
          sent.group_id = group_id;
          return Record(std::move(sent));
        },
        .async_invoke =
            [this](const Context&,
                   const model::AsyncInvokeDeviceServiceInput& in) -> Status {
          SentMessages sent;
          sent.uid = in.Uid;
          sent.messages = {{in.Name, in.Data}};
          sent.via = "async";
          return Record(std::move(sent));
        },
        .invoke = [this](const Context&,
                         const model::InvokeDeviceServiceInput& in,
                         std::shared_ptr<StopFlag> wake) -> Status {
          SentMessages sent;
          sent.uid = in.Uid;
          sent.messages = {{in.Name, in.Data}};
          sent.via = "invoke";
          sent.timeout = in.Timeout;
          sent.wake = std::move(wake);
          return Record(std::move(sent));
        },
        .callbacks = &callbacks_,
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

  // Keeps `sent` and runs the script on it.
  Status Record(SentMessages sent) {
    Script script;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(sent);
      script = script_;
    }
    return script ? script(sent) : OkStatus();
  }

  static std::string ImageKey(DeviceType kind, const std::string& series,
                              const std::string& version) {
    return std::to_string(static_cast<int>(kind)) + "/" + series + "/" +
           version;
  }

  Context ctx_;
  FakeClock clock_;
  handler::Callbacks callbacks_;  // the runs' event callbacks
  cache::Cache cache_{cache::AdapterMemory::Create(clock_, false)};
  std::atomic<bool> test_mode_{false};
  std::mutex mu_;
  std::map<std::string, model::Device> devices_;  // guarded by mu_
  std::map<std::string, NodeType> node_types_;    // guarded by mu_
  std::map<std::string, FirmwareImage> images_;   // guarded by mu_
  std::map<std::pair<DeviceType, std::string>, model::FirmwareVersion>
      expected_;                       // guarded by mu_
  std::optional<Error> query_error_;   // guarded by mu_
  std::optional<Error> online_error_;  // guarded by mu_
  std::vector<SentMessages> sent_;     // guarded by mu_
  Script script_;                      // guarded by mu_
};

}  // namespace vek::iot::device::testing
