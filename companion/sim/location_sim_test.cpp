/*
 * Checks the simulated location engine by calling it directly with made-up clock values, so
 * minutes of schedule pass without waiting. Each test calls Start at time 0, then usually steps
 * Tick forward, often through Positions, which decodes the payloads and groups them by tag.
 * Parameter and call messages go in through Handle in encoded form, as they would arrive from a
 * broker. Time must not go back within one test, since the schedule inside the simulation moves on
 * with it.
 */
#include "companion/sim/location_sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"

namespace vek::companion::sim {
namespace {

using companion_program::SimOptions;
using location::TagPosDataMsg;

// Both clocks come from the same seconds: 1.5 gives 1,500,000,000 ns on the monotonic one and
// 1,700,000,001,500 ms of Unix time.
Now At(double seconds) {
  return {static_cast<int64_t>(seconds * kNsPerSecond),
          1'700'000'000'000 + static_cast<int64_t>(seconds * 1000)};
}

// Positions per tag id while running `sim` over [from, from + seconds).
std::map<uint64_t, std::vector<TagPosDataMsg>> Positions(LocationSim& sim,
                                                         double from,
                                                         double seconds) {
  std::map<uint64_t, std::vector<TagPosDataMsg>> out;
  // A tick yields at most one position per tag, so steps of 10 ms can count rates up to 100 per
  // second. The end is left out, which lets the next call carry on from there without counting it
  // twice.
  for (double t = from; t < from + seconds; t += 0.01) {
    for (const auto& m : sim.Tick(At(t))) {
      if (m.topic != kTopicTagPos) continue;
      auto p = Decode<TagPosDataMsg>(m.payload);
      EXPECT_TRUE(p);
      // EXPECT does not leave the function, so the result is tested again before the message is
      // used.
      if (p) out[p->id()].push_back(*p);
    }
  }
  return out;
}

std::string Encode(const google::protobuf::Message& m) {
  return MustValue(EncodeChecked(m));
}

TEST(LocationSimTest, SameSeedSameFirstHundredMessagesOfEachKind) {
  SimOptions o;
  o.rate = 2;
  LocationSim a(o), b(o);
  a.Start(At(0));
  b.Start(At(0));
  std::map<std::string, std::vector<std::string>> ma, mb;
  // The length is set by the rarest message: a heartbeat every 5 s gives exactly 100 in 500 s, at
  // 0, 5 and so on up to 495. Steps of 0.25 are exact in binary, so t gathers no rounding error.
  for (double t = 0; t < 500; t += 0.25) {
    for (const auto& m : a.Tick(At(t))) ma[m.topic].push_back(m.payload);
    for (const auto& m : b.Tick(At(t))) mb[m.topic].push_back(m.payload);
  }
  for (const char* topic : {kTopicTagPos, kTopicHeartbeat, kTopicAnchorLink}) {
    SCOPED_TRACE(topic);
    ASSERT_GE(ma[topic].size(), 100u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(ma[topic][i], mb[topic][i]) << i;
  }
}

TEST(LocationSimTest, PositionsCarryWhatTheConsoleReads) {
  SimOptions o;
  o.tags = 4;
  LocationSim sim(o);
  sim.Start(At(0));
  auto pos = Positions(sim, 0, 120);
  ASSERT_EQ(pos.size(), 4u);
  for (const auto& [id, list] : pos) {
    ASSERT_NE(sim.installation().FindTag(id), nullptr);
    ASSERT_EQ(list.size(), 120u);  // 1 Hz
    for (size_t i = 0; i < list.size(); ++i) {
      const TagPosDataMsg& m = list[i];
      EXPECT_EQ(m.seq(), i + 1);
      EXPECT_TRUE(m.valid());
      EXPECT_EQ(m.map_id(), kMapId);
      EXPECT_EQ(m.error_code(), 0u);
      ASSERT_TRUE(m.has_pos() && m.has_vel());
      EXPECT_GE(m.pos().x(), 0);
      EXPECT_LE(m.pos().x(), kAreaWidth);
      EXPECT_GE(m.pos().y(), 0);
      EXPECT_LE(m.pos().y(), kAreaHeight);
      EXPECT_LT(std::hypot(m.vel().x(), m.vel().y()), 3);
      // Upper triangle of a 6 x 6 matrix: 6 + 5 + 4 + 3 + 2 + 1 = 21 entries, with the first and
      // last on the diagonal.
      ASSERT_EQ(m.covariances_size(), 21);
      EXPECT_GT(m.covariances(0), 0);
      EXPECT_GT(m.covariances(20), 0);
      ASSERT_EQ(m.anchors_size(), 4);
      for (const auto& [aid, a] : m.anchors()) {
        ASSERT_NE(sim.installation().FindAnchor(aid), nullptr);
        for (float v : {a.rssi_rx(), a.rssi_fp(), a.fp_index(), a.fp_to_peak(),
                        a.mc(), a.rx_rate(), a.clock_offset()})
          EXPECT_TRUE(std::isfinite(v));
        // The 0.5 m distance floor holds the strongest reading, jitter included, near -53, and it
        // would take some 89 m to reach -100.
        EXPECT_LT(a.rssi_rx(), -50);
        EXPECT_GT(a.rssi_rx(), -100);
        EXPECT_GT(a.rx_rate(), 0);
        EXPECT_LE(a.rx_rate(), 1);
      }
      ASSERT_EQ(m.ddoas_size(), 3);
      EXPECT_TRUE(m.user_data().empty());
    }
  }
}

TEST(LocationSimTest, TagParametersChangeTheRate) {
  LocationSim sim(SimOptions{});
  sim.Start(At(0));
  const uint64_t fast = sim.installation().tags()[0].id;
  const uint64_t other = sim.installation().tags()[1].id;
  auto before = Positions(sim, 0, 10);
  EXPECT_EQ(before[fast].size(), 10u);

  data_sync_msg::ParamMsg param;
  param.set_type(data_sync_msg::ParamMsg::TAG_PARAM);
  (*param.mutable_tags())[fast].set_frequency(5);
  ASSERT_TRUE(sim.Handle(kTopicParam, Encode(param), At(10)));
  auto after = Positions(sim, 10, 10);
  // The new period starts at the time of the message, so the first fast position is due at 10.2 s
  // and the fiftieth at 20.0, right on the end of the window; hence the tolerance of 1.
  EXPECT_NEAR(static_cast<double>(after[fast].size()), 50, 1);
  EXPECT_EQ(after[other].size(), 10u);
  // The sequence goes on without a gap.
  EXPECT_EQ(after[fast].front().seq(), before[fast].back().seq() + 1);

  // A rate of 0 is no rate: the default again.
  (*param.mutable_tags())[fast].set_frequency(0);
  ASSERT_TRUE(sim.Handle(kTopicParam, Encode(param), At(20)));
  EXPECT_NEAR(static_cast<double>(Positions(sim, 20, 10)[fast].size()), 10, 1);
}

TEST(LocationSimTest, CallsAreAcknowledgedInTheNextPosition) {
  LocationSim sim(SimOptions{});
  sim.Start(At(0));
  const auto& tags = sim.installation().tags();
  const struct {
    uint32_t type;
    std::string data;
    bool acked;
  } cases[] = {
      {kDownlinkCall, std::string(1, '\x45'), true},
      {kDownlinkCall | 0x400, std::string(1, '\x45'), true},  // flags
      {kDownlinkExtent, std::string{5, 1, 2}, true},          // extent call
      {kDownlinkExtent, std::string{6}, false},               // extent cancel
      {kDownlinkExtent, "", false},
      {3, "", false},  // cancel call
      {0, "abc", false},
  };
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    data_sync_msg::DeviceUserDataMsg m;
    m.set_type(c.type);
    m.set_data(c.data);
    m.add_ids(tags[1].id);
    m.add_ids(tags[2].id);
    m.add_ids(0x777);  // not ours
    // The call goes in before the window's first tick, so the first position of an addressed tag
    // must carry the acknowledgement, and the second shows that it is not repeated.
    ASSERT_TRUE(sim.Handle(kTopicUserData, Encode(m), At(t)));
    auto pos = Positions(sim, t, 2);
    t += 2;
    for (size_t i = 0; i < 3; ++i) {
      const auto& list = pos[tags[i].id];
      ASSERT_EQ(list.size(), 2u);
      // Tag 0 is not among the addressed ids and serves as the control.
      const bool want = c.acked && i > 0;
      EXPECT_EQ(list[0].user_data(), want ? CallAckUserData() : "") << i;
      EXPECT_EQ(list[1].user_data(), "") << i;
    }
  }
  // The header: code 3 ("CallAck") in the low bits of bytes 2..4, length 0.
  EXPECT_EQ(CallAckUserData(), std::string({0, 0, 3, 0, 0}));
}

TEST(LocationSimTest, MapParametersMoveAnchors) {
  LocationSim sim(SimOptions{});
  sim.Start(At(0));
  const uint64_t a0 = sim.installation().anchors()[0].id;
  data_sync_msg::ParamMsg param;
  param.set_type(data_sync_msg::ParamMsg::ALL);
  // ApplyParam goes through every map whatever its id, so the key 1 has no influence on the
  // result.
  auto& anchors = *(*param.mutable_maps())[1].mutable_anchors();
  auto* p = anchors[a0].mutable_pos();
  p->set_x(1);
  p->set_y(2);
  p->set_z(3);
  anchors[0x999].mutable_pos()->set_x(5);       // unknown: ignored
  anchors[sim.installation().anchors()[1].id];  // no position: kept
  ASSERT_TRUE(sim.Handle(kTopicParam, Encode(param), At(0)));
  EXPECT_EQ(sim.installation().anchors()[0].pos, (Vec3{1, 2, 3}));
  EXPECT_EQ(sim.installation().anchors()[1].pos,
            (Vec3{kAreaWidth, 0, kAnchorHeight}));
}

TEST(LocationSimTest, LinksBetweenEveryPairAndAHeartbeat) {
  LocationSim sim(SimOptions{});
  sim.Start(At(0));
  int beats = 0;
  std::map<std::pair<uint64_t, uint64_t>, int> links;
  for (double t = 0; t < 10; t += 0.5) {
    for (const auto& m : sim.Tick(At(t))) {
      if (m.topic == kTopicHeartbeat) {
        auto hb = Decode<data_sync_msg::ServiceHeartbeatMsg>(m.payload);
        ASSERT_TRUE(hb);
        EXPECT_EQ(hb->role(), data_sync_msg::SERVICE_LOCATION);
        ++beats;
      } else if (m.topic == kTopicAnchorLink) {
        auto l = Decode<location::AnchorLinkInfoMsg>(m.payload);
        ASSERT_TRUE(l);
        EXPECT_NE(l->tx_id(), l->rx_id());
        EXPECT_TRUE(std::isfinite(l->dis()));
        EXPECT_GT(l->dis(), 9.9);  // the corners are 10 m and more apart
        ++links[{l->tx_id(), l->rx_id()}];
      }
    }
  }
  EXPECT_EQ(beats, 2);  // 0 and 5 s
  // Four anchors make 4 x 3 = 12 ordered pairs; each direction is a link of its own.
  EXPECT_EQ(links.size(), 12u);
  for (const auto& [pair, n] : links) EXPECT_EQ(n, 2);  // 1 and 6 s
}

}  // namespace
}  // namespace vek::companion::sim
