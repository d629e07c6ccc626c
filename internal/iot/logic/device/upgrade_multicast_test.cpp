// The multicast path: the transfer through one gateway on the test's
// thread, the stop check, and whole runs over two gateways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "common/cache/adapter_memory.h"
#include "internal/iot/logic/device/testing_store.h"
#include "internal/iot/logic/device/testing_upgrade.h"

namespace vek::iot::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MulticastTest : public testing::UpgradeFixture {
 protected:
  void Beacons(int n, const std::string& version = "v1") {
    for (int i = 1; i <= n; ++i) {
      Online("b" + std::to_string(i), DeviceType::kBeacon, "S", version);
    }
  }
  // Every hand-over with the Unix second it happened at.
  struct Timed {
    testing::SentMessages sent;
    int64_t at;
  };
  void RecordTimes() {
    SetScript([this](const testing::SentMessages& s) {
      std::lock_guard lock(times_mu_);
      timed_.push_back({s, clock_.NowSec()});
      if (on_send_) on_send_(s);
      return OkStatus();
    });
  }
  std::vector<Timed> Timeline() {
    std::lock_guard lock(times_mu_);
    return timed_;
  }
  // The names of the group sends through `gw`, one list per send.
  std::vector<std::vector<std::string>> GroupNames(const std::string& gw) {
    std::vector<std::vector<std::string>> out;
    for (const testing::SentMessages& s : Sent()) {
      if (s.via != "group" || s.uid != gw) continue;
      std::vector<std::string> names;
      for (const sender::Message& m : s.messages) names.push_back(m.Name);
      out.push_back(std::move(names));
    }
    return out;
  }
  std::shared_ptr<const SliceFirmware> Frames(int n) {
    return NewSliceFirmware(64, "S", "v2", "sum", std::string(64 * n, 'x'));
  }

  std::mutex times_mu_;
  std::vector<Timed> timed_;  // guarded by times_mu_
  // Runs after each recorded hand-over; set before the run starts.
  std::function<void(const testing::SentMessages&)> on_send_;
};

// One gateway, nobody ready: 12 prepares, then every frame of every round
// anyway, a prepare every 5 s, enhanced mode at most every 5 s, progress of
// the gateway from 8 to 100.
TEST_F(MulticastTest, TransferThroughOneGateway) {
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  RecordTimes();
  std::vector<int64_t> progress;  // the gateway's, seen at each hand-over
  on_send_ = [&](const testing::SentMessages&) {
    const int64_t p = Progress(DeviceType::kBeacon, "S", "g1");
    if (progress.empty() || progress.back() != p) progress.push_back(p);
  };
  StopFlag stop;
  constexpr int kFrames = 10;
  constexpr int kRounds = 2;
  ASSERT_TRUE(up.IndirectDeviceUpgradeHandler(ctx_, stop, "g1",
                                              DeviceType::kBeacon, {"b1", "b2"},
                                              Frames(kFrames), kRounds, 1000));

  const auto names = GroupNames("g1");
  ASSERT_GE(names.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(names[i], (std::vector<std::string>{"ReadWriteProgress",
                                                  "PrepareUpgrade"}));
  }
  std::vector<int64_t> frames;
  std::vector<int64_t> prepares_at;  // during the transfer
  int64_t last_enhanced = -100;
  bool transfer = false;
  for (const Timed& t : Timeline()) {
    const testing::SentMessages& s = t.sent;
    if (s.via == "async") {
      EXPECT_EQ(s.uid, "g1");
      ASSERT_EQ(s.messages.size(), 1u);
      EXPECT_EQ(s.messages[0].Name, "EnhancedMode");
      EXPECT_EQ(s.messages[0].Data, (Json{{"enable", true},
                                          {"periodMs", 1000},
                                          {"duration", 15},
                                          {"target", 17}}));
      EXPECT_GT(t.at, last_enhanced + 5);
      last_enhanced = t.at;
      continue;
    }
    ASSERT_EQ(s.via, "group");
    EXPECT_EQ(s.uid, "g1");  // one gateway per multicast
    EXPECT_EQ(s.group_type, DeviceType::kBeacon);
    EXPECT_EQ(s.group_id, "0");
    // Two messages in the prepare phase only.
    ASSERT_EQ(s.messages.size(), transfer ? 1u : s.messages.size());
    if (s.messages.size() == 1) transfer = true;
    const sender::Message& m = s.messages.back();
    if (m.Name == "DoingUpgrade") {
      frames.push_back(m.Data.at("frameCnt").get<int64_t>());
    } else if (transfer) {
      ASSERT_EQ(m.Name, "PrepareUpgrade");
      EXPECT_EQ(m.Data.at("frameCount"), kFrames);
      prepares_at.push_back(t.at);
    }
  }
  // Every frame of both rounds in order: the interleaved prepares take no
  // frame's place.
  std::vector<int64_t> expected;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kFrames; ++i) expected.push_back(i);
  }
  EXPECT_EQ(frames, expected);
  // 20 frames 1 s apart: a prepare more than 5 s after the one before
  // (the end of the prepare phase or the last interleaved one), and one
  // between the rounds.
  ASSERT_GE(prepares_at.size(), 3u);
  for (size_t i = 1; i < prepares_at.size(); ++i) {
    EXPECT_LE(prepares_at[i] - prepares_at[i - 1], 6);
  }
  EXPECT_GE(last_enhanced, 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), -1);  // nothing before the prepare phase ends
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[1], 8);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(Progress(DeviceType::kBeacon, "S", "g1"), 100);
}

// The prepare phase ends at the first device ready, else after 12 tries; an
// image without frames ends the transfer there; rounds below 1 are 3.
TEST_F(MulticastTest, PreparePhaseAndEdges) {
  const struct {
    const char* name;
    int ready_at;  // the prepare after which b2 reports CanWrite; 0 never
    int frames;
    int64_t rounds;
    int prepares;
    int doing;
    Code code;
  } cases[] = {
      {"ready at the third prepare", 3, 2, 4, 3, 8, Code::kOk},
      {"nobody ready", 0, 2, 1, 12, 2, Code::kOk},
      {"rounds 0 are 3", 1, 2, 0, 1, 6, Code::kOk},
      {"no frames", 0, 0, 2, 12, 0, Code::kInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
    ASSERT_TRUE(
        cache_->Remove(ctx_, {WriteProgressKey(DeviceType::kBeacon, "S")}));
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    int prepares = 0, doing = 0;
    SetScript([&](const testing::SentMessages& s) {
      if (s.via != "group") return OkStatus();
      for (const sender::Message& m : s.messages) {
        if (m.Name == "DoingUpgrade") ++doing;
      }
      if (s.messages.size() == 2 && ++prepares == c.ready_at) {
        Report(up, "b2", DeviceType::kBeacon, "S", 0, kFlagCanWrite);
      }
      return OkStatus();
    });
    StopFlag stop;
    Status st = up.IndirectDeviceUpgradeHandler(
        ctx_, stop, "g1", DeviceType::kBeacon, {"b1", "b2"}, Frames(c.frames),
        c.rounds, 20);
    EXPECT_EQ(st ? Code::kOk : st.error().code, c.code);
    EXPECT_EQ(prepares, c.prepares);
    EXPECT_EQ(doing, c.doing);
    SetScript(nullptr);
  }
}

// A raised stop flag does not cut the prepare phase short, and ends the
// transfer after its current frame; the gateway's progress is then 100.
TEST_F(MulticastTest, StopFlagEndsTheTransferAfterItsFrame) {
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  StopFlag stop;
  int prepares = 0, doing = 0;
  SetScript([&](const testing::SentMessages& s) {
    if (s.via != "group") return OkStatus();
    if (s.messages.size() == 2 && ++prepares == 2) stop.Raise();
    if (s.messages.back().Name == "DoingUpgrade") ++doing;
    return OkStatus();
  });
  ASSERT_TRUE(up.IndirectDeviceUpgradeHandler(
      ctx_, stop, "g1", DeviceType::kBeaconTag, {"t1"}, Frames(4), 2, 20));
  EXPECT_EQ(prepares, 12);
  EXPECT_EQ(doing, 0);
  EXPECT_EQ(Progress(DeviceType::kBeaconTag, "S", "g1"), 100);
}

TEST_F(MulticastTest, StopCheckRestartsEveryCheckedDeviceOnce) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  cache_ = cache::Cache(store);
  FirmwareUpgrades up(Env());
  std::function<bool()> check =
      up.UpgradeStopHandler(DeviceType::kBeacon, "S", {"b1", "b2"});
  auto restarts = [&]() -> std::multiset<std::string> {
    std::multiset<std::string> out;
    for (const testing::SentMessages& s : Sent()) {
      EXPECT_EQ(s.via, "send");
      EXPECT_EQ(s.node_type, NodeType::kIndirect);
      if (s.messages.size() != 1) {
        ADD_FAILURE() << "messages: " << s.messages.size();
        continue;
      }
      EXPECT_EQ(s.messages[0].Name, "Restart");
      EXPECT_EQ(s.messages[0].Data,
                (Json{{"delay", 10}, {"checkChanged", true}}));
      out.insert(s.uid);
    }
    return out;
  };

  EXPECT_FALSE(check());  // no entry yet
  Report(up, "b1", DeviceType::kBeacon, "S", 100, kFlagCheckOk);
  Report(up, "x9", DeviceType::kBeacon, "S", 100, kFlagCheckOk);  // not ours
  Report(up, "b2", DeviceType::kBeacon, "S", 50, kFlagCanWrite);
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  EXPECT_EQ(restarts(), (std::multiset<std::string>{"b1", "x9"}));

  Report(up, "b2", DeviceType::kBeacon, "S", 100, kFlagCheckOk);
  store->Fail({"HGetAll"});
  EXPECT_FALSE(check());
  store->Fail({});
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
  EXPECT_EQ(restarts(), (std::multiset<std::string>{"b1", "b2", "x9"}));
}

TEST_F(MulticastTest, StartErrors) {
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  model::UpgradeFirmwareParam p;
  p.DeviceType = DeviceType::kBeacon;
  p.NodeType = NodeType::kIndirect;
  p.Series = "S";
  p.Version = "v2";
  const RunHandle run{std::make_shared<StopFlag>(),
                      std::make_shared<WaitGroup>()};

  auto no_image = up.HardwareGatewayIndirectDeviceUpgrade(ctx_, run, p);
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().code, Code::kInvalidParameter);

  Image(DeviceType::kBeacon, "S", "v2", "x");
  Beacons(1, "v2");  // already there
  auto no_device = up.HardwareGatewayIndirectDeviceUpgrade(ctx_, run, p);
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().message, kNoDeviceToUpgrade);

  Beacons(1);
  Online("s1", DeviceType::kSoftGateway, "", "");  // not a hardware gateway
  auto no_gateway = up.HardwareGatewayIndirectDeviceUpgrade(ctx_, run, p);
  ASSERT_FALSE(no_gateway);
  EXPECT_EQ(no_gateway.error().code, Code::kOperationFailed);
  EXPECT_EQ(no_gateway.error().message, kNoGatewayOnline);

  online_error_ = Error(Code::kDbOperationError, "down");
  auto search = up.HardwareGatewayIndirectDeviceUpgrade(ctx_, run, p);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().code, Code::kInternalError);
  EXPECT_TRUE(Sent().empty());
}

// Whole manual runs over two gateways and three beacons, every task on its
// own thread on shared virtual time.
class MulticastRunTest : public MulticastTest {
 protected:
  void SetUp() override {
    Beacons(3);
    Online("g1", DeviceType::kGateway, "", "");
    Online("g2", DeviceType::kGateway, "", "");
  }
  model::UpgradeDeviceFirmwareInput Run(int64_t rounds) {
    model::UpgradeDeviceFirmwareInput in;
    in.DeviceType = DeviceType::kBeacon;
    in.Series = "S";
    in.Version = "v2";
    in.Count = rounds;
    return in;
  }
  int Count(const std::string& gw, const std::string& name) {
    int n = 0;
    for (const auto& names : GroupNames(gw)) {
      n += static_cast<int>(std::count(names.begin(), names.end(), name));
    }
    return n;
  }
  std::multiset<std::string> Restarts() {
    std::multiset<std::string> out;
    for (const testing::SentMessages& s : Sent()) {
      if (s.via == "send" && s.messages.front().Name == "Restart") {
        EXPECT_EQ(s.node_type, NodeType::kIndirect);
        out.insert(s.uid);
      }
    }
    return out;
  }

  // The two transfers and the stop check.
  testing::SharedTimeSleeper time_{clock_, 3};
};

// Every beacon reports its image checked during the transfer: each gets one
// restart, both gateway tasks stop early, and the run ends without the
// 30-s wait; its lock lapses 5 s later.
TEST_F(MulticastRunTest, CheckedDevicesStopEveryGateway) {
  Image(DeviceType::kBeacon, "S", "v2", std::string(64 * 50, 'x'));
  std::unique_ptr<FirmwareUpgrades> up;
  const int64_t begun = clock_.NowSec();
  // Once both gateways sent frames, every beacon reports its image checked.
  std::mutex mu;
  std::set<std::string> sending;  // guarded by mu
  bool reported = false;          // guarded by mu
  SetScript([&](const testing::SentMessages& s) {
    if (s.via != "group" || s.messages.back().Name != "DoingUpgrade") {
      return OkStatus();
    }
    std::lock_guard lock(mu);
    sending.insert(s.uid);
    if (sending.size() == 2 && !reported) {
      reported = true;
      for (const char* b : {"b1", "b2", "b3"}) {
        Report(*up, b, DeviceType::kBeacon, "S", 100, kFlagCheckOk);
      }
    }
    return OkStatus();
  });
  up = std::make_unique<FirmwareUpgrades>(Env(time_.Sleeper()));
  auto in = Run(4);
  in.IntervalMs = 100;  // 200 frames take 20 s: the check comes first
  ASSERT_TRUE(up->UpgradeFirmware(ctx_, in));
  up->WaitIdle();
  const int64_t ended = clock_.NowSec();

  EXPECT_EQ(Restarts(), (std::multiset<std::string>{"b1", "b2", "b3"}));
  for (const char* gw : {"g1", "g2"}) {
    SCOPED_TRACE(gw);
    EXPECT_GE(Count(gw, "PrepareUpgrade"), 12);
    const int frames = Count(gw, "DoingUpgrade");
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 200);  // 4 rounds of 50 frames were not all sent
    EXPECT_EQ(Progress(DeviceType::kBeacon, "S", gw), 100);
  }
  for (const testing::SentMessages& s : Sent()) {
    if (s.via == "group") {
      EXPECT_TRUE(s.uid == "g1" || s.uid == "g2") << s.uid;
    }
  }
  model::LoadDeviceFirmwareProgressOutput out;
  clock_.Advance(milliseconds(5001));
  ASSERT_TRUE(up->LoadProgress(ctx_, {DeviceType::kBeacon, "S"}, out));
  EXPECT_FALSE(out.Upgrading);
  EXPECT_EQ(out.SucceedCount, 3);
  // 12 prepares, the check within 5 s of the reports, no 30-s wait.
  EXPECT_LT(ended - begun, 12 * 5 + 30);
}

// Nobody reports: each gateway sends every frame of every round, the
// progress of each reaches 100 by itself, and the run ends at most 6 x 5 s
// after the gateways are done, restarting nobody.
TEST_F(MulticastRunTest, UncheckedRunWaitsAtMostThirtySeconds) {
  Image(DeviceType::kBeacon, "S", "v2", std::string(64 * 3, 'x'));
  RecordTimes();
  FirmwareUpgrades up(Env(time_.Sleeper()));
  ASSERT_TRUE(up.UpgradeFirmware(ctx_, Run(4)));
  up.WaitIdle();
  int64_t last_frame = 0;
  for (const Timed& t : Timeline()) {
    if (t.sent.via == "group") last_frame = std::max(last_frame, t.at);
  }
  EXPECT_LE(clock_.NowSec() - last_frame, 6 * 5 + 1);
  EXPECT_GE(clock_.NowSec() - last_frame, 6 * 5 - 1);
  EXPECT_TRUE(Restarts().empty());
  for (const char* gw : {"g1", "g2"}) {
    SCOPED_TRACE(gw);
    EXPECT_EQ(Count(gw, "DoingUpgrade"), 12);
    EXPECT_EQ(Progress(DeviceType::kBeacon, "S", gw), 100);
  }
}

}  // namespace
}  // namespace vek::iot::device
