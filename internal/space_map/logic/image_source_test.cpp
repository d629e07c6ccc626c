/*
 * Runs both image handlers end to end on PNGs made in memory and compares extent, style, layer and
 * tiles with values taken from the geo functions or worked out by hand. No gate is passed, so the
 * calls go through the default one. The last test is a table of bad inputs, each with the exact
 * code and message it must give.
 */
#include "internal/space_map/logic/image_source.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/geo/mercator.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/model/reference_point.h"

namespace vek::space_map {
namespace {

using image::fixtures::PadPng;
using image::fixtures::Pattern;
using image::fixtures::WritePng;

SpaceMapSourceWithFile Source(std::string bytes, Json properties,
                              std::string name = "plan.png") {
  SpaceMapSourceWithFile s;
  s.source.uid = "src_1";
  s.source.properties = std::move(properties);
  // Read before bytes is moved into the stream, since a moved-from string has no dependable size.
  const int64_t size = static_cast<int64_t>(bytes.size());
  s.file = UploadFile{std::make_shared<std::istringstream>(std::move(bytes)),
                      std::move(name), size};
  return s;
}

// A 2000 x 1000 PNG of exactly `size` bytes.
std::string PlanPng(size_t size) {
  return PadPng(WritePng(Pattern(2000, 1000), image::fixtures::PngKind::kRgb8),
                size);
}

Json CornersJson(const std::array<std::array<double, 2>, 4>& c) {
  Json out = Json::array();
  for (const auto& p : c) out.push_back({p[0], p[1]});
  return out;
}

// Without "coordinates" 1 pixel is 1 centimetre around the reference point.
TEST(ImageSourceTest, SmallImageIsOneImageSourceBetweenItsCorners) {
  // One byte less than 1 MiB, while the pyramid test uses exactly 1 MiB. Neither handler looks at
  // the size, so these tests do not pin down where the choice between them falls.
  const std::string png = PlanPng(1048575);
  ASSERT_EQ(png.size(), 1048575u);
  const Json props = {{"name", "floor 1"}};
  auto out = processImageSource(Context(), Source(png, props), "/res/a.png");
  ASSERT_TRUE(out) << out.error().ToString();
  // 2000 x 1000 pixels at 100 pixels per metre are 20 x 10 metres.
  const auto corners =
      geo::CalImageCoordinates(kReferenceLng, kReferenceLat, 20, 10);
  // An extent is west, south, east, north. Corner 0 is the top-left and gives west and north;
  // corner 2 is the bottom-right and gives south and east.
  const geo::Extent extent{corners[0][0], corners[2][1], corners[2][0],
                           corners[0][1]};
  EXPECT_EQ(out->source.Extent, extent);
  EXPECT_TRUE(out->source.Tiles.empty());
  EXPECT_EQ(out->source.Properties.ToJson(),
            (Json{{"style",
                   {{"type", "image"},
                    {"url", "/res/a.png"},
                    {"coordinates", CornersJson(corners)}}},
                  {"param", props}}));
  ASSERT_EQ(out->layers.size(), 1u);
  Json layer = out->layers[0];
  // The id differs from one call to the next, as the end of this test checks, so only its length
  // is tested here; it is then erased to let the rest of the layer be compared whole.
  EXPECT_EQ(layer["id"].get<std::string>().size(), 32u);
  layer.erase("id");
  EXPECT_EQ(layer, (Json{{"type", "raster"},
                         {"source", "src_1"},
                         {"minzoom", geo::calMinZoom(extent)},
                         {"paint", {{"raster-fade-duration", 0}}}}));
  // Given corners are kept in their order; two of them are enough.
  const Json two = {{"coordinates", {{1.5, 2.5}, {1.6, 2.4}}}};
  auto placed = processImageSource(Context(), Source(png, two), "/res/a.png");
  ASSERT_TRUE(placed) << placed.error().ToString();
  EXPECT_EQ((*placed->source.Properties.Style())["coordinates"],
            two["coordinates"]);
  // West and north come from the first point (1.5, 2.5), east and south from the second (1.6,
  // 2.4).
  EXPECT_EQ(placed->source.Extent, (geo::Extent{1.5, 2.4, 1.6, 2.5}));
  EXPECT_NE(placed->layers[0]["id"], out->layers[0]["id"]);
}

TEST(ImageSourceTest, LargeImageIsARasterPyramid) {
  const std::string png = PlanPng(1048576);
  ASSERT_EQ(png.size(), 1048576u);
  auto out = processRasterSource(Context(), Source(png, Json::object()));
  ASSERT_TRUE(out) << out.error().ToString();
  // North-up already: the warp keeps the extent and the size.
  const auto corners =
      geo::CalImageCoordinates(kReferenceLng, kReferenceLat, 20, 10);
  const geo::Extent& e = *out->source.Extent;
  // The warp computes the corners anew, so they may differ in the last digits; 1e-12 degrees of
  // latitude is about a ten-thousandth of a millimetre.
  EXPECT_NEAR(e[0], corners[0][0], 1e-12);
  EXPECT_NEAR(e[1], corners[2][1], 1e-12);
  EXPECT_NEAR(e[2], corners[2][0], 1e-12);
  EXPECT_NEAR(e[3], corners[0][1], 1e-12);
  // The zooms are derived from the resulting extent and the unchanged picture size, so the test
  // holds no zoom number of its own.
  const int max_zoom = geo::calMaxZoom(e, 2000, 1000);
  const int min_zoom = geo::calMinZoom(e);
  // With a single zoom the checks of order and completeness below would prove next to nothing.
  ASSERT_LT(min_zoom, max_zoom);
  EXPECT_EQ(
      out->source.Properties.ToJson(),
      (Json{{"style",
             {{"type", "raster"},
              {"tileSize", 512},
              {"maxzoom", max_zoom},
              {"minzoom", min_zoom},
              {"bounds", e},
              {"tiles", {"/api/v1/map_sources/src_1/tiles/{z}/{x}/{y}.png"}}}},
            {"param", Json::object()}}));
  ASSERT_EQ(out->layers.size(), 1u);
  EXPECT_EQ(out->layers[0]["minzoom"], min_zoom);
  EXPECT_EQ(out->layers[0]["source"], "src_1");
  // Every zoom from the finest to the style's minimum has tiles, coarsest
  // first, and each is a 512 x 512 PNG.
  std::set<int> zooms;
  // Lower than any zoom, so the first tile passes. Equal neighbours are allowed because one zoom
  // may have several tiles.
  int previous = -1;
  for (const auto& t : out->source.Tiles) {
    const int z = std::stoi(t.Zoom);
    EXPECT_GE(z, previous);
    previous = z;
    zooms.insert(z);
    auto p = image::Decode(t.Data);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width(), 512);
    EXPECT_EQ(p->height(), 512);
  }
  EXPECT_EQ(*zooms.begin(), min_zoom);
  EXPECT_EQ(*zooms.rbegin(), max_zoom);
  // With both ends fixed above, the count rules out a gap: zooms 18 to 21, for example, need four
  // distinct values.
  EXPECT_EQ(zooms.size(), static_cast<size_t>(max_zoom - min_zoom + 1));
}

TEST(ImageSourceTest, RotatedLargeImageHasTheExtentOfItsWarpedCorners) {
  // A 400 x 200 picture turned by 45 degrees about (10, 20).
  const double d = 1e-6, r = std::sqrt(0.5);
  // Takes an offset in pixels from the picture's centre, y up, turns it 45 degrees
  // counterclockwise and scales it to degrees. The top-left (-200, 100) lands at (-300r, -100r),
  // about (-212.1, -70.7) pixels from the centre.
  const auto at = [&](double u, double v) {
    return Json{10 + (u * r - v * r) * d, 20 + (u * r + v * r) * d};
  };
  const Json props = {
      {"coordinates",
       {at(-200, 100), at(200, 100), at(200, -100), at(-200, -100)}}};
  auto out = processRasterSource(
      Context(),
      Source(WritePng(Pattern(400, 200), image::fixtures::PngKind::kRgba8),
             props));
  ASSERT_TRUE(out) << out.error().ToString();
  // ceil(300 * sqrt 2) = 425 source pixels square, from the top-left of the
  // corners' extent.
  const double half = 300 * r * d;
  const geo::Extent& e = *out->source.Extent;
  EXPECT_NEAR(e[0], 10 - half, 1e-12);
  EXPECT_NEAR(e[3], 20 + half, 1e-12);
  // East and south follow from the whole number of pixels, not from the corners: the turned
  // picture spans 600r, about 424.26 pixels, so rounding up to 425 moves these edges out by about
  // 0.74 of a pixel.
  EXPECT_NEAR(e[2], 10 - half + 425 * d, 1e-11);
  EXPECT_NEAR(e[1], 20 + half - 425 * d, 1e-11);
  EXPECT_FALSE(out->source.Tiles.empty());
}

TEST(ImageSourceTest, RefusedSources) {
  const std::string png =
      WritePng(Pattern(8, 6), image::fixtures::PngKind::kRgb8);
  // Four points pass the count and are all finite, so this case reaches the check for corners on
  // one line.
  const Json collinear = {{"coordinates", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}}};
  // Enough for the small handler, as the first test shows, but one short for the large one.
  const Json two = {{"coordinates", {{0, 1}, {1, 1}}}};
  const Json one = {{"coordinates", {{0, 1}}}};
  // Digits held as text are not converted. The numeric points after the first also make the braces
  // an array, since a list made up only of pairs that start with text would become a JSON object.
  const Json text = {{"coordinates", {{"0", "1"}, {1, 1}, {1, 0}}}};
  const Json short_point = {{"coordinates", {{0}, {1, 1}, {1, 0}}}};
  SpaceMapSourceWithFile no_file;
  no_file.source.uid = "x";
  const struct {
    const char* name;
    bool raster;
    SpaceMapSourceWithFile source;
    Code code;
    const char* message;
  } cases[] = {
      {"collinear", true, Source(png, collinear), Code::kInvalidParameter,
       "invalid image coordinates"},
      {"two corners for a large image", true, Source(png, two),
       Code::kInvalidParameter, "invalid image coordinates"},
      {"one corner for a small image", false, Source(png, one),
       Code::kInvalidParameter, "invalid image coordinates"},
      {"numbers as text", true, Source(png, text), Code::kInvalidParameter,
       "invalid image coordinates"},
      {"a corner of one number", false, Source(png, short_point),
       Code::kInvalidParameter, "invalid image coordinates"},
      {"text named .png", false, Source("not a picture", {}),
       Code::kInvalidParameter, "invalid image: not a JPEG or PNG file"},
      {"no file", true, no_file, Code::kInvalidParameter, "missing image file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.raster ? processRasterSource(Context(), c.source)
                        : processImageSource(Context(), c.source, "/r");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    // The whole message is compared, so rewording an error in the handlers or the decoder breaks
    // this table.
    EXPECT_EQ(out.error().message, c.message);
  }
}

}  // namespace
}  // namespace vek::space_map
