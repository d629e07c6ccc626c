/*
 * Runs the parameter-file import and the data migration against an in-memory rig and checks what
 * they leave behind: placements, links, features, parameter documents and shadows. The file cases
 * share one table, and each row gets a rig of its own. The refusal test and the migration tests
 * keep one rig from start to end, so their later checks build on the state left by the earlier
 * steps. Failures are injected by service call name to see where the work stops and which error
 * comes out.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/location/logic/testing/config_rig.h"
#include "utility/device/uid.h"

namespace vek::location {
namespace {

using testing::ConfigRig;

// Uids of the serial numbers 1, 2 and 3.
constexpr char kU1[] = "010000000000";
// The serial number is written lowest byte first, two hex digits a byte: 2 gives "02" and then
// five zero bytes.
constexpr char kU2[] = "020000000000";
constexpr char kU3[] = "030000000000";

// Map 1 spans [0, 10] x [0, 10] in local metres and holds a "map" and an
// "area" feature; map 2 is another map.
void Maps(ConfigRig& t) {
  // The ring gives the extent [0, 0, 10, 10] that the import compares areas with.
  t.maps_->PutMap(t.MapOf(
      1, 1,
      Json{{"local", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, {"height", 1}}));
  t.maps_->PutMap(t.MapOf(2, 2));
  t.Feature(1, "map", Json{{"bounds", Json::array()}});
  // A marker for the area deletion: it is gone after an import that gets that far and still there
  // after one that returns early.
  t.Feature(1, "area", Json{{"old", true}});
}

TEST(ImportParamTest, FileCases) {
  // Expected in every row, since the import deletes features of the "area" type only.
  const Json map_feature =
      Json::parse(R"({"type": "map", "properties": {"bounds": []}})");
  // Expected only in the rows without a valid anchor, where the import returns before it deletes
  // areas.
  const Json old_area =
      Json::parse(R"({"type": "area", "properties": {"old": true}})");
  // In the first row only indexes 2 and 3 name anchors, serials 1 and 2: "0", "abc", -3 and 2^64
  // give no id but keep their index. Both 2 to 3 and 3 to 2 pass the checks, yet one link is
  // expected. In the second row the area from x = 20 lies outside, the one from x = 10 touches the
  // edge and stays, and the single point has no extent.
  const struct {
    const char* name;
    const char* file;
    // Runs after Maps and before the import; empty when the row needs no earlier state.
    std::function<void(ConfigRig&)> setup;
    std::vector<std::string> placed;  // on map 1
    // Each link as its two uids joined by "-", over all maps, so a leftover old link fails the row
    // too.
    std::vector<std::string> links;
    Json features;  // of map 1
  } cases[] = {
      {"invalid serial numbers keep the indexes; bad and self links are "
       "passed over",
       R"({"anchors": [{"sn": "0"}, {"sn": "abc"}, {"sn": 1}, {"sn": "2"},
                       {"sn": -3}, {"sn": "18446744073709551616"}],
           "location": {"links": [
             {"id": 0, "links": [{"id": 2}]},
             {"id": 2, "links": [{"id": 3}, {"id": 9}, {"id": 1}, {"id": 2},
                                 {"id": "3"}]},
             {"id": 9, "links": [{"id": 2}]},
             {"id": 3, "links": [{"id": 2}]}]}})",
       {},
       {kU1, kU2},
       {std::string(kU1) + "-" + kU2},
       Json::array({map_feature})},
      {"areas outside the extent are left out, touching ones taken",
       R"({"anchors": [{"sn": 1}],
           "areas": [
             {"areaType": 2, "enable": true,
              "precinct": [[[20, 20], [30, 20], [30, 30]]]},
             {"areaType": 2, "enable": true,
              "precinct": [[[10, 5], [15, 5], [15, 8]], [[11, 6], [12, 6]]]},
             {"areaType": 3, "precinct": [[[1, 1]]]},
             {"areaType": 0, "enable": true, "oneDimConsStd": 0.2,
              "oneDimCons": [[1, 1], [4, 1]],
              "precinct": [[[0, 0], [5, 0], [5, 2]], [[9, 9], [9, 8]]]}]})",
       {},
       {kU1},
       {},
       Json::parse(R"([
         {"type": "map", "properties": {"bounds": []}},
         {"type": "area", "properties": {"areaType": 2, "enable": true,
           "precinct": [[[10, 5], [15, 5], [15, 8]], [[11, 6], [12, 6]]]}},
         {"type": "area", "properties": {"areaType": 0,
           "points": [[1, 1], [4, 1]], "adj": [[1], [0]],
           "segments": [{"enable": true, "i": 0, "j": 1, "leftWidth": 0.5,
             "rightWidth": 0.5, "oneDimConsStd": 0.2,
             "lineString": [[1, 1], [4, 1]],
             "polygon": [[0, 0], [5, 0], [5, 2]]}]}}])")},
      {"anchors without areas delete the map's areas",
       R"({"anchors": [{"sn": 1}]})",
       {},
       {kU1},
       {},
       Json::array({map_feature})},
      {"an anchor moved from another map loses its old links first",
       R"({"anchors": [{"sn": 1}, {"sn": 2}],
           "location": {"links": [{"id": 0, "links": [{"id": 1}]}]}})",
       [](ConfigRig& t) {
         // kU1 starts on map 2, linked to kU3, while kU2 is not known at all. The placement on map
         // 1 has to drop kU1-kU3, and the file's kU1-kU2, stored afterwards, has to be the only
         // link left.
         t.world_.AddDevice(kU1, DeviceType::kAnchor);
         t.world_.AddDevice(kU3, DeviceType::kAnchor);
         t.world_.Link(kU1, kU3);
         t.Place(kU1, 2);
         t.Place(kU3, 2);
       },
       {kU1, kU2},
       {std::string(kU1) + "-" + kU2},
       Json::array({map_feature})},
      {"no valid anchor: links and areas are not touched",
       R"({"anchors": [{"sn": "x"}], "areas": [
             {"areaType": 2, "precinct": [[[1, 1], [2, 2]]]}]})",
       {},
       {},
       {},
       Json::array({map_feature, old_area})},
      {"no readable anchor list imports nothing",
       R"({"anchors": {"sn": 1}})",
       {},
       {},
       {},
       Json::array({map_feature, old_area})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig t;
    Maps(t);
    if (c.setup) c.setup(t);
    // Rows that import nothing succeed as well: a file without a valid anchor is not an error.
    ASSERT_TRUE(t.loc_.ImportParam(t.ctx_, {1, 1, c.file}));
    EXPECT_EQ(t.UidsOn(1), c.placed);
    EXPECT_EQ(t.world_.Links(), c.links);
    EXPECT_EQ(t.FeaturesOf(1), c.features) << t.FeaturesOf(1).dump();
    for (const auto& uid : c.placed) {
      // Some of these uids were unknown before, so their kind can only come from the import's
      // registration.
      EXPECT_EQ(t.world_.KindOf(uid), DeviceType::kAnchor) << uid;
    }
  }
}

// Covers how odd field values are stored and how far an import gets before each kind of failure.
TEST(ImportParamTest, AnchorDocumentsAndRefusals) {
  ConfigRig t;
  Maps(t);
  ASSERT_TRUE(t.loc_.ImportParam(t.ctx_, {1, 1, R"({"anchors": [
      {"sn": 1, "pos": [1, 2, 3], "txPower": -5, "antennaDelay": 1e12,
       "enable": true},
      {"sn": "2", "txPower": 16.7, "antennaDelay": "3"}]})"}));
  // The -5 is raised to 0 and 1e12 is cut to the 32-bit maximum.
  EXPECT_EQ(t.world_.Param(kU1), Json::parse(R"({"pos": [1.0, 2.0, 3.0],
      "txPower": 0, "antennaDelay": 4294967295, "enable": true})"));
  // 16.7 loses its fraction, the text "3" is no number and gives 0, and the missing "pos" and
  // "enable" become an empty list and false.
  EXPECT_EQ(t.world_.Param(kU2), Json::parse(R"({"pos": [],
      "txPower": 16, "antennaDelay": 0, "enable": false})"));

  // An unknown map is refused before anything is placed; a file that is no
  // JSON is refused too.
  const size_t placed = t.UidsOn(1).size();
  auto missing = t.loc_.ImportParam(t.ctx_, {1, 77, R"({"anchors": [
      {"sn": 3}]})"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(Code::kInvalidParameter, "map not exist"));
  // The map is looked up before the file is even parsed, so the anchor was never registered.
  EXPECT_FALSE(t.world_.Known(kU3));
  auto garbage = t.loc_.ImportParam(t.ctx_, {1, 1, "{\"anchors\": [{\"sn\""});
  ASSERT_FALSE(garbage);
  // Map 1 exists, so this error comes from the parser, still ahead of the placement.
  EXPECT_EQ(garbage.error().code, Code::kInvalidRequest);
  EXPECT_EQ(t.UidsOn(1).size(), placed);

  // A failing registration stops the import after the placement.
  t.world_.Fail("BatchRegisterDevice", Error(Code::kDbOperationError, "reg"));
  auto reg = t.loc_.ImportParam(t.ctx_, {1, 1, R"({"anchors": [{"sn": 3}]})"});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), Error(Code::kDbOperationError, "reg"));
  // The placement is not rolled back: kU3 stays on the map although the import failed.
  EXPECT_EQ(t.UidsOn(1).size(), placed + 1);
  // Documents are written after the registration, so none exists for kU3.
  EXPECT_TRUE(t.world_.Param(kU3).is_null());
}

// The rig is a base class here, so the tests use its members without an object name.
class MigrateTest : public ::testing::Test, public ConfigRig {
 protected:
  // The uid letter case is a process-wide mode; without the reset, a test that switches to upper
  // case would change the ones after it.
  ~MigrateTest() override { utility::testing::ResetUidCaseMode(); }
};

// Checks the renaming of older documents and shadows, that a second run writes nothing, and that a
// read error is passed on.
TEST_F(MigrateTest, OlderDocumentsBecomeNamedOnesOnce) {
  world_.AddDevice("gw", DeviceType::kSoftGateway);
  world_.AddDevice("anc", DeviceType::kAnchor);
  world_.AddDevice("tag", DeviceType::kTag);
  world_.AddDevice("bea", DeviceType::kBeacon);
  // Only two of the four parts are present. The split still writes all four documents, with an
  // empty object for "signal".
  world_.SetParam("gw", "Param",
                  Json::parse(R"({"system": {"a": 1}, "uwb": {"b": 2}})"));
  // The gateway's own "DeviceParam" is expected to disappear, while the one of "other", which is
  // no registered device, stays.
  world_.SetParam("gw", "DeviceParam", Json{{"old", 1}});
  world_.SetParam("anc", "Param", Json{{"pos", {1, 2, 3}}});
  world_.SetParam("tag", "Param", Json{{"t", 1}});
  // Neither a beacon nor the unregistered "ghost" has a named document to move to, so their
  // "Param" goes without a successor.
  world_.SetParam("bea", "Param", Json{{"x", 1}});
  world_.SetParam("ghost", "Param", Json{{"y", 1}});
  world_.SetParam("other", "DeviceParam", Json{{"z", 1}});
  // Reported value, desired value and the 77 must all survive the move to "TagDeviceParam"; the
  // "Other" shadow must stay as it is.
  world_.SetShadow({"tag", "DeviceParam", Json{{"r", 1}}, Json{{"d", 1}}, 77});
  world_.SetShadow({"tag", "Other", Json{{"o", 1}}, Json{{"o", 2}}, 5});

  ASSERT_TRUE(loc_.Migrate(ctx_));
  EXPECT_EQ(world_.ParamKeys(),
            (std::vector<std::string>{
                "anc/AnchorParam", "gw/GatewayLocationParam", "gw/GatewayParam",
                "gw/GatewaySignalParam", "gw/GatewayUwbParam",
                "other/DeviceParam", "tag/TagParam"}));
  EXPECT_EQ(world_.Param("gw", "GatewayParam"), (Json{{"a", 1}}));
  EXPECT_EQ(world_.Param("gw", "GatewayUwbParam"), (Json{{"b", 2}}));
  EXPECT_EQ(world_.Param("gw", "GatewaySignalParam"), Json::object());
  EXPECT_EQ(world_.Param("anc"), (Json{{"pos", {1, 2, 3}}}));
  EXPECT_EQ(
      world_.Shadows(),
      (std::vector<iot::model::DeviceShadow>{
          {"tag", "Other", Json{{"o", 1}}, Json{{"o", 2}}, 5},
          {"tag", "TagDeviceParam", Json{{"r", 1}}, Json{{"d", 1}}, 77}}));

  // A second run only reads.
  const auto& dev = *world_.fake();
  // Sums the four kinds of write call, so any extra write in the second run shows up whichever
  // kind it is.
  const size_t writes = dev.BatchUpdateParamsCalls().size() +
                        dev.DeleteSomeParamsCalls().size() +
                        dev.BatchUpdateDesiresCalls().size() +
                        dev.DeleteSomeShadowsCalls().size();
  EXPECT_EQ(writes, 4u);
  ASSERT_TRUE(loc_.Migrate(ctx_));
  EXPECT_EQ(dev.BatchUpdateParamsCalls().size() +
                dev.DeleteSomeParamsCalls().size() +
                dev.BatchUpdateDesiresCalls().size() +
                dev.DeleteSomeShadowsCalls().size(),
            writes);
  // The second run added no call, so entry 0 is the first run's move of the desired values.
  EXPECT_FALSE(dev.BatchUpdateDesiresCalls()[0].ForceWrite);

  // Shadows are read even when nothing is left to move, so the failure surfaces in this run too.
  world_.Fail("QuerySomeShadows", Error(Code::kDbOperationError, "shadows"));
  Status s = loc_.Migrate(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error(Code::kDbOperationError, "shadows"));
}

// In lower-case mode one upper-case hex digit is enough to drop a placement, as the final "F6" on
// map 2 shows.
TEST_F(MigrateTest, LowerCaseUidsDropPlacementsWithUpperCaseHex) {
  Place("aabbccddeeff", 1);
  Place("AABBccddeeff", 1);
  Place("a1b2c3d4e5F6", 2);
  ASSERT_TRUE(loc_.Migrate(ctx_));
  EXPECT_EQ(UidsOn(1), (std::vector<std::string>{"aabbccddeeff"}));
  EXPECT_TRUE(UidsOn(2).empty());

  // With upper-case uids nothing is dropped.
  Place("AABBccddeeff", 1);
  // The upper-case uid was placed again just before, because the first run had removed it; this
  // time both spellings must stay.
  ASSERT_TRUE(utility::EnableUidUpperCase());
  ASSERT_TRUE(loc_.Migrate(ctx_));
  EXPECT_EQ(UidsOn(1),
            (std::vector<std::string>{"aabbccddeeff", "AABBccddeeff"}));
}

}  // namespace
}  // namespace vek::location
