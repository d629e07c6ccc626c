/*
 * Checks the geometry steps and the tile range with small hand-computed cases. Simplification runs
 * with tolerance 1 and clipping against the square from 0 to 10, so the expected coordinates can
 * be verified by eye. Results are mostly compared exactly, including the order of points, and
 * SCOPED_TRACE names the failing row of a table.
 */
#include "internal/space_map/logic/geojson/tiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "common/geo/mercator.h"

namespace vek::space_map::geojson {

// GoogleTest finds this by argument-dependent lookup, which would not see into the anonymous
// namespace below, and prints points as coordinates when a comparison fails.
void PrintTo(const Vec2& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}

namespace {

// The point (12, 0.5) tells segment from line distance: it is only 0.5 from the infinite line, but
// √4.25 ≈ 2.06 from the chord's end (10, 0), so it stays.
TEST(TilerGeometryTest, DouglasPeuckerWithToleranceOne) {
  const struct {
    const char* name;
    Path line;
    Path want;
  } lines[] = {
      {"two points stay", {{0, 0}, {5, 5}}, {{0, 0}, {5, 5}}},
      {"collinear points removed",
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {10, 0}},
       {{0, 0}, {10, 0}}},
      {"within the tolerance removed",
       {{0, 0}, {5, 0.9}, {10, 0}},
       {{0, 0}, {10, 0}}},
      {"beyond the tolerance kept",
       {{0, 0}, {5, 1.1}, {10, 0}},
       {{0, 0}, {5, 1.1}, {10, 0}}},
      {"a zigzag keeps its corners",
       {{0, 0}, {5, 5}, {10, 0}, {15, 5}, {20, 0}},
       {{0, 0}, {5, 5}, {10, 0}, {15, 5}, {20, 0}}},
      {"a closed line keeps both ends",
       {{0, 0}, {10, 0}, {10, 10}, {0, 0}},
       {{0, 0}, {10, 0}, {10, 10}, {0, 0}}},
      {"distance to the chord's end beyond it",
       {{0, 0}, {12, 0.5}, {10, 0}},
       {{0, 0}, {12, 0.5}, {10, 0}}},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimplifyLine(c.line, 1), c.want);
  }
  const struct {
    const char* name;
    Path ring;
    Path want;
  } rings[] = {
      {"a square with midpoints loses them",
       {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}},
       {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
      {"a sliver thinner than the tolerance collapses",
       {{0, 0}, {50, 0.4}, {100, 0}, {50, -0.4}},
       {}},
      {"two points are no ring", {{0, 0}, {10, 10}}, {}},
      {"a triangle stays",
       {{0, 0}, {10, 0}, {0, 10}},
       {{0, 0}, {10, 0}, {0, 10}}},
  };
  // The sliver first keeps (100, 0), the point farthest from its start; the other two lie 0.4 off
  // the chord and go, which leaves two points and so an empty ring.
  for (const auto& c : rings) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimplifyRing(c.ring, 1), c.want);
  }
}

// In the case that leaves and comes back, the middle segment at y = 20 is rejected, so the line
// splits into two pieces that end and start at y = 10.
TEST(TilerGeometryTest, LinesAreCutIntoTheirPiecesInsideTheSquare) {
  const struct {
    const char* name;
    Path line;
    std::vector<Path> want;
  } cases[] = {
      {"inside", {{1, 1}, {5, 5}}, {{{1, 1}, {5, 5}}}},
      {"crossing", {{-10, 5}, {20, 5}}, {{{0, 5}, {10, 5}}}},
      {"outside", {{-10, -10}, {-5, 20}}, {}},
      {"leaving and coming back",
       {{2, 2}, {2, 20}, {8, 20}, {8, 2}},
       {{{2, 2}, {2, 10}}, {{8, 10}, {8, 2}}}},
      {"corner to corner through", {{-5, -5}, {15, 15}}, {{{0, 0}, {10, 10}}}},
      {"along the edge", {{0, -5}, {0, 5}, {5, 5}}, {{{0, 0}, {0, 5}, {5, 5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClipLine(c.line, 0, 10), c.want);
  }
}

TEST(TilerGeometryTest, RingsAreClippedToTheSquare) {
  // A square around the box becomes the box (starting at another corner).
  Path box = ClipRing({{-5, -5}, {15, -5}, {15, 15}, {-5, 15}}, 0, 10);
  ASSERT_EQ(box.size(), 4u);
  // Rotating to (0, 0) removes the dependence on the start corner but still checks the order of
  // the corners.
  std::rotate(box.begin(), std::find(box.begin(), box.end(), Vec2{0, 0}),
              box.end());
  EXPECT_EQ(box, (Path{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
  EXPECT_TRUE(ClipRing({{20, 20}, {30, 20}, {30, 30}}, 0, 10).empty());
  const Path inside = {{1, 1}, {4, 1}, {4, 4}};
  EXPECT_EQ(ClipRing(inside, 0, 10), inside);
  // Half a square across the east edge keeps the half inside.
  const Path half = ClipRing({{5, 2}, {15, 2}, {15, 8}, {5, 8}}, 0, 10);
  // The part up to x = 10 is 5 wide and 6 high.
  EXPECT_DOUBLE_EQ(std::fabs(RingArea(half)), 30);
}

TEST(TilerGeometryTest, AreaSignAndLength) {
  EXPECT_DOUBLE_EQ(RingArea({{0, 0}, {4, 0}, {4, 4}, {0, 4}}), 16);
  EXPECT_DOUBLE_EQ(RingArea({{0, 0}, {0, 4}, {4, 4}, {4, 0}}), -16);
  // The first segment is a 3-4-5 triangle's long side, so 5 + 1.
  EXPECT_DOUBLE_EQ(LineLength({{0, 0}, {3, 4}, {3, 5}}), 6);
}

TEST(TilerTest, TileRangeFollowsTheExtentsEdgesAndIsClamped) {
  const struct {
    geo::Extent extent;
    int z;
    TileRange want;
  } cases[] = {
      {{-180, -85, 180, 85}, 0, {0, 0, 0, 0}},
      {{-180, -90, 180, 90}, 2, {0, 0, 3, 3}},
      {{-1, -1, 1, 1}, 1, {0, 0, 1, 1}},
      {{0.5, 0.5, 0.6, 0.6}, 1, {1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    const TileRange r = TileRangeOf(c.extent, c.z);
    // TileRange has no equality operator, so its four fields are compared as tuples.
    EXPECT_EQ(std::tie(r.x0, r.y0, r.x1, r.y1),
              std::tie(c.want.x0, c.want.y0, c.want.x1, c.want.y1));
  }
}

}  // namespace
}  // namespace vek::space_map::geojson
