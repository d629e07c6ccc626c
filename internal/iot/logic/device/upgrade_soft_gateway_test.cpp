// The software-gateway paths: the hand-over of the image, the anchor task
// with its hold-off table, the tag task that follows progress events, and
// the lock of a manual run.
#include <gtest/gtest.h>

#include <thread>

#include "internal/iot/logic/device/testing_upgrade.h"

namespace vek::iot::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

model::UpgradeFirmwareParam Param(DeviceType kind, int64_t count = 2) {
  model::UpgradeFirmwareParam p;
  p.DeviceType = kind;
  p.NodeType = NodeType::kIndirect;
  p.Series = "S";
  p.Version = "v2";
  p.Count = count;
  return p;
}

class SoftGatewayTest : public testing::UpgradeFixture {
 protected:
  void SetUp() override {
    Online("s1", DeviceType::kSoftGateway, "", "");
    Online("s2", DeviceType::kSoftGateway, "", "");
  }
  // Every hand-over with the second (from the start) it happened at.
  struct Timed {
    testing::SentMessages sent;
    int64_t at;
  };
  // Records each hand-over with its time, then answers it with `answer`
  // (null: success).
  void Answer(Script answer) {
    SetScript([this, answer](const testing::SentMessages& s) {
      {
        std::lock_guard lock(times_mu_);
        timed_.push_back({s, clock_.NowSec() - start_});
      }
      return answer ? answer(s) : OkStatus();
    });
  }
  std::vector<Timed> Timeline() {
    std::lock_guard lock(times_mu_);
    return timed_;
  }
  // The seconds at which `name` went to `uid`.
  std::vector<int64_t> Times(const std::string& uid, const std::string& name) {
    std::vector<int64_t> out;
    for (const Timed& t : Timeline()) {
      if (t.sent.uid == uid && t.sent.messages.front().Name == name) {
        out.push_back(t.at);
      }
    }
    return out;
  }
  // Runs one path to its end.
  void RunPath(FirmwareUpgrades& up, DeviceType kind, RunHandle run = {},
               int64_t count = 2) {
    if (!run.stop) {
      run = {std::make_shared<StopFlag>(), std::make_shared<WaitGroup>()};
    }
    const model::UpgradeFirmwareParam p = Param(kind, count);
    Status st = kind == DeviceType::kAnchor
                    ? up.SoftwareGatewayDirectUpgrade(ctx_, run, p)
                    : up.SoftwareGatewayIndirectUpgrade(ctx_, run, p);
    ASSERT_TRUE(st);
    run.group->Wait();
  }
  void Event(const std::string& uid, const std::string& name, Json data) {
    callbacks_.ProcessEvent(ctx_, uid, name, std::move(data));
  }
  static Json AnchorProgress(int64_t progress, bool check_ok,
                             const std::string& series = "S") {
    return {{"series", series}, {"progress", progress}, {"checkOk", check_ok}};
  }
  int64_t WriteFlag(const std::string& uid) {
    FirmwareUpgrades up(Env());
    auto e = up.LoadWriteProgress(ctx_, DeviceType::kAnchor, "S", {uid});
    return e && e->contains(uid) ? e->at(uid).flag : -1;
  }

  const int64_t start_ = clock_.NowSec();
  std::mutex times_mu_;
  std::vector<Timed> timed_;  // guarded by times_mu_
};

TEST_F(SoftGatewayTest, WriteTargetFirmware) {
  std::string image;
  for (int i = 0; i < 300; ++i) image.push_back(static_cast<char>(i));
  Image(DeviceType::kAnchor, "S", "v2", image);
  Image(DeviceType::kTag, "S", "v2", image);
  Image(DeviceType::kBeacon, "S", "v2", image);
  const struct {
    DeviceType kind;
    const char* service;
  } cases[] = {
      {DeviceType::kAnchor, "WriteAnchorFirmware"},
      {DeviceType::kTag, "WriteTagFirmware"},
      {DeviceType::kBeacon, "WriteTagFirmware"},
  };
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  const std::vector<std::uint8_t> bytes(image.begin(), image.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    ASSERT_TRUE(up.WriteTargetFirmware(ctx_, c.kind, {"s1", "s2"}, "S", "v2"));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sent[i].uid, i == 0 ? "s1" : "s2");
      EXPECT_EQ(sent[i].via, "async");
      EXPECT_EQ(sent[i].messages[0].Name, c.service);
      const Json& data = sent[i].messages[0].Data;
      EXPECT_EQ(data.at("series"), "S");
      EXPECT_EQ(data.at("version"), "v2");
      EXPECT_EQ(data.at("checksum"), "sum");
      ASSERT_TRUE(data.at("data").is_binary());
      // As a plain byte vector: against one, C++20 finds the binary
      // value's own == and the vector's equally good.
      const std::vector<std::uint8_t>& got = data.at("data").get_binary();
      EXPECT_EQ(got, bytes);
    }
  }

  auto missing =
      up.WriteTargetFirmware(ctx_, DeviceType::kAnchor, {"s1"}, "S", "v9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kInvalidParameter);
}

// A gateway that fails three tries 1 s apart ends the hand-over; the next
// one gets nothing. Two failures and a success go on.
TEST_F(SoftGatewayTest, WriteTargetFirmwareRetries) {
  Image(DeviceType::kAnchor, "S", "v2", "x");
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    int calls = 0;
    SetScript([&](const testing::SentMessages& s) -> Status {
      if (s.uid == "s1" && ++calls <= failures) {
        return Error(Code::kOperationFailed, "", "offline error");
      }
      return OkStatus();
    });
    const int64_t before = clock_.NowSec();
    Status st = up.WriteTargetFirmware(ctx_, DeviceType::kAnchor, {"s1", "s2"},
                                       "S", "v2");
    std::vector<std::string> uids;
    for (const auto& s : Sent()) uids.push_back(s.uid);
    if (failures == 3) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code, Code::kOperationFailed);
      EXPECT_EQ(uids, (std::vector<std::string>{"s1", "s1", "s1"}));
      EXPECT_EQ(clock_.NowSec() - before, 3);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(uids, (std::vector<std::string>{"s1", "s1", "s1", "s2"}));
      EXPECT_EQ(clock_.NowSec() - before, 2);
    }
  }
}

// Three anchors of the series: a1 reports 40 at every ask until it runs the
// target, a2 reports 100 at once but keeps the old version, a3 already runs
// the target.
TEST_F(SoftGatewayTest, AnchorPath) {
  Image(DeviceType::kAnchor, "S", "v2", "image");
  Online("a1", DeviceType::kAnchor, "S", "v1");
  Online("a2", DeviceType::kAnchor, "S", "v1");
  Online("a3", DeviceType::kAnchor, "S", "v2");
  int a1_asks = 0;
  Answer([&](const testing::SentMessages& s) -> Status {
    if (s.messages[0].Name != "UpgradeAnchorFirmware") return OkStatus();
    if (s.uid == "a1") {
      Event("a1", "AnchorWriteProgress", AnchorProgress(40, false));
      // Another series and another event are not this run's.
      Event("a1", "AnchorWriteProgress", AnchorProgress(90, true, "T"));
      Event("a1", "TagUpgradeProgress", AnchorProgress(95, true));
      if (++a1_asks == 3) Online("a1", DeviceType::kAnchor, "S", "v2");
    } else if (s.uid == "a2") {
      if (clock_.NowSec() - start_ > 1000) {
        Online("a2", DeviceType::kAnchor, "S", "v2");
      } else {
        Event("a2", "AnchorWriteProgress", AnchorProgress(100, true));
      }
    }
    return Status(Error(Code::kOperationTimeout));  // ignored
  });
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  RunPath(up, DeviceType::kAnchor);

  const auto timeline = Timeline();
  ASSERT_GE(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].sent.uid, "s1");
  EXPECT_EQ(timeline[0].sent.messages[0].Name, "WriteAnchorFirmware");
  EXPECT_EQ(timeline[1].sent.uid, "s2");
  // Every ask: "ReadDeviceInfo" without waiting, then the upgrade request
  // waiting 3 s for its answer.
  for (size_t i = 2; i < timeline.size(); ++i) {
    const testing::SentMessages& s = timeline[i].sent;
    if (s.messages[0].Name == "ReadDeviceInfo") {
      EXPECT_EQ(s.via, "async");
      ASSERT_LT(i + 1, timeline.size());
      EXPECT_EQ(timeline[i + 1].sent.uid, s.uid);
    } else {
      EXPECT_EQ(s.messages[0].Name, "UpgradeAnchorFirmware");
      EXPECT_EQ(s.via, "invoke");
      EXPECT_EQ(s.timeout, 3);
      EXPECT_EQ(s.messages[0].Data, (Json{{"series", "S"}, {"version", "v2"}}));
    }
    EXPECT_NE(s.uid, "a3");
  }
  // 3 s after the hand-over; a1 again at the next round 5 s on, a2 not for
  // 1000 s.
  const auto a1 = Times("a1", "UpgradeAnchorFirmware");
  EXPECT_EQ(a1, (std::vector<int64_t>{3, 8, 13}));
  const auto a2 = Times("a2", "UpgradeAnchorFirmware");
  ASSERT_EQ(a2.size(), 2u);
  EXPECT_EQ(a2[0], 3);
  EXPECT_GE(a2[1] - a2[0], 1000);
  EXPECT_LE(a2[1] - a2[0], 1005);

  EXPECT_EQ(Progress(DeviceType::kAnchor, "S", "a1"), 40);
  EXPECT_EQ(Progress(DeviceType::kAnchor, "S", "a2"), 100);
  EXPECT_EQ(WriteFlag("a1"), 0);
  EXPECT_EQ(WriteFlag("a2"), kFlagCheckOk);
  EXPECT_EQ(Progress(DeviceType::kAnchor, "T", "a1"), -1);
  // The callback is gone with the task.
  Event("a1", "AnchorWriteProgress", AnchorProgress(77, false));
  EXPECT_EQ(Progress(DeviceType::kAnchor, "S", "a1"), 40);
  EXPECT_FALSE(callbacks_.RemoveCallback("基站_S").second);
}

// With every anchor at the target: the hand-over, the callback registered
// for the one query, and no upgrade request.
TEST_F(SoftGatewayTest, AnchorsAlreadyAtTheTarget) {
  Image(DeviceType::kAnchor, "S", "v2", "image");
  Online("a1", DeviceType::kAnchor, "S", "v2");
  UpgradeEnv env = Env(testing::AdvancingSleeper(clock_));
  int queries = 0;
  auto query = env.query_upgrade_devices;
  env.query_upgrade_devices = [&](const Context& c, DeviceType kind,
                                  const std::string& series,
                                  const std::string& version) {
    ++queries;
    // Read leniently: texts for the number and the truth value; an event
    // that names no device is dropped.
    Event("a1", "AnchorWriteProgress",
          {{"series", "S"}, {"progress", "100"}, {"checkOk", "true"}});
    Event("", "AnchorWriteProgress", AnchorProgress(50, false));
    return query(c, kind, series, version);
  };
  FirmwareUpgrades up(std::move(env));
  RunPath(up, DeviceType::kAnchor);
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(Progress(DeviceType::kAnchor, "S", "a1"), 100);  // registered
  EXPECT_EQ(WriteFlag("a1"), kFlagCheckOk);
  EXPECT_EQ(Progress(DeviceType::kAnchor, "S", ""), -1);
  EXPECT_FALSE(callbacks_.RemoveCallback("基站_S").second);  // and removed
  std::vector<std::string> names;
  for (const auto& s : Sent()) names.push_back(s.messages[0].Name);
  EXPECT_EQ(names, (std::vector<std::string>{"WriteAnchorFirmware",
                                             "WriteAnchorFirmware"}));
}

// What ends the anchor task before any anchor is asked, and the stop flag
// that ends its rounds.
TEST_F(SoftGatewayTest, AnchorTaskEnds) {
  Image(DeviceType::kAnchor, "S", "v2", "image");
  Online("a1", DeviceType::kAnchor, "S", "v1");
  auto clear = [this] {
    std::lock_guard lock(mu_);
    sent_.clear();
  };
  {
    SCOPED_TRACE("hand-over fails on the first gateway");
    Answer([](const testing::SentMessages& s) -> Status {
      if (s.uid == "s1") return Error(Code::kOperationFailed, "", "offline");
      return OkStatus();
    });
    FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
    RunPath(up, DeviceType::kAnchor);
    for (const auto& s : Sent()) EXPECT_EQ(s.uid, "s1");
    EXPECT_EQ(Sent().size(), 3u);
  }
  {
    SCOPED_TRACE("the anchor query fails");
    clear();
    {
      std::lock_guard lock(mu_);
      query_error_ = Error(Code::kDbOperationError, "down");
    }
    Answer(nullptr);
    FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
    RunPath(up, DeviceType::kAnchor);
    EXPECT_EQ(Sent().size(), 2u);  // the hand-over only
    EXPECT_FALSE(callbacks_.RemoveCallback("基站_S").second);
    std::lock_guard lock(mu_);
    query_error_.reset();
  }
  {
    SCOPED_TRACE("the stop flag");
    clear();
    RunHandle run{std::make_shared<StopFlag>(), std::make_shared<WaitGroup>()};
    int asks = 0;
    Answer([&](const testing::SentMessages& s) -> Status {
      if (s.messages[0].Name == "UpgradeAnchorFirmware" && ++asks == 2) {
        run.stop->Raise();
      }
      return OkStatus();
    });
    FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
    RunPath(up, DeviceType::kAnchor, run);
    EXPECT_EQ(asks, 2);
  }
  {
    SCOPED_TRACE("no software gateway online");
    clear();
    Offline("s1");
    Offline("s2");
    FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
    RunPath(up, DeviceType::kAnchor);
    EXPECT_TRUE(Sent().empty());
  }
}

// The tag task: each gateway is told once (retried up to 3 times), the
// events of the run's series keep it alive and record their progress, and
// it ends 5 to 10 s after the last one.
TEST_F(SoftGatewayTest, TagPath) {
  Image(DeviceType::kTag, "S", "v2", "image");
  int s1_calls = 0;
  Answer([&](const testing::SentMessages& s) -> Status {
    if (s.via == "invoke" && s.uid == "s1" && ++s1_calls <= 2) {
      return Error(Code::kOperationTimeout);
    }
    return OkStatus();
  });
  // Events come at the end of each 5-s wait of the task until the fourth.
  int waits = 0;
  int64_t last_event = 0;
  auto advance = testing::AdvancingSleeper(clock_);
  UpgradeEnv env = Env([&](milliseconds d, StopFlag* stop) {
    const bool raised = advance(d, stop);
    if (d == seconds(5) && ++waits <= 3) {
      Event("t1", "TagUpgradeProgress", {{"series", "S"}, {"progress", waits}});
      Event("t2", "TagUpgradeProgress", {{"series", "S"}, {"progress", 50}});
      last_event = clock_.NowSec();
    }
    Event("t3", "TagUpgradeProgress", {{"series", "T"}, {"progress", 60}});
    Event("t3", "AnchorWriteProgress", {{"series", "S"}, {"progress", 70}});
    return raised;
  });
  FirmwareUpgrades up(std::move(env));
  RunPath(up, DeviceType::kTag);

  const auto starts = Timeline();
  std::vector<std::string> invoked;
  for (const Timed& t : starts) {
    if (t.sent.via != "invoke") continue;
    invoked.push_back(t.sent.uid);
    EXPECT_EQ(t.sent.messages[0].Name, "UpgradeTagFirmware");
    EXPECT_EQ(t.sent.timeout, 3);
    EXPECT_EQ(t.sent.messages[0].Data,
              (Json{{"count", 2}, {"series", "S"}, {"version", "v2"}}));
    EXPECT_GE(t.at, 3);
  }
  EXPECT_EQ(invoked, (std::vector<std::string>{"s1", "s1", "s1", "s2"}));
  EXPECT_EQ(Times("s1", "WriteTagFirmware").size(), 1u);
  EXPECT_EQ(Progress(DeviceType::kTag, "S", "t1"), 3);
  EXPECT_EQ(Progress(DeviceType::kTag, "S", "t2"), 50);
  EXPECT_EQ(Progress(DeviceType::kTag, "S", "t3"), -1);
  EXPECT_EQ(Progress(DeviceType::kTag, "T", "t3"), -1);
  EXPECT_GE(clock_.NowSec() - last_event, 5);
  EXPECT_LE(clock_.NowSec() - last_event, 10);
  EXPECT_FALSE(callbacks_.RemoveCallback("标签_S").second);
}

TEST_F(SoftGatewayTest, TagTaskWithoutEventsOrStart) {
  Image(DeviceType::kTag, "S", "v2", "image");
  for (bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    Answer([&](const testing::SentMessages& s) -> Status {
      if (start_fails && s.via == "invoke" && s.uid == "s2") {
        return Error(Code::kOperationTimeout);
      }
      return OkStatus();
    });
    int64_t registered = 0;
    bool other_series = false;
    auto advance = testing::AdvancingSleeper(clock_);
    UpgradeEnv env = Env([&](milliseconds d, StopFlag* stop) {
      if (d == seconds(5)) {
        if (!registered) registered = clock_.NowSec();
        Event("t1", "TagUpgradeProgress", {{"series", "T"}, {"progress", 9}});
        other_series = true;
      }
      return advance(d, stop);
    });
    FirmwareUpgrades up(std::move(env));
    const int64_t begun = clock_.NowSec();
    // As an automatic run passes it: no count, which the gateway is told
    // as it is.
    RunPath(up, DeviceType::kTag, {}, 0);
    int starts = 0;
    for (const testing::SentMessages& s : Sent()) {
      if (s.via != "invoke") continue;
      ++starts;
      EXPECT_EQ(s.messages[0].Data,
                (Json{{"count", 0}, {"series", "S"}, {"version", "v2"}}));
    }
    EXPECT_GT(starts, 0);
    if (start_fails) {
      // 3 s pause, then s1 once and s2 three times 1 s apart; no wait for
      // events.
      EXPECT_EQ(registered, 0);
      EXPECT_EQ(clock_.NowSec() - begun, 3 + 3);
    } else {
      EXPECT_TRUE(other_series);
      EXPECT_GE(clock_.NowSec() - registered, 5);
      EXPECT_LE(clock_.NowSec() - registered, 10);
    }
    EXPECT_EQ(Progress(DeviceType::kTag, "T", "t1"), -1);
    EXPECT_FALSE(callbacks_.RemoveCallback("标签_S").second);
  }
}

// Moves the fake clock 1 s at a time and after each step lets the run's lock
// renewal catch up (it renews every 2 s to 5 s), so the lock lives exactly
// as long as the run.
UpgradeSleeper LockKeepingSleeper(FakeClock& clock, cache::Cache cache,
                                  std::string lock_key) {
  return [&clock, cache, lock_key](milliseconds d, StopFlag* stop) {
    const Context ctx;
    for (milliseconds left = d; left > milliseconds(0);) {
      if (stop && stop->Raised()) return true;
      const milliseconds step = std::min(left, milliseconds(1000));
      clock.Advance(step);
      left -= step;
      const auto until = std::chrono::steady_clock::now() + seconds(20);
      while (true) {
        auto rest = cache->GetExpire(ctx, lock_key);
        if (rest && *rest >= seconds(3) && clock.Watches() >= 1) break;
        if (std::chrono::steady_clock::now() > until) {
          ADD_FAILURE() << "the lock was not renewed";
          break;
        }
        std::this_thread::yield();
      }
    }
    return stop && stop->Raised();
  };
}

// A manual tag run through the software gateways holds its lock while its
// task lives; the lock lapses within 5 s after the task ended.
TEST_F(SoftGatewayTest, ManualRunLockLapsesAfterTheTask) {
  Image(DeviceType::kTag, "S", "v2", "image");
  FirmwareUpgrades up(Env(LockKeepingSleeper(
      clock_, cache_, UpgradeLockKey(DeviceType::kTag, "S"))));
  model::UpgradeDeviceFirmwareInput in;
  in.DeviceType = DeviceType::kTag;
  in.Series = "S";
  in.Version = "v2";
  ASSERT_TRUE(up.UpgradeFirmware(ctx_, in));
  up.WaitIdle();
  model::LoadDeviceFirmwareProgressOutput out;
  ASSERT_TRUE(up.LoadProgress(ctx_, {DeviceType::kTag, "S"}, out));
  EXPECT_TRUE(out.Upgrading);
  EXPECT_EQ(out.Version, "v2");
  clock_.Advance(milliseconds(5001));
  ASSERT_TRUE(up.LoadProgress(ctx_, {DeviceType::kTag, "S"}, out));
  EXPECT_FALSE(out.Upgrading);
  EXPECT_EQ(Names("s1"), (std::vector<std::string>{"WriteTagFirmware",
                                                   "UpgradeTagFirmware"}));
}

}  // namespace
}  // namespace vek::iot::device
