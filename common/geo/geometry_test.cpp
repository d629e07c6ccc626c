/*
 * Pins the extent, file-name and image-corner functions to small literal inputs. The tests share
 * no state; the file-name cases run from a table, each under its own trace so that a failure names
 * its input.
 */
#include "common/geo/geometry.h"

#include <gtest/gtest.h>

namespace vek::geo {
namespace {

TEST(GeometryTest, Extents) {
  EXPECT_EQ(CalExtent({{1, 2}}), std::nullopt);
  // The point {3} has one number and is skipped, so its 3 does not widen x beyond 1…2.
  EXPECT_EQ(CalExtent({{1, 5}, {3}, {2, 4}}), (Extent{1, 4, 2, 5}));
  EXPECT_EQ(CalExtent({{1}, {}, {2, 4}}), std::nullopt);
  // The quoted "5" counts as the number 5, and the third number 7 is ignored.
  EXPECT_EQ(GetExtent(Json::parse(R"({"local":[[0,0],[10,"5"],[3,-2,7]]})")),
            (Extent{0, -2, 10, 5}));
  EXPECT_EQ(GetExtent(Json::parse(R"({"other":1})")), std::nullopt);
  // Envelope lists both x bounds before both y bounds, unlike Extent: x 1…3, then y 1…4.
  EXPECT_EQ(ToEnvelope({3, 1}, {1, 4}), (quadtree::Envelope{1, 3, 1, 4}));
  EXPECT_EQ(ToEnvelope({3}, {}), (quadtree::Envelope{0, 3, 0, 0}));
}

TEST(GeometryTest, BoundsInFileName) {
  const struct {
    const char* in;
    const char* name;
    // In the nine-number case p0 is (1,2,3) and p2 is (7,8,9), so the added fourth point is
    // (7,2,3) and p0 moves to the end.
    std::vector<Point> points;
  } cases[] = {
      {"a(1,2,3,4,5).png", "a.png", {{1, 2, 3}}},
      {"a(1,2,3,4,5,6,7,8,9).jpg",
       "a.jpg",
       {{4, 5, 6}, {7, 8, 9}, {7, 2, 3}, {1, 2, 3}}},
      {"a(1,2,3,4,5,6,7,8,9,10,11,12).jpeg",
       "a.jpeg",
       {{4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {1, 2, 3}}},
      {"floor1(1,2,0,3,4,0,5,6,0).png.bak",
       "floor1.png",
       {{3, 4, 0}, {5, 6, 0}, {5, 2, 0}, {1, 2, 0}}},
      {"a(1,2,3,4,5,6).png", "a.png", {{1, 2, 3}, {4, 5, 6}}},
      {"a(+1.5,-2,1.2.3).png", "a.png", {{1.5, -2, 0}}},
      {"a.png", "a.png", {}},
      {"a(1,2,3).PNG", "a(1,2,3).PNG", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [name, points] = ParseBoundsInFileName(c.in);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(points, c.points);
  }
}

// The matcher recurses per character: a long bracket-heavy name must not
// reach it, while a name at the limit still parses.
TEST(GeometryTest, BoundsInLongFileNames) {
  const std::string hostile(64 * 1024, '(');
  auto [name, points] = ParseBoundsInFileName(hostile + "1,2,3).png");
  EXPECT_EQ(name, hostile + "1,2,3).png");
  EXPECT_TRUE(points.empty());

  const std::string tail = "(1,2,3).png";
  const std::string longest =
      std::string(kMaxBoundsFileName - tail.size(), '(') + tail;
  auto [at_limit, limit_points] = ParseBoundsInFileName(longest);
  // Only the last bracketed group is cut out: the 244 leading brackets stay and ".png" adds 4,
  // giving 248.
  EXPECT_EQ(at_limit.size(), kMaxBoundsFileName - tail.size() + 4);
  EXPECT_EQ(limit_points, (std::vector<Point>{{1, 2, 3}}));
  EXPECT_TRUE(ParseBoundsInFileName("x" + longest).second.empty());
}

TEST(GeometryTest, ImageCoordinates) {
  // 222220 m is twice 111110 m, two degrees at the equator, so the edges lie one degree either
  // side of 10.
  auto c = CalImageCoordinates(10, 0, 222220, 0);
  EXPECT_DOUBLE_EQ(c[0][0], 9);
  EXPECT_DOUBLE_EQ(c[1][0], 11);
  EXPECT_DOUBLE_EQ(c[2][0], 11);
  EXPECT_DOUBLE_EQ(c[3][0], 9);
  for (const auto& p : c) EXPECT_DOUBLE_EQ(p[1], 0);
  auto d = CalImageCoordinates(0, 60, 0, 2 * 40007863.0 / 360);
  EXPECT_DOUBLE_EQ(d[0][1], 61);  // top
  EXPECT_DOUBLE_EQ(d[2][1], 59);  // bottom
}

}  // namespace
}  // namespace vek::geo
