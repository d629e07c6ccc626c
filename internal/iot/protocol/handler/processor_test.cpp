/*
 * Drives the packet processor with hand-built JSON packets and checks what comes out: calls on a
 * fake device service, event and ack callbacks, packets passed to the sender, and log lines. The
 * fixture swaps the services for fakes through scoped overrides and gives the cache and the
 * processor one fake clock, so rate limits are tested by advancing time instead of waiting. Tasks
 * the processor hands off run on the spot, so results can be checked as soon as Process returns.
 * Callback and sender records are shared state behind mu_; calls that reached the device service
 * are read back from dev_.
 */
#include "internal/iot/protocol/handler/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/logic/device_reqId/device_req_id.h"
#include "internal/iot/protocol/sender/sender.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_device_cnt.h"
#include "utility/device/uid.h"

namespace vek::iot::handler {
namespace {

using namespace std::chrono_literals;
using model::LoadCacheUidBySidOutput;
using model::LoadDeviceModelOutput;
using model::LoadOrAssignDeviceSidOutput;

constexpr char kGateway[] = "c1b2c3d4e5f6";
constexpr char kAnchor[] = "a1b2c3d4e5f6";
constexpr char kBeacon[] = "b1b2c3d4e5f6";
constexpr char kOther[] = "e1b2c3d4e5f6";

struct Sent {
  NodeType node_type;
  std::string to;  // the receiving device
  Json packet;
};

Json M(const std::string& type, const std::string& name, Json data = Json()) {
  return {{"type", type}, {"name", name}, {"data", std::move(data)}};
}

// A single message has to be passed as Json::array, because a brace list with one Json in it may
// be taken as that Json itself and not as a one-element list.
Json Direct(DeviceType kind, const std::string& uid, Json messages) {
  return {{"nodeType", 1},
          {"deviceType", static_cast<int>(kind)},
          {"uid", uid},
          {"messages", std::move(messages)}};
}

// A packet of the beacon (or `kind`) relayed by the kind-1 gateway.
Json Relayed(int64_t sid, int64_t cnt, Json messages,
             DeviceType kind = DeviceType::kBeacon) {
  // The sending device is identified by sid, without a uid at this level, so the uid has to be
  // looked up; the fixture's lookup knows 107. cnt is compared with recent packets, so a test that
  // sends twice must choose it with care.
  return {{"nodeType", 2},
          {"deviceType", static_cast<int>(kind)},
          {"gatewayDeviceType", 1},
          {"gatewayUid", kGateway},
          {"sid", sid},
          {"cnt", cnt},
          {"messages", std::move(messages)}};
}

class ProcessorTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so the clock exists before the cache, and the
  // fakes before the overrides that install them. The last processor argument is the task runner:
  // it calls the task at once on the calling thread, so a test must not hold mu_ while it calls
  // Process.
  ProcessorTest()
      : cache_(cache::New(clock_)),
        dev_(std::make_shared<testing::FakeDevice>()),
        settings_(std::make_shared<testing::FakeConfig>()),
        scoped_dev_(dev_),
        scoped_cnt_(std::make_shared<testing::FakeDeviceCnt>()),
        scoped_req_(std::make_shared<sDeviceReqId>(cache_)),
        scoped_config_(settings_),
        handlers_(
            [this](const vek::Context&, NodeType nt, DeviceType,
                   const std::string&, const std::string& uid,
                   const Json& packet) -> Status {
              std::lock_guard lock(mu_);
              sent_.push_back({nt, uid, packet});
              return OkStatus();
            },
            nullptr),
        processor_(ProcessorDeps{cache_, clock_, callbacks_,
                                 [](std::function<void()> task) { task(); }}) {
    // The lookup is case-sensitive, so the gateway is entered a second time in upper case for the
    // test of the upper-case mode. The type here is the stored one; several tests send a packet
    // from kAnchor as a tag.
    models_ = {{kGateway, {DeviceType::kGateway, ""}},
               {kAnchor, {DeviceType::kAnchor, ""}},
               {kBeacon, {DeviceType::kBeacon, ""}},
               {kOther, {DeviceType::kBeacon, ""}},
               {"C1B2C3D4E5F6", {DeviceType::kGateway, ""}}};
    dev_->OnRegisterDevice([](const auto&) { return OkStatus(); });
    dev_->OnHeartbeat([](const auto&) { return OkStatus(); });
    dev_->OnUpdateStatus([](const auto&) { return OkStatus(); });
    dev_->OnUpdateGatewayStatus([](const auto&) { return OkStatus(); });
    dev_->OnLoadDeviceModel([this](const model::LoadDeviceModelInput& in)
                                -> Result<LoadDeviceModelOutput> {
      auto it = models_.find(in.Uid);
      return LoadDeviceModelOutput{it == models_.end() ? DeviceModel{}
                                                       : it->second};
    });
    dev_->OnLoadDeviceNodeType([](const model::LoadDeviceNodeTypeInput&)
                                   -> Result<model::LoadDeviceNodeTypeOutput> {
      return model::LoadDeviceNodeTypeOutput{NodeType::kDirect};
    });
    // Sid 107 is the beacon; other sids give an empty uid with a successful result, which is how
    // an unknown sid looks to the processor.
    dev_->OnLoadCacheUidBySid([](const model::LoadCacheUidBySidInput& in)
                                  -> Result<LoadCacheUidBySidOutput> {
      return LoadCacheUidBySidOutput{in.Sid == 107 ? kBeacon : ""};
    });
    callbacks_.RegisterCallback(ctx_, "event",
                                [this](const vek::Context&, const Json& e) {
                                  std::lock_guard lock(mu_);
                                  events_.push_back(e);
                                });
    callbacks_.RegisterAckCallback(
        ctx_, "ack",
        [this](const vek::Context&, const std::string& uid,
               const std::string& name) {
          std::lock_guard lock(mu_);
          acks_.push_back(uid + " " + name);
        });
  }

  Status Process(Json packet) {
    return processor_.ProcessPacket(ctx_, std::move(packet));
  }
  // Matches on the first message alone, so a captured packet needs at least one: s is const, and
  // operator[] on a const Json does not create a missing entry. The result holds copies, which the
  // caller can inspect without mu_.
  std::vector<Sent> SentNamed(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.packet["messages"][0]["name"] == name) out.push_back(s);
    }
    return out;
  }
  // Locks mu_ itself, so a test that already holds it must read events_ directly; std::mutex is
  // not recursive.
  std::vector<std::string> EventNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Json& e : events_) out.push_back(e["name"]);
    return out;
  }
  // Reads whichever fake dev_ points to now, so after a test replaces dev_ only calls on the new
  // fake count. The source tells apart the status writes one packet can cause, such as
  // DirectNodeType and Power.
  std::vector<model::UpdateStatusInput> StatusOf(const std::string& source) {
    std::vector<model::UpdateStatusInput> out;
    for (auto& in : dev_->UpdateStatusCalls()) {
      if (in.Source == source) out.push_back(in);
    }
    return out;
  }

  vek::Context ctx_;
  FakeClock clock_;
  cache::Cache cache_;
  Callbacks callbacks_;
  std::map<std::string, DeviceModel> models_;
  std::shared_ptr<testing::FakeDevice> dev_;
  std::shared_ptr<testing::FakeConfig> settings_;
  service::ScopedOverride<IDevice> scoped_dev_;
  service::ScopedOverride<IDeviceCnt> scoped_cnt_;
  service::ScopedOverride<IDeviceReqId> scoped_req_;
  service::ScopedOverride<IConfig> scoped_config_;
  sender::ScopedHandlers handlers_;
  Processor processor_;
  std::mutex mu_;
  std::vector<Sent> sent_;         // guarded by mu_
  std::vector<Json> events_;       // guarded by mu_
  std::vector<std::string> acks_;  // guarded by mu_
};

TEST_F(ProcessorTest, NodeTypesOtherThanDirectAndIndirectDoNothing) {
  for (int nt : {0, 3}) {
    SCOPED_TRACE(nt);
    Json p =
        Direct(DeviceType::kAnchor, kAnchor, Json::array({M("Event", "Pos")}));
    p["nodeType"] = nt;
    EXPECT_TRUE(Process(p));
  }
  EXPECT_TRUE(dev_->Calls().empty());
  EXPECT_TRUE(EventNames().empty());
}

TEST_F(ProcessorTest, DirectPacketRegistersBeatsAndWritesTheNodeType) {
  const struct {
    DeviceType kind;
    const char* uid;
    size_t registrations;
  } cases[] = {{DeviceType::kAnchor, kAnchor, 1},
               {DeviceType::kLocationEngine, kAnchor, 0},
               // The engine registers nothing, so it needs no uid.
               {DeviceType::kLocationEngine, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " +
                 std::to_string(static_cast<int>(c.kind)));
    // A fresh fake per case makes the call counts start at zero, and the nested override hides the
    // fixture's one until the iteration ends. Only registration gets a stub, as its failure would
    // end the packet.
    dev_ = std::make_shared<testing::FakeDevice>();
    service::ScopedOverride<IDevice> scoped(dev_);
    dev_->OnRegisterDevice([](const auto&) { return OkStatus(); });
    ASSERT_TRUE(Process(Direct(c.kind, c.uid, Json::array())));
    EXPECT_EQ(dev_->RegisterDeviceCalls().size(), c.registrations);
    auto beats = dev_->HeartbeatCalls();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].Uid, c.uid);
    EXPECT_EQ(beats[0].NodeType, NodeType::kDirect);
    auto st = StatusOf("DirectNodeType");
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].PartStatus, (Json{{"directNodeType", true}}));
    EXPECT_EQ(st[0].Timeout, 15s);
    EXPECT_EQ(st[0].SyncInterval, 60s);
  }
}

TEST_F(ProcessorTest, RegistrationErrorEndsThePacket) {
  dev_->OnRegisterDevice([](const auto&) {
    return Status(Error(Code::kInternalError, "get lock failed"));
  });
  Status s = Process(
      Direct(DeviceType::kAnchor, kAnchor, Json::array({M("Event", "Pos")})));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "get lock failed");
  EXPECT_TRUE(dev_->HeartbeatCalls().empty());
  EXPECT_TRUE(EventNames().empty());
  // A packet without uid is refused before anything is registered.
  Status no_uid =
      Process(Direct(DeviceType::kTag, "", Json::array({M("Event", "Pos")})));
  ASSERT_FALSE(no_uid);
  // The registration stub would have given kInternalError, so this code shows that the uid check
  // comes first.
  EXPECT_EQ(no_uid.error().code, Code::kInvalidParameter);
  EXPECT_TRUE(dev_->HeartbeatCalls().empty());
}

// A name that reads as a whole number above zero is dropped: 12 and +3 (taken as 3) go, while 0,
// -5 and the text Pos stay, in their original order.
TEST_F(ProcessorTest, NumericNamesAboveZeroAreSkipped) {
  ASSERT_TRUE(
      Process(Direct(DeviceType::kTag, kAnchor,
                     {M("Event", "12"), M("Event", "0"), M("Event", "-5"),
                      M("Event", "Pos"), M("Event", "+3")})));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"0", "-5", "Pos"}));
}

TEST_F(ProcessorTest, EventDataIsDeliveredAndAJsonTextIsParsed) {
  ASSERT_TRUE(Process(Direct(
      DeviceType::kTag, kAnchor,
      {M("Event", "Pos", {{"cnt", 7}}), M("Event", "Call", R"({"a": 1})")})));
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0],
            (Json{{"uid", kAnchor}, {"name", "Pos"}, {"data", {{"cnt", 7}}}}));
  EXPECT_EQ(events_[1]["data"], (Json{{"a", 1}}));
}

TEST_F(ProcessorTest, GatewayHeartbeatIsAnsweredAtMostOnceInThreeSeconds) {
  settings_->values[kSignalOutputKey] = {{"uid", " C1B2C3D4E5F6 "}};
  Json beat = Direct(DeviceType::kGateway, kGateway,
                     Json::array({M("Heartbeat", "hb")}));
  ASSERT_TRUE(Process(beat));
  clock_.Advance(1s);
  ASSERT_TRUE(Process(beat));
  EXPECT_EQ(SentNamed("BackendHeartbeat").size(), 1u);
  // This is 3001 ms after the answered heartbeat but 2001 ms after the unanswered one, so the
  // answer that follows also shows that an ignored heartbeat does not restart the limit.
  clock_.Advance(2001ms);  // past the 3 s (a key lives up to its expiry)
  ASSERT_TRUE(Process(beat));
  auto sent = SentNamed("BackendHeartbeat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].to, kGateway);
  EXPECT_EQ(sent[1].node_type, NodeType::kDirect);
  // The setting names this gateway in the installation's (lower) case.
  EXPECT_EQ(sent[1].packet["messages"][0]["data"],
            (Json{{"enableSignalOutput", true}}));

  // A software gateway's heartbeat is not answered.
  ASSERT_TRUE(Process(Direct(DeviceType::kSoftGateway, kAnchor,
                             Json::array({M("Heartbeat", "hb")}))));
  EXPECT_EQ(SentNamed("BackendHeartbeat").size(), 2u);
}

TEST_F(ProcessorTest, SignalOutputFollowsTheInstallationCase) {
  // In the second case the trailing newline is cut and the uid raised to upper case. The last case
  // shows that a setting of the wrong JSON type reads as disabled and does not fail the packet.
  const struct {
    bool upper;
    const char* gateway;
    Json setting;
    bool enable;
  } cases[] = {
      {false, kGateway, {{"uid", "C1B2C3D4E5F6"}}, true},
      {true, "C1B2C3D4E5F6", {{"uid", "c1b2c3d4e5f6\n"}}, true},
      {false, kGateway, {{"uid", "a1b2c3d4e5f6"}}, false},
      {false, kGateway, Json("not an object"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    // The case mode is global to the process, so it is reset at the end of the iteration, before
    // the next case, which expects lower case.
    if (c.upper) utility::EnableUidUpperCase();
    settings_->values[kSignalOutputKey] = c.setting;
    // Goes beyond the 3 s answer limit, as three of the cases use the same gateway uid.
    clock_.Advance(4s);
    ASSERT_TRUE(Process(Direct(DeviceType::kGateway, c.gateway,
                               Json::array({M("Heartbeat", "hb")}))));
    EXPECT_EQ(SentNamed("BackendHeartbeat")
                  .back()
                  .packet["messages"][0]["data"]["enableSignalOutput"],
              c.enable);
    utility::testing::ResetUidCaseMode();
  }
}

TEST_F(ProcessorTest, HeartbeatAnswerFailureIsCaughtAndLogged) {
  // Thrown while the answer is being prepared. Process still returns OK, so a broken answer does
  // not fail the gateway's packet, and the exception text ends up in the warning.
  dev_->OnLoadDeviceModel([](const auto&) -> Result<LoadDeviceModelOutput> {
    throw std::runtime_error("registry broke");
  });
  vek::testing::ScopedLogCapture log;
  EXPECT_TRUE(Process(Direct(DeviceType::kGateway, kGateway,
                             Json::array({M("Heartbeat", "hb")}))));
  EXPECT_TRUE(log.HasLine("warning send heartbeat expect registry broke"))
      << log.Text();
}

TEST_F(ProcessorTest, DirectShortIdRequests) {
  int64_t assign_to = 0;
  dev_->OnLoadOrAssignDeviceSid([&](const model::LoadOrAssignDeviceSidInput&)
                                    -> Result<LoadOrAssignDeviceSidOutput> {
    return LoadOrAssignDeviceSidOutput{assign_to, "", 0};
  });
  // sid 0 asks for nothing.
  ASSERT_TRUE(Process(Direct(DeviceType::kGateway, kGateway,
                             Json::array({M("ReqSid", "", {{"sid", 0}})}))));
  EXPECT_TRUE(dev_->LoadOrAssignDeviceSidCalls().empty());

  // 75 is taken: the device is offered 139 (slot 4); again within 5 s
  // nothing; after 5 s again.
  assign_to = 139;
  Json req = Direct(DeviceType::kGateway, kGateway,
                    Json::array({M("ReqSid", "", {{"sid", 75}})}));
  ASSERT_TRUE(Process(req));
  clock_.Advance(4s);
  ASSERT_TRUE(Process(req));
  auto offers = SentNamed("OfferSid");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].to, kGateway);
  EXPECT_EQ(offers[0].packet["messages"][0]["data"],
            (Json{{"uid", kGateway}, {"rid", 4}}));
  // 4000 + 1001 = 5001 ms since the offer. The request at 4 s got no answer and did not extend the
  // limit.
  clock_.Advance(1001ms);
  ASSERT_TRUE(Process(req));
  EXPECT_EQ(SentNamed("OfferSid").size(), 2u);
}

TEST_F(ProcessorTest, RelayedShortIdRequestKeepsOrOffers) {
  const struct {
    const char* what;
    DeviceType kind;
    // The sid for the requester, then the uid of a device that has to give way and the sid it
    // moves to; an empty uid means no conflict.
    LoadOrAssignDeviceSidOutput assigned;
    std::string offer_to;  // empty: no offer
    // Sid 139 gives 4 and 171 gives 5. Sid 99 yields no valid rid, so 0 is offered along with a
    // warning.
    int64_t rid;
    // True when the requester keeps sid 107. After a move the rest of the packet is dropped: no
    // event and no heartbeat status.
    bool continues;
    // The beacon tag expects 2 although the request says 7, so its ttl does not come from the
    // message; for the beacon it does.
    int64_t ttl;  // of the offer and the stored heartbeat status
    const char* log;
  } cases[] = {
      {"kept, conflict moved to 139",
       DeviceType::kBeacon,
       {107, kOther, 139},
       kOther,
       4,
       true,
       7,
       "info e1b2c3d4e5f6 assign new rid 4 for sid 139"},
      {"kept, conflict moved to 99",
       DeviceType::kBeacon,
       {107, kOther, 99},
       kOther,
       0,
       true,
       7,
       "warning e1b2c3d4e5f6 assign invalid sid 99 for sid 107"},
      {"kept alone",
       DeviceType::kBeaconTag,
       {107, "", 0},
       "",
       0,
       true,
       2,
       nullptr},
      {"moved",
       DeviceType::kBeacon,
       {171, "", 0},
       kBeacon,
       5,
       false,
       7,
       "info b1b2c3d4e5f6 assign new rid 5 for sid 171"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev_ = std::make_shared<testing::FakeDevice>();
    service::ScopedOverride<IDevice> scoped(dev_);
    dev_->OnRegisterDevice([](const auto&) { return OkStatus(); });
    dev_->OnUpdateStatus([](const auto&) { return OkStatus(); });
    dev_->OnLoadOrAssignDeviceSid(
        [&](const auto&) -> Result<LoadOrAssignDeviceSidOutput> {
          return c.assigned;
        });
    // Passes both the 5 s limit on sid requests and the 3 s window for counter 9, which all the
    // cases reuse.
    clock_.Advance(6s);
    {
      // The fixture's records outlive a case and are emptied by hand. The block releases mu_
      // before Process, whose callbacks lock it on the same thread.
      std::lock_guard lock(mu_);
      sent_.clear();
      events_.clear();
    }
    vek::testing::ScopedLogCapture log;
    ASSERT_TRUE(Process(
        Relayed(107, 9,
                {M("ReqSid", "", {{"uid", kBeacon}, {"ttl", 7}, {"sid", 107}}),
                 M("Event", "Call")},
                c.kind)));
    if (c.log) {
      EXPECT_TRUE(log.HasLine(c.log)) << log.Text();
    }
    auto offers = SentNamed("OfferSid");
    if (c.offer_to.empty()) {
      EXPECT_TRUE(offers.empty());
    } else {
      ASSERT_EQ(offers.size(), 1u);
      // Back through the relaying gateway under the sid the request used.
      EXPECT_EQ(offers[0].node_type, NodeType::kIndirect);
      EXPECT_EQ(offers[0].to, kGateway);
      EXPECT_EQ(offers[0].packet["sid"], 107);
      EXPECT_EQ(offers[0].packet["ttl"], c.ttl);
      EXPECT_EQ(offers[0].packet["uid"], c.offer_to);
      EXPECT_EQ(offers[0].packet["messages"][0]["data"],
                (Json{{"uid", c.offer_to}, {"rid", c.rid}}));
    }
    EXPECT_EQ(EventNames().size(), c.continues ? 1u : 0u);
    auto hb = StatusOf("Heartbeat");
    ASSERT_EQ(hb.size(), c.continues ? 1u : 0u);
    if (c.continues) {
      EXPECT_EQ(hb[0].PartStatus, (Json{{"ttl", c.ttl}}));
      EXPECT_EQ(hb[0].Timeout, 180s);
    }
  }
}

TEST_F(ProcessorTest,
       SecondRelayedShortIdRequestWithinFiveSecondsEndsThePacket) {
  dev_->OnLoadOrAssignDeviceSid(
      [](const auto&) -> Result<LoadOrAssignDeviceSidOutput> {
        return LoadOrAssignDeviceSidOutput{107, "", 0};
      });
  Json req = Relayed(
      107, 9,
      {M("ReqSid", "", {{"uid", kBeacon}, {"ttl", 3}}), M("Event", "Call")});
  ASSERT_TRUE(Process(req));
  clock_.Advance(4s);
  // A new counter, so that the repeat check cannot be what stops the second packet. At 4 s the 5 s
  // limit on requests still holds, and it ends the packet along with its Call event.
  req["cnt"] = 10;
  ASSERT_TRUE(Process(req));
  EXPECT_EQ(dev_->LoadOrAssignDeviceSidCalls().size(), 1u);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"Call"});
}

TEST_F(ProcessorTest, RepeatedCounterIsDroppedAfterTheGatewayStatistics) {
  Json p = Relayed(107, 9, Json::array({M("Event", "Call")}));
  ASSERT_TRUE(Process(p));
  clock_.Advance(2s);
  ASSERT_TRUE(Process(p));
  // The statistics are written before the repeat check, so the repeat at 2 s is counted here
  // although its event is dropped.
  EXPECT_EQ(dev_->UpdateGatewayStatusCalls().size(), 2u);
  EXPECT_EQ(EventNames().size(), 1u);
  // Now 3001 ms have passed since the first packet but only 1001 ms since the dropped repeat: the
  // window runs from the accepted packet, and a repeat does not extend it.
  clock_.Advance(1001ms);  // past the 3 s window
  ASSERT_TRUE(Process(p));
  EXPECT_EQ(EventNames().size(), 2u);

  auto gw = dev_->UpdateGatewayStatusCalls();
  EXPECT_EQ(gw[0].Uid, kBeacon);
  EXPECT_EQ(gw[0].GatewayUid, kGateway);
  EXPECT_EQ(gw[0].Cnt, 9);
  EXPECT_EQ(gw[0].Timeout, 180s);
  // The gateway's heartbeat is renewed as a direct node, the beacon's as
  // a relayed one.
  auto beats = dev_->HeartbeatCalls();
  // At least two, since the later packets may add more. The first two entries show the order
  // within the first packet, gateway before beacon.
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[0].Uid, kGateway);
  EXPECT_EQ(beats[0].NodeType, NodeType::kDirect);
  EXPECT_EQ(beats[1].Uid, kBeacon);
  EXPECT_EQ(beats[1].NodeType, NodeType::kIndirect);
}

TEST_F(ProcessorTest, UnknownShortIdEndsSilently) {
  EXPECT_TRUE(Process(Relayed(99, 1, Json::array({M("Event", "Call")}))));
  EXPECT_TRUE(EventNames().empty());
  EXPECT_TRUE(dev_->UpdateGatewayStatusCalls().empty());
}

TEST_F(ProcessorTest, ProxyMessages) {
  auto proxy = [](Json extra) {
    Json m = M("Proxy", "Call", {{"x", 1}});
    m["sid"] = 107;
    m["deviceType"] = 2;
    m.update(extra);
    return m;
  };
  // The first message, a proxied shadow, is dropped. The second has no proxyType and is delivered
  // as an event under its own name, Call. The third becomes a status, and its proxyName Power
  // replaces Call as the source.
  ASSERT_TRUE(Process(
      Direct(DeviceType::kGateway, kGateway,
             {proxy({{"proxyType", "Shadow"}}), proxy(Json::object()),
              proxy({{"proxyType", "Status"}, {"proxyName", "Power"}})})));
  EXPECT_TRUE(dev_->UpdateReportedCalls().empty());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0],
              (Json{{"uid", kBeacon}, {"name", "Call"}, {"data", {{"x", 1}}}}));
  }
  auto power = StatusOf("Power");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].Uid, kBeacon);
  EXPECT_EQ(power[0].Timeout, 180s);
  // The relayed device is neither registered nor given a heartbeat.
  for (const auto& r : dev_->RegisterDeviceCalls()) EXPECT_NE(r.Uid, kBeacon);
  for (const auto& h : dev_->HeartbeatCalls()) EXPECT_NE(h.Uid, kBeacon);
}

TEST_F(ProcessorTest, FirmwareFacts) {
  dev_->OnLoadUpgradeStatus(
      [](const model::LoadDeviceFirmwareUpgradeStatusInput& in)
          -> Result<model::LoadDeviceFirmwareUpgradeStatusOutput> {
        return model::LoadDeviceFirmwareUpgradeStatusOutput{in.Series == "TDOA",
                                                            "TDOA", "1.2.3.4"};
      });
  dev_->OnUpdateWriteProgress([](const auto&) { return OkStatus(); });
  dev_->OnUpdateFirmware([](const auto&) { return OkStatus(); });
  ASSERT_TRUE(Process(Direct(
      DeviceType::kAnchor, kAnchor,
      {M("Firmware", "Firmware", Json::object()),
       M("Firmware", "Firmware", {{"series", "TDOA"}, {"version", "1.0"}})})));
  auto fw = dev_->UpdateFirmwareCalls();
  ASSERT_EQ(fw.size(), 1u);  // empty data writes no version
  EXPECT_EQ(fw[0].Version, "1.0");
  EXPECT_TRUE(dev_->UpdateWriteProgressCalls().empty());  // no such upgrade

  ASSERT_TRUE(Process(Direct(
      DeviceType::kAnchor, kAnchor,
      {M("Firmware", "Firmware", {{"series", "TDOA"}, {"version", "1.2.3.4"}}),
       M("Firmware", "WriteProgress",
         {{"series", "TDOA"},
          {"version", "1.2.3.4"},
          {"progress", 40},
          {"entered", "yes"}})})));
  // The write progress of the matching upgrade comes before the version.
  auto calls = dev_->Calls();
  auto write = std::find(calls.begin(), calls.end(), "UpdateWriteProgress");
  // Searching backwards finds the last version write, and rend - it - 1 turns the reverse iterator
  // into a forward index: in a list of five calls ending with UpdateFirmware that is 5 - 0 - 1 =
  // 4. If nothing were found the index would be -1 and the comparison would fail.
  auto last_version = std::find(calls.rbegin(), calls.rend(), "UpdateFirmware");
  ASSERT_NE(write, calls.end());
  EXPECT_LT(write - calls.begin(), calls.rend() - last_version - 1);
  EXPECT_EQ(dev_->UpdateFirmwareCalls().size(), 2u);
  auto wp = dev_->UpdateWriteProgressCalls();
  ASSERT_EQ(wp.size(), 2u);
  // The Firmware message reports the very version of the upgrade, which counts as a finished
  // write: progress 100 with the check passed.
  EXPECT_EQ(wp[0].Progress, 100);
  EXPECT_TRUE(wp[0].CheckOk);
  EXPECT_FALSE(wp[0].Entered);
  EXPECT_EQ(wp[1].Progress, 40);
  EXPECT_TRUE(wp[1].Entered);
  // Two progress writes but one status, as the Firmware message adds none under this source.
  EXPECT_EQ(StatusOf("WriteProgress").size(), 1u);
}

TEST_F(ProcessorTest, AcknowledgementsShadowsAndTimeRequests) {
  // No stub is set for UpdateReported, and the fake then answers with the Not Implemented error
  // expected in the log below; this is how the shadow write fails.
  dev_->OnAddTask([](const auto&) { return OkStatus(); });
  vek::testing::ScopedLogCapture log;
  ASSERT_TRUE(Process(Direct(
      DeviceType::kTag, kAnchor,
      {M("Ack", "ReadStatus"), M("Shadow", "TagDeviceParam", {{"a", 1}}),
       M("Event", "ReqUnixTime"), M("Status", "Power", {{"power", 80}})})));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(acks_, std::vector<std::string>{"a1b2c3d4e5f6 ReadStatusAck"});
  }
  // A failed shadow write is warned, and the tag is asked again.
  EXPECT_TRUE(log.HasLine(
      "warning ProcessShadow uid a1b2c3d4e5f6, name TagDeviceParam,  err "
      "Not Implemented"))
      << log.Text();
  auto tasks = dev_->AddTaskCalls();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].ServiceName, "ReadTagDeviceParam");
  EXPECT_EQ(tasks[0].RetryInterval, 10);
  EXPECT_EQ(tasks[0].MaxTryTimes, 5);
  // The time request is answered, not passed to the event callbacks.
  EXPECT_TRUE(EventNames().empty());
  auto time = SentNamed("ResUnixTime");
  ASSERT_EQ(time.size(), 1u);
  EXPECT_EQ(time[0].packet["messages"][0]["data"],
            (Json{{"time", clock_.NowSec()}}));
  auto power = StatusOf("Power");
  ASSERT_EQ(power.size(), 1u);
  // A directly connected tag gets 10 s; a Power status arriving through a proxy message gets 180
  // s.
  EXPECT_EQ(power[0].Timeout, 10s);
}

// Reported texts are stored and shown: their control characters and NULs
// are replaced before a status or a shadow is written.
TEST_F(ProcessorTest, ReportedTextsLoseTheirControlCharacters) {
  using namespace std::string_literals;
  dev_->OnUpdateReported([](const auto&) { return OkStatus(); });
  // The s suffix makes a std::string with its own length, so the NUL does not end the text. The
  // literal is split because \0 followed by the digit 1 would be read as one octal escape.
  const Json dirty = {{"ip",
                       "1\n2.168\0"s
                       "1.101"},
                      {"list", {"a\tb"}},
                      {"n", 3}};
  // Each control character becomes U+FFFD, the bytes EF BF BD in UTF-8, also inside the nested
  // list, while the number is left alone. The literals are split because a hex escape would
  // swallow a following 2, 1 or b as further digits.
  const Json clean = {{"ip",
                       "1\xEF\xBF\xBD"
                       "2.168\xEF\xBF\xBD"
                       "1.101"},
                      {"list",
                       {"a\xEF\xBF\xBD"
                        "b"}},
                      {"n", 3}};
  ASSERT_TRUE(Process(Direct(
      DeviceType::kAnchor, kAnchor,
      {M("Status", "DeviceInfo", dirty), M("Shadow", "NetParam", dirty)})));
  auto status = StatusOf("DeviceInfo");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].PartStatus, clean);
  auto reported = dev_->UpdateReportedCalls();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].Reported, clean);
}

TEST_F(ProcessorTest, ShadowIsWrittenUnderTheDeviceModelAndNameWithoutARetry) {
  dev_->OnUpdateReported([](const auto&) { return OkStatus(); });
  ASSERT_TRUE(Process(
      Direct(DeviceType::kTag, kAnchor,
             Json::array({M("Shadow", "TagDeviceParam", {{"a", 1}})}))));
  auto writes = dev_->UpdateReportedCalls();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Uid, kAnchor);
  // The type comes from the packet: models_ holds kAnchor as an anchor, yet the write is filed
  // under kTag.
  EXPECT_EQ(writes[0].DeviceModel.Type, DeviceType::kTag);
  EXPECT_EQ(writes[0].Name, "TagDeviceParam");
  EXPECT_EQ(writes[0].Reported, (Json{{"a", 1}}));
  EXPECT_TRUE(dev_->AddTaskCalls().empty());
}

}  // namespace
}  // namespace vek::iot::handler
