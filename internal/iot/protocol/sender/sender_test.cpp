/*
 * Checks the sender against fake device and counter services, first with dispatchers that record
 * what they are given, then with the real encoders in front of a recording publisher. The fakes
 * read fixture fields that a test changes before it sends, so one set of callbacks serves the
 * cases of reach, failure and logging. Services, dispatchers and publisher are replaced through
 * scoped members, which makes the order of declaration in the fixtures matter.
 */
#include "internal/iot/protocol/sender/sender.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/testing/log_capture.h"
#include "common/text/safe_text.h"
#include "internal/iot/protocol/kx/dispatch.h"
#include "internal/iot/protocol/kx/mqtt/data_user2tag/data_user2tag.h"
#include "internal/iot/protocol/kx/mqtt/device_cmd_request/device_cmd_request.h"
#include "internal/iot/protocol/kx/testing/recording_publisher.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_device_cnt.h"

namespace vek::iot::sender {
namespace {

model::Device WithUid(const std::string& uid) {
  model::Device d;
  d.Uid = uid;
  return d;
}

using model::LoadCacheSidOutput;
using model::LoadCacheSomeStatusOutput;
using model::LoadDeviceModelOutput;
using model::LoadDeviceNodeTypeOutput;
using model::LoadGatewayStatusOutput;

constexpr char kAnchor[] = "a1b2c3d4e5f6";
constexpr char kBeacon[] = "b1b2c3d4e5f6";
constexpr char kGateway[] = "c1b2c3d4e5f6";
constexpr char kTag[] = "d1b2c3d4e5f6";

// One call of the single-device dispatcher; `kind`, `protocol` and `uid` describe the receiver,
// which for a relayed target is its gateway, while the target's uid is inside `packet`.
struct Sent {
  NodeType node_type;
  DeviceType kind;
  std::string protocol;
  std::string uid;
  Json packet;
};

struct Multicasted {
  std::vector<std::string> uids;
  DeviceType group_type;
  std::string group_id;
  Json packet;
};

// A registry of four devices: an anchor and a tag reached directly, a beacon
// relayed by a gateway under sid 107 with ttl 3.
class SenderTest : public ::testing::Test {
 protected:
  SenderTest()
      : dev_(std::make_shared<testing::FakeDevice>()),
        cnt_(std::make_shared<testing::FakeDeviceCnt>()),
        scoped_dev_(dev_),
        scoped_cnt_(cnt_),
        handlers_(
            [this](const vek::Context&, NodeType nt, DeviceType kind,
                   const std::string& protocol, const std::string& uid,
                   const Json& packet) -> Status {
              std::lock_guard lock(mu_);
              sent_.push_back({nt, kind, protocol, uid, packet});
              return answer_;
            },
            [this](const vek::Context&, const std::vector<model::Device>& ds,
                   DeviceType group_type, const std::string& group_id,
                   const Json& packet) -> Status {
              std::lock_guard lock(mu_);
              Multicasted m{{}, group_type, group_id, packet};
              for (const auto& d : ds) m.uids.push_back(d.Uid);
              multicasts_.push_back(std::move(m));
              return answer_;
            }) {
    // The protocols "kx" and "gw" differ so that a test can tell the gateway's from the target's.
    models_ = {{kAnchor, {DeviceType::kAnchor, ""}},
               {kBeacon, {DeviceType::kBeacon, "kx"}},
               {kGateway, {DeviceType::kGateway, "gw"}},
               {kTag, {DeviceType::kTag, ""}}};
    dev_->OnLoadDeviceModel([this](const model::LoadDeviceModelInput& in)
                                -> Result<LoadDeviceModelOutput> {
      auto it = models_.find(in.Uid);
      // An unknown uid succeeds with a default model, whose type kNone is what the sender refuses
      // as not existing.
      return LoadDeviceModelOutput{it == models_.end() ? DeviceModel{}
                                                       : it->second};
    });
    dev_->OnLoadDeviceNodeType([](const model::LoadDeviceNodeTypeInput& in)
                                   -> Result<LoadDeviceNodeTypeOutput> {
      return LoadDeviceNodeTypeOutput{in.Uid == kBeacon ? NodeType::kIndirect
                                                        : NodeType::kDirect};
    });
    dev_->OnLoadCacheSomeStatus([this](const model::LoadCacheSomeStatusInput&)
                                    -> Result<LoadCacheSomeStatusOutput> {
      return LoadCacheSomeStatusOutput{heartbeat_};
    });
    dev_->OnLoadGatewayStatus([this](const model::LoadGatewayStatusInput&)
                                  -> Result<LoadGatewayStatusOutput> {
      return LoadGatewayStatusOutput{gateway_};
    });
    dev_->OnLoadCacheSid(
        [this](const model::LoadCacheSidInput&) -> Result<LoadCacheSidOutput> {
          if (sid_error_) return *sid_error_;
          return LoadCacheSidOutput{sid_};
        });
  }

  std::vector<Sent> SentPackets() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  vek::Context ctx_;
  std::map<std::string, DeviceModel> models_;
  // The lookup callbacks read these fields at call time, so changing one affects the next send. As
  // they stand, the beacon is reachable.
  Json heartbeat_ = {{"ttl", 3}};
  std::string gateway_ = kGateway;
  int64_t sid_ = 107;
  std::optional<Error> sid_error_;
  std::shared_ptr<testing::FakeDevice> dev_;
  std::shared_ptr<testing::FakeDeviceCnt> cnt_;
  service::ScopedOverride<IDevice> scoped_dev_;
  service::ScopedOverride<IDeviceCnt> scoped_cnt_;
  std::mutex mu_;
  std::vector<Sent> sent_;               // guarded by mu_
  std::vector<Multicasted> multicasts_;  // guarded by mu_
  Status answer_;
  // Declared last so that it is destroyed first: the dispatchers use `mu_`, the vectors and
  // `answer_`, and must be uninstalled while these still exist.
  ScopedHandlers handlers_;
};

TEST_F(SenderTest, UnknownDeviceIsRefusedAndNothingSent) {
  Status s = Send(ctx_, NodeType::kNone, "0a0b0c0d0e0f", {{"Find", Json()}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInvalidParameter);
  EXPECT_EQ(s.error().message, "device 0a0b0c0d0e0f not exist");
  EXPECT_TRUE(SentPackets().empty());
}

TEST_F(SenderTest, DirectTargetGetsTheMessagesOnlyAndTheDispatcherResult) {
  answer_ = Error(Code::kOperationFailed, "publish failed");
  Status s = Send(ctx_, NodeType::kNone, kAnchor,
                  {{"Find", {{"duration", 5}}}, {"Restart", Json()}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "publish failed");
  auto sent = SentPackets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].node_type, NodeType::kDirect);
  EXPECT_EQ(sent[0].kind, DeviceType::kAnchor);
  EXPECT_EQ(sent[0].uid, kAnchor);
  // Comparing the whole packet also shows that a direct target gets no "ttl", "sid", "cnt" or
  // "uid", and that null data stays in the entry.
  EXPECT_EQ(sent[0].packet, Json::parse(R"({"messages": [
      {"name": "Find", "data": {"duration": 5}},
      {"name": "Restart", "data": null}]})"));
  EXPECT_TRUE(cnt_->Keys().empty());
}

TEST_F(SenderTest, IndirectTargetGoesThroughItsGatewayWithTheWireCounter) {
  // In these cases the wire value is the count modulo 255 plus 1: 254 gives 255, 255 wraps to 1
  // and 256 gives 2, so 0 is skipped.
  const struct {
    int64_t count;
    int64_t wire;
  } cases[] = {{254, 255}, {255, 1}, {256, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    cnt_->SetNext(c.count);
    ASSERT_TRUE(Send(ctx_, NodeType::kNone, kBeacon, {{"Call", Json()}}));
    const Sent sent = SentPackets().back();
    EXPECT_EQ(sent.node_type, NodeType::kIndirect);
    EXPECT_EQ(sent.kind, DeviceType::kGateway);
    EXPECT_EQ(sent.protocol, "gw");
    EXPECT_EQ(sent.uid, kGateway);
    EXPECT_EQ(sent.packet,
              (Json{{"messages", {{{"name", "Call"}, {"data", nullptr}}}},
                    {"ttl", 3},
                    {"sid", 107},
                    {"cnt", c.wire},
                    {"uid", kBeacon}}));
  }
  // One step for each of the three sends, under the target's uid and not the gateway's.
  EXPECT_EQ(cnt_->Keys(), std::vector<std::string>(3, kBeacon));
}

TEST_F(SenderTest, CounterErrorSendsOne) {
  // The failed counter counts as 0, which goes on the wire as 1; the send itself still succeeds.
  cnt_->Fail(Error(Code::kInternalError));
  ASSERT_TRUE(Send(ctx_, NodeType::kIndirect, kBeacon, {{"Call", Json()}}));
  EXPECT_EQ(SentPackets().back().packet["cnt"], 1);
}

TEST_F(SenderTest, IndirectTargetOutOfReach) {
  // Without ttl or gateway the send fails, while without a short id it succeeds and still sends
  // nothing. The last case keeps sid 107 beside the error, so its outcome must come from the
  // failed lookup, which adds a warning of its own.
  const struct {
    const char* what;
    Json heartbeat;
    std::string gateway;
    int64_t sid;
    std::optional<Error> sid_error;
    bool ok;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no heartbeat",
       Json(),
       kGateway,
       107,
       {},
       false,
       {"send b1b2c3d4e5f6, ttl = 0"}},
      {"ttl 0",
       {{"ttl", 0}},
       kGateway,
       107,
       {},
       false,
       {"send b1b2c3d4e5f6, ttl = 0"}},
      {"no gateway",
       {{"ttl", 3}},
       "",
       107,
       {},
       false,
       {"send b1b2c3d4e5f6, gateway uid is empty"}},
      {"sid 0",
       {{"ttl", 3}},
       kGateway,
       0,
       {},
       true,
       {"send b1b2c3d4e5f6, sid is 0"}},
      {"sid lookup fails",
       {{"ttl", 3}},
       kGateway,
       107,
       Error(Code::kInternalError, "store down"),
       true,
       {"信标 device b1b2c3d4e5f6, err store down",
        "send b1b2c3d4e5f6, sid is 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    heartbeat_ = c.heartbeat;
    gateway_ = c.gateway;
    sid_ = c.sid;
    sid_error_ = c.sid_error;
    vek::testing::ScopedLogCapture log;
    Status s = Send(ctx_, NodeType::kNone, kBeacon, {{"Call", Json()}});
    if (c.ok) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code, Code::kOperationFailed);
      EXPECT_EQ(s.error().message, "offline error");
    }
    for (const auto& w : c.warnings)
      EXPECT_TRUE(log.HasLine("warning " + w)) << log.Text();
    // Holds for the successful cases too; the list is not cleared between cases, so one stray
    // packet would also fail the later ones.
    EXPECT_TRUE(SentPackets().empty());
  }
}

TEST_F(SenderTest, PrefilledDeviceContextIsUsedWithoutLookups) {
  // No field is left empty, so no lookup has a reason to run; the explicit kIndirect below avoids
  // the node type lookup as well. The target is not in `models_` and would be refused if its model
  // were looked up.
  Context dc;
  dc.Sid = 139;
  dc.GatewayUid = "e1b2c3d4e5f6";
  dc.GatewayDeviceModel = DeviceModel{DeviceType::kGateway, "p"};
  dc.Ttl = 2;
  dc.DeviceModel = DeviceModel{DeviceType::kBeaconTag, ""};
  const vek::Context ctx = WithDeviceContext(ctx_, dc);
  ASSERT_TRUE(Get(ctx).has_value());
  EXPECT_EQ(Get(ctx)->GatewayUid, "e1b2c3d4e5f6");

  ASSERT_TRUE(Send(ctx, NodeType::kIndirect, "f1b2c3d4e5f6",
                   {{"OfferSid", {{"rid", 4}}}}));
  EXPECT_TRUE(dev_->Calls().empty());
  const Sent sent = SentPackets().back();
  EXPECT_EQ(sent.uid, "e1b2c3d4e5f6");
  EXPECT_EQ(sent.protocol, "p");
  EXPECT_EQ(sent.packet["ttl"], 2);
  EXPECT_EQ(sent.packet["sid"], 139);
  EXPECT_EQ(sent.packet["uid"], "f1b2c3d4e5f6");
}

TEST_F(SenderTest, GetIgnoresAValueOfAnotherType) {
  EXPECT_FALSE(Get(ctx_).has_value());
  EXPECT_FALSE(Get(ctx_.WithValue(kDeviceCtxKey, std::string("x"))));
}

TEST_F(SenderTest, FrequentNamesAreNotLoggedAcknowledgementsAre) {
  vek::testing::ScopedLogCapture log;
  ASSERT_TRUE(Send(ctx_, NodeType::kDirect, kAnchor,
                   {{"DoingUpgrade", Json()}, {"BackendHeartbeat", Json()}}));
  ASSERT_TRUE(SendAck(ctx_, NodeType::kNone, kTag, {"CallAck"}));
  ASSERT_TRUE(Send(ctx_, NodeType::kDirect, kAnchor,
                   {{"DoingUpgrade", Json()}, {"Find", Json()}}));
  // The third send mixes a quiet name with a logged one, so this also shows that names are
  // filtered one by one and not by message list.
  EXPECT_EQ(log.Text().find("DoingUpgrade"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("BackendHeartbeat"), std::string::npos);
  EXPECT_TRUE(log.HasLine("info 直连 标签 d1b2c3d4e5f6 send [CallAck] "))
      << log.Text();
  EXPECT_TRUE(log.HasLine("info 直连 基站 a1b2c3d4e5f6 send [Find] "));
  // A name from outside is cut for the line, whatever its length.
  const std::string unknown(5000, 'N');
  ASSERT_TRUE(Send(ctx_, NodeType::kDirect, kAnchor, {{unknown, Json()}}));
  // The list text is 5000 letters plus two brackets, 5002 bytes. The opening bracket takes one of
  // the kLogValueMax bytes kept, which leaves kLogValueMax - 1 letters before the cut.
  EXPECT_TRUE(log.HasLine("info 直连 基站 a1b2c3d4e5f6 send [" +
                          std::string(text::kLogValueMax - 1, 'N') +
                          "...(5002 bytes) "))
      << log.Text().substr(0, 600);
  auto sent = SentPackets();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].packet["messages"].size(), 2u);  // passed on all the same
  EXPECT_EQ(sent[1].packet, (Json{{"messages", {{{"name", "CallAck"}}}}}));
}

TEST_F(SenderTest, NoHandlerInstalledSendsNothingAndSucceeds) {
  // Replaces the fixture's dispatchers with none for this test; its destructor puts them back
  // before the fixture's own runs.
  ScopedHandlers none(nullptr, nullptr);
  EXPECT_TRUE(Send(ctx_, NodeType::kDirect, kAnchor, {{"Find", Json()}}));
  Status m = Multicast(ctx_, {}, DeviceType::kAnchor, "1", {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, Code::kInternalError);
}

TEST_F(SenderTest, MulticastCountsOnlyForBeaconGroups) {
  // The count of the anchor group is set but must stay unused, hence no key. For beacon groups the
  // same wrap as for single sends applies: 254 gives 255 under "2-0" and 255 gives 1 under "3-7".
  const struct {
    DeviceType group_type;
    std::string group_id;
    int64_t count;
    std::optional<int64_t> cnt;
    std::vector<std::string> keys;
  } cases[] = {
      {DeviceType::kAnchor, "0", 254, std::nullopt, {}},
      {DeviceType::kBeacon, "0", 254, 255, {"2-0"}},
      {DeviceType::kBeaconTag, "7", 255, 1, {"3-7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.group_type));
    // A fresh fake for each case, so that Keys() holds only this case's counts; the inner override
    // lasts for one iteration.
    cnt_ = std::make_shared<testing::FakeDeviceCnt>();
    service::ScopedOverride<IDeviceCnt> scoped(cnt_);
    cnt_->SetNext(c.count);
    ASSERT_TRUE(Multicast(ctx_, {WithUid(kTag), WithUid(kBeacon)}, c.group_type,
                          c.group_id, {{"Call", {{"duration", 5}}}}));
    // Held to the end of the iteration because `m` refers into the guarded vector.
    std::lock_guard lock(mu_);
    const Multicasted& m = multicasts_.back();
    EXPECT_EQ(m.uids, (std::vector<std::string>{kTag, kBeacon}));
    EXPECT_EQ(m.group_id, c.group_id);
    EXPECT_EQ(m.packet.contains("cnt"), c.cnt.has_value());
    if (c.cnt) {
      EXPECT_EQ(m.packet["cnt"], *c.cnt);
    }
    EXPECT_EQ(cnt_->Keys(), c.keys);
  }
}

// The dispatchers over the real encoders and a recording publisher.
class DispatchTest : public SenderTest {
 protected:
  // The base constructor has already installed the recording dispatchers; `real_` replaces them,
  // so packets go to the encoders and `sent_` stays empty.
  DispatchTest()
      : config_(std::make_shared<config::MemoryAdapter>(Json::object())),
        publisher_(std::make_shared<kx::testing::RecordingPublisher>()),
        scoped_publisher_(publisher_),
        real_(&kx::SendToEncoders, &kx::MulticastToEncoders) {}

  // Topics in order of publication, repeats kept, so comparing with a one-element list also checks
  // the number of publications.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& p : publisher_->Published()) out.push_back(p.topic);
    return out;
  }

  config::ScopedAdapter config_;
  std::shared_ptr<kx::testing::RecordingPublisher> publisher_;
  kx::ScopedPublisher scoped_publisher_;
  // Declared last and so removed first, before the publisher the encoders write to is taken away.
  ScopedHandlers real_;
};

TEST_F(DispatchTest, EachMessageGoesToItsEncoderAndTheLastResultWins) {
  publisher_->Answer(Error(Code::kOperationFailed, "broker gone"));
  // An anchor has a command for "Find" (published, failing) and no tag
  // parameters (nothing built, success).
  Status s = Send(ctx_, NodeType::kDirect, kAnchor,
                  {{"Find", {{"duration", 5}}}, {"WriteTagParam", Json()}});
  EXPECT_TRUE(s);
  // The publisher records a publication before it answers, so the failed "Find" is in the list.
  EXPECT_EQ(Topics(), std::vector<std::string>{kx::device_cmd_request::kTopic});

  // Clear drops the records but keeps the failing answer, so with the order reversed "Find" fails
  // last and its error is returned.
  publisher_->Clear();
  s = Send(ctx_, NodeType::kDirect, kAnchor,
           {{"WriteTagParam", Json()}, {"Find", {{"duration", 5}}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "broker gone");
}

TEST_F(DispatchTest, OtherNamesGoToTheTagDownlinkUnknownOnesAreDropped) {
  ASSERT_TRUE(Send(ctx_, NodeType::kDirect, kTag,
                   {{"ReadTagDeviceParam", Json()}, {"EnhancedMode", Json()}}));
  // A single topic for two messages: "EnhancedMode" is dropped without making the send fail.
  EXPECT_EQ(Topics(), std::vector<std::string>{kx::data_user2tag::kTopic});
}

TEST_F(DispatchTest, MulticastUpgradeFirmwarePublishesNothing) {
  EXPECT_TRUE(Multicast(ctx_, {WithUid(kTag)}, DeviceType::kTag, "0",
                        {{"UpgradeFirmware", {{"series", "x"}}}}));
  EXPECT_TRUE(Topics().empty());
  // The same path does publish for another name, so the empty list above is due to
  // "UpgradeFirmware" itself. The tag downlink is used although the group type is kAnchor.
  EXPECT_TRUE(Multicast(ctx_, {WithUid(kTag)}, DeviceType::kAnchor, "0",
                        {{"ReadTagDeviceParam", Json()}}));
  EXPECT_EQ(Topics(), std::vector<std::string>{kx::data_user2tag::kTopic});
}

}  // namespace
}  // namespace vek::iot::sender
