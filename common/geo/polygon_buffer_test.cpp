#include "common/geo/polygon_buffer.h"

#include <gtest/gtest.h>

#include <boost/geometry/algorithms/area.hpp>
#include <boost/geometry/algorithms/covered_by.hpp>

namespace vek::geo {
namespace {

BgPolygon Square(double side, bool closed = true) {
  BgPolygon p;
  p.outer() = {{0, 0}, {0, side}, {side, side}, {side, 0}};
  if (closed) p.outer().push_back({0, 0});
  return p;
}

bool Covers(const BgMultiPolygon& m, double x, double y) {
  return boost::geometry::covered_by(BgPoint(x, y), m);
}

TEST(PolygonBufferTest, GrowsOutlineAndShrinksHoles) {
  // An open ring is closed; a hole of 4 x 4 in a 10 x 10 square.
  BgPolygon p = Square(10, /*closed=*/false);
  p.inners().push_back({{3, 3}, {7, 3}, {7, 7}, {3, 7}, {3, 3}});
  auto out = BufferPolygon(p, 1, 4);
  ASSERT_TRUE(out) << out.error().ToString();
  ASSERT_EQ(out->size(), 1u);
  const struct {
    double x, y;
    bool in;
  } cases[] = {
      {-0.9, 5, true},  {-1.1, 5, false}, {10.9, 5, true},
      {5, 11.1, false}, {3.5, 5, true},  // within 1 m of the hole's edge
      {5, 5, false},                     // still in the hole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(Covers(*out, c.x, c.y), c.in);
  }
}

TEST(PolygonBufferTest, ShapesThatAreNotOnePolygon) {
  // Two squares touching at one corner, written as one figure-eight
  // outline: GEOS cleans it into one or two polygons, never a failure.
  BgPolygon eight;
  eight.outer() = {{0, 0}, {2, 2}, {4, 0}, {4, 4}, {2, 2}, {0, 4}, {0, 0}};
  auto out = BufferPolygon(eight, 0.1, 4);
  ASSERT_TRUE(out) << out.error().ToString();
  EXPECT_FALSE(out->empty());

  EXPECT_TRUE(BufferPolygon(BgPolygon{}, 1, 4)->empty());

  // A ring of two points encloses nothing; its buffer is the area around
  // the segment.
  BgPolygon line;
  line.outer() = {{0, 0}, {1, 1}};
  auto thin = BufferPolygon(line, 1, 4);
  ASSERT_TRUE(thin) << thin.error().ToString();
  EXPECT_TRUE(Covers(*thin, 0.5, 1.2));
  EXPECT_FALSE(Covers(*thin, 3, 3));
}

}  // namespace
}  // namespace vek::geo
