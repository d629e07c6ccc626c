// Online tracking, start-up and short ids through sDevice, on the real
// parameter reads and the device tables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/iot/logic/device/testing_device.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using testing::DeviceServiceTest;

// Adds two helpers to the shared device fixture. The clock is the fixture's own and moves only by
// Advance, so times taken around a call can be compared exactly.
class OnlineServiceTest : public DeviceServiceTest {
 protected:
  // The period computed for the device: the first call answers the default
  // and runs the recomputation (tasks run inline); the second answers from
  // the entry it wrote.
  int64_t Period(const std::string& uid, DeviceType kind) {
    // Both calls must carry the same uid, kind and node, or the second would not find what the
    // first one left behind.
    const model::LoadHeartbeatInput in{uid, {kind, ""}, NodeType::kDirect};
    EXPECT_TRUE(device_->LoadHeartbeat(ctx_, in));
    auto p = device_->LoadHeartbeat(ctx_, in);
    EXPECT_TRUE(p);
    // -1 matches no expected period, so a failed read shows up as a mismatch and the error is
    // never dereferenced.
    return p ? p->Period : -1;
  }
  // Whole seconds, rounded down, the unit in which online_time is stored.
  int64_t Now() const { return clock_.NowMs() / 1000; }
};

TEST_F(OnlineServiceTest, PeriodByKindAndParameters) {
  // Anchors follow the software gateway's "GatewayParam".
  Device("a0", 4);
  EXPECT_EQ(Period("a0", DeviceType::kAnchor), 10) << "no software gateway";
  Device("gateway", 6);
  Device("a1", 4);
  EXPECT_EQ(Period("a1", DeviceType::kAnchor), 30) << "gateway defaults";
  // The periods are three times the timeout, cut to whole seconds: 5 gives 15 and 2.5 gives 7.5,
  // hence 7. Zero and negative timeouts give 10. Each case needs a fresh anchor, because a
  // computed period is kept for 30 s and the clock stands still here.
  const struct {
    const char* anchor;
    Json timeout;
    int64_t period;
  } anchors[] = {{"a2", 5, 15}, {"a3", 0, 10}, {"a4", -3, 10}, {"a5", 2.5, 7}};
  for (const auto& c : anchors) {
    SCOPED_TRACE(c.anchor);
    Param("gateway", "GatewayParam",
          Json{{"anchorHeartbeatTimeout", c.timeout}});
    Device(c.anchor, 4);
    EXPECT_EQ(Period(c.anchor, DeviceType::kAnchor), c.period);
  }

  // Tags follow their own "TagParam" (no default setting: stored documents
  // as they are).
  const struct {
    // The period is 3 / frequency with a floor of 5. t1 has a static frequency of 0, so 10 counts:
    // 0.3 becomes 5. t2 gives 3 / 0.05 = 60. In t3 the static value wins: 3 / 0.5 = 6. The tiny
    // values of t4 end at 5 instead of a huge period.
    const char* tag;
    Json param;
    int64_t period;
  } tags[] = {
      {"t1", Json{{"staticFrequency", 0}, {"frequency", 10}}, 5},
      {"t2", Json{{"frequency", 0.05}}, 60},
      {"t3", Json{{"staticFrequency", 0.5}, {"frequency", 0.05}}, 6},
      {"t4", Json{{"staticFrequency", 1e-9}, {"frequency", 1e-6}}, 5},
      {"t5", Json(), 5},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.tag);
    Device(c.tag, 5);
    // A null document stands for a tag with no stored parameters at all.
    if (!c.param.is_null()) Param(c.tag, "TagParam", c.param);
    EXPECT_EQ(Period(c.tag, DeviceType::kTag), c.period);
  }
  // A new tag with the default parameters: one position a minute when
  // static.
  config_->values[kTagDefaultParamKey] =
      Json{{"staticFrequency", 1.0 / 60}, {"frequency", 1}};
  // 3 / (1/60) = 180. The default is set only after the loop, since t5 also has no parameters of
  // its own and expects 5.
  Device("t6", 5);
  EXPECT_EQ(Period("t6", DeviceType::kTag), 180);

  // These kinds need no device row. The gateway shows that the second answer is the recomputed
  // one: its default for a direct node is 10, yet 60 is expected. An enum value without a name
  // must give 0, like kNone.
  const struct {
    DeviceType kind;
    int64_t period;
  } kinds[] = {
      {DeviceType::kGateway, 60},        {DeviceType::kBeacon, 60},
      {DeviceType::kBeaconTag, 60},      {DeviceType::kSoftGateway, 10},
      {DeviceType::kLocationEngine, 10}, {DeviceType::kNone, 0},
      {static_cast<DeviceType>(9), 0},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(Period("k" + std::to_string(static_cast<int>(c.kind)), c.kind),
              c.period);
  }
}

// The row follows the tracker: online at the first heartbeat, offline at
// the member's score.
TEST_F(OnlineServiceTest, HeartbeatAndSweepWriteTheRow) {
  ASSERT_TRUE(Register("t1", DeviceType::kTag));
  const int64_t t0 = Now();
  ASSERT_TRUE(device_->Heartbeat(ctx_, {"t1", {DeviceType::kTag, ""}, {}}));
  EXPECT_EQ(Scalar("SELECT online FROM iot_device WHERE uid = 't1'"), 1);
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = 't1'"), t0);
  // A member is due only once its score has passed. With the score at t0 + 60, second 61 is the
  // first whose sweep takes it, and the row gets the score, not the time of the sweep.
  clock_.Advance(61s);
  ASSERT_TRUE(device_->CheckOnline(ctx_, {}));
  EXPECT_EQ(Scalar("SELECT online FROM iot_device WHERE uid = 't1'"), 0);
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = 't1'"),
            t0 + 60);
}

TEST_F(OnlineServiceTest, InitResetsOnlineRepairsDesiredAndLoads) {
  const int64_t now = Now();
  // Three online times are told apart: an online row is moved to now, a time in the future is
  // pulled back to now, and an offline row with a past time keeps it.
  Exec(
      "INSERT INTO iot_device (uid, type, online, online_time, product) "
      "VALUES ('on', 4, 1, 100, 'Q51'), ('ahead', 4, 0, ?, ''), "
      "('old', 4, 0, 50, '')",
      {now + 100});
  Exec(
      "INSERT INTO iot_device_shadow (uid, name, reported, desired) VALUES "
      "('on', 'A', '{}', 'null'), ('on', 'B', '{}', '{\"a\":1}'), "
      "('on', 'C', '{}', '')");
  ASSERT_TRUE(device_->Init(ctx_, {}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device WHERE online"), 0);
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = 'on'"), now);
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = 'ahead'"),
            now);
  EXPECT_EQ(Scalar("SELECT online_time FROM iot_device WHERE uid = 'old'"), 50);
  EXPECT_EQ(Text("SELECT desired FROM iot_device_shadow WHERE name = 'A'"), "");
  EXPECT_EQ(Text("SELECT desired FROM iot_device_shadow WHERE name = 'B'"),
            "{\"a\":1}");
  EXPECT_EQ(Text("SELECT desired FROM iot_device_shadow WHERE name = 'C'"), "");
  // Init also rewrites the stored product, here from Q51 to Q52.
  EXPECT_EQ(Text("SELECT product FROM iot_device WHERE uid = 'on'"), "Q52");
  EXPECT_TRUE(service_rdbms_->Known("on").has_value());
}

// The first failing step's error is returned and nothing after it runs.
TEST_F(OnlineServiceTest, InitStopsAtTheFirstError) {
  Exec(
      "INSERT INTO iot_device (uid, type, online, online_time, product) "
      "VALUES ('on', 4, 1, 100, 'Q51')");
  Exec(
      "INSERT INTO iot_device_shadow (uid, name, reported, desired) VALUES "
      "('on', 'A', '{}', 'null')");
  conn_->InjectFault({1, "iot_device_shadow", Code::kDbOperationError});
  Status s = device_->Init(ctx_, {});
  // The fault must be lifted before the checks, which read the same shadow table.
  conn_->InjectFault({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  // The online reset comes before the failing step and stays in effect; the shadow, product and
  // loading checks below find their data untouched.
  EXPECT_EQ(Scalar("SELECT online FROM iot_device WHERE uid = 'on'"), 0);
  EXPECT_EQ(Text("SELECT desired FROM iot_device_shadow"), "null");
  EXPECT_EQ(Text("SELECT product FROM iot_device"), "Q51");
  EXPECT_FALSE(service_rdbms_->Known("on").has_value());
}

TEST_F(OnlineServiceTest, ShortIdsThroughTheService) {
  Device("b1", 2);
  auto sid =
      device_->LoadOrAssignDeviceSid(ctx_, {"", DeviceType::kBeacon, "b1", 41});
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->Sid, 41);
  // The row write ran on the (inline) task runner.
  EXPECT_EQ(Scalar("SELECT sid FROM iot_device WHERE uid = 'b1'"), 41);
  auto cached = device_->LoadCacheSid(ctx_, {"", DeviceType::kBeacon, "b1"});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Sid, 41);
  // The reverse lookup finds the beacon even though the kind passed is kNone.
  auto uid = device_->LoadCacheUidBySid(ctx_, {"", DeviceType::kNone, 41});
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->Uid, "b1");
  auto by_sid = device_->QueryBySid(ctx_, {"", DeviceType::kBeacon, {41}});
  ASSERT_TRUE(by_sid);
  ASSERT_EQ(by_sid->Records.count(41), 1u);
  EXPECT_EQ(by_sid->Records[41].Uid, "b1");
  EXPECT_TRUE(device_->DeleteDeviceByOldSid(ctx_, {}));
}

}  // namespace
}  // namespace vek::iot::device
