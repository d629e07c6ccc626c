/*
 * Feeds hand-built JSON events to ProcessPosEvent over a fake world and checks what reaches the
 * three outputs, recorded there as "push", "event" and "frame". The fixture keeps one pipeline for
 * a whole test, so its recorded output adds up from call to call; tests that loop over cases build
 * a fresh Rig for each one. Both take the matcher's answer from an optional, where unset means
 * "echo the position" and set but empty means "nothing matched". The checks run from exact
 * messages through the reduced forms and failures to a randomized comparison with the standard
 * encoder.
 */
#include "internal/location/logic/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/testing/log_capture.h"
#include "common/utils/json/encode.h"
#include "internal/location/logic/testing/pipeline_world.h"
#include "utility/device/pos_anchors.h"
#include "utility/device/uid.h"

namespace vek::location {
namespace {

using Points = std::vector<std::vector<double>>;

// Wraps the data in the envelope that ProcessPosEvent takes; the name "Pos" is fixed, so the tests
// vary the uid and the data alone.
Json Event(const std::string& uid, Json data) {
  return {{"uid", uid}, {"name", "Pos"}, {"data", std::move(data)}};
}

// Map 7 carries the engine's map number 3, stands 2.5 m high and has
// longitude/latitude rows (x + 100, y + 200).
space_map::SpaceMapWithParam Floor7() {
  // The two map numbers differ on purpose in the checks: events name the map by area_id 3, while
  // the matcher, the fences and the frame see id 7.
  space_map::SpaceMapWithParam m;
  m.id = 7;
  m.param.name = "floor";
  m.param.area_id = 3;
  // Added to the tag's own height: a position with z 0.5 comes out with "z" 3.0.
  m.param.properties = {{"height", 2.5}};
  m.param.user_data = {{"floor", 1}};
  // Each row is (x factor, y factor, offset), so (1.5, 2.5) becomes 1.5 + 100 = 101.5 and 2.5 +
  // 200 = 202.5.
  m.local_to_lng_lat = {{1, 0, 100}, {0, 1, 200}};
  return m;
}

// Held as a Json value because JSON text has no form for NaN; an event carrying it has to be built
// in memory, not parsed.
const Json kNaN = std::numeric_limits<double>::quiet_NaN();

// A pipeline of its own over a world of its own, matching every position to
// [pos] (or to `matched` once set).
struct Rig {
  // The member order matters: zero_dim and pipeline keep references into world and debug, so those
  // must be built first and destroyed last. The matcher also captures this, so a Rig must stay
  // where it was built and not be copied or moved.
  testing::PipelineWorld world;
  DebugManager debug;
  ZeroDim zero_dim{world.clock};
  std::optional<Points> matched;
  PosPipeline pipeline{world.clock,
                       debug,
                       zero_dim,
                       [this](const Context&, std::string_view, uint32_t,
                              const std::vector<double>& pos, const Json&) {
                         // An unset optional echoes the position as the single match; an empty
                         // list is passed on as it is and stands for a matcher that found nothing.
                         return matched ? *matched : Points{pos};
                       },
                       world.topic,
                       world.Frames()};
};

// One world and one pipeline per test, with tag t1, map 7 and one fence already in place. Outputs
// pile up across several Run calls within a test, so later checks must count what earlier calls
// sent.
class PipelineTest : public ::testing::Test {
 protected:
  // The fence answer is scripted for t1 on map 7, the console id; a query made with the engine's
  // number 3 would not match this script.
  PipelineTest() {
    world_.Name("t1", "Tag 1", {{"k", "v"}});
    world_.maps->PutMap(Floor7());
    world_.fences->Script("t1", 7, {{11, "Zone", {{"u", 1}}}});
  }
  // The uid case mode belongs to the process, not to the fixture. Without the reset, a test that
  // turned upper case on would change the uids in the tests after it.
  ~PipelineTest() override { utility::testing::ResetUidCaseMode(); }

  Status Run(const Json& event) {
    return pipeline_.ProcessPosEvent(ctx_, event);
  }

  // A full-form event of t1 on engine map 3.
  static Json Full(Json extra = Json::object()) {
    // The fractions are sums of powers of two, so doubles hold them exactly and the expected
    // values can be compared with plain equality, even after the floor height and the map offsets
    // are added.
    Json d = {{"cnt", 5},
              {"mapId", 3},
              {"pos", {1.5, 2.5, 0.5}},
              {"time", 1700000000123},
              {"vel", {0.25, 0.5, 0}},
              {"posVar", {0.125, 0.25, 0.5}}};
    // Replaces whole top-level keys: an extra "pos" takes the place of the default array and is
    // not merged into it, and a new key is added beside the others.
    d.update(extra);
    return d;
  }

  Context ctx_;
  vek::testing::ScopedLogCapture log_;
  testing::PipelineWorld world_;
  DebugManager debug_;
  ZeroDim zero_dim_{world_.clock};
  std::optional<Points> script_;  // none: the matcher answers [pos]
  // Records which map number the matcher is handed, to tell the console id from the engine's
  // number.
  std::vector<uint32_t> matched_maps_;
  // Declared last because it refers to the members above and its matcher writes to script_ and
  // matched_maps_ through this; it must be the first to go.
  PosPipeline pipeline_{world_.clock,
                        debug_,
                        zero_dim_,
                        [this](const Context&, std::string_view, uint32_t map,
                               const std::vector<double>& pos, const Json&) {
                          matched_maps_.push_back(map);
                          return script_ ? *script_ : Points{pos};
                        },
                        world_.topic,
                        world_.Frames()};
};

// Pins the complete content of all three outputs for one positioned event, so a key that is added,
// dropped or renamed in any of them fails here.
TEST_F(PipelineTest, FullFormMatchesTheGoldenMessages) {
  world_.SetOutput({{"enableAnchorSignal", true},
                    {"enableRaw", false},
                    {"identifier", "site-1"}});
  // The points mix two and three coordinates, to show where a missing height is filled in from the
  // event's position and where it is not.
  script_ = Points{{1.5, 2.5}, {1.25, 2.25, 0.5}, {1.75, 2.75}};
  ASSERT_TRUE(Run(Event("t1", Full({{"anchors", {{{"uid", "a1"}}}},
                                    {"ddoas", {{{"x", 1}}}},
                                    {"noiseRadius", 0},
                                    {"properties", {{"p", 1}}},
                                    {"rxAnchorSn", ""},
                                    {"rxRssi", -70}}))));
  EXPECT_EQ(world_.out.Order(),
            (std::vector<std::string>{"push", "event", "frame"}));
  const Json fences =
      Json::parse(R"([{"id":11,"name":"Zone","userData":{"u":1}}])");
  // The matches [1.5, 2.5] and [1.75, 2.75] get the tag's own height 0.5 as third coordinate, not
  // the floor-adjusted 3.0, which appears in "z" alone. The raw position stays unchanged in "pos".
  const Json data = {
      {"mapId", 7},
      {"pos", {1.5, 2.5, 0.5}},
      {"z", 3.0},
      {"optPoses", {{1.5, 2.5, 0.5}, {1.25, 2.25, 0.5}, {1.75, 2.75, 0.5}}},
      {"optLngLats",
       {{101.5, 202.5, 0.5}, {101.25, 202.25, 0.5}, {101.75, 202.75, 0.5}}},
      {"fences", fences},
      {"time", 1700000000123},
      {"vel", {0.25, 0.5, 0}},
      {"posVar", {0.125, 0.25, 0.5}}};
  EXPECT_EQ(world_.out.Parsed("frame").at(0), (Json{{"uid", "t1"},
                                                    {"name", "Pos"},
                                                    {"deviceName", "Tag 1"},
                                                    {"userData", {{"k", "v"}}},
                                                    {"data", data}}));
  // The event's data equals the frame's; name and user data travel outside it.
  EXPECT_EQ(world_.Events().at(0)->data, data);
  EXPECT_EQ(world_.Events().at(0)->uid, "t1");
  // The message differs from the frame in ways that are easy to break. Its "mapId" is the engine's
  // 3 and the console's 7 goes into "rawMapId"; "optPoses" keeps the matcher's points without the
  // filled-in height, while "optLngLats" has it. "ddoas" is left out with enableRaw off, and so is
  // the noiseRadius of 0.
  EXPECT_EQ(world_.out.Parsed("push").at(0),
            (Json{{"uid", "t1"},
                  {"identifier", "site-1"},
                  {"name", "Pos"},
                  {"deviceName", "Tag 1"},
                  {"userData", {{"k", "v"}}},
                  {"data",
                   {{"time", 1700000000123},
                    {"cnt", 5},
                    {"mapId", 3},
                    {"pos", {1.5, 2.5, 0.5}},
                    {"z", 3.0},
                    {"vel", {0.25, 0.5, 0}},
                    {"rawMapId", 7},
                    {"mapUserData", {{"floor", 1}}},
                    {"fences", fences},
                    {"optPoses", {{1.5, 2.5}, {1.25, 2.25, 0.5}, {1.75, 2.75}}},
                    {"optLngLats",
                     {{101.5, 202.5, 0.5},
                      {101.25, 202.25, 0.5},
                      {101.75, 202.75, 0.5}}},
                    {"posVar", {0.125, 0.25, 0.5}},
                    {"anchors", {{{"uid", "a1"}}}},
                    {"properties", {{"p", 1}}},
                    {"rxRssi", -70}}}}));
  const auto pushes = world_.PushInputs();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].uid, "t1");
  EXPECT_FALSE(pushes[0].debug);
  // The fences are those of the last matched position, on the console map.
  const auto queries = world_.fences->Queries();
  // Three matched points still cause a single fence query.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].map_id, 7u);
  EXPECT_EQ(queries[0].pos, (std::vector<double>{1.75, 2.75}));
  EXPECT_EQ(matched_maps_, (std::vector<uint32_t>{7}));
}

// What reaches each output for the events that are not plain positions.
TEST_F(PipelineTest, WhatEachKindOfEventSends) {
  // One row per kind of event, giving how many times each output is used. A frame can carry "data"
  // (positioned), "diag" (a debugged tag without a position) or neither (raw form), so both keys
  // are checked separately.
  const struct {
    const char* name;
    Json output;  // the setting
    bool debugged;
    Json data;
    size_t pushes, events, frames, fence_queries;
    bool frame_has_data, frame_has_diag;
  } cases[] = {
      {"unpositioned",
       {},
       false,
       {{"errCode", 2}, {"cnt", 1}},
       0,
       0,
       0,
       0,
       false,
       false},
      {"unpositioned, debugged",
       {},
       true,
       {{"errCode", 2}, {"cnt", 1}},
       0,
       0,
       1,
       0,
       false,
       true},
      {"unpositioned, raw",
       {{"enableRaw", true}},
       false,
       {{"errCode", 2}, {"cnt", 1}, {"ddoas", {1}}},
       1,
       0,
       1,
       0,
       false,
       false},
      {"map number 0",
       {},
       false,
       {{"mapId", 0}, {"pos", {1, 2, 3}}},
       0,
       1,
       1,
       0,
       true,
       false},
      {"two coordinates",
       {},
       false,
       {{"mapId", 3}, {"pos", {1, 2}}},
       0,
       1,
       1,
       0,
       true,
       false},
      {"x is NaN",
       {},
       false,
       {{"mapId", 3}, {"pos", {kNaN, 2, 3}}},
       0,
       0,
       0,
       0,
       false,
       false},
      {"settings unreadable",
       nullptr,
       false,
       {{"errCode", 2}, {"cnt", 1}},
       0,
       0,
       0,
       0,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so the counts start at zero and no debug choice carries over.
    Rig rig;
    auto& world = rig.world;
    world.Name("t1", "Tag 1");
    world.maps->PutMap(Floor7());
    world.SetOutput(c.output);
    world.FailSettings(c.output.is_null());
    if (c.debugged) rig.debug.Update(0, 0, {"t1"}, {});
    // Success is required in each row, also where nothing is sent: an event that is dropped or has
    // no position is not an error to the caller.
    ASSERT_TRUE(rig.pipeline.ProcessPosEvent(ctx_, Event("t1", c.data)));
    EXPECT_EQ(world.out.Count("push"), c.pushes);
    EXPECT_EQ(world.out.Count("event"), c.events);
    EXPECT_EQ(world.out.Count("frame"), c.frames);
    // Zero in all rows: none of these events gets as far as a matched position on a map.
    EXPECT_EQ(world.fences->Queries().size(), c.fence_queries);
    // The frame is opened only where one is expected, since at(0) on an empty list would throw and
    // hide which count was wrong.
    if (c.frames == 1) {
      const Json frame = world.out.Parsed("frame").at(0);
      EXPECT_EQ(frame.contains("data"), c.frame_has_data);
      EXPECT_EQ(frame.contains("diag"), c.frame_has_diag);
      EXPECT_EQ(frame.at("name"), "Pos");
      EXPECT_EQ(frame.at("deviceName"), "Tag 1");
    }
  }
}

// Being in the debug choice is what gives the frame its "diag". An input absent from the event,
// here "ddoas", is written as null instead of being left out, and "cnt" and "debug" do not appear
// in the frame.
TEST_F(PipelineTest, DebuggedFrameCarriesTheDiagnostics) {
  debug_.Update(0, 0, {"t1"}, {});
  ASSERT_TRUE(Run(Event("t1", {{"errCode", 4},
                               {"anchors", {{{"uid", "a1"}}}},
                               {"debug", true},
                               {"cnt", 9}})));
  EXPECT_EQ(world_.out.Parsed("frame").at(0),
            (Json{{"uid", "t1"},
                  {"name", "Pos"},
                  {"deviceName", "Tag 1"},
                  {"userData", {{"k", "v"}}},
                  {"diag",
                   {{"anchors", {{{"uid", "a1"}}}},
                    {"ddoas", nullptr},
                    {"errCode", 4}}}}));
  // The two numbers at the end are the event's cnt, 9, and errCode, 4.
  EXPECT_TRUE(log_.HasLine("info location process tag t1 pos 9 4"));
}

// The intake's packed anchors reach the open-API message and the debugged
// frame as their list of objects.
TEST_F(PipelineTest, PackedAnchorsAreWrittenAsTheirList) {
  world_.SetOutput({{"enableAnchorSignal", true}});
  debug_.Update(0, 0, {"t1"}, {});
  // Builds a new packed value on each call, as the test sends two events with it.
  auto packed = [] {
    utility::PosAnchorsPacker packer(1);
    packer.Add({.id = 0xA1, .fp_index = 3, .rx_rate = 0.5f, .rssi_rx = -70.5f});
    return packer.Take();
  };
  // The id is written as six bytes, lowest first, so 0xA1 becomes "a10000000000"; the rate 0.5
  // becomes 50, and fields that were not set appear as 0. The values 0.5 and -70.5 are exact as
  // floats, so widening them to double does not disturb the comparison.
  const Json list = Json::parse(R"([{"uid": "a10000000000", "clockOffset": 0,
      "fpIndex": 3, "fpToPeak": 0, "mc": 0, "rate": 50, "rssiRp": 0,
      "rssiRx": -70.5}])");
  ASSERT_TRUE(Run(Event("t1", Full({{"anchors", packed()}}))));
  EXPECT_EQ(world_.out.Parsed("push").at(0)["data"]["anchors"], list);
  ASSERT_TRUE(Run(
      Event("t1", {{"errCode", 4}, {"anchors", packed()}, {"debug", true}})));
  // Takes the last frame, because the positioned event before it has already sent one.
  EXPECT_EQ(world_.out.Parsed("frame").back()["diag"]["anchors"], list);
}

// With enableRaw on, an event without a position is pushed as well. It has no "time", so the
// clock's 1700000009999 is used; "z" is 0 although the position's height is 6, and the anchors are
// missing because enableAnchorSignal is off.
TEST_F(PipelineTest, RawFormMessage) {
  world_.SetOutput({{"enableRaw", true}});
  world_.clock.SetNowMs(1700000009999);
  ASSERT_TRUE(Run(Event("t1", {{"errCode", 2},
                               {"cnt", 8},
                               {"ddoas", {{{"d", 1}}}},
                               {"anchors", {{{"uid", "a1"}}}},
                               {"pos", {4, 5, 6}}})));
  EXPECT_EQ(world_.out.Order(), (std::vector<std::string>{"push", "frame"}));
  EXPECT_EQ(world_.out.Parsed("push").at(0),
            (Json{{"uid", "t1"},
                  {"name", "Pos"},
                  {"deviceName", "Tag 1"},
                  {"userData", {{"k", "v"}}},
                  {"data",
                   {{"time", 1700000009999},
                    {"cnt", 8},
                    {"pos", {4, 5, 6}},
                    {"z", 0},
                    {"ddoas", {{{"d", 1}}}}}}}));
}

// With no open-API target nothing is made for it; the frame and the event
// come out the same to the byte (the frame otherwise copies the values the
// two share from the message's text).
TEST_F(PipelineTest, WithoutAnOpenApiTargetTheFrameAndTheEventAreTheSame) {
  const Json output = {{"enableAnchorSignal", true}, {"enableRaw", true}};
  // One event takes the full form and the other the raw form, which publishes no "location_pos"
  // event.
  const Json events[] = {
      Event("t1", Full({{"anchors", {{{"uid", "a1"}}}}, {"rxRssi", -70}})),
      Event("t1", {{"errCode", 2}, {"cnt", 8}, {"pos", {4, 5, 6}}}),
  };
  for (const Json& event : events) {
    SCOPED_TRACE(event.dump());
    // Indexed by the target flag: [0] holds the output without a target, [1] the output with one.
    std::vector<std::string> frames[2], datas[2];
    for (const bool target : {true, false}) {
      Rig rig;
      auto& world = rig.world;
      world.Name("t1", "Tag 1", {{"k", "v"}});
      world.maps->PutMap(Floor7());
      world.fences->Script("t1", 7, {{11, "Zone", {{"u", 1}}}});
      world.SetOutput(output);
      world.SetOpenApiTarget(target);
      rig.matched = Points{{1.5, 2.5}, {1.25, 2.25, 0.5}, {1.75, 2.75}};
      ASSERT_TRUE(rig.pipeline.ProcessPosEvent(ctx_, event));
      EXPECT_EQ(world.out.Count("push"), target ? 1u : 0u);
      frames[target] = world.out.Texts("frame");
      for (const auto& e : world.Events())
        datas[target].push_back(e->data.dump());
    }
    // Makes sure there is a frame to compare; two empty lists would be equal too.
    ASSERT_EQ(frames[0].size(), 1u);
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(datas[0], datas[1]);
  }
}

TEST_F(PipelineTest, ShortAndUnknownMapForms) {
  world_.clock.SetNowMs(1700000005000);
  // The text "x" as a coordinate does not stop the event: in the short form the position is passed
  // on as received. The missing time comes from the clock, and the missing vel and posVar are
  // written as null.
  ASSERT_TRUE(Run(Event("t1", {{"mapId", 0}, {"pos", {1, "x", 3}}})));
  // An engine map number that no console map carries.
  ASSERT_TRUE(Run(Event("t1", {{"mapId", 9}, {"pos", {1, 2, 0.5}}})));
  const auto frames = world_.out.Parsed("frame");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("data"), (Json{{"mapId", 0},
                                        {"pos", {1, "x", 3}},
                                        {"time", 1700000005000},
                                        {"vel", nullptr},
                                        {"posVar", nullptr}}));
  // With no console map there is no floor height to add, so "z" stays at the tag's own 0.5, and
  // without rows no longitude or latitude can be worked out. Matching still takes place.
  const Json& unknown = frames[1].at("data");
  EXPECT_EQ(unknown.at("mapId"), 9);
  EXPECT_EQ(unknown.at("z"), 0.5);
  EXPECT_FALSE(unknown.contains("optLngLats"));
  EXPECT_EQ(unknown.at("optPoses"), Json({{1, 2, 0.5}}));
  // The open-API message of the unknown map: no console map id.
  const auto pushes = world_.out.Parsed("push");
  // The two events give a single message: the one with map number 0 pushes nothing.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].at("data").at("rawMapId"), 9);
  EXPECT_EQ(pushes[0].at("data").at("mapId"), 9);
  EXPECT_FALSE(pushes[0].at("data").contains("mapUserData"));
}

TEST_F(PipelineTest, EmptyMatchSendsNoOpenApiMessage) {
  // Set but empty, unlike the unset default that would echo the position.
  script_ = Points{};
  ASSERT_TRUE(Run(Event("t1", Full())));
  EXPECT_EQ(world_.out.Order(), (std::vector<std::string>{"event", "frame"}));
  // The fences are asked for the last matched point, and here there is none.
  EXPECT_TRUE(world_.fences->Queries().empty());
  const Json data = world_.out.Parsed("frame").at(0).at("data");
  // The keys are absent, not present with empty lists, which a client would see differently.
  EXPECT_FALSE(data.contains("optPoses"));
  EXPECT_FALSE(data.contains("fences"));
  EXPECT_TRUE(log_.HasLine("warning t1 optPos is empty [1.5 2.5 0.5]"));
}

// The flag turns the message's uid to upper case while uids are stored in lower case; once they
// are stored in upper case it leaves the uid as it came, so the third row expects "a1b2" again.
TEST_F(PipelineTest, UpperCaseUidRule) {
  const struct {
    bool flag, stored_upper;
    const char* sent;
  } cases[] = {
      {false, false, "a1b2"}, {true, false, "A1B2"}, {true, true, "a1b2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Needed inside the loop, since the fixture's own reset comes only after the last row.
    utility::testing::ResetUidCaseMode();
    if (c.stored_upper) utility::EnableUidUpperCase();
    Rig rig;
    auto& world = rig.world;
    world.maps->PutMap(Floor7());
    world.SetOutput({{"enablePosApiUidUpper", c.flag}});
    ASSERT_TRUE(rig.pipeline.ProcessPosEvent(ctx_, Event("a1b2", Full())));
    EXPECT_EQ(world.out.Parsed("push").at(0).at("uid"), c.sent);
    // The conversion is confined to the message text: the uid handed to the push beside it, and
    // the one in the frame, keep the sender's form.
    EXPECT_EQ(world.PushInputs().at(0).uid, "a1b2");
    EXPECT_EQ(world.out.Parsed("frame").at(0).at("uid"), "a1b2");
  }
}

TEST_F(PipelineTest, NonFiniteValues) {
  // The open-API message is the first to be encoded: nothing goes out.
  auto st = Run(Event("t1", Full({{"vel", {kNaN, 1, 2}}})));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  EXPECT_TRUE(world_.out.Order().empty());
  // The short form pushes nothing: the event goes out, the frame fails.
  st = Run(Event("t1", {{"mapId", 0}, {"pos", {1, 2, 3}}, {"vel", {kNaN}}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  // The outputs add up over the test. This one entry comes from the second event, and the same
  // list after the third shows that nothing was added.
  EXPECT_EQ(world_.out.Order(), (std::vector<std::string>{"event"}));
  // x or y not finite: dropped before anything, with a warning.
  ASSERT_TRUE(Run(Event("t1", Full({{"pos", {1, kNaN, 0}}}))));
  EXPECT_EQ(world_.out.Order(), (std::vector<std::string>{"event"}));
  EXPECT_TRUE(log_.HasLine("warning rev t1 pos [1 NaN 0] is inf or nan"));
}

// The checks of the open-API message hold also while it has no target:
// a value that is not finite in any of its keys ends the whole event.
TEST_F(PipelineTest, NonFiniteValuesEndTheEventAlsoWithoutAnOpenApiTarget) {
  const struct {
    const char* key;
    Json value;
  } cases[] = {{"vel", {kNaN, 1, 2}},
               {"noiseRadius", kNaN},
               {"rxRssi", std::numeric_limits<double>::infinity()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The result must not depend on the target; otherwise a bad value would let the event and
    // perhaps the frame out as soon as nobody listened for the message.
    for (const bool target : {true, false}) {
      SCOPED_TRACE(target);
      Rig rig;
      rig.world.maps->PutMap(Floor7());
      rig.world.SetOutput({{"enableAnchorSignal", true}});
      rig.world.SetOpenApiTarget(target);
      auto st = rig.pipeline.ProcessPosEvent(
          ctx_, Event("t1", Full({{c.key, c.value}})));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code, Code::kInvalidParameter);
      EXPECT_TRUE(rig.world.out.Order().empty());
      EXPECT_TRUE(rig.world.Events().empty());
    }
  }
}

// A debugged tag's info line does not depend on a target either.
TEST_F(PipelineTest, DebugLineAlsoWithoutAnOpenApiTarget) {
  // The Rig's own debug choice stays empty, so the line is caused by "debug" in the event itself.
  // The fixture's log capture also catches what this separate pipeline writes.
  Rig rig;
  rig.world.maps->PutMap(Floor7());
  rig.world.SetOpenApiTarget(false);
  ASSERT_TRUE(
      rig.pipeline.ProcessPosEvent(ctx_, Event("t1", Full({{"debug", true}}))));
  EXPECT_EQ(rig.world.out.Count("push"), 0u);
  EXPECT_TRUE(log_.HasLine("info api process tag t1 pos 5")) << log_.Text();
}

// A floor height given as text counts as its number, as in the overlap
// check of the maps.
TEST_F(PipelineTest, FloorHeightGivenAsText) {
  // With "2.5" read as a number the result is 0.5 + 2.5 = 3.0, the same as for a numeric height.
  space_map::SpaceMapWithParam floor = Floor7();
  floor.param.properties = {{"height", "2.5"}};
  world_.maps->PutMap(floor);
  ASSERT_TRUE(Run(Event("t1", Full())));
  EXPECT_EQ(world_.out.Parsed("frame").at(0).at("data").at("z"), 3.0);
}

// An unknown tag is not an error: the frame gets an empty deviceName and no "userData" key, and
// the message is still pushed. The event's "debug" flag is handed on to the push.
TEST_F(PipelineTest, NameLookupFailureAndDebugPush) {
  ASSERT_TRUE(Run(Event("unknown", Full({{"debug", true}}))));
  const Json frame = world_.out.Parsed("frame").at(0);
  EXPECT_EQ(frame.at("deviceName"), "");
  EXPECT_FALSE(frame.contains("userData"));
  EXPECT_TRUE(world_.PushInputs().at(0).debug);
  EXPECT_TRUE(log_.HasLine("info api process tag unknown pos 5"));
}

// The hand-written messages agree byte for byte with the standard encoder:
// decoding a message and encoding it again gives the same text (keys out of
// order, other number or string forms would all differ).
TEST_F(PipelineTest, MessagesAgreeWithTheStandardEncoder) {
  // A fixed seed lets a failing round be repeated with the same build; the trace gives its number.
  std::mt19937 rng(53);
  // Strings where encoders tend to differ: markup characters, quotes and backslashes, control
  // characters, the separators U+2028 and U+2029, a two-byte character and a byte that is not
  // valid UTF-8.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "<b>&amp;</b>",
                                          "quote\" back\\slash",
                                          "tab\tnew\nline",
                                          "\x01\x1f",
                                          "\xe2\x80\xa8sep\xe2\x80\xa9",
                                          "caf\xc3\xa9",
                                          "bad\xff"};
  auto text = [&] { return texts[rng() % texts.size()]; };
  // Four kinds of number, all finite so that encoding cannot fail for that reason: integers from
  // -1000 to 999, doubles scaled down by up to 2^59, values from 0 to 9.9e-6, and 0, 1e21 or 2e21.
  // The last two lie where writers commonly change between plain and exponent form.
  auto number = [&]() -> Json {
    switch (rng() % 4) {
      case 0:
        return static_cast<int64_t>(rng() % 2000) - 1000;
      case 1:
        return std::ldexp(static_cast<double>(rng()), -int(rng() % 60));
      case 2:
        return 1e-7 * (rng() % 100);
      default:
        return 1e21 * (rng() % 3);
    }
  };
  // Takes itself as an argument because a lambda cannot call itself by name. From depth 3 on only
  // the three scalar cases can be drawn, which ends the recursion.
  auto value = [&](auto& self, int depth) -> Json {
    switch (rng() % (depth > 2 ? 3 : 5)) {
      case 0:
        return number();
      case 1:
        return text();
      case 2:
        return rng() % 2 == 0;
      case 3: {
        Json a = Json::array();
        for (int i = rng() % 3; i > 0; --i) a.push_back(self(self, depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Keys are drawn at random too, so a repeated one overwrites the earlier value and the
        // object may end up smaller than the count drawn.
        for (int i = rng() % 3; i > 0; --i) o[text()] = self(self, depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Rig rig;
    auto& world = rig.world;
    const std::string uid = text();
    world.Name(uid, text(), rng() % 2 ? value(value, 0) : Json());
    world.maps->PutMap(Floor7());
    world.fences->Script(uid, 7, {{1, text(), value(value, 1)}});
    world.SetOutput({{"enableAnchorSignal", rng() % 2 == 0},
                     {"enableRaw", rng() % 2 == 0},
                     {"identifier", text()}});
    if (rng() % 2) rig.debug.Update(0, 0, {uid}, {});
    Points matched;
    // Between 0 and 3 points, so the empty match comes up as well.
    for (int i = rng() % 4; i > 0; --i) {
      matched.push_back({number().get<double>(), number().get<double>()});
    }
    rig.matched = matched;
    // Half the rounds use map number 0 and with it the short form, and about a third carry an
    // error code, so the different message forms all get their turn.
    Json data = {{"mapId", rng() % 2 ? 3 : 0},
                 {"pos", {number(), number(), number()}},
                 {"errCode", rng() % 3 == 0 ? 1 : 0}};
    for (const char* key :
         {"cnt", "time", "vel", "posVar", "velVar", "anchors", "ddoas",
          "noiseRadius", "properties", "rxAnchorSn", "rxRssi", "debug"}) {
      // Values of any type are put under these keys, and the event must still succeed: odd types
      // are not a reason to fail.
      if (rng() % 2) data[key] = value(value, 1);
    }
    // The exception: "time" is always given a number when present.
    if (data.contains("time")) data["time"] = number();
    ASSERT_TRUE(rig.pipeline.ProcessPosEvent(ctx_, Event(uid, data)));
    // Events are left out because they carry a Json value, not encoded text.
    for (const char* what : {"frame", "push"}) {
      for (const std::string& t : world.out.Texts(what)) {
        // Parsing and encoding again yields the standard form, so a hand-written message with
        // another key order or escape no longer equals its copy. A round that sent no such text
        // has nothing to compare.
        auto again = utils::EncodeStandard(Json::parse(t));
        ASSERT_TRUE(again);
        EXPECT_EQ(t, *again) << what;
      }
    }
  }
}

}  // namespace
}  // namespace vek::location
