#include "internal/space_map/logic/image/pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/testing/log_capture.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/resample.h"
#include "internal/space_map/logic/image/test_images.h"

namespace vek::space_map::image {
namespace {

std::vector<std::string> Names(const std::vector<SpaceMapSourceTile>& tiles) {
  std::vector<std::string> out;
  for (const auto& t : tiles) out.push_back(t.Zoom + "/" + t.X + "/" + t.Y);
  return out;
}

Picture DecodeTile(const SpaceMapSourceTile& t) {
  auto p = Decode(t.Data);
  EXPECT_TRUE(p) << t.Zoom << "/" << t.X << "/" << t.Y;
  EXPECT_EQ(p->width(), kTileSize);
  EXPECT_EQ(p->height(), kTileSize);
  return p ? std::move(*p) : Picture();
}

// Every pixel of `tile` equals `picture` at (x + dx, y + dy), or is
// transparent where that lies outside the picture.
void ExpectTileShows(const Picture& tile, const Picture& picture, int64_t dx,
                     int64_t dy) {
  for (int y = 0; y < tile.height(); ++y) {
    for (int x = 0; x < tile.width(); ++x) {
      const int64_t sx = x + dx, sy = y + dy;
      const bool inside =
          sx >= 0 && sy >= 0 && sx < picture.width() && sy < picture.height();
      const Rgba want =
          inside ? picture.At(static_cast<int>(sx), static_cast<int>(sy))
                 : kTransparent;
      ASSERT_EQ(tile.At(x, y), want) << x << "," << y;
    }
  }
}

RasterImage Raster(Picture p, int max_zoom, int min_zoom, int64_t min_x,
                   int64_t min_y, int64_t max_x, int64_t max_y) {
  RasterImage r;
  r.image = std::move(p);
  r.MaxZoom = r.Zoom = max_zoom;
  r.MinZoom = min_zoom;
  r.MinX = min_x, r.MinY = min_y, r.MaxX = max_x, r.MaxY = max_y;
  return r;
}

// 3 x 3 tiles at zoom 20 from an odd column and row: 9 tiles at 20, the
// halved picture straddles 2 x 2 tiles at 19 (edge tiles, half of each
// transparent), and zoom 18 holds it in one tile.
TEST(PyramidTest, ThreeByThreeTilesAtZoom20) {
  const Picture canvas = fixtures::Pattern(3 * kTileSize, 3 * kTileSize, 200);
  auto tiles = splitRasterImage(
      Raster(MustValue(canvas.Clone()), 20, 18, 101, 201, 103, 203));
  ASSERT_TRUE(tiles) << tiles.error().ToString();
  EXPECT_EQ(
      Names(*tiles),
      (std::vector<std::string>{
          "18/25/50", "19/50/100", "19/50/101", "19/51/100", "19/51/101",
          "20/101/201", "20/101/202", "20/101/203", "20/102/201", "20/102/202",
          "20/102/203", "20/103/201", "20/103/202", "20/103/203"}));
  // Zoom 20: plain crops of the canvas.
  ExpectTileShows(DecodeTile((*tiles)[5]), canvas, 0, 0);
  ExpectTileShows(DecodeTile((*tiles)[13]), canvas, 1024, 1024);
  // Zoom 19: the halved canvas starts at world pixel 101 * 256 = 50.5 tiles.
  const Picture half = MustValue(Resize(canvas, 768, 768));
  const int64_t ox = 101 * 256, oy = 201 * 256;
  ExpectTileShows(DecodeTile((*tiles)[1]), half, 50 * 512 - ox, 100 * 512 - oy);
  ExpectTileShows(DecodeTile((*tiles)[4]), half, 51 * 512 - ox, 101 * 512 - oy);
  // Zoom 18: the quarter canvas at (101 * 128, 201 * 128) inside tile 25/50.
  const Picture quarter = MustValue(Resize(half, 384, 384));
  ExpectTileShows(DecodeTile((*tiles)[0]), quarter, 25 * 512 - 101 * 128,
                  50 * 512 - 201 * 128);
}

// From depth 10 on, 512 >> depth is 0: the level's origin must come from
// (MinX * 512) >> depth, or the picture lands at world pixel 0.
TEST(PyramidTest, DeepLevelIsCutAtItsTrueOrigin) {
  // 4 x 2 tiles at zoom 12 from column 1023, row 2000; zoom 2 is depth 10.
  const Picture canvas = fixtures::Pattern(4 * kTileSize, 2 * kTileSize);
  auto tiles = splitRasterImage(
      Raster(MustValue(canvas.Clone()), 12, 2, 1023, 2000, 1026, 2001));
  ASSERT_TRUE(tiles) << tiles.error().ToString();
  std::vector<std::string> names = Names(*tiles);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "2/0/1");
  EXPECT_EQ(names[1], "2/1/1");
  EXPECT_EQ(names.back(), "12/1026/2001");
  // The 2 x 1 picture of depth 10 starts at world pixel (511, 1000):
  // column 0 in tile 0 at x 511, column 1 in tile 1 at x 0, row 488.
  Picture deep = MustValue(canvas.Clone());
  for (int k = 0; k < 10; ++k) {
    deep = MustValue(Resize(deep, deep.width() / 2, deep.height() / 2));
  }
  ASSERT_EQ(deep.width(), 2);
  ASSERT_EQ(deep.height(), 1);
  ExpectTileShows(DecodeTile((*tiles)[0]), deep, -511, -488);
  ExpectTileShows(DecodeTile((*tiles)[1]), deep, 1, -488);
}

TEST(PyramidTest, LevelsStopAtMinZoomOrAnEmptyHalf) {
  const struct {
    const char* name;
    int w, h, max_zoom, min_zoom;
    int64_t min_x, min_y, max_x, max_y;
    std::vector<std::string> want;
  } cases[] = {
      // One tile, style minimum zoom 2: levels down to 2, not just 5.
      {"down to MinZoom",
       512,
       512,
       5,
       2,
       5,
       5,
       5,
       5,
       {"2/0/0", "3/1/1", "4/2/2", "5/5/5"}},
      // MinZoom above the zoom where two tiles are reached: the Part's stop.
      {"two tiles", 1024, 512, 6, 7, 9, 4, 10, 4, {"6/9/4", "6/10/4"}},
      // A strip 2 pixels high straddling a tile boundary at every zoom:
      // zoom 2 halves it to 1 pixel, zoom 1 would be empty and is not made.
      {"empty half",
       1024,
       2,
       3,
       0,
       3,
       3,
       4,
       3,
       {"2/1/1", "2/2/1", "3/3/3", "3/4/3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tiles = splitRasterImage(Raster(fixtures::Pattern(c.w, c.h),
                                         c.max_zoom, c.min_zoom, c.min_x,
                                         c.min_y, c.max_x, c.max_y));
    ASSERT_TRUE(tiles) << tiles.error().ToString();
    EXPECT_EQ(Names(*tiles), c.want);
  }
}

// A tile that fails to encode ends its level; the tiles before it and the
// coarser levels stay, and the failure is logged.
TEST(PyramidTest, EncodeFailureEndsItsLevelWithAWarning) {
  vek::testing::ScopedLogCapture log(spdlog::level::warn);
  // The tile 20/102/202 is marked by its top-left pixel.
  constexpr Rgba kMark{1, 2, 3, 4};
  Picture canvas = fixtures::Pattern(3 * kTileSize, 3 * kTileSize);
  canvas.Set(kTileSize, kTileSize, kMark);
  const TileEncoder failing = [&](const Picture& p) -> Result<std::string> {
    if (p.At(0, 0) == kMark) {
      return Error(Code::kInternalError, "png encode failed", "injected");
    }
    return EncodePng(p);
  };
  auto tiles = splitRasterImage(
      Raster(std::move(canvas), 20, 18, 101, 201, 103, 203), failing);
  ASSERT_TRUE(tiles);
  EXPECT_EQ(Names(*tiles),
            (std::vector<std::string>{
                "18/25/50", "19/50/100", "19/50/101", "19/51/100", "19/51/101",
                "20/101/201", "20/101/202", "20/101/203", "20/102/201"}));
  EXPECT_TRUE(log.HasLine(
      "warning raster tile encode failed 20/102/202: png encode failed: "
      "injected"))
      << log.Text();
}

// The Web-Mercator longitude and latitude of normalised x and y.
double LngOf(double nx) { return nx * 360 - 180; }
double LatOf(double ny) {
  return std::atan(std::sinh(std::numbers::pi * (1 - 2 * ny))) * 180 /
         std::numbers::pi;
}

int64_t g_allocated = 0;

// Worked by hand: at zoom 20 (S = 512 x 2^20 world pixels) the corners lie
// half a pixel inside the world pixels 51812 .. 52812 across and 103212 ..
// 103912 down, so the box is 1000 x 700 pixels. A 1200 x 840 picture over
// 999 x 699 pixels of extent has log2 of its resolution ratio 20.27: MaxZoom
// 20. Tiles 101 .. 103 by 201 .. 202; canvas 1536 x 1024 with the picture
// at (51812 - 101 * 512, 103212 - 201 * 512) = (100, 300). The extent's
// width, 999 / 2^29 of the world, fits one tile up to zoom 19.
TEST(PyramidTest, NewRasterImagePlacesThePictureOnTheTileGrid) {
  const double s = 512.0 * (1 << 20);
  const double lng0 = LngOf(51812.5 / s), lng1 = LngOf(52811.5 / s);
  const double lat1 = LatOf(103212.5 / s), lat0 = LatOf(103911.5 / s);
  const Corners corners{{lng0, lat1}, {lng1, lat1}, {lng1, lat0}, {lng0, lat0}};
  auto r = NewRasterImage(MustValue(Picture::New(1200, 840, {10, 20, 30, 255})),
                          corners);
  ASSERT_TRUE(r) << r.error().ToString();
  EXPECT_EQ(r->MaxZoom, 20);
  EXPECT_EQ(r->Zoom, 20);
  EXPECT_EQ(r->Depth, 0);
  EXPECT_EQ(r->MinZoom, 19);
  EXPECT_EQ(r->MinX, 101);
  EXPECT_EQ(r->MaxX, 103);
  EXPECT_EQ(r->MinY, 201);
  EXPECT_EQ(r->MaxY, 202);
  EXPECT_EQ(r->Extent, (geo::Extent{lng0, lat0, lng1, lat1}));
  ASSERT_EQ(r->image.width(), 1536);
  ASSERT_EQ(r->image.height(), 1024);
  const Rgba c{10, 20, 30, 255};
  EXPECT_EQ(r->image.At(100, 300), c);
  EXPECT_EQ(r->image.At(1099, 999), c);
  EXPECT_EQ(r->image.At(99, 300), kTransparent);
  EXPECT_EQ(r->image.At(100, 299), kTransparent);
  EXPECT_EQ(r->image.At(1100, 999), kTransparent);
  EXPECT_EQ(r->image.At(1099, 1000), kTransparent);
}

// A flat extent takes MaxZoom 24, where 20 degrees of longitude are
// 4.8e8 world pixels: refused before anything is allocated.
TEST(PyramidTest, NewRasterImageRefusesOversizedTargets) {
  Picture a = fixtures::Pattern(4, 4), b = fixtures::Pattern(4, 4);
  g_allocated = 0;
  SetAllocationHookForTesting(
      [](int64_t w, int64_t h) { g_allocated += w * h; });
  auto r = NewRasterImage(std::move(a), {{0, 10}, {20, 10}});
  auto none = NewRasterImage(std::move(b), {{0, 10}});
  SetAllocationHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInvalidParameter);
  EXPECT_TRUE(r.error().message.starts_with("image too large: "))
      << r.error().message;
  EXPECT_EQ(g_allocated, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "invalid image coordinates");
}

}  // namespace
}  // namespace vek::space_map::image
