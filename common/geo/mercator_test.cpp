#include "common/geo/mercator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vek::geo {
namespace {

// The latitude of a normalised y (the inverse of mercatorYFromLat).
double LatFromY(double y) {
  return std::atan(std::sinh(std::numbers::pi * (1 - 2 * y))) * 180 /
         std::numbers::pi;
}
double LngFromX(double x) { return x * 360 - 180; }

// An extent at (lng0, lat0) (its south-west corner) of normalised width dx
// and height dy.
LngLatBox Box(double lng0, double lat0, double dx, double dy) {
  const double x0 = mercatorXFromLng(lng0), y0 = mercatorYFromLat(lat0);
  return {lng0, lat0, LngFromX(x0 + dx), LatFromY(y0 - dy)};
}

TEST(MercatorTest, Projection) {
  EXPECT_EQ(mercatorXFromLng(-180), 0);
  EXPECT_EQ(mercatorXFromLng(0), 0.5);
  EXPECT_EQ(mercatorXFromLng(180), 1);
  EXPECT_DOUBLE_EQ(mercatorYFromLat(0), 0.5);
  EXPECT_NEAR(mercatorYFromLat(kMaxMercatorLat), 0, 1e-9);
  EXPECT_NEAR(mercatorYFromLat(-kMaxMercatorLat), 1, 1e-9);
  EXPECT_NEAR(LatFromY(mercatorYFromLat(51.3283)), 51.3283, 1e-9);
  EXPECT_DOUBLE_EQ(calLngDis(10, 12, 60), 111110);
  EXPECT_DOUBLE_EQ(calLngDis(12, 10, 0), 222220);
}

TEST(MercatorTest, Zooms) {
  const double dx = 1.0 / 360;  // one degree of longitude
  const struct {
    const char* name;
    LngLatBox extent;
    double w, h;  // picture size; 0: MinZoom only
    int min_zoom;
    int max_zoom;
  } cases[] = {
      // log2(ratio) 17.85 rounds up, 17.75 down; the height is not the
      // larger ratio here.
      {"17.85", Box(-60, 51, dx, dx / 4), std::exp2(17.85) * 512 * dx, 1, 8,
       18},
      {"17.75", Box(-60, 51, dx, dx / 4), std::exp2(17.75) * 512 * dx, 1, 8,
       17},
      {"height decides the ratio", Box(-60, 51, dx / 4, dx), 1,
       std::exp2(17.85) * 512 * dx, 8, 18},
      // The width fits one tile at zoom 19, the height only at 18.
      {"height decides the minimum",
       Box(-60, 51, std::exp2(-19.5), std::exp2(-18.5)), 0, 0, 18, 0},
      {"point", {-60, 51, -60, 51}, 100, 100, 24, 24},
      {"no height", {-60, 51, -59, 51}, 100, 100, 8, 24},
      {"whole world", {-180, -85, 180, 85}, 512, 512, 0, 0},
      {"beyond the world", {-360, -90, 360, 90}, 1, 1, 0, 0},
      {"tiny extent, large picture", Box(-60, 51, 1e-12, 1e-12), 1e6, 1e6, 24,
       24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calMinZoom(c.extent), c.min_zoom);
    if (c.w > 0) {
      EXPECT_EQ(calMaxZoom(c.extent, c.w, c.h), c.max_zoom);
    }
  }
}

TEST(MercatorTest, TilePixelsAreSixtyFourBit) {
  // lng 90 is x 0.75 and lat 0 is y 0.5: exact at every zoom.
  EXPECT_EQ(calTilePixelXY({90, 0, 90, 0}, 24),
            (PixelBox{6442450944, 4294967296, 6442450944, 4294967296}));
  EXPECT_EQ(calTilePixelXY({90, 0, 90, 0}, 0), (PixelBox{384, 256, 384, 256}));
  // The top comes from the northern edge, the bottom from the southern one;
  // left and right are floored and ceiled outwards.
  auto box = calTilePixelXY({-60, 51.3, -59.999, 51.301}, 20);
  EXPECT_LT(box[1], box[3]);
  EXPECT_LT(box[0], box[2]);
  EXPECT_EQ(box[0], static_cast<int64_t>(std::floor(mercatorXFromLng(-60) *
                                                    512 * std::exp2(20))));
  EXPECT_EQ(box[1], static_cast<int64_t>(std::floor(mercatorYFromLat(51.301) *
                                                    512 * std::exp2(20))));
  // Poles are held at the edge of the square, far longitudes do not overflow.
  auto poles = calTilePixelXY({-180, -90, 180, 90}, 1);
  EXPECT_EQ(poles, (PixelBox{0, 0, 1024, 1024}));
  auto far = calTilePixelXY({-1e300, 0, 1e300, 0}, 24);
  EXPECT_LT(far[0], 0);
  EXPECT_GT(far[2], 0);
}

TEST(MercatorTest, TileFrameOfATilesCorners) {
  const struct {
    int z;
    int64_t x, y;
  } tiles[] = {{0, 0, 0}, {1, 1, 0}, {20, 349525, 349525}};
  for (const auto& t : tiles) {
    SCOPED_TRACE(t.z);
    const double n = std::exp2(t.z);
    const double west = LngFromX(t.x / n), east = LngFromX((t.x + 1) / n);
    const double north = LatFromY(t.y / n), south = LatFromY((t.y + 1) / n);
    auto nw = lngLatToTilePoint(t.z, t.x, t.y, 4096, west, north);
    auto se = lngLatToTilePoint(t.z, t.x, t.y, 4096, east, south);
    EXPECT_NEAR(nw[0], 0, 1e-3);
    EXPECT_NEAR(nw[1], 0, 1e-3);
    EXPECT_NEAR(se[0], 4096, 1e-3);
    EXPECT_NEAR(se[1], 4096, 1e-3);
    auto centre = lngLatToTilePoint(t.z, t.x, t.y, 4096, (west + east) / 2,
                                    LatFromY((t.y + 0.5) / n));
    EXPECT_NEAR(centre[0], 2048, 1e-3);
    EXPECT_NEAR(centre[1], 2048, 1e-3);
  }
}

}  // namespace
}  // namespace vek::geo
