/*
 * Tests which outlines CheckOutline accepts, the exact message for each fault it refuses, and
 * WithinDistance on a polygon with a hole. The first two run tables of named cases; the third
 * passes its polygon through CheckOutline first, so it depends on acceptance working. Every result
 * is asserted before it is dereferenced, so a wrong refusal stops the test with its error text.
 */
#include "common/geo/outline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/geometry/algorithms/area.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "common/geo/testing_outlines.h"

namespace vek::geo {
namespace {

using Ring = std::vector<std::vector<double>>;
using testing::Zigzag;

// Four points, not closed, counter-clockwise from the lower-left corner for a positive side.
Ring Square(double x0, double y0, double side) {
  return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
}

// Accepted inputs may differ in closing, direction, z and repeated points, but the polygon must
// come out closed and oriented. The triangular hole meets the outline only at (0,5), which is
// allowed because it leaves the area in one piece.
TEST(OutlineTest, AcceptsOpenAndClosedRingsWithHolesAndOrientsThem) {
  Ring closed = Square(0, 0, 10);
  closed.push_back(closed.front());
  Ring clockwise = Square(0, 0, 10);
  // Reversing the open square gives the same area walked the other way.
  std::reverse(clockwise.begin(), clockwise.end());
  const struct {
    const char* name;
    OutlineRings rings;
  } cases[] = {
      {"open", {Square(0, 0, 10)}},
      {"closed", {closed}},
      {"clockwise", {clockwise}},
      {"with z", {{{0, 0, 1}, {10, 0, 1}, {10, 10, 2}}}},
      {"repeated point", {{{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}}}},
      {"hole", {Square(0, 0, 10), Square(3, 3, 4)}},
      {"hole touching the outline at a point",
       {Square(0, 0, 10), {{0, 5}, {3, 4}, {3, 6}}}},
      {"the zigzag within the budget", {Zigzag(kMaxRingVertices)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = CheckOutline(c.rings);
    ASSERT_TRUE(p) << p.error().ToString();
    // Exact equality holds because closing copies the first point instead of computing one.
    EXPECT_EQ(p->outer().front().x(), p->outer().back().x());
    EXPECT_EQ(p->outer().front().y(), p->outer().back().y());
    // The area is signed, so a positive value shows that the direction is the one the polygon type
    // expects.
    EXPECT_GT(boost::geometry::area(*p), 0) << "oriented";
    EXPECT_EQ(p->inners().size(), c.rings.size() - 1);
  }
}

// Messages are compared as whole strings, so a change of wording, numbering or order of checks
// shows up here. The library's own text in the cause is not compared.
TEST(OutlineTest, RefusesEachFaultNamingIt) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 5000 / 3 + 1 is 1667: each ring stays under 2000, but three make 5001, so only the fence
  // budget can refuse them.
  const size_t third = kMaxOutlineVertices / 3 + 1;
  // Some expected points worked out: the bow-tie's diagonals (0,0)–(4,4) and (4,0)–(0,4) meet at
  // (2,2). The hole Square(8,4,4) spans x 8…12 and y 4…8, so it cuts the edge x = 10 at (10,4) and
  // (10,8), and the first is named. The hole that splits the area touches the outline at both
  // (0,5) and (10,5).
  const struct {
    const char* name;
    OutlineRings rings;
    std::string message;
  } cases[] = {
      {"no ring", {}, "bounds has no ring"},
      {"the zigzag of 10,000 points",
       {Zigzag(10000)},
       "bounds has 10000 points, more than the 5000 a fence may have"},
      {"too many points in one ring",
       {Zigzag(kMaxRingVertices + 1)},
       "bounds[0] has 2001 points, more than the 2000 a ring may have"},
      {"too many points in the fence",
       {Zigzag(third), Zigzag(third), Zigzag(third)},
       "bounds has 5001 points, more than the 5000 a fence may have"},
      {"a point of one number",
       {{{0, 0}, {1, 0}, {1}}},
       "bounds[0][2] has fewer than 2 numbers"},
      {"a point of four numbers",
       {{{0, 0}, {1, 0}, {1, 1, 0, 0}}},
       "bounds[0][2] has more than 3 numbers"},
      {"NaN",
       {{{0, 0}, {nan, 0}, {1, 1}}},
       "bounds[0][1] is not a finite number"},
      {"infinity",
       {Square(0, 0, 10), {{1, 1}, {2, 1}, {2, -inf}}},
       "bounds[1][2] is not a finite number"},
      {"out of the map",
       {{{0, 0}, {1e7 + 1, 0}, {1, 1}}},
       "bounds[0][1] lies outside the map's coordinate range of ±10000000 m"},
      {"a z out of the map",
       {{{0, 0, -2e7}, {1, 0}, {1, 1}}},
       "bounds[0][0] lies outside the map's coordinate range of ±10000000 m"},
      {"two points",
       {{{0, 0}, {1, 0}}},
       "bounds[0] has fewer than 3 distinct points"},
      {"three points, two distinct",
       {{{0, 0}, {1, 0}, {0, 0}}},
       "bounds[0] has fewer than 3 distinct points"},
      {"an empty hole",
       {Square(0, 0, 10), {}},
       "bounds[1] has fewer than 3 distinct points"},
      {"a line", {{{0, 0}, {1, 1}, {2, 2}}}, "bounds[0] encloses no area"},
      {"bow-tie",
       {{{0, 0}, {4, 4}, {4, 0}, {0, 4}}},
       "bounds[0] crosses itself at (2, 2)"},
      {"a bow-tie hole",
       {Square(0, 0, 10), {{2, 2}, {6, 6}, {6, 2}, {2, 6}}},
       "bounds[1] crosses itself at (4, 4)"},
      {"a spike",
       {{{0, 0}, {10, 0}, {10, 10}, {10, 20}, {10, 10}, {0, 10}}},
       "bounds[0] has a spike at (10, 20)"},
      {"a hole crossing the outline",
       {Square(0, 0, 10), Square(8, 4, 4)},
       "bounds[0] and bounds[1] cross at (10, 4)"},
      {"a hole outside",
       {Square(0, 0, 10), Square(3, 3, 2), Square(20, 20, 2)},
       "bounds[2] is a hole outside the outline bounds[0]"},
      {"a hole in a hole",
       {Square(0, 0, 10), Square(2, 2, 6), Square(4, 4, 2)},
       "a hole of bounds lies inside another hole"},
      {"holes cutting the area apart",
       {Square(0, 0, 10), {{0, 5}, {5, 4}, {10, 5}, {5, 6}}},
       "the holes of bounds cut the fence into separate parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = CheckOutline(c.rings);
    // Stops before error() is read from a result that holds a polygon.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, Code::kInvalidParameter);
    EXPECT_EQ(p.error().message, c.message);
  }
}

// The outline spans 0…10 and the hole 4…6 on both axes, so distances can be read off by hand.
TEST(OutlineTest, WithinDistanceOfEveryRing) {
  auto p = CheckOutline({Square(0, 0, 10), Square(4, 4, 2)});
  ASSERT_TRUE(p) << p.error().ToString();
  // Cases come in pairs around the limit, which is inclusive. From (-3,-4) the corner (0,0) is
  // exactly 5 away, so 4.99 fails; (5,5) is 1 from each side of the hole; (2,5) is 2 from both the
  // outline and the hole.
  const struct {
    double x, y, d;
    bool within;
  } cases[] = {
      {-1, 5, 1, true},    {-1.01, 5, 1, false},  // beside an edge
      {12, 5, 2, true},    {5, 11.5, 1.5, true},
      {-3, -4, 5, true},   {-3, -4, 4.99, false},  // beyond a corner: round
      {5, 5, 1, true},     {5, 5, 0.99, false},    // inside the hole
      {2, 5, 1.99, false}, {2, 5, 2, true},        // between the rings
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " d " << c.d);
    EXPECT_EQ(WithinDistance(*p, BgPoint(c.x, c.y), c.d), c.within);
  }
}

}  // namespace
}  // namespace vek::geo
