/*
 * Tests buildMapAreaWalls on small floors whose geometry can be worked out by hand, and on random
 * ones. MustBuild turns a feature into a model and reports the faults StructureFaults finds,
 * Between picks area walls by their ends, and AreaOn steps from a side of an area wall to the area
 * there. The outline is drawn first, so when its four sides stay uncut the pieces of drawn walls
 * start at position 4. Tests that expect errors call buildMapAreaWalls directly.
 */
#include "internal/location/logic/wall/build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "internal/location/logic/wall/polygon.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

using fixtures::DrawnWall;
using fixtures::Feature;
using fixtures::Rect;
using fixtures::StructureFaults;

// Counter-clockwise and closed, so it has five points; side 1 of its walls faces the room and side
// 0 the world outside.
const Ring kRoom = Rect(0, 0, 10, 10);

// A failed build is recorded but hands back an empty model, so a test should assert the sizes
// before it reads positions.
BuiltWalls MustBuild(const Json& properties) {
  Result<BuiltWalls> r = buildMapAreaWalls(properties);
  if (!r) ADD_FAILURE() << r.error().ToString();
  if (!r) return {};
  for (const std::string& f : StructureFaults(*r)) ADD_FAILURE() << f;
  return std::move(*r);
}

// The area walls running between a and b (either way round).
std::vector<const AreaWall*> Between(const BuiltWalls& m, Point a, Point b) {
  std::vector<const AreaWall*> out;
  for (const AreaWall& w : m.AreaWalls) {
    const auto near = [](const Point& p, const Point& q) {
      // Ends moved to a crossing are computed, so they are compared with a small tolerance.
      return std::abs(p.x - q.x) < 1e-9 && std::abs(p.y - q.y) < 1e-9;
    };
    if ((near(w.P1, a) && near(w.P2, b)) || (near(w.P1, b) && near(w.P2, a))) {
      // Points into m, so the result must not be used once that model is assigned anew.
      out.push_back(&w);
    }
  }
  return out;
}

// Areas are numbered from 1, so the number less one is the position; a side without an area, 0,
// makes at() throw.
const WallArea& AreaOn(const BuiltWalls& m, const AreaWall& w, int side) {
  return m.Areas.at(static_cast<size_t>(w.OnAreas[side] - 1));
}

TEST(BuildMapAreaWalls, SwitchedOffOrEmpty) {
  const std::vector<DrawnWall> walls = {{{XY(2, 2), XY(8, 2)}, 0.3}};
  Json as_text = Feature({kRoom}, walls);
  // A text is not the JSON value true and must not switch the feature on.
  as_text["boundsEnable"] = "true";
  Json absent = Feature({kRoom}, walls);
  absent.erase("boundsEnable");
  const struct {
    const char* name;
    Json properties;
  } cases[] = {
      {"switched off", Feature({kRoom}, walls, false)},
      {"true as text", as_text},
      {"absent switch", absent},
      {"no ring", Feature({}, walls)},
      {"not an object", Json::array({1, 2})},
  };
  // Going through MustBuild also shows that these cases give an empty model and not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltWalls m = MustBuild(c.properties);
    EXPECT_TRUE(m.Bounds.empty());
    EXPECT_TRUE(m.AreaWalls.empty());
    EXPECT_TRUE(m.Areas.empty());
  }
}

TEST(BuildMapAreaWalls, SquareOutlineGivesInsideAndOutside) {
  const BuiltWalls m = MustBuild(Feature({kRoom}));
  ASSERT_EQ(m.AreaWalls.size(), 4u);
  ASSERT_EQ(m.Areas.size(), 2u);
  EXPECT_EQ(m.Bounds, std::vector<Ring>{kRoom});
  for (const AreaWall& w : m.AreaWalls) EXPECT_EQ(w.CrossThreshold, -1);
  // Pass 2 takes side 0 (the outside of a counter-clockwise ring) first.
  const WallArea& outside = m.Areas[0];
  const WallArea& inside = m.Areas[1];
  EXPECT_EQ(AreaOn(m, m.AreaWalls[0], 0).I, outside.I);
  for (const WallArea* a : {&outside, &inside}) {
    EXPECT_TRUE(a->Closed);
    EXPECT_TRUE(a->AllBound);
    EXPECT_EQ(a->Walls.size(), 4u);
    // Both loops walk the same four sides of 10, one along the inside and one along the outside.
    EXPECT_DOUBLE_EQ(a->SumDisS.back(), 40);
  }
  EXPECT_TRUE(inside.CanIn);
  EXPECT_FALSE(outside.CanIn);
}

TEST(BuildMapAreaWalls, RingsOpenOrWithDoubledVertex) {
  // Without its closing point the outline has three sides and two loose
  // ends: both sides are traced from them as open areas.
  Ring open = kRoom;
  open.pop_back();
  BuiltWalls m = MustBuild(Feature({open}));
  ASSERT_EQ(m.AreaWalls.size(), 3u);
  ASSERT_EQ(m.Areas.size(), 2u);
  const WallArea& in = AreaOn(m, m.AreaWalls[0], 1);
  const WallArea& out = AreaOn(m, m.AreaWalls[0], 0);
  EXPECT_FALSE(in.Closed);
  // An open area is judged by its probe against the outline, so the missing side does not stop the
  // inside from being enterable.
  EXPECT_TRUE(in.CanIn);
  EXPECT_FALSE(out.CanIn);

  // A doubled vertex adds no zero-length wall.
  Ring doubled = kRoom;
  doubled.insert(doubled.begin() + 2, doubled[2]);
  m = MustBuild(Feature({doubled}));
  EXPECT_EQ(m.AreaWalls.size(), 4u);
  EXPECT_EQ(m.Areas.size(), 2u);
  EXPECT_EQ(m.Bounds.front().size(), 6u);  // the bounds stay as read
}

TEST(BuildMapAreaWalls, HolesInsideAndTouchingTheOutline) {
  BuiltWalls m = MustBuild(Feature({kRoom, Rect(4, 4, 6, 6)}));
  const AreaWall* hole_side = Between(m, XY(4, 4), XY(6, 4)).at(0);
  EXPECT_EQ(hole_side->CrossThreshold, -1);
  // Counter-clockwise: side 1 of a hole wall is the hole's inside.
  EXPECT_FALSE(AreaOn(m, *hole_side, 1).CanIn);
  EXPECT_FALSE(AreaOn(m, *hole_side, 1).AllBound);
  // The loop round the hole does not enclose its probe and holds walls other than the outline's,
  // so the room beside it is enterable.
  EXPECT_TRUE(AreaOn(m, *hole_side, 0).CanIn);
  const AreaWall* outline_side = Between(m, XY(0, 0), XY(10, 0)).at(0);
  EXPECT_TRUE(AreaOn(m, *outline_side, 1).CanIn);
  EXPECT_FALSE(AreaOn(m, *outline_side, 0).CanIn);
  // Two loops that do not touch, each traced on both sides.
  EXPECT_EQ(m.Areas.size(), 4u);

  // A triangular hole with a corner on the outline: the room's outline goes
  // round the hole and touches itself at that corner. It holds hole walls
  // and encloses its probe, so it is not enterable.
  const Ring triangle = {XY(0, 5), XY(2, 4), XY(2, 6), XY(0, 5)};
  m = MustBuild(Feature({kRoom, triangle}));
  const AreaWall* bottom = Between(m, XY(0, 0), XY(10, 0)).at(0);
  const WallArea& room = AreaOn(m, *bottom, 1);
  EXPECT_TRUE(room.Closed);
  EXPECT_FALSE(room.AllBound);
  EXPECT_EQ(room.Walls.size(), 8u);  // left side split in two, three hole sides
  EXPECT_FALSE(room.CanIn);
  // The even-odd rule on the self-touching ring: the room is inside, the
  // triangle and the world beyond the outline are not.
  const Ring ring[] = {room.Points};
  const BgPolygon p = MakePolygon(ring);
  EXPECT_TRUE(StrictlyInside(p, XY(5, 5)));
  EXPECT_TRUE(StrictlyInside(p, XY(0.5, 2)));
  EXPECT_FALSE(StrictlyInside(p, XY(1.5, 5)));
  EXPECT_FALSE(StrictlyInside(p, XY(-1, 5)));
}

TEST(BuildMapAreaWalls, DividingWallWithAndWithoutDoor) {
  BuiltWalls m = MustBuild(Feature({kRoom}, {{{XY(5, 0), XY(5, 10)}, {}}}));
  // Bottom and top are split at x = 5 into four pieces; with left, right and the divider that
  // makes seven.
  EXPECT_EQ(m.AreaWalls.size(), 7u);
  ASSERT_EQ(m.Areas.size(), 3u);
  for (const WallArea& a : m.Areas) {
    EXPECT_TRUE(a.Closed);
    // The halves enclose their probes but include the divider, which is not part of the outline.
    // The outside has outline walls alone but does not enclose its probe. So none of the three is
    // enterable, for two different reasons.
    EXPECT_FALSE(a.CanIn) << a.I;
  }
  const AreaWall* divider = Between(m, XY(5, 0), XY(5, 10)).at(0);
  EXPECT_EQ(divider->CrossThreshold, 0.5);
  EXPECT_NE(divider->OnAreas[0], divider->OnAreas[1]);

  m = MustBuild(Feature(
      {kRoom}, {{{XY(5, 0), XY(5, 4)}, {}}, {{XY(5, 6), XY(5, 10)}, {}}}));
  // The gap of 2 leaves loose ends at (5, 4) and (5, 6). On each hand one area runs between them
  // round its half of the room; the third area is the outside.
  ASSERT_EQ(m.Areas.size(), 3u);
  const AreaWall* lower = Between(m, XY(5, 0), XY(5, 4)).at(0);
  for (int s = 0; s < 2; ++s) {
    const WallArea& a = AreaOn(m, *lower, s);
    EXPECT_FALSE(a.Closed);
    EXPECT_TRUE(a.CanIn);
    EXPECT_FALSE(a.AllBound);
  }
  EXPECT_NE(lower->OnAreas[0], lower->OnAreas[1]);
  const AreaWall* outside = Between(m, XY(0, 0), XY(5, 0)).at(0);
  EXPECT_TRUE(AreaOn(m, *outside, 0).Closed);
  EXPECT_FALSE(AreaOn(m, *outside, 0).CanIn);
}

TEST(BuildMapAreaWalls, MergesWallsOnOneLine) {
  // The overlap case draws its second wall backwards, from 8 to 5, so merging must not depend on
  // direction.
  const struct {
    const char* name;
    std::vector<DrawnWall> walls;
    size_t drawn_area_walls;
    double threshold;
  } cases[] = {
      {"gap of 0.15 closes",
       {{{XY(2, 5), XY(4.5, 5)}, 0.3}, {{XY(4.65, 5), XY(8, 5)}, 0.3}},
       1,
       0.3},
      {"gap of 0.25 stays",
       {{{XY(2, 5), XY(4.5, 5)}, 0.3}, {{XY(4.75, 5), XY(8, 5)}, 0.3}},
       2,
       0.3},
      {"overlap, larger wins",
       {{{XY(2, 5), XY(6, 5)}, 0.3}, {{XY(8, 5), XY(5, 5)}, 0.8}},
       1,
       0.8},
      {"touching, negative wins",
       {{{XY(2, 5), XY(5, 5)}, 0.3}, {{XY(5, 5), XY(8, 5)}, -1}},
       1,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltWalls m = MustBuild(Feature({kRoom}, c.walls));
    ASSERT_EQ(m.AreaWalls.size(), 4 + c.drawn_area_walls);
    EXPECT_EQ(m.AreaWalls[4].CrossThreshold, c.threshold);
    if (c.drawn_area_walls == 1) {
      EXPECT_EQ(Between(m, XY(2, 5), XY(8, 5)).size(), 1u);
    }
  }
}

TEST(BuildMapAreaWalls, CrossThresholds) {
  // 0.005 is too small to be kept and gives 0.5 just as 0 does, while a negative value passes
  // unchanged.
  const struct {
    std::optional<double> given;
    double kept;
  } cases[] = {
      {std::nullopt, 0.5}, {0, 0.5}, {0.005, 0.5}, {-2, -2}, {1.2, 1.2}};
  for (const auto& c : cases) {
    // -99 is just the trace label for the case without a threshold.
    SCOPED_TRACE(c.given.value_or(-99));
    const BuiltWalls m =
        MustBuild(Feature({kRoom}, {{{XY(2, 5), XY(8, 5)}, c.given}}));
    ASSERT_EQ(m.AreaWalls.size(), 5u);
    EXPECT_EQ(m.AreaWalls[4].CrossThreshold, c.kept);
  }
  Json text = Feature({kRoom}, {{{XY(2, 5), XY(8, 5)}, {}}});
  text["walls"][0]["crossThreshold"] = "abc";
  EXPECT_EQ(MustBuild(text).AreaWalls.at(4).CrossThreshold, 0.5);
}

TEST(BuildMapAreaWalls, JoinsNearlyMeetingWallsAndDropsShortOnes) {
  // Stops 0.08 short of the bottom side: joined there, splitting the side.
  BuiltWalls m = MustBuild(Feature({kRoom}, {{{XY(5, 0.08), XY(5, 5)}, {}}}));
  // The crossing lies 0.08 from the drawn wall's end, within the 0.1 that moves the end to (5, 0)
  // instead of adding a piece.
  EXPECT_EQ(Between(m, XY(0, 0), XY(5, 0)).size(), 1u);
  EXPECT_EQ(Between(m, XY(5, 0), XY(10, 0)).size(), 1u);
  EXPECT_EQ(Between(m, XY(5, 0), XY(5, 5)).size(), 1u);

  // An isolated 0.08 m wall meets nothing and adds no area wall.
  m = MustBuild(Feature({kRoom}, {{{XY(5, 5), XY(5.08, 5)}, {}}}));
  // P2 is 0.08 from P1, not over 0.1, so the wall has a single area point and no piece.
  EXPECT_EQ(m.AreaWalls.size(), 4u);

  // Crossings 0.05 m apart on one wall become one junction at the second.
  m = MustBuild(Feature({kRoom}, {{{XY(1, 5), XY(9, 5)}, {}},
                                  {{XY(4, 5), XY(4, 7)}, {}},
                                  {{XY(4.05, 5), XY(3.514, 3)}, {}}}));
  // Measured from (1, 5) the crossings lie at 3 and 3.05; the second moves the shared area point
  // to (4.05, 5).
  EXPECT_EQ(Between(m, XY(1, 5), XY(4.05, 5)).size(), 1u);
  EXPECT_EQ(Between(m, XY(4.05, 5), XY(9, 5)).size(), 1u);
}

TEST(BuildMapAreaWalls, JunctionOfTwoWaysLinksBothToTheOther) {
  // An L inside the room, apart from the outline: its corner has two ways
  // out, so each piece's records at the corner name only the other.
  const BuiltWalls m = MustBuild(Feature(
      {kRoom}, {{{XY(2, 2), XY(5, 2)}, {}}, {{XY(5, 2), XY(5, 5)}, {}}}));
  ASSERT_EQ(m.AreaWalls.size(), 6u);
  const AreaWall& a = m.AreaWalls[4];
  const AreaWall& b = m.AreaWalls[5];
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(a.EndPointAreas[s].size(), 1u);
    EXPECT_EQ(a.EndPointAreas[s].begin()->first, b.I);
    ASSERT_EQ(b.EndPointAreas[s].size(), 1u);
    EXPECT_EQ(b.EndPointAreas[s].begin()->first, a.I);
  }
  // Traced from its loose ends, one open area on each hand, both inside.
  EXPECT_NE(a.OnAreas[0], a.OnAreas[1]);
  for (int s = 0; s < 2; ++s) {
    EXPECT_FALSE(AreaOn(m, a, s).Closed);
    EXPECT_TRUE(AreaOn(m, a, s).CanIn);
  }
  // Near the corner: the inner hand (left of both pieces) only where both
  // sides are 1; the outer hand wraps round the reflex corner elsewhere.
  const int64_t inner = a.OnAreas[1];
  const int64_t outer = a.OnAreas[0];
  EXPECT_EQ(b.OnAreas[1], inner);
  using Pair = std::array<int64_t, 2>;
  // The index of EndPointAreas is the side of the wall itself, the position in the pair the side
  // of the other wall: on side 1 of a, outer goes with b's side 0 and inner with b's side 1.
  EXPECT_EQ(a.EndPointAreas[1].at(b.I), (Pair{outer, inner}));
  EXPECT_EQ(a.EndPointAreas[0].at(b.I), (Pair{outer, outer}));
  EXPECT_EQ(b.EndPointAreas[1].at(a.I), (Pair{outer, inner}));
  EXPECT_EQ(b.EndPointAreas[0].at(a.I), (Pair{outer, outer}));
  const AreaWall* near[] = {&a, &b};
  // One probe for each pair of sides, that of a first: 1 and 1, 0 and 0, 0 and 1, then 1 and 0.
  const struct {
    Point p;
    int64_t area;
  } probes[] = {{XY(4.5, 2.5), inner},
                {XY(5.5, 1.5), outer},
                {XY(4.5, 1.5), outer},
                {XY(5.5, 2.5), outer}};
  for (const auto& c : probes) {
    SCOPED_TRACE(::testing::Message() << c.p.x << "," << c.p.y);
    EXPECT_EQ(GetArea(c.p, near).Area, c.area);
  }
}

TEST(BuildMapAreaWalls, WallsOutsideTheBoundary) {
  const struct {
    double top;
    bool ok;
  } cases[] = {{10.04, true}, {10.06, false}, {9.9, true}};
  // The outline's top is at 10 and is widened by 0.05, so 10.04 still passes and 10.06 does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    const Result<BuiltWalls> r =
        buildMapAreaWalls(Feature({kRoom}, {{{XY(5, 5), XY(5, c.top)}, {}}}));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
    EXPECT_EQ(r.error().message,
              "The wall cannot be located outside the boundary.");
    // The empty cause sets this error apart from a "wall model build failed" one, which carries a
    // cause.
    EXPECT_TRUE(r.error().cause.empty());
  }
}

TEST(BuildMapAreaWalls, MalformedPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json short_bound = Feature({kRoom});
  short_bound["bounds"][0][2] = Json::array({10});
  Json nan_line = Feature({kRoom}, {{{XY(2, 2), XY(3, 3)}, {}}});
  // Set on the value in memory, since JSON text cannot express NaN.
  nan_line["walls"][0]["line"][1] = Json::array({nan, 1});
  Json word = Feature({kRoom, Rect(4, 4, 6, 6)});
  // A text in place of a point fails the same check as a point with too few numbers.
  word["bounds"][1][0] = "corner";
  const struct {
    const char* name;
    Json properties;
    const char* message;
  } cases[] = {
      {"one number", short_bound, "invalid point in bounds[0][2]"},
      {"NaN", nan_line, "invalid point in walls[0].line[1]"},
      {"not a list", word, "invalid point in bounds[1][0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<BuiltWalls> r = buildMapAreaWalls(c.properties);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(BuildMapAreaWalls, RandomFloorsAreSoundAndReproducible) {
  // The fixed seed gives the same numbers in each run, so a failing floor comes up again at the
  // same i.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const Json feature = fixtures::RandomRooms(rng);
    const Result<BuiltWalls> r = buildMapAreaWalls(feature);
    ASSERT_TRUE(r.has_value()) << r.error().ToString() << "\n" << feature;
    const std::vector<std::string> faults = StructureFaults(*r);
    ASSERT_TRUE(faults.empty()) << faults.front() << "\n" << feature;
    // Six of the 300 floors are built twice; the same feature must give the same number of areas,
    // with the same walls in the same order and the same CanIn.
    if (i % 50 == 0) {
      const BuiltWalls again = *buildMapAreaWalls(feature);
      ASSERT_EQ(again.Areas.size(), r->Areas.size());
      for (size_t k = 0; k < again.Areas.size(); ++k) {
        EXPECT_EQ(again.Areas[k].Walls, r->Areas[k].Walls);
        EXPECT_EQ(again.Areas[k].CanIn, r->Areas[k].CanIn);
      }
    }
  }
  const BuiltWalls grid = MustBuild(fixtures::GridOfRooms(3, 4, 4, 1));
  EXPECT_FALSE(grid.AreaWalls.empty());
}

}  // namespace
}  // namespace vek::location::wall
