/*
 * Sends whole events through the proximity positioning on a fake clock, with tables built by the
 * real feature reader, so a check covers loading, averaging, voting and placing together. The
 * fixture loads two areas, and its helper Hear sends one event, checks the result code against the
 * placement and then moves the clock. Every Hear therefore builds on the votes of earlier ones in
 * the same test. A test that needs a second fresh start lets the clock jump or sets the counter
 * back.
 */
#include "internal/location/logic/zero_dim.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/testing/log_capture.h"
#include "utility/device/pos_anchors.h"
#include "utility/device/uid.h"

namespace vek::location {
namespace {

using std::chrono::milliseconds;

// `row` is the number that the reader's warnings name, and `map` is the console map id, which the
// reader turns into the engine number by the table passed beside the features.
MapFeature Feature(uint32_t row, uint32_t map, Json props) {
  MapFeature f;
  f.Id = row;
  f.MapId = map;
  f.Type = kFeatureTypeZeroDim;
  f.Properties = std::move(props);
  return f;
}

// Area 1 on map 30 (engine number 3): a 10 m stretch along y, anchor "pa".
// Area 2 on map 40 (engine number 4): one point, anchor "pb". "x" marks no
// area.
class ZeroDimTest : public ::testing::Test {
 protected:
  // Console ids and engine numbers differ, so a placement carrying 30 instead of 3 would fail the
  // map checks.
  ZeroDimTest() {
    zd_.Load(ReadZeroDimFeatures(
        {Feature(1, 30,
                 {{"id", 1},
                  {"anchorUids", {"pa"}},
                  {"points", {{0, 0}, {0, 10}}}}),
         Feature(2, 40,
                 {{"id", 2}, {"anchorUids", {"pb"}}, {"points", {{5, 5}}}})},
        {{30, 3}, {40, 4}}));
  }

  // One event of tag t hearing `anchors` (uid, rssiRx); the clock then
  // moves by `step`.
  std::optional<ZeroDimPlacement> Hear(
      std::vector<std::pair<std::string, double>> anchors,
      milliseconds step = milliseconds(100), int64_t err_code = 0,
      int64_t* result = nullptr) {
    Json list = Json::array();
    for (const auto& [u, r] : anchors)
      list.push_back({{"uid", u}, {"rssiRx", r}});
    std::optional<ZeroDimPlacement> placed;
    // The counter rises before each call, giving 1, 2, 3 and so on; a repeated test step must not
    // send a lower one, as that resets the tag.
    const int64_t r = zd_.processZeroDim(
        ctx_, "t", {{"cnt", ++cnt_}, {"anchors", list}}, err_code, placed);
    if (result) *result = r;
    // A placement turns the incoming code into 0; without one the code must come back unchanged.
    EXPECT_EQ(r, placed ? 0 : err_code);
    // Moved after the event, so `step` is the gap before the next event, not before this one.
    clock_.Advance(step);
    return placed;
  }

  Context ctx_;
  FakeClock clock_;
  // Holds a reference to clock_, which must stay declared above it to be built earlier and
  // destroyed later.
  ZeroDim zd_{clock_};
  int64_t cnt_ = 0;
};

// Nothing is loaded, so the switch is off: code 7 passes through and no tag state is made.
TEST(ZeroDimOffTest, LeavesTheEventAlone) {
  FakeClock clock;
  ZeroDim zd(clock);
  std::optional<ZeroDimPlacement> placed;
  const Json data = {{"anchors", {{{"uid", "pa"}, {"rssiRx", -40}}}}};
  EXPECT_EQ(zd.processZeroDim(Context(), "t", data, 7, placed), 7);
  EXPECT_FALSE(placed);
  EXPECT_FALSE(zd.HasTag("t"));
}

TEST_F(ZeroDimTest, FiveVotesPlaceAtTheFirstPoint) {
  // Four equal votes are already more than three, yet nothing is placed until the window of five
  // is full.
  for (int i = 0; i < 4; ++i) {
    int64_t r = -1;
    EXPECT_FALSE(Hear({{"pa", -50}, {"x", -90}}, milliseconds(100), 2, &r));
    EXPECT_EQ(r, 2);  // an unpositioned event stays unpositioned
  }
  auto placed = Hear({{"pa", -50}, {"x", -90}});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->map_id, 3u);
  EXPECT_EQ(placed->pos, (std::vector<double>{0, 0, 1.2}));
}

TEST_F(ZeroDimTest, AWinnerNeedsMoreThanThreeVotes) {
  const struct {
    const char* name;
    std::vector<std::string> votes;
    std::optional<uint32_t> map;
  } cases[] = {
      {"4:1", {"pa", "pa", "pb", "pa", "pa"}, 3},
      {"1:4", {"pb", "pa", "pb", "pb", "pb"}, 4},
      {"3:2", {"pa", "pb", "pa", "pb", "pa"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps rising across the cases, so this pause alone drops the votes of the case
    // before.
    clock_.Advance(std::chrono::seconds(10));  // a fresh start
    std::optional<ZeroDimPlacement> last;
    for (const auto& v : c.votes) last = Hear({{v, -40}});
    ASSERT_EQ(last.has_value(), c.map.has_value());
    if (c.map) {
      EXPECT_EQ(last->map_id, *c.map);
    }
  }
}

TEST_F(ZeroDimTest, TheStrongestIsTheLargestMean) {
  // Means over the window: pb's -41 stays below pa's -40.9 only by a little.
  std::optional<ZeroDimPlacement> last;
  // Constant levels make each mean equal its sample, so pa leads by 0.05. Rounded to whole numbers
  // both would be -41, and the tie would go to pb, which is heard first.
  for (int i = 0; i < 5; ++i) last = Hear({{"pb", -41}, {"pa", -40.95}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->map_id, 3u);
  // Equal means: the first heard counts as the strongest.
  clock_.Advance(std::chrono::seconds(10));
  for (int i = 0; i < 5; ++i) last = Hear({{"pb", -40}, {"pa", -40}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->map_id, 4u);
}

TEST_F(ZeroDimTest, StayingAdvancesAlongTheStretch) {
  for (int i = 0; i < 4; ++i) Hear({{"pa", -40}});
  // The fifth vote places the tag at y = 0, and the second that follows is what the first event of
  // the loop below advances by.
  ASSERT_TRUE(Hear({{"pa", -40}}, std::chrono::seconds(1)));
  std::vector<double> ys;
  for (int i = 0; i < 14; ++i) {
    auto p = Hear({{"pa", -40}}, std::chrono::seconds(1));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pos[0], 0);
    EXPECT_EQ(p->pos[2], 1.2);
    ys.push_back(p->pos[1]);
  }
  // Twelve steps of 0.8 m reach 9.6. The thirteenth would reach 10.4 but stops at the second
  // point, hence the exact 10 from there on.
  for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(ys[i], 0.8 * (i + 1), 1e-9);
  EXPECT_EQ(ys[12], 10);
  EXPECT_EQ(ys[13], 10);
}

TEST_F(ZeroDimTest, LeavingPlacesOnceMoreAndForgetsTheTag) {
  for (int i = 0; i < 5; ++i) Hear({{"pa", -40}});
  for (int i = 0; i < 3; ++i) {
    // The first -60 sample lowers pa's mean from -40 to -44, below x, so each of these events
    // votes for no area. After three of them the window holds two votes for area 1 and three for
    // none, which is not yet more than three.
    auto p = Hear({{"x", -40}, {"pa", -60}});
    ASSERT_TRUE(p);  // still in the area
  }
  auto p = Hear({{"x", -40}, {"pa", -60}});
  ASSERT_TRUE(p);
  // The fourth vote for none ends the stay at the first point itself, not at the 0.32 m that four
  // steps of 100 ms would give.
  EXPECT_EQ(p->pos, (std::vector<double>{0, 0, 1.2}));
  EXPECT_FALSE(zd_.HasTag("t"));
  // Starts afresh: four votes place nothing.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Hear({{"pa", -40}}));
  EXPECT_TRUE(Hear({{"pa", -40}}));
}

TEST_F(ZeroDimTest, SilenceOrACounterGoingBackResets) {
  for (int i = 0; i < 4; ++i) Hear({{"pa", -40}});
  // With the 100 ms added by the last Hear the gap is 5101 ms. Had the four votes survived it, the
  // next event would be the fifth and place the tag.
  clock_.Advance(milliseconds(5001));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Hear({{"pa", -40}}));
  // The next event carries 1 after 8; without a reset it would complete the window and place.
  cnt_ = 0;  // the counter goes back
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Hear({{"pa", -40}}));
  EXPECT_TRUE(Hear({{"pa", -40}}));
}

TEST_F(ZeroDimTest, NoProximityAnchorAndNoArea) {
  // Six events overfill the window, so even five votes for no area place nothing.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Hear({{"x", -40}}));
  // Every tag heard while the feature is on has a state.
  EXPECT_TRUE(zd_.HasTag("t"));
}

// The intake's packed anchors vote as their list would: by uid, the
// strongest by its received level.
TEST(ZeroDimPackedTest, PackedAnchorsVoteByUidAndLevel) {
  FakeClock clock;
  ZeroDim zd(clock);
  // Packed anchors carry numeric ids while areas list uid texts, so the features name the anchors
  // through BuildUid.
  zd.Load(
      ReadZeroDimFeatures({Feature(1, 30,
                                   {{"id", 1},
                                    {"anchorUids", {utility::BuildUid(0xA1)}},
                                    {"points", {{0, 0}, {0, 10}}}}),
                           Feature(2, 40,
                                   {{"id", 2},
                                    {"anchorUids", {utility::BuildUid(0xB2)}},
                                    {"points", {{5, 5}}}})},
                          {{30, 3}, {40, 4}}));
  std::optional<ZeroDimPlacement> placed;
  for (int cnt = 1; cnt <= 5; ++cnt) {
    // The weaker anchor comes first, so a level read as 0 would pick it.
    utility::PosAnchorsPacker packer(2);
    packer.Add({.id = 0xB2, .rssi_rx = -60});
    packer.Add({.id = 0xA1, .rssi_rx = -50});
    // Cleared each round, so the checks after the loop see the result of the fifth event alone.
    placed.reset();
    (void)zd.processZeroDim(
        Context(), "t", {{"cnt", cnt}, {"anchors", packer.Take()}}, 0, placed);
    clock.Advance(milliseconds(100));
  }
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->map_id, 3u);
  EXPECT_EQ(placed->pos, (std::vector<double>{0, 0, 1.2}));
}

TEST(ZeroDimLoaderTest, SkipsBadFeatures) {
  // Must exist before the features are read, because the warnings are logged during that call.
  vek::testing::ScopedLogCapture log;
  const ZeroDimTables t = ReadZeroDimFeatures(
      {Feature(1, 30, {{"id", 0}, {"points", {{0, 0}}}}),
       Feature(2, 30, {{"id", 5}, {"anchorUids", {"a"}}}),
       Feature(3, 30, {{"id", 6}, {"points", {{0, "y"}}}}),
       Feature(4, 99, {{"id", 7}, {"points", {{0, 0}}}}),
       Feature(5, 30,
               {{"id", 8},
                {"name", "first"},
                {"anchorUids", {"a", "b"}},
                {"points", {{0, 0}, {3, 4}}},
                {"dim", 1},
                {"std", 0.5}}),
       Feature(6, 30, {{"id", 8}, {"name", "later"}, {"points", {{1, 1}}}})},
      {{30, 3}});
  EXPECT_TRUE(
      log.HasLine("warning zero dim feature 1 skipped: id 0 is not positive"));
  EXPECT_TRUE(log.HasLine(
      "warning zero dim feature 2 skipped: points are missing or not numbers"));
  EXPECT_TRUE(log.HasLine(
      "warning zero dim feature 3 skipped: points are missing or not numbers"));
  EXPECT_TRUE(
      log.HasLine("warning zero dim feature 4 skipped: map 99 not found"));
  EXPECT_TRUE(log.HasLine(
      "warning zero dim feature 6: area id 8 seen twice, the later wins"));
  ASSERT_EQ(t.areas.size(), 1u);
  EXPECT_EQ(t.areas[0].name, "later");
  EXPECT_EQ(t.areas[0].mapId, 3u);
  // Both anchors come from the first feature with id 8: the later one replaces the area but lists
  // no anchors, and the earlier entries stay. Skipped feature 2 adds none.
  ASSERT_EQ(t.anchors.size(), 2u);
  EXPECT_EQ(t.anchors[1].first, "b");
  EXPECT_EQ(t.anchors[1].second.areaId, 8);
  // The first feature's stretch direction, before the later one replaced it.
  const ZeroDimTables one = ReadZeroDimFeatures(
      {Feature(5, 30, {{"id", 8}, {"points", {{0, 0}, {3, 4}}}})}, {{30, 3}});
  // The stretch (3, 4) is 5 long, giving 3/5 and 4/5.
  EXPECT_DOUBLE_EQ(one.areas[0].dx, 0.6);
  EXPECT_DOUBLE_EQ(one.areas[0].dy, 0.8);
}

}  // namespace
}  // namespace vek::location
