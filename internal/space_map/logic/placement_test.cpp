/*
 * Checks how corner lists and source extents turn into a map's placement, and when two maps count
 * as overlapping. The pure functions get literal points: extents become geographic corners,
 * corners become local metres, and the two lists together become a pair of affine transforms. The
 * processMapParam test takes its expected matrices from translate, so the numeric proof of those
 * lies in the translate tests. The overlap check needs stored rows, so a fixture writes maps to a
 * schema database and the tests name them by insertion order.
 */
#include "internal/space_map/logic/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/geo/mercator.h"
#include "common/testing/schema_db.h"
#include "internal/space_map/model/ddl/tables.h"

namespace vek::space_map {
namespace {

Properties Doc(Json map_param) {
  Properties p;
  p.SetMapParam(std::move(map_param));
  return p;
}

// Multiplies a 2x3 matrix with the column (u, v, 1), so the third column is the shift that is
// added after scaling and rotation.
std::array<double, 2> Apply(const Affine& t, double u, double v) {
  return {t[0][0] * u + t[0][1] * v + t[0][2],
          t[1][0] * u + t[1][1] * v + t[1][2]};
}

TEST(PlacementTest, ParseMapBoundsTreatsMissingAndEmptyAsAbsent) {
  const struct {
    Json map;
    // Whether each list is expected to be present. A non-empty array is enough, even with a single
    // point, because the number of points is judged later, by translate.
    bool lng_lat, local;
  } cases[] = {
      {Json::object(), false, false},
      {{{"lngLat", Json::array()}, {"local", Json::array()}}, false, false},
      {{{"lngLat", "text"}}, false, false},
      {{{"lngLat", {{1, 2}}}}, true, false},
      {{{"local", {{1, 2, 3}}}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map.dump());
    MapBounds b = parseMapBounds(Doc(c.map));
    EXPECT_EQ(b.lng_lat.has_value(), c.lng_lat);
    EXPECT_EQ(b.local.has_value(), c.local);
  }
}

TEST(PlacementTest, BuildMapLngLatUnitesExtentsAndSkipsMissingOnes) {
  // The union takes the smallest west and south and the largest east and north: west 10, south
  // 19.5 from the second extent, east 12, north 21 from the first.
  auto corners = buildMapLngLat({geo::Extent{10, 20, 11, 21}, std::nullopt,
                                 geo::Extent{10.5, 19.5, 12, 20.5}});
  ASSERT_TRUE(corners);
  // The corners run north-west, north-east, south-east, south-west. The local corners must keep
  // the same order, since translate pairs the lists by index.
  EXPECT_EQ(*corners, (Points{{10, 21}, {12, 21}, {12, 19.5}, {10, 19.5}}));
  // A list that has entries but no extent in them is refused like one without coordinates, which
  // happens when no source has a position.
  auto none = buildMapLngLat({std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::kInvalidParameter);
  EXPECT_EQ(none.error().message, kInvalidCoordinates);
}

// The origin is the south-west corner, x east, y north.
TEST(PlacementTest, BuildMapLocalScalesByTheMiddleLatitude) {
  const Points lng_lat{{10, 51}, {10.01, 51}, {10.01, 50.99}, {10, 50.99}};
  auto local = buildMapLocal(lng_lat);
  ASSERT_TRUE(local);
  // The height of 0.01 degrees of latitude, 1111.32.
  const double h = 0.01 * 111132;
  // The width shrinks with the cosine of the latitude halfway between 51 and 50.99, which gives
  // about 699.3. Using the top or bottom edge instead would miss the 1e-6 tolerance below.
  const double w = std::cos(std::numbers::pi * 50.995 / 180) * 111110 * 0.01;
  ASSERT_EQ(local->size(), 4u);
  const Points want{{0, h}, {w, h}, {w, 0}, {0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR((*local)[i][0], want[i][0], 1e-6);
    EXPECT_NEAR((*local)[i][1], want[i][1], 1e-6);
  }
  // The second point has one number only, so there is no latitude to scale by.
  auto one = buildMapLocal({{10, 51}, {1}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code, Code::kInvalidParameter);
}

// The transforms of an axis-aligned map as buildMapLocal makes it.
TEST(PlacementTest, TranslateOfAnAxisAlignedMap) {
  const double l0 = 10, l1 = 10.002, p0 = 50.001, p1 = 50.002;
  const double w = 140, h = 111.132;
  auto t = translate({{l0, p1}, {l1, p1}, {l1, p0}, {l0, p0}},
                     {{0, h}, {w, h}, {w, 0}, {0, 0}});
  ASSERT_TRUE(t) << t.error().ToString();
  // The closed form of x = (lng - l0) * w / (l1 - l0), and the same for y. Here x grows by 70000
  // per degree with a shift of -700000, and y by 111132 per degree with a shift of about -5556711.
  const Affine a{{w / (l1 - l0), 0, -l0 * w / (l1 - l0)},
                 {0, h / (p1 - p0), -p0 * h / (p1 - p0)}};
  // The inverse: local (0, 0) goes back to the south-west corner (l0, p0).
  const Affine b{{(l1 - l0) / w, 0, l0}, {0, (p1 - p0) / h, p0}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The shifts run into the millions, where an absolute 1e-6 would be too strict, so the
      // tolerance grows with the expected value. Entries below 1, such as the zeros, keep the
      // absolute 1e-6.
      EXPECT_NEAR(t->lng_lat_to_local[i][j], a[i][j],
                  1e-6 * std::max(1.0, std::abs(a[i][j])));
      EXPECT_NEAR(t->local_to_lng_lat[i][j], b[i][j], 1e-9);
    }
  }
}

TEST(PlacementTest, TranslateRoundTripIgnoresFourthPointAndThirdNumber) {
  // A skewed triangle, so that the off-diagonal entries matter as well, unlike in the axis-aligned
  // test.
  const Points lng_lat{{120.1, 30.2}, {120.103, 30.2011}, {120.1021, 30.198}};
  const Points local{{0, 0, 3}, {280, 100, 3}, {190, -220, 3}};
  auto t = translate(lng_lat, local);
  ASSERT_TRUE(t) << t.error().ToString();
  for (size_t i = 0; i < 3; ++i) {
    auto p = Apply(t->lng_lat_to_local, lng_lat[i][0], lng_lat[i][1]);
    EXPECT_NEAR(p[0], local[i][0], 1e-6);
    EXPECT_NEAR(p[1], local[i][1], 1e-6);
  }
  // A point that the transform was not built from, sent to local and back, shows that the two
  // matrices are inverse to each other.
  const double lng = 120.1013, lat = 30.1999;
  auto x = Apply(t->lng_lat_to_local, lng, lat);
  auto back = Apply(t->local_to_lng_lat, x[0], x[1]);
  EXPECT_NEAR(back[0], lng, 1e-9);
  EXPECT_NEAR(back[1], lat, 1e-9);

  Points lng_lat4 = lng_lat, local4 = local;
  // The added pair fits no transform of the first three points. If it took part in the solution,
  // for example through a least-squares fit, the exact comparisons below would fail.
  lng_lat4.push_back({0, 0});
  local4.push_back({1e6, -1e6});
  auto t4 = translate(lng_lat4, local4);
  ASSERT_TRUE(t4);
  EXPECT_EQ(t4->lng_lat_to_local, t->lng_lat_to_local);
  EXPECT_EQ(t4->local_to_lng_lat, t->local_to_lng_lat);
}

TEST(PlacementTest, TranslateRefusesWhatItCannotBuildFrom) {
  const Points good{{0, 0}, {1, 0}, {0, 1}};
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Points lng_lat, local;
    // Lists that are too short and points with fewer than two numbers or a non-finite one are
    // invalid parameters, even in a fourth point that the solution does not use. Well-formed
    // points on one line are a failed operation: they span no area, so one of the two directions
    // has no solution.
    Code code;
  } cases[] = {
      {"two points", {{0, 0}, {1, 0}}, good, Code::kInvalidParameter},
      {"two local points", good, {{0, 0}, {1, 1}}, Code::kInvalidParameter},
      {"one number", {{0, 0}, {1}, {0, 1}}, good, Code::kInvalidParameter},
      {"later bad point",
       {{0, 0}, {1, 0}, {0, 1}, {}},
       good,
       Code::kInvalidParameter},
      {"infinite", good, {{0, 0}, {inf, 0}, {0, 1}}, Code::kInvalidParameter},
      {"nan", {{0, 0}, {1, NAN}, {0, 1}}, good, Code::kInvalidParameter},
      {"collinear lngLat",
       {{0, 0}, {1, 1}, {2, 2}},
       good,
       Code::kOperationFailed},
      {"collinear local",
       good,
       {{0, 0}, {1, 0}, {2, 0}},
       Code::kOperationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = translate(c.lng_lat, c.local);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, c.code);
  }
}

TEST(PlacementTest, ProcessMapParamWritesStyleAndMinZoomOnlyWithSources) {
  const Points lng_lat{{10, 50.002}, {10.002, 50.002}, {10.002, 50}};
  const Points local{{0, 222}, {143, 222}, {143, 0}};
  Properties doc = Doc({{"bearing", 12.5}});
  ASSERT_TRUE(processMapParam(doc, lng_lat, local));
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "bearing"), 12.5);
  // The expected matrices come from the same two lists, so this part checks where they are stored
  // and not their numbers.
  auto t = translate(lng_lat, local);
  ASSERT_TRUE(t);
  // The names cross over: "local" maps lngLat to local metres.
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "metadata.local"),
            Json(t->lng_lat_to_local));
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "metadata.lngLat"),
            Json(t->local_to_lng_lat));
  // The extent of the three points above, as west, south, east, north; three corners are enough to
  // span it.
  const geo::Extent bounds{10, 50, 10.002, 50.002};
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "metadata.bounds"),
            Json(bounds));
  EXPECT_FALSE(doc.Get(Properties::Part::kStyle, "metadata.minZoom"));

  // An earlier minZoom stays when the map has no sources.
  doc.AddStyle("metadata.minZoom", 3);
  // Replaces the map parameters with an empty object, so the bearing of 12.5 is gone and the next
  // call must write the default 0 over it.
  doc.AddParam("map", Json::object());
  ASSERT_TRUE(processMapParam(doc, lng_lat, local));
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "bearing"), 0.0);
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "metadata.minZoom"), 3);

  // One entry under "sources" of the data part makes the map count as having sources, and the
  // earlier 3 is then replaced by the computed zoom.
  doc.Add(Properties::Part::kData, std::vector<std::string>{"sources", "s1"},
          Json{{"resKey", "k"}});
  ASSERT_TRUE(processMapParam(doc, lng_lat, local));
  EXPECT_EQ(*doc.Get(Properties::Part::kStyle, "metadata.minZoom"),
            geo::calMinZoom(bounds));

  // A failure writes the bearing only.
  Properties bad = Doc({{"bearing", 5}});
  // Three points on one line make translate fail after the bearing has been written, so the style
  // ends up with that single entry and no metadata.
  auto st = processMapParam(bad, {{0, 0}, {1, 1}, {2, 2}}, local);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(bad.Style()->size(), 1u);
}

TEST(PlacementTest, OutlinesOverlap) {
  const Points square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const struct {
    const char* name;
    Points other;
    // Touching counts: a shared edge or one shared corner is an overlap. Neither the direction of
    // the points nor a repeated closing point changes the result. An outline with fewer than three
    // usable points overlaps nothing, even where its points lie inside the square.
    bool overlap;
  } cases[] = {
      {"shared edge", {{10, 0}, {20, 0}, {20, 10}, {10, 10}}, true},
      {"shared corner", {{10, 10}, {20, 10}, {20, 20}}, true},
      {"apart", {{11, 0}, {20, 0}, {20, 10}, {11, 10}}, false},
      {"inside, reversed", {{2, 2}, {2, 3}, {3, 3}, {3, 2}}, true},
      {"closed ring", {{5, 5}, {15, 5}, {15, 15}, {5, 5}}, true},
      {"two points", {{5, 5}, {6, 6}}, false},
      {"unusable third", {{5, 5}, {6, 6}, {7}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutlinesOverlap(square, c.other), c.overlap);
  }
}

// Gives each test its own database, so the ids start at 1 and follow the order of the Put calls.
// The expected messages, such as "west(1)", depend on that.
class OverlapCheckTest : public ::testing::Test {
 protected:
  // Stores a map in the JSON form that a save writes. It returns void because the ASSERT macros
  // need that, and a failed one leaves this helper only, not the calling test.
  void Put(uint32_t building, const std::string& name, Json map_param,
           bool deleted = false) {
    Properties p;
    p.SetMapParam(std::move(map_param));
    auto id = maps_.Insert(ctx_, {building, name, 0, p.ToJson().dump(), ""});
    ASSERT_TRUE(id);
    if (deleted) {
      ASSERT_TRUE(maps_.SoftDelete(ctx_, *id));
    }
  }

  Context ctx_;
  // Must be declared before maps_, which takes its connection while the fixture is being built.
  testing::SchemaDb db_{ddl::SpaceMapTables()};
  dao::SpaceMapDao maps_{db_.conn()};
};

TEST_F(OverlapCheckTest, SameFloorWithinOneCentimetre) {
  // West and east share the edge x = 10, so their outlines meet in each case and only the height,
  // the building and the own id decide.
  const Json west = {{"local", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}}};
  Json east = {{"local", {{10, 0}, {20, 0}, {20, 10}, {10, 10}}}};
  Json w = west;
  w["height"] = 3.00;
  Put(2, "west", w);  // id 1
  // The same outline and height in another building, which must not turn up in the message.
  Put(3, "elsewhere", w);
  const struct {
    double height;
    // `self` is the id of the map being saved: 9 belongs to no row, 1 is the west map, which must
    // not collide with itself.
    uint32_t building, self;
    // The limit is inclusive: against 3.00 the heights 3.01 and 2.99 are refused, while 3.02
    // passes.
    bool refused;
  } cases[] = {
      {3.01, 2, 9, true},  {3.02, 2, 9, false},
      {2.99, 2, 9, true},  {3.00, 2, 1, false},  // itself
      {3.00, 4, 9, false},                       // another building
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    east["height"] = c.height;
    Status st =
        checkCoordinateRepeat(ctx_, maps_, c.building, c.self, Doc(east));
    EXPECT_EQ(!st, c.refused);
    if (!st) {
      EXPECT_EQ(st.error().code, Code::kInvalidParameter);
      EXPECT_EQ(st.error().message,
                "There are overlapping areas with other map west(1)");
    }
  }
  // A height given as text counts as its number, as in the positions' "z".
  east["height"] = "3.01";
  EXPECT_FALSE(checkCoordinateRepeat(ctx_, maps_, 2, 9, Doc(east)));
  east["height"] = "3.05";
  EXPECT_TRUE(checkCoordinateRepeat(ctx_, maps_, 2, 9, Doc(east)));
}

TEST_F(OverlapCheckTest, DeletedAndOutlinelessMapsAreNotCompared) {
  const Json outline = {{"local", {{0, 0}, {10, 0}, {10, 10}}}};
  Put(2, "gone", outline, /*deleted=*/true);
  Put(2, "no outline", {{"local", {{0, 0}, {10, 10}}}});
  Put(2, "no height", outline);  // height 0
  Json tall = outline;
  tall["height"] = 1;
  // At height 1 the map is out of reach of the rows at height 0, so the equal outline does no
  // harm.
  EXPECT_TRUE(checkCoordinateRepeat(ctx_, maps_, 2, 9, Doc(tall)));
  // At height 0 the outline would meet the deleted map 1 as well. The message names map 3, so rows
  // 1 and 2 were passed over.
  Status st = checkCoordinateRepeat(ctx_, maps_, 2, 9, Doc(outline));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "There are overlapping areas with other map no height(3)");
  // A map that has two points and thus no outline of its own collides with nothing.
  EXPECT_TRUE(checkCoordinateRepeat(ctx_, maps_, 2, 9,
                                    Doc({{"local", {{0, 0}, {1, 1}}}})));
}

TEST_F(OverlapCheckTest, ReadFailureIsInternal) {
  // The document has no outline, yet the failed read is still reported, so the rows are read
  // before the outline is looked at.
  db_.conn()->InjectFault({1, "space_map"});
  Status st = checkCoordinateRepeat(ctx_, maps_, 2, 9, Doc(Json::object()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
}

}  // namespace
}  // namespace vek::space_map
