// The converters of the companions' status topics: heartbeats, gateway
// status, radio diagnostics, CCP statistics and anchor links, fed encoded
// messages with a recording hand-over and a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/protocol/kx/mqtt/anchor_link_info/anchor_link_info.h"
#include "internal/iot/protocol/kx/mqtt/ccp_trx/ccp_trx.h"
#include "internal/iot/protocol/kx/mqtt/diag_trx_cnt/diag_trx_cnt.h"
#include "internal/iot/protocol/kx/mqtt/gateway_status/gateway_status.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"
#include "internal/iot/protocol/kx/mqtt/service_heartbeat/service_heartbeat.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/gateway_msg.pb.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx {
namespace {

// A uid spells the id's bytes from the lowest up: 0x060504030201 becomes "010203040506". Adding 1
// to the id therefore changes the first pair, giving "020203040506".
constexpr uint64_t kAnchorId = 0x060504030201ull;
constexpr char kAnchorUid[] = "010203040506";
constexpr uint64_t kTagId = 0x0c0b0a090807ull;
constexpr char kTagUid[] = "0708090a0b0c";

// Records every packet handed over.
struct Recorder {
  std::vector<Json> packets;
  // The returned callable keeps a pointer to this recorder, so the recorder must outlive it and
  // stay in place. Packets are appended in hand-over order, which the tests index by.
  intake::HandOver Out() {
    return [this](const Context&, Json p) { packets.push_back(std::move(p)); };
  }
};

// Builds the complete expected packet, so comparing with it also fails on a surplus or missing
// key. `messages` is JSON text and must parse to an array.
Json Packet(int kind, const std::string& uid, const std::string& messages) {
  return {{"deviceType", kind},
          {"nodeType", 1},
          {"uid", uid},
          {"messages", Json::parse(messages)}};
}

// ---- shared pieces ----

TEST(IntakeTest, PercentagesClampAndRound) {
  // The two conversions differ in rounding and in their upper limit. 0.995 is 99.5 %: progress
  // truncates to 99, so 100 means really finished, while power rounds to 100. For 1e12 progress
  // saturates at the uint32 maximum and power stops at 100. Negative values and NaN give 0 in
  // both.
  struct Case {
    float fraction;
    uint32_t progress;
    uint32_t power;
  } cases[] = {
      {0.995f, 99, 100}, {1.0f, 100, 100},
      {0.5f, 50, 50},    {0.98f, 98, 98},
      {0.0f, 0, 0},      {-0.5f, 0, 0},
      {NAN, 0, 0},       {1e12f, std::numeric_limits<uint32_t>::max(), 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::ProgressPercent(c.fraction), c.progress) << c.fraction;
    EXPECT_EQ(intake::PowerPercent(c.fraction), c.power) << c.fraction;
  }
  // Widening 0.1f to double directly would print 0.10000000149011612; Float has to yield the
  // double that prints as the short decimal.
  EXPECT_EQ(Json(intake::Float(0.1f)).dump(), "0.1");
}

TEST(IntakeTest, LostRateUsesUnsignedArithmetic) {
  // The rate is the lost share of received plus lost, in percent: 2 received and 4 lost give 4 *
  // 100 / (2 + 4) = 66.67. Sum and product are both 32-bit, which the last two rows exercise.
  struct Case {
    uint32_t rev, lost;
    double rate;
  } cases[] = {
      {2, 0, 0.0},
      {2, 4, 400.0 / 6},
      // The sum wraps to 0: no infinity.
      {1, 0xffffffffu, 0.0},
      // The product wraps: (2^31 * 100) mod 2^32 = 0.
      {1, 0x80000000u, 0.0},
  };
  for (const auto& c : cases) {
    intake::StatisticData s;
    s.RevCount = c.rev;
    s.LostCount = c.lost;
    const Json m = intake::Statistic(s);
    EXPECT_EQ(m["data"]["revCount"], c.rev);
    EXPECT_EQ(m["data"]["lostCount"], c.lost);
    EXPECT_DOUBLE_EQ(m["data"]["lostRate"].get<double>(), c.rate) << c.lost;
  }
}

// ---- heartbeats ----

TEST(ServiceHeartbeatTest, RolesGiveTheirPseudoDevices) {
  struct Case {
    const char* name;
    // A plain int, so that the table can also hold 9, a role that yields no packet.
    int role;
    // Empty leaves the field unset in the message, which must give the uid of twelve zeros and not
    // an error.
    std::optional<uint64_t> anchor;
    bool upper;
    Json want;  // null: nothing handed over
  } cases[] = {
      {"gateway",
       0,
       {},
       false,
       Packet(6, "gateway", R"([{"type":"Event","name":"Heartbeat"}])")},
      {"location lower",
       1,
       {},
       false,
       Packet(7, "location", R"([{"type":"Event","name":"Heartbeat"}])")},
      {"location upper",
       1,
       {},
       true,
       Packet(7, "LOCATION", R"([{"type":"Event","name":"Heartbeat"}])")},
      {"gateway upper",
       0,
       {},
       true,
       Packet(6, "GATEWAY", R"([{"type":"Event","name":"Heartbeat"}])")},
      {"anchor", 2, kAnchorId, false,
       Packet(4, kAnchorUid, R"([{"type":"Event","name":"Heartbeat"}])")},
      {"anchor without id",
       2,
       {},
       false,
       Packet(4, "000000000000", R"([{"type":"Event","name":"Heartbeat"}])")},
      {"unknown role", 9, {}, false, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uid case mode is shared by the process, so each case first drops what the one before it
    // set. The mode applies to the fixed names too: "gateway" becomes "GATEWAY".
    utility::testing::ResetUidCaseMode();
    if (c.upper) utility::EnableUidUpperCase();
    ::data_sync_msg::ServiceHeartbeatMsg msg;
    msg.set_role(static_cast<::data_sync_msg::ServiceRole>(c.role));
    if (c.anchor) msg.set_anchor_id(*c.anchor);
    Recorder rec;
    ASSERT_TRUE(service_heartbeat::ProcessMsg(
        Context(), msg.SerializeAsString(), rec.Out()));
    // An unknown role still counts as success, as asserted above; it just hands nothing over.
    if (c.want.is_null()) {
      EXPECT_TRUE(rec.packets.empty());
    } else {
      ASSERT_EQ(rec.packets.size(), 1u);
      EXPECT_EQ(rec.packets[0], c.want);
    }
  }
  utility::testing::ResetUidCaseMode();

  Recorder rec;
  // Each 0xff byte has the varint continuation bit set, so the field tag never ends and protobuf
  // must refuse the payload. The other tests use the same bytes for the same purpose.
  Status bad =
      service_heartbeat::ProcessMsg(Context(), "\xff\xff\xff", rec.Out());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
  EXPECT_TRUE(rec.packets.empty());
}

// ---- gateway status ----

class GatewayStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accepts every task by default; a test that needs a failing store replaces this handler.
    dev_->OnAddTask([](const auto&) { return OkStatus(); });
  }
  Status Process(const ::data_sync_msg::StatusMsg& msg) {
    return gateway_status::ProcessMsg(Context(), msg.SerializeAsString(),
                                      rec_.Out());
  }

  // Must be declared before `scoped_`, which is initialised from it: members are built in
  // declaration order.
  std::shared_ptr<testing::FakeDevice> dev_ =
      std::make_shared<testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped_{dev_};
  Recorder rec_;
};

TEST_F(GatewayStatusTest, FullReportAcknowledgesTheStatusRequest) {
  // An empty payload is a full report without entries.
  ASSERT_TRUE(gateway_status::ProcessMsg(Context(), "", rec_.Out()));
  // Empty bytes are a valid protobuf message with every field at its default, so this single
  // acknowledgement comes from the default type alone.
  ASSERT_EQ(rec_.packets.size(), 1u);
  EXPECT_EQ(rec_.packets[0],
            Packet(6, "gateway", R"([{"type":"Ack","name":"ReadStatus"}])"));

  // Undecodable: dropped silently.
  rec_.packets.clear();
  // Unlike the heartbeat, diagnostics and anchor link converters, this one returns success for
  // bytes it can't decode.
  EXPECT_TRUE(
      gateway_status::ProcessMsg(Context(), "\xff\xff\xff", rec_.Out()));
  EXPECT_TRUE(rec_.packets.empty());
}

TEST_F(GatewayStatusTest, AnchorProgressAndTheReadDeviceInfoTask) {
  // The task belongs to a finished update only. 0.995 truncates to 99 and adds none; 1.0 gives 100
  // and adds one.
  struct Case {
    float progress;
    int percent;
    bool task;
  } cases[] = {{0.995f, 99, false}, {1.0f, 100, true}, {0.2f, 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    rec_.packets.clear();
    // The fake keeps its calls across the loop, so each case compares with the count taken before
    // it.
    const size_t tasks = dev_->AddTaskCalls().size();
    ::data_sync_msg::StatusMsg msg;
    msg.set_type(::data_sync_msg::StatusMsg::ANCHOR_STATUS);
    (*msg.mutable_anchors())[kAnchorId].set_firmware_update_progress(
        c.progress);
    // Entries without a progress, or with only "is_online", give nothing.
    (*msg.mutable_anchors())[kAnchorId + 1].set_is_online(true);
    (*msg.mutable_tags())[kTagId].set_is_online(true);
    // A tag entry with a message is reported under this type too.
    (*msg.mutable_tags())[kTagId + 1].set_is_moving(true);
    ASSERT_TRUE(Process(msg));
    // The anchor's and the moving tag's, no "ReadStatus" acknowledgement.
    ASSERT_EQ(rec_.packets.size(), 2u);
    // Anchors are handed over before tags, which is why the tag's packet has index 1 although both
    // maps are filled in one message.
    EXPECT_EQ(rec_.packets[1]["deviceType"], 5);
    EXPECT_EQ(rec_.packets[1]["uid"], utility::BuildUid(kTagId + 1));
    EXPECT_EQ(rec_.packets[1]["messages"],
              Json::parse(R"([{"type":"Status","name":"Moving",
                  "data":{"isMoving":true}}])"));
    Json want = Packet(4, kAnchorUid, R"([{"type":"Event",
        "name":"AnchorWriteProgress","data":{"series":"TDOA",
        "checkOk":true}}])");
    // The percentage varies by case, so it is put in after the fixed JSON text has been parsed.
    want["messages"][0]["data"]["progress"] = c.percent;
    EXPECT_EQ(rec_.packets[0], want);
    auto calls = dev_->AddTaskCalls();
    ASSERT_EQ(calls.size(), tasks + (c.task ? 1 : 0));
    if (c.task) {
      const auto& t = calls.back();
      EXPECT_EQ(t.Uid, kAnchorUid);
      EXPECT_EQ(t.ServiceName, "ReadDeviceInfo");
      EXPECT_TRUE(t.ServiceData.is_null());
      EXPECT_EQ(t.RetryInterval, 5);
      EXPECT_EQ(t.MaxTryTimes, 3);
      EXPECT_EQ(t.DelayStart, 5);
    }
  }
}

TEST_F(GatewayStatusTest, FailedTaskStillReportsEveryEntry) {
  // Every AddTask fails from here on. The converter has to go on through the remaining entries and
  // return the error only at the end.
  dev_->OnAddTask([](const auto&) -> Status {
    return Error(Code::kInternalError, "store down");
  });
  ::data_sync_msg::StatusMsg msg;
  msg.set_type(::data_sync_msg::StatusMsg::ANCHOR_STATUS);
  (*msg.mutable_anchors())[kAnchorId].set_firmware_update_progress(1.0f);
  (*msg.mutable_anchors())[kAnchorId + 1].set_firmware_update_progress(1.0f);
  (*msg.mutable_tags())[kTagId].set_is_moving(true);
  Status st = Process(msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
  // Two calls show that the second anchor's task was still tried after the first had failed.
  EXPECT_EQ(dev_->AddTaskCalls().size(), 2u);
  // Both anchors' 100 % and the tag's message are still handed over.
  ASSERT_EQ(rec_.packets.size(), 3u);
  // Protobuf maps have no defined iteration order, so the two anchors may arrive either way round
  // and are compared as a set. The tag comes after both in any case.
  std::set<std::string> anchors;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rec_.packets[i]["messages"][0]["data"]["progress"], 100);
    anchors.insert(rec_.packets[i]["uid"].get<std::string>());
  }
  EXPECT_EQ(anchors, (std::set<std::string>{utility::BuildUid(kAnchorId),
                                            utility::BuildUid(kAnchorId + 1)}));
  EXPECT_EQ(rec_.packets[2]["uid"], utility::BuildUid(kTagId));
}

TEST_F(GatewayStatusTest, TagEntriesGiveTheirMessagesInOrder) {
  ::data_sync_msg::StatusMsg msg;
  msg.set_type(::data_sync_msg::StatusMsg::TAG_STATUS);
  auto& tag = (*msg.mutable_tags())[kTagId];
  tag.set_firmware_update_progress(0.5f);
  // An explicit false must still be reported: what counts is that the field is present, not its
  // value.
  tag.set_is_moving(false);
  tag.mutable_battery_info()->set_power(0.995f);
  tag.mutable_battery_info()->set_is_charging(true);
  ASSERT_TRUE(Process(msg));
  ASSERT_EQ(rec_.packets.size(), 1u);
  // The firmware message comes first, then power, low power and moving. Progress 0.5 becomes 50
  // and power 0.995 rounds up to 100. The low-power flag was not set in the message and reads as
  // false.
  EXPECT_EQ(rec_.packets[0], Packet(5, kTagUid, R"([
      {"type":"Firmware","name":"WriteProgress","data":{"series":"ZX_SERIES",
          "progress":50,"entered":true,"checkOk":true}},
      {"type":"Status","name":"Power","data":{"power":100}},
      {"type":"Status","name":"LowPower","data":{"isLowPower":false,
          "isCharging":true}},
      {"type":"Status","name":"Moving","data":{"isMoving":false}}])"));

  // Battery roundings; a present but empty battery still reports.
  struct Case {
    float power;
    int want;
  } cases[] = {{0.5f, 50}, {0.98f, 98}, {0.0f, 0}};
  for (const auto& c : cases) {
    ::anchor_tag_common::TagStatus s;
    // Calling mutable_battery_info makes the sub-message present even when the power is 0.0, so
    // that row still expects a report.
    s.mutable_battery_info()->set_power(c.power);
    const Json m = gateway_status::TagMessages(s);
    // A battery alone gives two messages, Power and LowPower; the unset progress and moving fields
    // add none.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["data"]["power"], c.want) << c.power;
  }
}

// ---- radio diagnostics ----

TEST(DiagTrxCntTest, OneReportPerAnchorInTenSeconds) {
  FakeClock clock;
  diag_trx_cnt::Interference throttle;
  Recorder rec;
  // Only the id and `tx` change between calls, so `tx` tells which report came through.
  auto send = [&](uint64_t id, uint32_t tx) {
    ::gateway::DiagTrxCntMsg msg;
    msg.set_id(id);
    msg.set_tx(tx);
    msg.set_rx(2);
    msg.set_rx_err(3);
    msg.set_rx_timeout(4);
    msg.set_rx_frame_rejection(5);
    return throttle.ProcessMsg(Context(), msg.SerializeAsString(), clock,
                               rec.Out());
  };
  ASSERT_TRUE(send(kAnchorId, 1));
  ASSERT_EQ(rec.packets.size(), 1u);
  EXPECT_EQ(rec.packets[0], Packet(4, kAnchorUid, R"([{"type":"Status",
      "name":"Interference","data":{"tx":1,"rx":2,"rxErr":3,"rxTimeout":4,
      "rxFrameRejection":5}}])"));

  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(send(kAnchorId, 2));
  EXPECT_EQ(rec.packets.size(), 1u);    // dropped, not merged
  ASSERT_TRUE(send(kAnchorId + 1, 7));  // another anchor has its own window
  EXPECT_EQ(rec.packets.size(), 2u);

  // The report dropped at 3 s must not restart the window. If it did, only 8 s would have passed
  // here and this one would be dropped as well.
  clock.Advance(std::chrono::seconds(8));  // 11 s after the first
  ASSERT_TRUE(send(kAnchorId, 3));
  ASSERT_EQ(rec.packets.size(), 3u);
  EXPECT_EQ(rec.packets[2]["messages"][0]["data"]["tx"], 3);

  // Forgetting the anchor clears its window: the next report passes although the clock has not
  // moved since the last.
  throttle.Forget(kAnchorId);
  ASSERT_TRUE(send(kAnchorId, 4));
  EXPECT_EQ(rec.packets.size(), 4u);

  Status bad = throttle.ProcessMsg(Context(), "\xff\xff\xff", clock, rec.Out());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
}

// ---- CCP statistics ----

TEST(CcpTrxTest, AnchorCountRule) {
  // The argument tells the two restarts apart: 0 for an anchor seen for the first time, 1 for one
  // whose count fell back.
  const Json r0 = intake::RestartStatistic(0);
  const Json r1 = intake::RestartStatistic(1);
  auto stat = [](uint32_t rev, uint32_t lost) {
    intake::StatisticData s;
    s.RevCount = rev;
    s.LostCount = lost;
    return intake::Statistic(s);
  };
  struct Step {
    uint32_t cnt;
    int64_t after_s;  // since the previous step
    // The messages expected in one packet, in order; empty means that no packet may be handed
    // over.
    std::vector<Json> want;
  };
  // After 100 the limit for a restart is 50. A count of 40 lies below it and restarts, 60 is
  // merely late and ignored. The jump to 105 skips 101 to 104, hence 4 lost and 2 received. A wrap
  // from 0xffffffff to 0 also falls below half, so it is a restart and not a gap.
  struct Case {
    const char* name;
    // In the timed case the statistic goes out at 0 s, count 3 at exactly 5 s stays quiet, and
    // count 4 at 6 s reports 4 received. The interval must be exceeded, and quiet counts are still
    // added up.
    std::vector<Step> steps;
  } cases[] = {
      {"repeat then next",
       {{100, 0, {r0}}, {100, 0, {}}, {101, 0, {stat(2, 0)}}}},
      {"below half restarts", {{100, 0, {r0}}, {40, 0, {r1, stat(2, 0)}}}},
      {"late but above half", {{100, 0, {r0}}, {60, 0, {}}}},
      {"gap is lost", {{100, 0, {r0}}, {105, 0, {stat(2, 4)}}}},
      {"statistic every 5 s",
       {{1, 0, {r0}}, {2, 0, {stat(2, 0)}}, {3, 5, {}}, {4, 1, {stat(4, 0)}}}},
      {"wrap of the count", {{0xffffffffu, 0, {r0}}, {0, 0, {r1, stat(2, 0)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock and statistics are new for each case but live through its steps, as every step depends
    // on the counts before it.
    FakeClock clock;
    ccp_trx::AnchorStatistics stats;
    Recorder rec;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Advance(std::chrono::seconds(s.after_s));
      ::gateway::CcpTrxMsg msg;
      msg.set_tx_id(kAnchorId);
      msg.set_rx_id(kAnchorId + 1);
      msg.set_ccp_cnt(s.cnt);
      rec.packets.clear();
      stats.ProcessMsg(Context(), msg.SerializeAsString(), clock, rec.Out());
      if (s.want.empty()) {
        EXPECT_TRUE(rec.packets.empty()) << "step " << i;
        continue;
      }
      ASSERT_EQ(rec.packets.size(), 1u) << "step " << i;
      // The packet belongs to the sending anchor, `tx_id`, and not to the receiver. All messages
      // of a step share this one packet.
      Json want = Packet(4, kAnchorUid, "[]");
      for (const auto& m : s.want) want["messages"].push_back(m);
      EXPECT_EQ(rec.packets[0], want) << "step " << i;
    }
  }
}

TEST(CcpTrxTest, FirstCountAndUndecodableAreLogged) {
  testing::ScopedLogCapture log;
  // The start time in milliseconds has to reappear unchanged in the log line below.
  FakeClock clock(1'700'000'000'123);
  ccp_trx::AnchorStatistics stats;
  Recorder rec;
  ::gateway::CcpTrxMsg msg;
  msg.set_tx_id(kAnchorId);
  msg.set_ccp_cnt(7);
  stats.ProcessMsg(Context(), msg.SerializeAsString(), clock, rec.Out());
  EXPECT_TRUE(log.HasLine(std::string("info anchor ") + kAnchorUid +
                          " first rev pos cnt 7 at 1700000000123"))
      << log.Text();
  stats.ProcessMsg(Context(), "\xff\xff\xff", clock, rec.Out());
  EXPECT_NE(log.Text().find("error parse vek_ccp_trx failed, err "),
            std::string::npos)
      << log.Text();
  // Still the one packet of the first count: the undecodable payload was logged and handed nothing
  // over.
  EXPECT_EQ(rec.packets.size(), 1u);

  // A forgotten anchor starts afresh.
  stats.Forget(kAnchorUid);
  // After 7, a count of 8 would be the plain successor and give a statistic. The first-time
  // restart proves that the old count is gone.
  EXPECT_EQ(stats.ProcessAnchorStatistic(kAnchorUid, 8, clock.NowMs()),
            Json::array({intake::RestartStatistic(0)}));
}

// ---- anchor links ----

TEST(AnchorLinkInfoTest, RangeOfTheReceivingAnchor) {
  ::location::AnchorLinkInfoMsg msg;
  msg.set_tx_id(kAnchorId);
  // The packet carries the receiver's uid, while the sender's goes into the data, the reverse of
  // the CCP statistics.
  msg.set_rx_id(kAnchorId + 1);
  msg.set_dis(3.5f);
  msg.set_rx_rate(0.5f);
  msg.set_clock_offset(0.25f);
  msg.set_recent_ccp_normal_rate(0.1f);
  msg.set_abnormal_reset_count(2);
  Recorder rec;
  ASSERT_TRUE(anchor_link_info::ProcessMsg(Context(), msg.SerializeAsString(),
                                           rec.Out()));
  ASSERT_EQ(rec.packets.size(), 1u);
  // The units differ by field: the clock offset is multiplied by a million (0.25 gives 250000),
  // the receive rate becomes a percentage (0.5 gives 50), and the recent normal rate stays a
  // fraction.
  EXPECT_EQ(rec.packets[0], Packet(4, "020203040506", R"([{"type":"Event",
      "name":"AnchorRange","data":{"uid":"010203040506","dis":3.5,
      "clockOffset":250000,"recentCcpNormalRate":0.1,"abnormalResetCount":2,
      "rxRate":50}}])"));

  // An infinite distance still makes a packet; only NaN suppresses it, and that counts as success.
  msg.set_dis(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(anchor_link_info::ToPacket(msg).has_value());
  msg.set_dis(NAN);
  rec.packets.clear();
  ASSERT_TRUE(anchor_link_info::ProcessMsg(Context(), msg.SerializeAsString(),
                                           rec.Out()));
  EXPECT_TRUE(rec.packets.empty());

  Status bad =
      anchor_link_info::ProcessMsg(Context(), "\xff\xff\xff", rec.Out());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
}

}  // namespace
}  // namespace vek::iot::kx
