// Firmware runs against other threads: a manual direct run of 20 devices
// whose write-state reports arrive from another thread (as from the packet
// processor) while the progress is polled, progress events during the
// anchor task, and Close() while a task waits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "internal/iot/logic/device/testing_upgrade.h"

namespace vek::iot::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kDevices = 20;
constexpr int kFrames = 4;

class UpgradeConcurrencyTest : public testing::UpgradeFixture {};

TEST_F(UpgradeConcurrencyTest, TwentyTransfersWithConcurrentReports) {
  for (int i = 0; i < kDevices; ++i) {
    Online("a" + std::to_string(i), DeviceType::kAnchor, "S", "v1");
  }
  Image(DeviceType::kAnchor, "S", "v2", std::string(kFrames * 64, 'x'));
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));

  // Each device's state as its reports tell it: ready after a prepare,
  // written once it answers a read request after its frames. The reporter
  // repeats the state of every device from its own thread, as a device's
  // periodic reports do; states change and reports go out under `mu`, so a
  // repeat never undoes a newer state.
  std::mutex mu;
  std::map<std::string, bool> written;  // guarded by mu
  std::atomic<int> restarts{0};
  auto report = [&](const std::string& uid, bool done) {
    Report(up, uid, DeviceType::kAnchor, "S", done ? 100 : 50,
           done ? kFlagCheckOk : kFlagCanWrite | kFlagEntered);
  };
  SetScript([&](const testing::SentMessages& s) -> Status {
    const std::string& name = s.messages.front().Name;
    std::lock_guard lock(mu);
    if (name == "PrepareUpgrade") {
      written.try_emplace(s.uid, false);
      report(s.uid, written[s.uid]);
    } else if (name == "ReadWriteProgress") {
      written[s.uid] = true;
      report(s.uid, true);
    } else if (name == "Restart") {
      ++restarts;
    }
    return OkStatus();
  });
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) {
      {
        std::lock_guard lock(mu);
        for (const auto& [uid, done] : written) report(uid, done);
      }
      std::this_thread::yield();
    }
  });

  model::UpgradeDeviceFirmwareInput in;
  in.DeviceType = DeviceType::kAnchor;
  in.Series = "S";
  in.Version = "v2";
  in.Count = 1;
  ASSERT_TRUE(up.UpgradeFirmware(ctx_, in));
  int64_t last_progress = 0;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (restarts < kDevices && std::chrono::steady_clock::now() < until) {
    model::LoadDeviceFirmwareProgressOutput out;
    ASSERT_TRUE(up.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out));
    EXPECT_LE(out.TotalCount, kDevices);
    EXPECT_LE(out.SucceedCount, out.TotalCount);
    EXPECT_LE(out.Progress, 100);
    last_progress = out.Progress;
  }
  up.WaitIdle();
  stop = true;
  reporter.join();
  EXPECT_EQ(restarts.load(), kDevices);
  model::LoadDeviceFirmwareProgressOutput out;
  ASSERT_TRUE(up.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out));
  EXPECT_EQ(out.Progress, 100);
  EXPECT_EQ(out.TotalCount, kDevices);
  EXPECT_EQ(out.SucceedCount, kDevices);
  EXPECT_GE(out.Progress, last_progress);
}

// The anchor path over the software gateway: progress events of every
// anchor arrive from another thread (as from an MQTT delivery thread) while
// the task reads and writes the hold-off table, and go on after the task
// removed its callback.
TEST_F(UpgradeConcurrencyTest, AnchorEventsWhileTheTaskRuns) {
  Online("s1", DeviceType::kSoftGateway, "", "");
  for (int i = 0; i < kDevices; ++i) {
    Online("a" + std::to_string(i), DeviceType::kAnchor, "S", "v1");
  }
  Image(DeviceType::kAnchor, "S", "v2", "image");
  // An anchor runs the target after its third request.
  std::mutex mu;
  std::map<std::string, int> asks;  // guarded by mu
  SetScript([&](const testing::SentMessages& s) -> Status {
    if (s.messages[0].Name != "UpgradeAnchorFirmware") return OkStatus();
    std::lock_guard lock(mu);
    if (++asks[s.uid] == 3) Online(s.uid, DeviceType::kAnchor, "S", "v2");
    return OkStatus();
  });
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));

  std::atomic<bool> ended{false};
  std::atomic<int> after_end{0};
  std::thread events([&] {
    // 2000 events at most while the task runs (an endless stream could hold
    // every anchor off for ever), 200 after it ended.
    for (int n = 0; after_end < 200; std::this_thread::yield()) {
      const bool late = ended.load();
      if (!late && n >= 2000) continue;
      // Never 100, so no anchor is held off for long.
      callbacks_.ProcessEvent(
          ctx_, "a" + std::to_string(n % kDevices), "AnchorWriteProgress",
          {{"series", "S"}, {"progress", n % 99}, {"checkOk", n % 2 == 0}});
      ++n;
      if (late) ++after_end;
    }
  });
  RunHandle run{std::make_shared<StopFlag>(), std::make_shared<WaitGroup>()};
  model::UpgradeFirmwareParam p;
  p.DeviceType = DeviceType::kAnchor;
  p.NodeType = NodeType::kIndirect;
  p.Series = "S";
  p.Version = "v2";
  ASSERT_TRUE(up.SoftwareGatewayDirectUpgrade(ctx_, run, p));
  run.group->Wait();
  ended = true;
  events.join();

  EXPECT_FALSE(callbacks_.RemoveCallback("基站_S").second);
  std::lock_guard lock(mu);
  ASSERT_EQ(asks.size(), static_cast<size_t>(kDevices));
  for (const auto& [uid, n] : asks) EXPECT_GE(n, 3) << uid;
}

// Close() ends a manual run wherever its task waits: in the pause after the
// hand-over, or in the wait for an acknowledgement (which only the fake
// clock, never moved here, or the call's wake flag ends). Nothing is asked
// after Close(), no callback stays registered, and later runs are refused.
TEST_F(UpgradeConcurrencyTest, CloseEndsTasksWaitingForAnAnswer) {
  Online("s1", DeviceType::kSoftGateway, "", "");
  Online("s2", DeviceType::kSoftGateway, "", "");
  Image(DeviceType::kAnchor, "S", "v2", "image");
  Image(DeviceType::kTag, "S", "v2", "image");
  Online("a1", DeviceType::kAnchor, "S", "v1");
  Online("a2", DeviceType::kAnchor, "S", "v1");
  const struct {
    const char* name;
    DeviceType kind;
    bool wait_in_pause;  // else in the first invocation
    std::vector<std::string> invoked;
  } cases[] = {
      {"anchor, asked", DeviceType::kAnchor, false, {"a1"}},
      {"anchor, pause", DeviceType::kAnchor, true, {}},
      {"tag start, asked", DeviceType::kTag, false, {"s1"}},
      {"tag start, pause", DeviceType::kTag, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    clock_.Advance(seconds(10));  // the lock of the case before lapses
    StopFlag waiting;
    SetScript([&](const testing::SentMessages& s) -> Status {
      if (s.via != "invoke") return OkStatus();
      waiting.Raise();
      // No acknowledgement comes: only a raised wake ends this early.
      (void)s.wake->WaitFor(clock_, seconds(s.timeout));
      return Error(Code::kOperationTimeout);
    });
    auto advance = testing::AdvancingSleeper(clock_);
    const UpgradeSleeper on_fake_clock = ClockSleeper(clock_);
    UpgradeEnv env = Env([&](milliseconds d, StopFlag* stop) {
      if (d != seconds(3) || !c.wait_in_pause) return advance(d, stop);
      waiting.Raise();
      return on_fake_clock(d, stop);
    });
    auto up = std::make_unique<FirmwareUpgrades>(std::move(env));
    model::UpgradeDeviceFirmwareInput in;
    in.DeviceType = c.kind;
    in.NodeType = NodeType::kIndirect;
    in.Series = "S";
    in.Version = "v2";
    ASSERT_TRUE(up->UpgradeFirmware(ctx_, in));
    ASSERT_TRUE(waiting.WaitFor(DefaultClock(), seconds(30)));

    std::promise<void> closed;
    std::future<void> closed_f = closed.get_future();
    std::thread closer([&] {
      up->Close();
      closed.set_value();
    });
    const bool in_time =
        closed_f.wait_for(seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "Close() waited for the fake clock";
    if (!in_time) clock_.Advance(seconds(3600));  // lets the test end
    closer.join();

    std::vector<std::string> invoked;
    for (const testing::SentMessages& s : Sent()) {
      if (s.via == "invoke") invoked.push_back(s.uid);
    }
    EXPECT_EQ(invoked, c.invoked);
    EXPECT_FALSE(callbacks_.RemoveCallback("基站_S").second);
    EXPECT_FALSE(callbacks_.RemoveCallback("标签_S").second);

    const size_t sent = Sent().size();
    Status refused = up->UpgradeFirmware(ctx_, in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::kInvalidOperation);
    EXPECT_EQ(refused.error().message, kUpgradesClosed);
    in.Auto = true;
    EXPECT_TRUE(up->UpgradeFirmware(ctx_, in));
    EXPECT_EQ(Sent().size(), sent);
  }
}

}  // namespace
}  // namespace vek::iot::device
