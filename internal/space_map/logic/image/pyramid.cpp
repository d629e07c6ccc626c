/*
 * Turns a picture and its corner coordinates into a stack of encoded map tiles. PlanRasterImage
 * does the arithmetic without touching pixels, and NewRasterImage resizes and pads the picture to
 * that plan. splitRasterImage then cuts a level, asks HasCoarserLevel whether to go on, halves the
 * picture and repeats. Tile ranges at each level come from the finest level's numbers by right
 * shifts, so CutLevel, HasCoarserLevel and LevelTiles must keep to the same rule.
 */
#include "internal/space_map/logic/image/pyramid.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "common/core/log.h"
#include "common/geo/mercator.h"
#include "common/utils/executor/parallel.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/resample.h"

namespace vek::space_map::image {
namespace {

// Rounds towards minus infinity, where plain division rounds towards zero. World pixel -1 belongs
// to tile -1, but -1 / 512 is 0; the remainder is nonzero and the signs differ, so 1 is
// subtracted.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// A shift by more than 63 is undefined for int64_t; past 63 every tile
// number in range is 0 anyway.
int64_t Shift(int64_t v, int k) { return v >> std::min(k, 63); }

// The tiles of one level, in column-major order, stopping before the first
// that fails to encode.
std::vector<SpaceMapSourceTile> CutLevel(const Picture& picture, int zoom,
                                         int depth, const RasterImage& r,
                                         const TileEncoder& encode) {
  const int64_t col0 = Shift(r.MinX, depth), col1 = Shift(r.MaxX, depth);
  const int64_t row0 = Shift(r.MinY, depth), row1 = Shift(r.MaxY, depth);
  // World pixel of the picture's top-left corner at this level.
  const int64_t origin_x = Shift(r.MinX * kTileSize, depth);
  // Multiplying before shifting keeps the fraction of a tile. For MinY 201 at depth 1, 201 * 512
  // >> 1 is 51456, or 100.5 tiles; shifting the tile number first would give 51200 and move the
  // picture by 256 pixels.
  const int64_t origin_y = Shift(r.MinY * kTileSize, depth);
  const int64_t rows = row1 - row0 + 1;
  const int64_t count = (col1 - col0 + 1) * rows;
  // One slot per tile exists before the parallel loop starts, so each call writes only its own
  // element and needs no lock.
  std::vector<std::optional<Result<std::string>>> encoded(count);
  utils::parallel(0, count, [&](int64_t n) {
    // n runs down a column before moving right: with 3 rows, n = 4 is the second column's second
    // tile.
    const int64_t i = col0 + n / rows, j = row0 + n % rows;
    // Crop leaves the part of an edge tile outside the picture transparent.
    auto tile = picture.Crop(i * kTileSize - origin_x, j * kTileSize - origin_y,
                             kTileSize, kTileSize);
    // A failed crop is stored like a failed encode and handled by the loop below. The encoder can
    // run on several threads at once, so one passed in must allow that.
    encoded[n] = tile ? (encode ? encode(*tile) : EncodePng(*tile))
                      : Result<std::string>(tile.error());
  });
  std::vector<SpaceMapSourceTile> tiles;
  tiles.reserve(count);
  for (int64_t n = 0; n < count; ++n) {
    const int64_t i = col0 + n / rows, j = row0 + n % rows;
    Result<std::string>& png = *encoded[n];
    // By now each tile has been tried. Stopping at the first error in index order, not in time,
    // keeps the same tiles however the threads ran.
    if (!png) {
      VLOG_WARN("raster tile encode failed {}/{}/{}: {}", zoom, i, j,
                png.error().ToString());
      break;
    }
    tiles.push_back({std::to_string(zoom), std::to_string(i), std::to_string(j),
                     std::move(*png)});
  }
  return tiles;
}

}  // namespace

Result<RasterPlan> PlanRasterImage(int64_t picture_width,
                                   int64_t picture_height,
                                   const Corners& corners) {
  std::vector<geo::Point> points;
  for (const LngLat& c : corners) {
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) break;
    points.push_back({c[0], c[1]});
  }
  // A non-finite corner ends the loop above early, so the counts differ and the extent stays
  // empty.
  const std::optional<geo::Extent> extent =
      points.size() == corners.size() ? geo::CalExtent(points) : std::nullopt;
  if (!extent || picture_width <= 0 || picture_height <= 0) {
    return Error(Code::kInvalidParameter, "invalid image coordinates");
  }
  RasterPlan plan;
  RasterImage& r = plan.raster;
  r.Extent = *extent;
  r.MaxZoom = geo::calMaxZoom(r.Extent, static_cast<double>(picture_width),
                              static_cast<double>(picture_height));
  const auto [x0, y0, x1, y1] = geo::calTilePixelXY(r.Extent, r.MaxZoom);
  r.MinX = FloorDiv(x0, kTileSize);
  r.MinY = FloorDiv(y0, kTileSize);
  // x1 and y1 are exclusive, so the last covered pixel is one less. A box ending at 52736 = 103 *
  // 512 ends in tile 102; without the -1 it would gain an empty column.
  r.MaxX = FloorDiv(x1 - 1, kTileSize);
  r.MaxY = FloorDiv(y1 - 1, kTileSize);
  plan.width = x1 - x0;
  plan.height = y1 - y0;
  if (plan.width <= 0 || plan.height <= 0) {
    return Error(
        Code::kInvalidParameter, "invalid image coordinates",
        fmt::format("world-pixel box {} x {}", plan.width, plan.height));
  }
  plan.canvas_width = (r.MaxX - r.MinX + 1) * kTileSize;
  plan.canvas_height = (r.MaxY - r.MinY + 1) * kTileSize;
  // Flooring puts each offset in 0 .. 511, and offset plus size never exceeds the canvas, so
  // drawing the picture there clips nothing.
  plan.offset_x = x0 - r.MinX * kTileSize;
  plan.offset_y = y0 - r.MinY * kTileSize;
  // Both sizes are checked before the first allocation, so a refused
  // upload costs no resize.
  RETURN_IF_ERROR(CheckPixelBudget(plan.width, plan.height));
  // Padding can add up to 511 pixels on each edge, so a box within the budget may still need a
  // canvas beyond it.
  RETURN_IF_ERROR(CheckPixelBudget(plan.canvas_width, plan.canvas_height));
  r.MinZoom = geo::calMinZoom(r.Extent);
  r.Zoom = r.MaxZoom;
  r.Depth = 0;
  return plan;
}

Result<RasterImage> NewRasterImage(Picture picture, const Corners& corners) {
  if (picture.empty()) {
    return Error(Code::kInvalidParameter, "invalid image coordinates");
  }
  ASSIGN_OR_RETURN(RasterPlan plan,
                   PlanRasterImage(picture.width(), picture.height(), corners));
  if (picture.width() != plan.width || picture.height() != plan.height) {
    ASSIGN_OR_RETURN(Picture resized, Resize(picture, plan.width, plan.height));
    picture = std::move(resized);  // the input is released here
  }
  // A box that already fills whole tiles skips the padding copy.
  if (picture.width() < plan.canvas_width ||
      picture.height() < plan.canvas_height) {
    ASSIGN_OR_RETURN(Picture canvas,
                     Picture::New(plan.canvas_width, plan.canvas_height));
    canvas.Draw(picture, plan.offset_x, plan.offset_y);
    picture = std::move(canvas);
  }
  plan.raster.image = std::move(picture);
  // The explicit move is needed because returning a member does not move it implicitly.
  return std::move(plan.raster);
}

bool HasCoarserLevel(const RasterImage& raster, int depth, int64_t width,
                     int64_t height) {
  const int zoom = raster.MaxZoom - depth;
  // The sum of column and row steps is 0 for one tile, 1 for two neighbours and 2 or more beyond
  // that. Columns 101 .. 103 by rows 201 .. 203 give 4, then 2 at depth 1 and 0 at depth 2.
  const int64_t span = Shift(raster.MaxX, depth) - Shift(raster.MinX, depth) +
                       Shift(raster.MaxY, depth) - Shift(raster.MinY, depth);
  // Coarser levels while this one spans more than two tiles, and down to
  // the style's minimum zoom so that the renderer finds tiles there.
  if (span <= 1 && zoom <= raster.MinZoom) return false;
  // width and height must be those of this level's picture, not the finest one. A side of 1 halves
  // to 0, which Resize would refuse.
  return zoom > 0 && width / 2 > 0 && height / 2 > 0;
}

// Counts the tiles CutLevel attempts; an encode failure can leave fewer. The 3 x 3 range above
// gives 9, 4 and 1.
int64_t LevelTiles(const RasterImage& raster, int depth) {
  return (Shift(raster.MaxX, depth) - Shift(raster.MinX, depth) + 1) *
         (Shift(raster.MaxY, depth) - Shift(raster.MinY, depth) + 1);
}

Result<std::vector<SpaceMapSourceTile>> splitRasterImage(
    RasterImage raster, const TileEncoder& encode) {
  // Only the picture leaves `raster`; its tile numbers stay valid and place every later level.
  Picture picture = std::move(raster.image);
  std::vector<std::vector<SpaceMapSourceTile>> levels;  // finest first
  for (int depth = raster.Depth;; ++depth) {
    const int zoom = raster.MaxZoom - depth;
    try {
      levels.push_back(CutLevel(picture, zoom, depth, raster, encode));
    } catch (const std::bad_alloc&) {
      return Error(Code::kInternalError, "out of memory",
                   fmt::format("cutting raster tiles of zoom {}", zoom));
    }
    if (!HasCoarserLevel(raster, depth, picture.width(), picture.height())) {
      break;
    }
    // An odd side rounds down, so 5 pixels are squeezed into 2. The larger picture is freed by the
    // move below, so at most two levels' pictures are held here.
    ASSIGN_OR_RETURN(Picture half, Resize(picture, picture.width() / 2,
                                          picture.height() / 2));
    picture = std::move(half);
  }
  std::vector<SpaceMapSourceTile> tiles;
  size_t total = 0;
  for (const auto& level : levels) total += level.size();
  tiles.reserve(total);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    std::move(level->begin(), level->end(), std::back_inserter(tiles));
  }
  return tiles;
}

}  // namespace vek::space_map::image
