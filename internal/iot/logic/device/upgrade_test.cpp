// Runs: the lock, the status and progress hashes, the path table, manual
// runs with the direct path, and the automatic loop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/cache/adapter_memory.h"
#include "internal/iot/logic/device/testing_store.h"
#include "internal/iot/logic/device/testing_upgrade.h"

namespace vek::iot::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (real time, bounded) for another thread to make `pred` true.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

model::UpgradeDeviceFirmwareInput Manual(DeviceType kind, NodeType nt,
                                         std::string series = "S",
                                         std::string version = "v2",
                                         int64_t count = 2) {
  model::UpgradeDeviceFirmwareInput in;
  in.DeviceType = kind;
  in.NodeType = nt;
  in.Series = std::move(series);
  in.Version = std::move(version);
  in.Count = count;
  return in;
}

class UpgradeRunTest : public testing::UpgradeFixture {
 protected:
  // The paths record their calls; a path given `hold` keeps one task in
  // the run until Release().
  void RecordingPaths(UpgradeEnv& env) {
    auto rec = [this](std::string name) {
      return [this, name](const Context&, RunHandle run,
                          const model::UpgradeFirmwareParam& p) -> Status {
        std::lock_guard lock(paths_mu_);
        calls_.push_back({name, p.Version, run.stop->Raised()});
        if (hold_) {
          run.group->Add();
          held_.push_back(run);
        }
        if (raise_own_flag_) run.stop->Raise();
        return path_error_ ? Status(*path_error_) : OkStatus();
      };
    };
    env.direct = rec("direct");
    env.direct_auto = rec("direct_auto");
    env.multicast = rec("multicast");
    env.soft_gateway_anchors = rec("soft_anchors");
    env.soft_gateway_tags = rec("soft_tags");
  }
  void Release() {
    std::vector<RunHandle> held;
    {
      std::lock_guard lock(paths_mu_);
      held.swap(held_);
    }
    for (RunHandle& r : held) r.group->Done();
  }
  struct Call {
    std::string path;
    std::string version;
    bool stop_raised;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(paths_mu_);
    return calls_;
  }

  std::mutex paths_mu_;
  std::vector<Call> calls_;      // guarded by paths_mu_
  std::vector<RunHandle> held_;  // guarded by paths_mu_
  bool hold_ = false;            // guarded by paths_mu_
  bool raise_own_flag_ = false;  // set before the run starts
  std::optional<Error> path_error_;
};

TEST_F(UpgradeRunTest, PathTable) {
  const struct {
    DeviceType kind;
    NodeType nt;
    const char* path;  // "" none
  } cases[] = {
      {DeviceType::kAnchor, NodeType::kNone, "direct"},
      {DeviceType::kGateway, NodeType::kNone, "direct"},
      {DeviceType::kTag, NodeType::kDirect, "direct"},
      {DeviceType::kAnchor, NodeType::kIndirect, "soft_anchors"},
      {DeviceType::kTag, NodeType::kNone, "soft_tags"},
      {DeviceType::kBeacon, NodeType::kIndirect, "multicast"},
      {DeviceType::kBeaconTag, NodeType::kNone, "multicast"},
      {DeviceType::kSoftGateway, NodeType::kNone, ""},
      {DeviceType::kLocationEngine, NodeType::kIndirect, ""},
      {DeviceType::kGateway, NodeType::kIndirect, ""},
  };
  UpgradeEnv env = Env();
  RecordingPaths(env);
  FirmwareUpgrades up(std::move(env));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SCOPED_TRACE(static_cast<int>(c.nt));
    {
      std::lock_guard lock(paths_mu_);
      calls_.clear();
    }
    const std::string series = "S" + std::to_string(static_cast<int>(c.kind)) +
                               std::to_string(static_cast<int>(c.nt));
    ASSERT_TRUE(up.UpdateUpgradeProgress(ctx_, {c.kind, series, "old", 5}));
    Report(up, "old", c.kind, series, 5, 0);

    ASSERT_TRUE(up.UpgradeFirmware(ctx_, Manual(c.kind, c.nt, series)));
    const auto calls = Calls();
    if (*c.path) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].path, c.path);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_TRUE(Locked(c.kind, series));
    model::LoadDeviceFirmwareProgressOutput out;
    ASSERT_TRUE(up.LoadProgress(ctx_, {c.kind, series}, out));
    EXPECT_TRUE(out.Upgrading);
    EXPECT_EQ(out.DeviceType, c.kind);
    EXPECT_EQ(out.Series, series);
    EXPECT_EQ(out.Version, "v2");
    EXPECT_EQ(out.TotalCount, 0);  // emptied
    EXPECT_EQ(Progress(c.kind, series, "old"), -1);

    up.WaitIdle();  // nothing holds the run: the lock is no longer renewed
    clock_.Advance(milliseconds(5001));
    EXPECT_FALSE(Locked(c.kind, series));
  }
}

// The built-in paths through gateways: their start errors reach the
// caller of a manual run, and the run then ends.
TEST_F(UpgradeRunTest, PathsThroughGatewaysAnswerTheirStartErrors) {
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  Image(DeviceType::kBeacon, "S", "v2", "x");
  const struct {
    DeviceType kind;
    NodeType nt;
    Code code;  // kOk: started
    const char* message;
  } cases[] = {
      // No image of the beacons' series.
      {DeviceType::kBeaconTag, NodeType::kNone, Code::kInvalidParameter, ""},
      // An image, but no beacon needs it.
      {DeviceType::kBeacon, NodeType::kIndirect, Code::kOperationFailed,
       kNoDeviceToUpgrade},
      // The software-gateway paths start their task and answer at once.
      {DeviceType::kTag, NodeType::kNone, Code::kOk, ""},
      {DeviceType::kAnchor, NodeType::kIndirect, Code::kOk, ""},
      {DeviceType::kSoftGateway, NodeType::kNone, Code::kOk, ""},  // no path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto r = up.UpgradeFirmware(ctx_, Manual(c.kind, c.nt));
    if (c.code == Code::kOk) {
      EXPECT_TRUE(r) << r.error().ToString();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      if (*c.message) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
    up.WaitIdle();
  }
  // Without a software gateway online their tasks ended having sent
  // nothing.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(UpgradeRunTest, OneRunPerKindAndSeries) {
  hold_ = true;
  UpgradeEnv env = Env();
  RecordingPaths(env);
  FirmwareUpgrades up(std::move(env));
  ASSERT_TRUE(
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone)));

  auto again =
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::kPreconditionFailed);
  EXPECT_EQ(again.error().message, kUpgradeRunning);
  auto automatic = Manual(DeviceType::kAnchor, NodeType::kNone);
  automatic.Auto = true;
  EXPECT_TRUE(up.UpgradeFirmware(ctx_, automatic));
  EXPECT_EQ(Calls().size(), 1u);
  // Another series is another run.
  EXPECT_TRUE(up.UpgradeFirmware(
      ctx_, Manual(DeviceType::kAnchor, NodeType::kNone, "T")));

  // Renewed while the run lives.
  const std::string key = UpgradeLockKey(DeviceType::kAnchor, "S");
  for (int i = 0; i < 5; ++i) {
    // Both renewals (S and T) wait for the clock.
    ASSERT_TRUE(Eventually([&] { return clock_.Watches() == 2; }));
    clock_.Advance(seconds(2));
    ASSERT_TRUE(Eventually([&] {
      auto left = cache_->GetExpire(ctx_, key);
      return left && *left > seconds(3);
    }));
  }
  Release();
  up.WaitIdle();
  EXPECT_TRUE(Locked(DeviceType::kAnchor, "S"));
  clock_.Advance(milliseconds(5001));
  EXPECT_FALSE(Locked(DeviceType::kAnchor, "S"));
  hold_ = false;
  EXPECT_TRUE(
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone)));
  up.WaitIdle();
}

TEST_F(UpgradeRunTest, FailedStarts) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  cache_ = cache::Cache(store);
  UpgradeEnv env = Env();
  RecordingPaths(env);
  FirmwareUpgrades up(std::move(env));
  const struct {
    std::set<std::string> failing;
    std::optional<Error> path_error;
    Code code;
    bool locked;
  } cases[] = {
      {{"SetIfNotExist"}, std::nullopt, Code::kInternalError, false},
      {{"HSet"}, std::nullopt, Code::kUnknown, true},
      {{"Remove"}, std::nullopt, Code::kUnknown, true},
      {{},
       Error(Code::kOperationFailed, kNoDeviceToUpgrade),
       Code::kOperationFailed,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    store->Fail(c.failing);
    path_error_ = c.path_error;
    auto st =
        up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, c.code);
    store->Fail({});
    EXPECT_EQ(Locked(DeviceType::kAnchor, "S"), c.locked);
    up.WaitIdle();
    clock_.Advance(milliseconds(5001));
    EXPECT_FALSE(Locked(DeviceType::kAnchor, "S"));
  }
}

// The manual direct run end to end, on the fake clock: two anchors, each
// answering like a device.
TEST_F(UpgradeRunTest, ManualDirectRunOfTwoAnchors) {
  Online("a1", DeviceType::kAnchor, "S", "v1");
  Online("a2", DeviceType::kAnchor, "S", "v1");
  Image(DeviceType::kAnchor, "S", "v2", std::string(200, 'x'));  // 4 frames
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));

  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  int waiting = 0;
  std::map<std::string, int> frames;
  SetScript([&](const testing::SentMessages& s) -> Status {
    const std::string& name = s.messages.front().Name;
    if (name == "PrepareUpgrade") {
      Report(up, s.uid, DeviceType::kAnchor, "S", 0, kFlagCanWrite);
    } else if (name == "DoingUpgrade") {
      std::unique_lock lock(mu);
      if (++frames[s.uid] == 1) {
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return gate_open; });
      }
    } else if (name == "ReadWriteProgress") {
      Report(up, s.uid, DeviceType::kAnchor, "S", 100, kFlagCheckOk);
    }
    return OkStatus();
  });

  ASSERT_TRUE(
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return waiting == 2; }));
  }
  // Both transfers hold at their first frame; the renewal catches up with
  // the prepare's 5 s.
  ASSERT_TRUE(Eventually([&] { return Locked(DeviceType::kAnchor, "S"); }));
  auto again =
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::kPreconditionFailed);
  model::LoadDeviceFirmwareProgressOutput out;
  ASSERT_TRUE(up.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out));
  EXPECT_TRUE(out.Upgrading);
  EXPECT_EQ(out.Progress, 10);
  EXPECT_EQ(out.TotalCount, 2);
  EXPECT_EQ(out.SucceedCount, 0);
  {
    std::lock_guard lock(mu);
    gate_open = true;
  }
  cv.notify_all();
  up.WaitIdle();

  for (const char* uid : {"a1", "a2"}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(frames[uid], 8);  // 2 rounds of 4 frames
    EXPECT_EQ(Names(uid).back(), "Restart");
    EXPECT_EQ(Progress(DeviceType::kAnchor, "S", uid), 100);
  }
  ASSERT_TRUE(up.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out));
  EXPECT_EQ(out.Progress, 100);
  EXPECT_EQ(out.SucceedCount, 2);
  EXPECT_EQ(out.WriteProgress, 100);
  clock_.Advance(milliseconds(5001));
  EXPECT_FALSE(Locked(DeviceType::kAnchor, "S"));
  {
    std::lock_guard lock(mu);
    frames.clear();
  }
  ASSERT_TRUE(
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone)));
  up.WaitIdle();
  EXPECT_EQ(frames["a1"], 8);
}

TEST_F(UpgradeRunTest, ManualDirectRunStartErrors) {
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  auto no_image =
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone));
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().code, Code::kInvalidParameter);
  up.WaitIdle();
  clock_.Advance(milliseconds(5001));

  Image(DeviceType::kAnchor, "S", "v2", "x");
  auto no_device =
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone));
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().message, kNoDeviceToUpgrade);
  up.WaitIdle();
  clock_.Advance(milliseconds(5001));

  Online("a1", DeviceType::kAnchor, "S", "v1");
  node_types_["a1"] = NodeType::kIndirect;
  auto relayed =
      up.UpgradeFirmware(ctx_, Manual(DeviceType::kAnchor, NodeType::kNone));
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().message, kNoDirectDevice);
  EXPECT_TRUE(Sent().empty());
}

// ---- the automatic loop ----

// Holds every sleep of the loop until the test lets one pass; the clock
// moves on by the time asked for.
class GateSleeper {
 public:
  explicit GateSleeper(FakeClock& clock) : clock_(clock) {}
  UpgradeSleeper Sleeper() {
    return [this](milliseconds d, StopFlag* stop) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return permits_ > 0 || open_; });
      if (permits_ > 0) --permits_;
      --waiting_;
      ++passed_;
      cv_.notify_all();
      lock.unlock();
      if (!open_) clock_.Advance(d);
      return stop && stop->Raised();
    };
  }
  // Waits until the loop sleeps.
  bool Asleep() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] { return waiting_ > 0; });
  }
  // Lets one sleep end and waits until the loop sleeps again and `settled`
  // holds. The run's lock renewal is let wait for the clock first, so that it
  // sees the jump.
  bool Step() {
    if (!Eventually([&] { return clock_.Watches() >= 1; })) return false;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(20), [&] { return waiting_ > 0; })) {
      return false;
    }
    const int64_t target = passed_ + 1;
    ++permits_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, seconds(20),
                      [&] { return passed_ >= target && waiting_ > 0; })) {
      return false;
    }
    lock.unlock();
    return !settled_ || Eventually(settled_);
  }
  // What must hold after a jump before the next one (set before any step).
  void SetSettled(std::function<bool()> settled) {
    settled_ = std::move(settled);
  }
  // Every sleep ends at once from now on.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~GateSleeper() { Open(); }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;     // guarded by mu_
  int permits_ = 0;     // guarded by mu_
  int64_t passed_ = 0;  // guarded by mu_
  std::atomic<bool> open_{false};
  std::function<bool()> settled_;
};

class AutoUpgradeTest : public UpgradeRunTest {
 protected:
  void SetUp() override {
    UpgradeEnv env = Env(gate_.Sleeper());
    RecordingPaths(env);
    up_ = std::make_unique<FirmwareUpgrades>(std::move(env));
    // A run's lock lives 5 s and is renewed every 2 s. The loop's sleeps jump
    // the clock by up to 5 s: the next jump waits until a renewal that fell
    // due has been made (a lock is due when at most 3 s are left), or two
    // jumps could pass before one renewal and the lock lapse.
    gate_.SetSettled([this] {
      for (const auto& [kind, series] : kLoopSettings) {
        auto left =
            cache_->GetExpire(ctx_, UpgradeLockKey(kind, std::string(series)));
        // -1 ns: no such key; below zero: lapsed but a renewal revives it.
        if (left && *left != cache::Duration(-1) && *left <= seconds(3)) {
          return false;
        }
      }
      return true;
    });
  }
  static constexpr std::pair<DeviceType, std::string_view> kLoopSettings[] = {
      {DeviceType::kBeacon, "B"},
      {DeviceType::kGateway, "G"},
      {DeviceType::kBeaconTag, "BT"},
      {DeviceType::kAnchor, "TDOA"}};
  void TearDown() override {
    {
      std::lock_guard lock(paths_mu_);
      hold_ = false;
    }
    gate_.Open();
    Release();
    up_->Close();
  }
  int64_t WriteFlag(DeviceType kind, const std::string& series,
                    const std::string& uid) {
    auto e = up_->LoadWriteProgress(ctx_, kind, series, {uid});
    return e && e->contains(uid) ? e->at(uid).flag : -1;
  }
  Status Check() { return up_->CheckFirmware(ctx_, {DeviceType::kTag}); }
  // Lets the loop pass until `pred` holds (bounded in real time: a
  // delivery's end reaches the loop through a task of its own).
  template <typename Pred>
  bool StepUntil(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until || !gate_.Step()) {
        return false;
      }
    }
    return true;
  }

  GateSleeper gate_{clock_};
  std::unique_ptr<FirmwareUpgrades> up_;
};

TEST_F(AutoUpgradeTest, OneLoopPerSettingAndNewVersionsInterrupt) {
  hold_ = true;
  Expect(DeviceType::kBeacon, "B", "v2");
  Online("b1", DeviceType::kBeacon, "B", "v1");
  Online("b2", DeviceType::kBeacon, "B", "v2");
  ASSERT_TRUE(Check());
  ASSERT_TRUE(gate_.Asleep());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "multicast");
  EXPECT_EQ(calls[0].version, "v2");
  EXPECT_EQ(Progress(DeviceType::kBeacon, "B", "b1"), 0);
  EXPECT_EQ(Progress(DeviceType::kBeacon, "B", "b2"), 100);
  EXPECT_EQ(WriteFlag(DeviceType::kBeacon, "B", "b1"), kFlagCheckOk);
  EXPECT_TRUE(Locked(DeviceType::kBeacon, "B"));

  // A second check finds the lock.
  ASSERT_TRUE(Check());
  ASSERT_TRUE(gate_.Step());
  EXPECT_EQ(Calls().size(), 1u);  // the delivery still runs: no new one

  // A new expected version interrupts it.
  Expect(DeviceType::kBeacon, "B", "v3");
  ASSERT_TRUE(gate_.Step());  // the loop now waits for the delivery to end
  RunHandle first;
  {
    std::lock_guard lock(paths_mu_);
    ASSERT_EQ(held_.size(), 1u);
    first = held_[0];
  }
  EXPECT_TRUE(first.stop->Raised());
  Release();
  ASSERT_TRUE(StepUntil([&] { return Calls().size() >= 2; }));
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].version, "v3");
  EXPECT_FALSE(calls[1].stop_raised);
  auto status = up_->LoadUpgradeStatus(ctx_, {DeviceType::kBeacon, "B"});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Upgrading);
  EXPECT_EQ(status->Version, "v3");
}

TEST_F(AutoUpgradeTest, LoopsForEveryKindAndSeries) {
  Expect(DeviceType::kGateway, "G", "v2");
  Expect(DeviceType::kBeaconTag, "BT", "v2");
  Online("g1", DeviceType::kGateway, "G", "v1");
  Online("t1", DeviceType::kBeaconTag, "BT", "v1");
  ASSERT_TRUE(Check());
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 2; }));
  std::set<std::string> paths;
  for (const Call& c : Calls()) paths.insert(c.path);
  EXPECT_EQ(paths, (std::set<std::string>{"direct_auto", "multicast"}));
  EXPECT_TRUE(Locked(DeviceType::kGateway, "G"));
  EXPECT_TRUE(Locked(DeviceType::kBeaconTag, "BT"));
  auto manual = up_->UpgradeFirmware(
      ctx_, Manual(DeviceType::kGateway, NodeType::kNone, "G"));
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().code, Code::kPreconditionFailed);
}

TEST_F(AutoUpgradeTest, IdleLoopOnlyRewritesProgress) {
  Expect(DeviceType::kBeacon, "B", "v2");
  Online("b1", DeviceType::kBeacon, "B", "v2");
  ASSERT_TRUE(Check());
  ASSERT_TRUE(gate_.Asleep());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Progress(DeviceType::kBeacon, "B", "b1"), 100);
    EXPECT_EQ(WriteFlag(DeviceType::kBeacon, "B", "b1"), kFlagCheckOk);
    ASSERT_TRUE(
        cache_->Remove(ctx_, {UpgradeProgressKey(DeviceType::kBeacon, "B")}));
    ASSERT_TRUE(gate_.Step());
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AutoUpgradeTest, TdoaDeliversOnceAfterEveryNewVersion) {
  Expect(DeviceType::kAnchor, "TDOA", "v2");
  Online("a1", DeviceType::kAnchor, "TDOA", "v2");
  ASSERT_TRUE(Check());
  ASSERT_TRUE(gate_.Asleep());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate_.Step());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "soft_anchors");
  Expect(DeviceType::kAnchor, "TDOA", "v3");
  Online("a1", DeviceType::kAnchor, "TDOA", "v3");
  ASSERT_TRUE(StepUntil([&] { return Calls().size() >= 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate_.Step());
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].version, "v3");
}

// A delivery that raised its flag by itself must not end the next one
// before its first frame.
TEST_F(AutoUpgradeTest, NextDeliveryStartsWithTheFlagDown) {
  raise_own_flag_ = true;
  Expect(DeviceType::kBeacon, "B", "v2");
  Online("b1", DeviceType::kBeacon, "B", "v1");
  ASSERT_TRUE(Check());
  ASSERT_TRUE(gate_.Asleep());
  Online("b2", DeviceType::kBeacon, "B", "v1");  // came online later
  ASSERT_TRUE(StepUntil([&] { return Calls().size() >= 2; }));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].stop_raised);
  EXPECT_FALSE(calls[1].stop_raised);
}

TEST_F(AutoUpgradeTest, FailedDeliveryStartIsRetriedAsNew) {
  path_error_ = Error(Code::kInvalidParameter, "固件不存在");
  Expect(DeviceType::kBeacon, "B", "v2");
  Online("b1", DeviceType::kBeacon, "B", "v1");
  ASSERT_TRUE(Check());
  ASSERT_TRUE(gate_.Asleep());
  EXPECT_EQ(Calls().size(), 1u);
  ASSERT_TRUE(gate_.Step());  // 1 s later
  EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace
}  // namespace vek::iot::device
