#include "internal/space_map/logic/image/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/geo/geometry.h"
#include "internal/space_map/logic/image/test_images.h"

namespace vek::space_map::image {
namespace {

// Corners of a w x h picture centred on (lng, lat) at `deg` degrees per pixel
// on both axes, turned counter-clockwise by `angle` degrees, with the map
// from a source point (column, row) to [lng, lat].
struct Placement {
  double lng, lat, deg, angle;
  int w, h;
  LngLat At(double col, double row) const {
    const double a = angle * std::numbers::pi / 180;
    const double u = (col - w / 2.0) * deg, v = -(row - h / 2.0) * deg;
    return {lng + u * std::cos(a) - v * std::sin(a),
            lat + u * std::sin(a) + v * std::cos(a)};
  }
  Corners corners() const { return {At(0, 0), At(w, 0), At(w, h), At(0, h)}; }
};

TEST(WarpTest, NorthUpPictureKeepsItsPixelsAndCorners) {
  const auto c = geo::CalImageCoordinates(-60, 51.3283, 3.1, 1.7);
  const Corners corners(c.begin(), c.end());
  const Picture src = fixtures::Pattern(310, 170);
  auto warped = translateImg(MustValue(src.Clone()), corners);
  ASSERT_TRUE(warped) << warped.error().ToString();
  ASSERT_EQ(warped->picture.width(), 310);
  ASSERT_EQ(warped->picture.height(), 170);
  EXPECT_TRUE(std::equal(src.Bytes().begin(), src.Bytes().end(),
                         warped->picture.Bytes().begin()));
  ASSERT_EQ(warped->corners.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(warped->corners[i][0], corners[i][0], 1e-12) << i;
    EXPECT_NEAR(warped->corners[i][1], corners[i][1], 1e-12) << i;
  }
}

TEST(WarpTest, RotatedPictureBecomesLargerNorthUpWithTransparentCorners) {
  const Placement place{10, 20, 1e-5, 45, 40, 20};
  Picture src = MustValue(Picture::New(40, 20, {90, 90, 90, 255}));
  // 3 x 3 marks near three corners and the middle, at known places.
  const struct {
    int col, row;
    Rgba colour;
  } marks[] = {{2, 2, {255, 0, 0, 255}},
               {35, 2, {0, 255, 0, 255}},
               {35, 15, {0, 0, 255, 255}},
               {19, 9, {255, 255, 0, 255}}};
  for (const auto& m : marks) {
    for (int dy = 0; dy < 3; ++dy) {
      for (int dx = 0; dx < 3; ++dx) src.Set(m.col + dx, m.row + dy, m.colour);
    }
  }
  auto warped = translateImg(std::move(src), place.corners());
  ASSERT_TRUE(warped) << warped.error().ToString();
  const Picture& out = warped->picture;
  // The bounding box of a 40 x 20 rectangle turned by 45 degrees.
  const double side = 60 / std::sqrt(2.0);
  EXPECT_EQ(out.width(), static_cast<int>(std::ceil(side)));
  EXPECT_EQ(out.height(), static_cast<int>(std::ceil(side)));
  for (auto [x, y] : {std::pair{0, 0}, std::pair{out.width() - 1, 0},
                      std::pair{0, out.height() - 1},
                      std::pair{out.width() - 1, out.height() - 1}}) {
    EXPECT_EQ(out.At(x, y), kTransparent) << x << "," << y;
  }
  double min_lng = 1e9, max_lat = -1e9;
  for (const LngLat& p : place.corners()) {
    min_lng = std::min(min_lng, p[0]);
    max_lat = std::max(max_lat, p[1]);
  }
  for (const auto& m : marks) {
    const LngLat p = place.At(m.col + 1.5, m.row + 1.5);
    const int x = static_cast<int>((p[0] - min_lng) / place.deg);
    const int y = static_cast<int>((max_lat - p[1]) / place.deg);
    EXPECT_EQ(out.At(x, y), m.colour) << m.col << "," << m.row;
  }
  int opaque = 0;
  for (int y = 0; y < out.height(); ++y) {
    for (int x = 0; x < out.width(); ++x) opaque += out.At(x, y).a == 255;
  }
  // The turned picture keeps its area, plus the one-pixel seam along two
  // edges that truncation toward zero takes from (-1, 0) into row and
  // column 0: (40 + 1) x (20 + 1) = 861.
  EXPECT_NEAR(opaque, 861, 20);

  // The new corners span the extent of the old ones, north-up.
  const Corners& nc = warped->corners;
  ASSERT_EQ(nc.size(), 4u);
  EXPECT_NEAR(nc[0][0], min_lng, 1e-11);
  EXPECT_NEAR(nc[0][1], max_lat, 1e-11);
  EXPECT_NEAR(nc[1][0], min_lng + out.width() * place.deg, 1e-11);
  EXPECT_NEAR(nc[1][1], max_lat, 1e-11);
  EXPECT_NEAR(nc[2][0], nc[1][0], 1e-11);
  EXPECT_NEAR(nc[2][1], max_lat - out.height() * place.deg, 1e-11);
  EXPECT_NEAR(nc[3][0], min_lng, 1e-11);
  EXPECT_NEAR(nc[3][1], nc[2][1], 1e-11);
}

TEST(WarpTest, InvalidCornersAndOversizedOutputs) {
  const double nan = std::nan("");
  const struct {
    const char* name;
    Corners corners;
    const char* message;
  } cases[] = {
      {"none", {}, "invalid image coordinates"},
      {"two", {{0, 1}, {1, 1}}, "invalid image coordinates"},
      {"collinear",
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
       "invalid image coordinates"},
      {"repeated", {{5, 5}, {5, 5}, {6, 4}}, "invalid image coordinates"},
      {"not finite", {{0, 1}, {1, 1}, {1, nan}}, "invalid image coordinates"},
      // A 4 x 4 picture spread over a box 1e5 times wider than itself.
      {"skewed", {{0, 1}, {1e-5, 1}, {1, 0}}, "image too large: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = translateImg(fixtures::Pattern(4, 4), c.corners);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kInvalidParameter);
    EXPECT_TRUE(got.error().message.starts_with(c.message))
        << got.error().message;
  }
}

}  // namespace
}  // namespace vek::space_map::image
