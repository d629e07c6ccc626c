/*
 * Pins the exact JSON that the event builders make. One test builds a positioned tag twice from
 * the same struct, first with the optional parts missing and then with them set; the other covers
 * a failed tag and an anchor range. Where whole objects are compared, an extra key fails the test
 * as much as a missing one.
 */
#include "internal/service/testing/pos_events.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vek::testing {
namespace {

TEST(PosEventsTest, PositionedTag) {
  PosFix fix;
  fix.pos = {1, 2, 0.5};
  fix.vel = {0, 0, 0};
  fix.time_ms = 1700000000123;
  fix.map_id = 3;
  fix.cnt = 7;
  // The values follow the field order of PosAnchor, so reordering its fields would change their
  // meaning here. a2 has a NaN "mc", and a2 and a3 tie at -70, above the -82 of a1.
  fix.anchors = {{"a1", 90, 1.5, -80, -82, 0.5, 2, 10},
                 {"a2", 100, 0, std::nullopt, -70, NAN, std::nullopt, 11},
                 {"a3", 100, 0, std::nullopt, -70, std::nullopt, 1, 12}};
  Json e = MakePosEvent("t1", fix);
  EXPECT_EQ(e["uid"], "t1");
  EXPECT_EQ(e["name"], "Pos");
  const Json& d = e["data"];
  EXPECT_EQ(d["pos"], Json::parse("[1.0,2.0,0.5]"));
  EXPECT_EQ(d["time"], 1700000000123);
  EXPECT_EQ(d["mapId"], 3);
  EXPECT_EQ(d["properties"], Json::object());
  // The first of the strongest anchors; signal values only when finite.
  EXPECT_EQ(d["rxAnchorSn"], "a2");
  EXPECT_EQ(d["rxRssi"], -70.0);
  EXPECT_EQ(d["anchors"][1],
            Json::parse(R"({"uid":"a2","rate":100,"clockOffset":0.0,
                "fpIndex":11,"rssiRx":-70.0})"));
  for (const char* absent : {"posVar", "velVar", "ddoas", "debug", "errCode"}) {
    EXPECT_FALSE(d.contains(absent)) << absent;
  }

  fix.pos_var = {{0.1, 0.2, 0.3}};
  fix.vel_var = {{1, 2, 3}};
  fix.ddoas = {{0.25, 0.01, "a1", "a2"}};
  fix.debug = true;
  // Without anchors there is no strongest one, so "rxRssi" must go while "anchors" stays as an
  // empty array.
  fix.anchors.clear();
  const Json d2 = MakePosEvent("t1", fix)["data"];
  EXPECT_EQ(d2["posVar"], Json::parse("[0.1,0.2,0.3]"));
  EXPECT_EQ(d2["ddoas"], Json::parse(R"([{"ddoa":0.25,"std":0.01,
      "master":"a1","slave":"a2"}])"));
  EXPECT_EQ(d2["debug"], true);
  EXPECT_EQ(d2["anchors"], Json::array());
  EXPECT_FALSE(d2.contains("rxRssi"));
}

TEST(PosEventsTest, FailedTagAndAnchorRange) {
  PosAnchor a1;
  a1.uid = "a1";
  Json failed = MakePosEvent("t2", PosFailure{5, 8, {a1}, {}, false});
  // The rate of 100 is the default of PosAnchor. The empty ddoas and the false debug flag must
  // leave no key.
  EXPECT_EQ(failed["data"], Json::parse(R"({"errCode":5,"cnt":8,
      "anchors":[{"uid":"a1","rate":100,"clockOffset":0.0,"fpIndex":0}]})"));

  Json range =
      MakeAnchorRangeEvent("a1", AnchorRange{"a2", 12.5, 3.25, 0.5, 2, 98});
  EXPECT_EQ(range, Json::parse(R"({"uid":"a1","name":"AnchorRange",
      "data":{"uid":"a2","dis":12.5,"clockOffset":3.25,
      "recentCcpNormalRate":0.5,"abnormalResetCount":2,"rxRate":98.0}})"));
}

}  // namespace
}  // namespace vek::testing
