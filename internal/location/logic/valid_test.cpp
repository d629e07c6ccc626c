/*
 * Checks what sLocation sends to the gateway and what it does around that write: the proximity
 * refresh before it, the map document itself, the wall rebuilds after it, and the stored tag
 * groups. Tests fill the rig, call a method, then compare the document or the recorded calls.
 * Writes are counted over a whole test, so the expected counts are running totals.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/location/logic/testing/config_rig.h"

namespace vek::location {
namespace {

using testing::ConfigRig;

// The gateway's parameters are in place before each test body; the table test below builds its own
// rigs and has to call GatewayParams itself.
class ValidTest : public ::testing::Test, public ConfigRig {
 protected:
  ValidTest() { GatewayParams(); }
};

TEST(ValidDocumentTest, EveryMapWithPlacedDevices) {
  const Json gateway = Json::parse(
      R"({"system": {"hostAddr": "10.0.0.1"}, "uwb": {"channel": 5}})");
  const struct {
    const char* name;
    std::function<void(ConfigRig&)> setup;
    const char* maps;
  } cases[] = {
      {"no placed device: an empty list and the gateway block",
       [](ConfigRig& t) {
         // No device row names map 1, so ids stays empty and neither maps nor features are
         // queried.
         t.maps_->PutMap(t.MapOf(1, 11));
         t.Feature(1, "map", Json{{"bounds", Json::array()}});
       },
       "[]"},
      {"a map without devices is left out, one without features has no areas",
       [](ConfigRig& t) {
         t.maps_->PutMap(t.MapOf(1, 11));
         t.maps_->PutMap(t.MapOf(2, 12));
         // Map 1 has features but no device, and buildMaps walks only maps with devices. Map 2 has
         // no feature, so MapEntries never reaches the step that adds "areas".
         t.Feature(1, "map", Json{{"bounds", Json::array()}});
         t.Feature(1, "area", Json{{"n", 1}});
         t.world_.AddDevice("a1", DeviceType::kAnchor);
         t.world_.SetParam("a1", Json::parse(R"({"pos": [1, 2, 3], "csr": "",
                                                 "enable": true, "txPower": 7})"));
         t.Place("a1", 2);
       },
       R"([{"id": 12, "enable": true, "z": 0.0, "anchors": [
            {"uid": "a1", "name": "n-a1", "pos": [1, 2, 3], "enable": true,
             "txPower": 7, "links": []}]}])"},
      {"a map feature only: its properties, its own z at height 0, no areas",
       [](ConfigRig& t) {
         t.maps_->PutMap(t.MapOf(3, 13));
         // The feature's properties take the place of the default entry, so its "enable" false
         // wins. A height of 0 is under the 1e-6 limit and leaves z at 1.5.
         t.Feature(3, "map", Json{{"enable", false}, {"z", 1.5}});
         t.world_.AddDevice("a3", DeviceType::kAnchor);
         t.world_.SetParam("a3", Json{{"enable", true}});
         t.Place("a3", 3);
       },
       R"([{"id": 13, "enable": false, "z": 1.5, "areas": [], "anchors": [
            {"uid": "a3", "name": "n-a3", "enable": true, "links": []}]}])"},
      {"height 2.5 replaces the feature's z; areas in order; other types "
       "ignored",
       [](ConfigRig& t) {
         t.maps_->PutMap(t.MapOf(4, 14, Json{{"height", 2.5}}));
         // Areas are gathered apart and attached after the loop, so this one is not lost when the
         // "map" feature replaces the entry. That replacement is also why the expected entry has
         // no "enable".
         t.Feature(4, "area", Json{{"n", 1}});
         t.Feature(4, "map", Json{{"walls", Json::array()}, {"z", 9}});
         t.Feature(4, "zeroDim", Json{{"x", 1}});
         t.Feature(4, "area", Json{{"n", 2}});
         t.world_.AddDevice("a4", DeviceType::kAnchor);
         t.world_.SetParam("a4", Json{{"enable", true}});
         t.Place("a4", 4);
       },
       R"([{"id": 14, "walls": [], "z": 2.5,
            "areas": [{"n": 1}, {"n": 2}],
            "anchors": [{"uid": "a4", "name": "n-a4", "enable": true,
                         "links": []}]}])"},
      {"WGS84 converted without csr; links to devices off the map; stored "
       "keys cannot replace uid, name and links; unregistered and "
       "parameterless devices",
       [](ConfigRig& t) {
         t.maps_->PutMap(t.MapOf(5, 15));
         t.world_.AddDevice("w1", DeviceType::kAnchor);
         t.world_.AddDevice("w2", DeviceType::kAnchor);
         t.world_.AddDevice("off", DeviceType::kAnchor);
         t.world_.AddDevice("tag", DeviceType::kTag);
         // The stored uid, name and links are copied first and then overwritten. The position
         // comes out as [101, 202, 2.5], its height unchanged.
         t.world_.SetParam("w1", Json::parse(R"({"pos": [1, 2, 2.5],
             "csr": "WGS84", "uid": "evil", "name": "evil", "links": [1]})"));
         // Two numbers give no local position, so pos is erased rather than sent unconverted.
         t.world_.SetParam("w2", Json{{"pos", {1, 2}}, {"csr", "WGS84"}});
         t.world_.NoDefault("tag");
         t.world_.NoDefault("ghost");
         // queryLinks records a link at each end that was asked for: w1-off shows only at w1, as
         // off is on no map, while w2-w1 shows at both. The ends are sorted by uid.
         t.world_.Link("w1", "off");
         t.world_.Link("w2", "w1");
         t.Place("w1", 5);
         t.Place("w2", 5);
         t.Place("tag", 5);
         t.Place("ghost", 5);
       },
       R"([{"id": 15, "enable": true, "z": 0.0, "anchors": [
            {"uid": "w1", "name": "n-w1", "pos": [101.0, 202.0, 2.5],
             "links": [{"uid": "off"}, {"uid": "w2"}]},
            {"uid": "w2", "name": "n-w2", "links": [{"uid": "w1"}]},
            {"uid": "tag", "name": "n-tag", "links": []},
            {"uid": "ghost", "links": []}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig t;
    t.GatewayParams();
    c.setup(t);
    ASSERT_TRUE(t.loc_.Valid(t.ctx_, {0, {}, false}));
    const Json doc = t.Written();
    EXPECT_EQ(doc["maps"], Json::parse(c.maps)) << doc["maps"].dump();
    EXPECT_EQ(doc["gateway"], gateway);
    EXPECT_TRUE(t.wall_calls_.empty());
  }
}

// Maps placed as 9, 2, 5 come out with area ids 12, 15, 19, because buildMaps groups devices in a
// std::map keyed by map id. Naming map 5 does not narrow the document.
TEST_F(ValidTest, MapsAreWrittenInMapOrderAndEveryMapWhateverTheRequest) {
  for (uint32_t id : {9u, 2u, 5u}) {
    maps_->PutMap(MapOf(id, id + 10));
    world_.AddDevice("d" + std::to_string(id), DeviceType::kAnchor);
    Place("d" + std::to_string(id), id);
  }
  ASSERT_TRUE(loc_.Valid(ctx_, {5, {}, false}));
  std::vector<int> ids;
  const Json doc = Written();
  for (const auto& m : doc["maps"]) ids.push_back(m["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{12, 15, 19}));
}

TEST_F(ValidTest, RequestForAMapRebuildsTheWallsOfEveryMapWithDevices) {
  const Json walls1{{"bounds", {{{0, 0}, {5, 0}, {5, 5}}}}};
  const Json walls3{{"bounds", Json::array()}};
  maps_->PutMap(MapOf(1, 11));
  maps_->PutMap(MapOf(2, 12));
  maps_->PutMap(MapOf(3, 13));
  Feature(1, "map", walls1);
  Feature(2, "area", Json{{"n", 1}});
  Feature(3, "map", walls3);  // no devices on map 3
  world_.AddDevice("a1", DeviceType::kAnchor);
  world_.AddDevice("a2", DeviceType::kAnchor);
  Place("a1", 1);
  Place("a2", 2);

  ASSERT_TRUE(loc_.Valid(ctx_, {0, {}, false}));
  EXPECT_TRUE(wall_calls_.empty());
  // Map 7 was never set up: a non-zero id only turns the rebuild on, and it covers the features
  // loaded for maps with devices. Map 2 is passed over because it has just an area.
  ASSERT_TRUE(loc_.Valid(ctx_, {7, {}, false}));
  EXPECT_EQ(wall_calls_, (std::vector<WallCall>{{1, walls1}}));
  EXPECT_EQ(world_.fake()->AsyncInvokeServiceCalls().size(), 2u);

  // The start-up rebuild takes every map's "map" feature.
  wall_calls_.clear();
  // This search names no map ids, so map 3 is included although it has no devices.
  ASSERT_TRUE(loc_.ValidAllMapWall(ctx_));
  EXPECT_EQ(wall_calls_, (std::vector<WallCall>{{1, walls1}, {3, walls3}}));
}

TEST_F(ValidTest, FailuresOfTheWriteAndOfTheWalls) {
  maps_->PutMap(MapOf(1, 11));
  Feature(1, "map", Json{{"bounds", Json::array()}});
  world_.AddDevice("a1", DeviceType::kAnchor);
  Place("a1", 1);

  // A wall failure comes back after the document went out.
  wall_error_ = Error(Code::kInvalidParameter, "bad walls");
  auto walls = loc_.Valid(ctx_, {1, {}, false});
  ASSERT_FALSE(walls);
  EXPECT_EQ(walls.error(), Error(Code::kInvalidParameter, "bad walls"));
  EXPECT_EQ(world_.fake()->AsyncInvokeServiceCalls().size(), 1u);

  // A message the sender never took is reported, and no wall is rebuilt.
  wall_error_.reset();
  wall_calls_.clear();
  world_.Fail("AsyncInvokeService", Error(Code::kInternalError, "broker down"));
  auto sent = loc_.Valid(ctx_, {1, {}, false});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, Code::kInternalError);
  EXPECT_TRUE(wall_calls_.empty());

  // A failed map read sends nothing.
  world_.Fail("AsyncInvokeService", Error(Code::kInternalError, "x"));
  // Query is the device name lookup in buildMaps, which comes before the write. The total
  // therefore stays at 2: the first write and the refused one, which the fake counted too.
  world_.Fail("Query", Error(Code::kDbOperationError, "devices"));
  auto query = loc_.Valid(ctx_, {1, {}, false});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), Error(Code::kDbOperationError, "devices"));
  EXPECT_EQ(world_.fake()->AsyncInvokeServiceCalls().size(), 2u);
}

TEST_F(ValidTest, ProximitySettingRefreshesTheAreasBeforeTheWrite) {
  ASSERT_TRUE(loc_.Valid(ctx_, {0, {}, false}));
  EXPECT_EQ(proximity_calls_, 0);
  config_->values["open.enable.zero.dim.location"] = Json{{"enable", false}};
  ASSERT_TRUE(loc_.Valid(ctx_, {0, {}, false}));
  EXPECT_EQ(proximity_calls_, 0);

  config_->values["open.enable.zero.dim.location"] = Json{{"enable", true}};
  size_t writes_before = 0;
  sLocation loc(
      db_.conn(), std::make_shared<AnchorDiagStore>(clock_), clock_, [&] {
        LocationOptions o = Options();
        o.proximity_refresh = [&](const Context&) -> Status {
          ++proximity_calls_;
          writes_before = world_.fake()->AsyncInvokeServiceCalls().size();
          return Error(Code::kInternalError, "features");
        };
        return o;
      }());
  // A failed refresh does not keep the parameters from the gateway.
  ASSERT_TRUE(loc.Valid(ctx_, {0, {}, false}));
  EXPECT_EQ(proximity_calls_, 1);
  // The two writes made through loc_ are there when the refresh runs and the third is not, which
  // shows the order.
  EXPECT_EQ(writes_before, 2u);
  EXPECT_EQ(world_.fake()->AsyncInvokeServiceCalls().size(), 3u);

  // An unreadable setting counts as off.
  config_->fail_reads = true;
  ASSERT_TRUE(loc.Valid(ctx_, {0, {}, false}));
  EXPECT_EQ(proximity_calls_, 1);
}

TEST_F(ValidTest, GroupTagsRoundTrip) {
  world_.AddDevice("t1", DeviceType::kTag, "forklift");
  UpdateLocationGroupTagsInput in;
  // t9 is never registered, so its name falls back to the uid. The group without tags must keep
  // its place.
  in.Groups = {{{"t1", "t9"}}, {{}}};
  ASSERT_TRUE(loc_.UpdateGroupTags(ctx_, in));
  EXPECT_EQ(
      world_.Param("gateway", "GatewayGroupTagParam"),
      Json::parse(R"({"groups": [{"tags": ["t1", "t9"]}, {"tags": []}]})"));

  LoadLocationGroupTagsOutput out;
  ASSERT_TRUE(loc_.LoadGroupTags(ctx_, {}, out));
  ASSERT_EQ(out.Groups.size(), 2u);
  EXPECT_EQ(out.Groups[0].Tags, (std::vector<std::string>{"t1", "t9"}));
  EXPECT_EQ(out.Groups[0].Names, (std::vector<std::string>{"forklift", "t9"}));
  EXPECT_TRUE(out.Groups[1].Tags.empty());
  EXPECT_TRUE(out.Groups[1].Names.empty());

  // A failed name lookup gives the groups without names, and the error.
  world_.Fail("Query", Error(Code::kDbOperationError, "devices"));
  // The groups are copied to out before the names are looked up, so they remain when Query fails.
  Status s = loc_.LoadGroupTags(ctx_, {}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error(Code::kDbOperationError, "devices"));
  ASSERT_EQ(out.Groups.size(), 2u);
  EXPECT_EQ(out.Groups[0].Tags, (std::vector<std::string>{"t1", "t9"}));
  EXPECT_TRUE(out.Groups[0].Names.empty());

  // No document: no groups. A failed read: the error and no groups.
  world_.SetParam("gateway", "GatewayGroupTagParam", Json());
  world_.Fail("LoadSomeParams", Error(Code::kDbOperationError, "params"));
  // LoadGroupTags resets out before reading, so the groups from the previous call do not survive a
  // failed read.
  s = loc_.LoadGroupTags(ctx_, {}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  EXPECT_TRUE(out.Groups.empty());
}

}  // namespace
}  // namespace vek::location
