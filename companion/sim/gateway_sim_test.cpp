/*
 * Drives the simulated gateway with made-up times and encoded protobuf requests, and checks the
 * messages it returns. Time enters only as an argument, so no test waits: it either ticks the
 * simulation forward and sorts the batches by topic, or hands over one request and decodes the
 * answer. The fixture holds one simulation with default options, already started at time 0, and
 * its helpers send a command and read an anchor's info back. Tests that need another seed or tag
 * count build their own instances and start them before the first tick.
 */
#include "companion/sim/gateway_sim.h"

#include <gtest/gtest.h>

#include <map>

#include "messages/encode.h"
#include "messages/gateway_msg.pb.h"

namespace vek::companion::sim {
namespace {

using companion_program::SimOptions;
using data_sync_msg::DeviceCmdRequestMsg;
using data_sync_msg::DeviceCmdRespMsg;
using data_sync_msg::StatusMsg;

// The host is a dotted IPv4 address, so an anchor reports it as a number in "ip" and leaves
// "domain" empty; the device info test relies on that.
constexpr char kBroker[] = "127.0.0.1:1885";

// Both clocks come from the same `seconds`, so they cannot drift apart: At(0.5) is half a second
// in nanoseconds, paired with 1'700'000'000'500 in milliseconds.
Now At(double seconds) {
  return {static_cast<int64_t>(seconds * kNsPerSecond),
          1'700'000'000'000 + static_cast<int64_t>(seconds * 1000)};
}

// Returns a value, so it cannot use ASSERT, which needs a void function. A payload that does not
// decode is recorded as a failure and an empty message is returned, which lets the caller go on
// without a crash.
template <typename M>
M Parse(const Outgoing& o) {
  auto m = Decode<M>(o.payload);
  EXPECT_TRUE(m) << o.topic;
  return m ? *m : M();
}

std::string Encode(const google::protobuf::Message& m) {
  return MustValue(EncodeChecked(m));
}

// Runs `sim` from 0 to `seconds` in steps of `step` and gathers everything.
Batch RunFor(Simulation& sim, double from, double seconds, double step = 0.5) {
  Batch all;
  // The end is excluded, so a caller who wants the last instant asks for a little more: 0 to 60.5
  // in steps of 0.5 ticks 121 times, the last at 60. Steps of 0.5 and 1 are exact in binary and
  // add up without error.
  for (double t = from; t < from + seconds; t += step) {
    Batch b = sim.Tick(At(t));
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// Payloads keep their order of publication within a topic, so the n-th message of two runs can be
// compared directly.
std::map<std::string, std::vector<std::string>> ByTopic(const Batch& batch) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& m : batch) out[m.topic].push_back(m.payload);
  return out;
}

class GatewaySimTest : public ::testing::Test {
 protected:
  GatewaySimTest() : sim_(SimOptions{}, kBroker) { sim_.Start(At(0)); }

  // The answers to one command.
  Batch Send(const DeviceCmdRequestMsg& req, double t = 1) {
    // A failed Handle is recorded here and becomes an empty batch. A command that the gateway
    // ignores must therefore still succeed, with no messages in it.
    auto out = sim_.Handle(kTopicCmdRequest, Encode(req), At(t));
    EXPECT_TRUE(out) << out.error().ToString();
    return out ? *out : Batch{};
  }
  uint64_t anchor(size_t i = 0) const {
    return sim_.installation().anchors()[i].id;
  }
  uint64_t tag(size_t i = 0) const { return sim_.installation().tags()[i].id; }
  // Sends at the default time of 1 s even when the test has ticked beyond it, so it suits only
  // requests whose answer depends on stored state and not on the time.
  DeviceCmdRespMsg ReadInfo(uint64_t id) {
    DeviceCmdRequestMsg req;
    req.set_type(data_sync_msg::COMMAND_ANCHOR_READ_INFO);
    req.mutable_anchor()->set_id(id);
    Batch b = Send(req);
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? DeviceCmdRespMsg() : Parse<DeviceCmdRespMsg>(b[0]);
  }

  GatewaySim sim_;
};

TEST_F(GatewaySimTest, SameSeedSameFirstHundredMessagesOfEachKind) {
  SimOptions o;
  o.tags = 5;
  GatewaySim a(o, kBroker), b(o, kBroker);
  a.Start(At(0));
  b.Start(At(0));
  // Status is the rarest topic and sets the length of the run: two reports every 30 s, at 0, 30,
  // ..., 1590, make 54 * 2 = 108 messages, just over the 100 compared.
  auto ma = ByTopic(RunFor(a, 0, 1600, 1)), mb = ByTopic(RunFor(b, 0, 1600, 1));
  for (const char* topic :
       {kTopicHeartbeat, kTopicStatus, kTopicCcp, kTopicDiag}) {
    SCOPED_TRACE(topic);
    ASSERT_GE(ma[topic].size(), 100u);
    ASSERT_GE(mb[topic].size(), 100u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(ma[topic][i], mb[topic][i]) << i;
  }
  // The seed decides the anchor ids, and CCP messages carry the sender's id, so the two runs must
  // differ on this topic.
  o.seed = 2;
  GatewaySim c(o, kBroker);
  c.Start(At(0));
  EXPECT_NE(ByTopic(RunFor(c, 0, 1600, 1))[kTopicCcp], ma[kTopicCcp]);
}

// Counts one minute of traffic by topic and sender. Since 0 and 60 are both ticked, a message with
// period p that is due at the start appears 60 / p + 1 times.
TEST_F(GatewaySimTest, PublishesOnItsSchedule) {
  // 60 s from the start, both ends included.
  Batch all = RunFor(sim_, 0, 60.5);
  std::map<int, int> beats;  // role -> count
  std::map<uint64_t, int> anchor_beats;
  std::map<uint64_t, uint32_t> last_ccp;
  int ccp = 0, diag = 0, status = 0;
  std::vector<float> power;
  for (const auto& m : all) {
    if (m.topic == kTopicHeartbeat) {
      auto hb = Parse<data_sync_msg::ServiceHeartbeatMsg>(m);
      ++beats[hb.role()];
      if (hb.role() == data_sync_msg::SERVICE_ANCHOR)
        ++anchor_beats[hb.anchor_id()];
    } else if (m.topic == kTopicCcp) {
      auto c = Parse<gateway::CcpTrxMsg>(m);
      // An anchor not seen before reads as 0 in the map, so its first count must already be 1 or
      // more.
      EXPECT_GT(c.ccp_cnt(), last_ccp[c.tx_id()]) << "CCP counts rise";
      last_ccp[c.tx_id()] = c.ccp_cnt();
      ++ccp;
    } else if (m.topic == kTopicDiag) {
      ++diag;
    } else if (m.topic == kTopicStatus) {
      auto s = Parse<StatusMsg>(m);
      EXPECT_NE(s.type(), StatusMsg::ALL) << "ALL only answers a request";
      if (s.type() == StatusMsg::TAG_STATUS) {
        ASSERT_EQ(s.tags().size(), 3u);
        const auto& t = s.tags().at(tag());
        EXPECT_TRUE(t.is_moving());
        // Collects the first tag's charge, one entry per tag report, in order of time.
        power.push_back(t.battery_info().power());
      } else {
        EXPECT_EQ(s.anchors().size(), 4u);
      }
      ++status;
    }
  }
  EXPECT_EQ(beats[data_sync_msg::SERVICE_GATEWAY], 13);  // 0, 5, ..., 60
  EXPECT_EQ(anchor_beats.size(), 4u);
  // One beat every 10 s, both ends included: 60 / 10 + 1 = 7 for each anchor.
  for (const auto& [id, n] : anchor_beats) EXPECT_EQ(n, 7) << id;
  EXPECT_EQ(ccp, 4 * 60);    // 1, 2, ..., 60
  EXPECT_EQ(diag, 4 * 7);    // 0, 10, ..., 60
  EXPECT_EQ(status, 2 * 3);  // 0, 30, 60
  ASSERT_EQ(power.size(), 3u);
  // The charge must fall strictly between the reports at 0, 30 and 60 s, so a battery that stands
  // still fails here.
  EXPECT_GT(power[0], power[1]);
  EXPECT_GT(power[1], power[2]);
}

TEST_F(GatewaySimTest, EveryCommandIsAnsweredWithItsTypeAndId) {
  using data_sync_msg::CommandType;
  // `answer` differs from `type` in one row: a read of the local address is answered with the
  // WRITE_LOCAL_ADDR type. Whoever matches answers to requests has to allow for that.
  const struct {
    CommandType type;
    bool to_tag;
    CommandType answer;
  } cases[] = {
      {data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR, false,
       data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR},
      {data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE, false,
       data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE},
      {data_sync_msg::COMMAND_ANCHOR_CONTROL_LED, false,
       data_sync_msg::COMMAND_ANCHOR_CONTROL_LED},
      {data_sync_msg::COMMAND_ANCHOR_READ_INFO, false,
       data_sync_msg::COMMAND_ANCHOR_READ_INFO},
      {data_sync_msg::COMMAND_ANCHOR_ENABLE, false,
       data_sync_msg::COMMAND_ANCHOR_ENABLE},
      {data_sync_msg::COMMAND_ANCHOR_READ_LOCAL_ADDR, false,
       data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR},
      {data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR, false,
       data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR},
      {data_sync_msg::COMMAND_TAG_READ_INFO, true,
       data_sync_msg::COMMAND_TAG_READ_INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each command goes once to the last device of the default installation (4 anchors, 3 tags)
    // and once to an id that no device has.
    for (uint64_t id : {c.to_tag ? tag(2) : anchor(3), uint64_t{0x1234}}) {
      DeviceCmdRequestMsg req;
      req.set_type(c.type);
      if (c.to_tag) {
        req.mutable_tag()->set_id(id);
      } else {
        req.mutable_anchor()->set_id(id);
      }
      Batch out = Send(req);
      if (id == 0x1234) {
        EXPECT_TRUE(out.empty()) << "no answer for a device we do not have";
        continue;
      }
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].topic, kTopicCmdResp);
      auto resp = Parse<DeviceCmdRespMsg>(out[0]);
      EXPECT_EQ(resp.type(), c.answer);
      EXPECT_EQ(c.to_tag ? resp.tag().id() : resp.anchor().id(), id);
    }
  }
  // Commands the gateway does not take, and one to the tag of another type.
  for (int type : {4, 8, 32, 36}) {
    DeviceCmdRequestMsg req;
    req.set_type(static_cast<CommandType>(type));
    // Both ids belong to real devices, so an empty answer can only be due to the command type and
    // not to an unknown id.
    req.mutable_anchor()->set_id(anchor());
    req.mutable_tag()->set_id(tag());
    EXPECT_TRUE(Send(req).empty()) << type;
  }
}

// Reads, writes and rereads the settings of one anchor. The steps share the fixture's state, so
// the reads before a write must stay ahead of it.
TEST_F(GatewaySimTest, DeviceInfoAndNetworkSettings) {
  DeviceCmdRespMsg r = ReadInfo(anchor(1));
  const auto& info = r.anchor().info();
  EXPECT_EQ(info.hardware_series(), "1");
  EXPECT_EQ(info.version().series(), "1");
  EXPECT_EQ(info.version().version(), kAnchorVersion);
  // Before any write the anchor reports the broker it was given.
  ASSERT_TRUE(info.has_target_addr());
  EXPECT_EQ(info.target_addr().ip(), 0x0100007Fu);
  EXPECT_EQ(info.target_addr().port(), 1885u);
  EXPECT_EQ(info.target_addr().domain(), "");
  // Addresses count up from 101 by index, so the anchor at index 1 has 102.
  EXPECT_EQ(info.ip(), "192.168.1.102");
  EXPECT_EQ(info.mac(), sim_.installation().anchors()[1].mac);

  DeviceCmdRequestMsg write;
  write.set_type(data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR);
  write.mutable_anchor()->set_id(anchor(1));
  auto* addr =
      write.mutable_anchor()->mutable_write_gateway_addr()->mutable_address();
  addr->set_domain("console.lan");
  addr->set_port(31006);
  ASSERT_EQ(Send(write).size(), 1u);
  DeviceCmdRespMsg after = ReadInfo(anchor(1));
  EXPECT_EQ(after.anchor().info().target_addr().domain(), "console.lan");
  EXPECT_EQ(after.anchor().info().target_addr().port(), 31006u);
  // The other anchor still reports the broker's port, which shows that a written address is kept
  // per anchor and not for the whole gateway.
  EXPECT_EQ(ReadInfo(anchor(0)).anchor().info().target_addr().port(), 1885u);

  DeviceCmdRequestMsg read_net;
  read_net.set_type(data_sync_msg::COMMAND_ANCHOR_READ_LOCAL_ADDR);
  read_net.mutable_anchor()->set_id(anchor(1));
  // at(0) throws when there is no answer, which fails the test instead of reading beyond an empty
  // batch.
  auto net = Parse<DeviceCmdRespMsg>(Send(read_net).at(0));
  EXPECT_EQ(net.anchor().local_addr().ip(), "192.168.1.102");
  EXPECT_TRUE(net.anchor().local_addr().use_dhcp());

  DeviceCmdRequestMsg write_net;
  write_net.set_type(data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR);
  write_net.mutable_anchor()->set_id(anchor(1));
  auto* local = write_net.mutable_anchor()->mutable_write_local_addr();
  local->set_ip("10.0.0.7");
  local->set_mac("a1:b2:c3:d4:e5:f6");
  local->set_subnet("255.0.0.0");
  local->set_use_dhcp(false);
  local->set_customize_mac(true);
  auto echoed = Parse<DeviceCmdRespMsg>(Send(write_net).at(0));
  // Comparing the serialized bytes covers every field that was set, including those not checked
  // one by one below.
  EXPECT_EQ(echoed.anchor().local_addr().SerializeAsString(),
            local->SerializeAsString());
  net = Parse<DeviceCmdRespMsg>(Send(read_net).at(0));
  EXPECT_EQ(net.anchor().local_addr().ip(), "10.0.0.7");
  // The device info has to follow the written local address too; the two answers must not hold
  // separate copies of the ip.
  EXPECT_EQ(ReadInfo(anchor(1)).anchor().info().ip(), "10.0.0.7");

  DeviceCmdRequestMsg tag_info;
  tag_info.set_type(data_sync_msg::COMMAND_TAG_READ_INFO);
  tag_info.mutable_tag()->set_id(tag());
  auto t = Parse<DeviceCmdRespMsg>(Send(tag_info).at(0));
  EXPECT_EQ(t.tag().info().hardware_series(), "3");
  EXPECT_EQ(t.tag().info().version().series(), "3");
  EXPECT_EQ(t.tag().info().version().version(), kTagVersion);
}

TEST_F(GatewaySimTest, StatusOfEverythingOnlyOnRequest) {
  // Lets the batteries drain for a while before the charge is checked. The batches are dropped,
  // since only the answer to the request matters here.
  RunFor(sim_, 0, 31);
  auto out = sim_.Handle(kTopicStatusRequest, "", At(31));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  auto s = Parse<StatusMsg>((*out)[0]);
  EXPECT_EQ(s.type(), StatusMsg::ALL);
  EXPECT_EQ(s.anchors().size(), 4u);
  EXPECT_EQ(s.tags().size(), 3u);
  for (const auto& [id, t] : s.tags()) {
    EXPECT_GT(t.battery_info().power(), 0);
    EXPECT_LE(t.battery_info().power(), 1);
  }
  // The presence of the field is tested, not its value: without a firmware run it is left unset,
  // and a 0 would count as a run in progress.
  for (const auto& [id, a] : s.anchors())
    EXPECT_FALSE(a.has_firmware_update_progress());
}

// Follows one anchor through an upgrade. The scheduled status reports come at 0 and 30 s, so after
// the tick at 0 the anchor reports seen up to 8 s stem from the run itself.
TEST_F(GatewaySimTest, AnchorFirmwareRunReportsProgressThenTheNewVersion) {
  DeviceCmdRequestMsg req;
  req.set_type(data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE);
  req.mutable_anchor()->set_id(anchor(2));
  auto* v = req.mutable_anchor()->mutable_write_firmware()->mutable_version();
  v->set_series("1");
  v->set_version("2.0.0");
  (void)sim_.Tick(At(0));  // the first status reports go out
  ASSERT_EQ(Send(req, 0.5).size(), 1u);

  std::vector<float> progress;
  // A run needs 1 / 0.25 = 4 steps of one second. Eight ticks leave room to notice a report that
  // comes after the end.
  for (int s = 1; s <= 8; ++s) {
    // The repeated request is answered like the first but must leave the progress alone; a restart
    // would put a second 0.25 into the sequence checked below.
    if (s == 2) {
      ASSERT_EQ(Send(req, s).size(), 1u);  // repeated: no restart
    }
    for (const auto& m : sim_.Tick(At(s))) {
      if (m.topic != kTopicStatus) continue;
      auto st = Parse<StatusMsg>(m);
      if (st.type() != StatusMsg::ANCHOR_STATUS) continue;
      for (const auto& [id, a] : st.anchors()) {
        if (!a.has_firmware_update_progress()) continue;
        EXPECT_EQ(id, anchor(2));
        progress.push_back(a.firmware_update_progress());
      }
    }
  }
  // Multiples of 0.25 are exact in a float, so plain equality is enough here.
  EXPECT_EQ(progress, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(ReadInfo(anchor(2)).anchor().info().version().version(), "2.0.0");
  EXPECT_EQ(ReadInfo(anchor(1)).anchor().info().version().version(),
            kAnchorVersion);
}

// A run for the tags is started at the gateway, which answers BEGIN at once. Progress then arrives
// as further command answers for each anchor, not as status reports, and a single END closes the
// run.
TEST_F(GatewaySimTest, TagFirmwareRunThroughEveryAnchor) {
  DeviceCmdRequestMsg req;
  req.set_type(data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE);
  req.mutable_tag()->set_id(0);  // addressed to the gateway
  auto* wf = req.mutable_tag()->mutable_write_firmware();
  wf->mutable_version()->set_series("3");
  wf->mutable_version()->set_version("1.1.0");
  wf->set_loop_count(3);
  Batch first = Send(req, 0.5);
  ASSERT_EQ(first.size(), 1u);
  auto begin = Parse<DeviceCmdRespMsg>(first[0]);
  EXPECT_EQ(begin.type(), data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE);
  EXPECT_EQ(begin.tag().id(), 0u);
  EXPECT_TRUE(begin.tag().write_firmware().success());
  EXPECT_EQ(begin.tag().write_firmware().step(),
            anchor_tag_common::TagCmdResp::WriteFirmware::BEGIN);
  EXPECT_EQ(begin.tag().write_firmware().anchor_id(), 0u);

  std::map<uint64_t, std::vector<float>> per_anchor;
  int ends = 0;
  for (int s = 1; s <= 8; ++s) {
    for (const auto& m : sim_.Tick(At(s))) {
      if (m.topic != kTopicCmdResp) continue;
      auto r = Parse<DeviceCmdRespMsg>(m);
      const auto& w = r.tag().write_firmware();
      EXPECT_TRUE(w.success());
      // An anchor id of 0 marks the gateway's own message. No anchor can be mistaken for it,
      // because generated ids are never 0.
      if (w.anchor_id() == 0) {
        EXPECT_EQ(w.step(), anchor_tag_common::TagCmdResp::WriteFirmware::END);
        ++ends;
      } else {
        per_anchor[w.anchor_id()].push_back(w.progress());
      }
    }
  }
  EXPECT_EQ(ends, 1);
  ASSERT_EQ(per_anchor.size(), 4u);
  // Every anchor reports four steps although loop_count is 3, so the loop count does not multiply
  // the reports.
  for (const auto& [id, p] : per_anchor)
    EXPECT_EQ(p, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f})) << id;
  // The request named no single tag, so this tag's new version shows that the run reaches tags
  // that were not addressed by id.
  EXPECT_EQ(sim_.VersionOf(tag(1)), "1.1.0");
}

TEST_F(GatewaySimTest, MalformedPayloadsAreCodedErrors) {
  for (const char* topic :
       {kTopicCmdRequest, kTopicStatusRequest, kTopicParam, kTopicUserData}) {
    // Each 0xff byte says that the varint goes on, so the first field key never ends and the bytes
    // fail to parse as any message type.
    auto out = sim_.Handle(topic, "\xff\xff\xff", At(1));
    ASSERT_FALSE(out) << topic;
    EXPECT_EQ(out.error().code, Code::kInvalidParameter);
  }
}

}  // namespace
}  // namespace vek::companion::sim
