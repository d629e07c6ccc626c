// The tile pyramid of a large map image: the north-up picture resized to the
// resolution of its finest useful zoom, padded to whole 512-pixel tiles, and
// cut into PNG tiles of the XYZ Web-Mercator scheme from that zoom down,
// each coarser level made by halving the previous one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/geo/geometry.h"
#include "internal/space_map/logic/image/picture.h"
#include "internal/space_map/logic/image/warp.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map::image {

inline constexpr int kTileSize = 512;

// One stored tile; here the bytes are PNG.
using space_map::SpaceMapSourceTile;

// The picture prepared for tiling.
struct RasterImage {
  // Pixel (0, 0) is the top-left corner of tile (MinX, MinY) at MaxZoom;
  // (MaxX - MinX + 1) x 512 by (MaxY - MinY + 1) x 512 pixels.
  Picture image;
  int MaxZoom = 0;  // finest zoom of the tiles
  int MinZoom = 0;  // minimum zoom written into the style
  int Zoom = 0;     // zoom of the level being cut; starts at MaxZoom
  int Depth = 0;    // halvings so far; starts at 0
  // First and last tile column and row covered at MaxZoom.
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  // Extent of the picture's corner points.
  geo::Extent Extent{};
};

// Places a north-up picture with its corners on the tile grid: MaxZoom from
// the picture's resolution, the picture resized to its world-pixel box at
// that zoom and padded with transparency to whole tiles. The picture is
// released as soon as its resized or padded copy exists. Fails with code 53
// "image too large: ..." when the resize target or the padded canvas
// exceeds the pixel budget (nothing is allocated then), and with "invalid
// image coordinates" for fewer than two corners or a non-finite extent.
Result<RasterImage> NewRasterImage(Picture picture, const Corners& corners);

// The geometry of NewRasterImage for a width x height picture, known before
// any pixel exists: `raster` without its picture, the size the picture is
// resized to, and the padded canvas with the picture's offset in it. Fails as
// NewRasterImage does.
struct RasterPlan {
  RasterImage raster;
  int64_t width = 0, height = 0;
  int64_t canvas_width = 0, canvas_height = 0;
  int64_t offset_x = 0, offset_y = 0;
};
Result<RasterPlan> PlanRasterImage(int64_t width, int64_t height,
                                   const Corners& corners);

// Whether splitRasterImage cuts a level below the one of `depth`, whose
// picture is width x height pixels.
bool HasCoarserLevel(const RasterImage& raster, int depth, int64_t width,
                     int64_t height);
// The tiles of the level of `depth`.
int64_t LevelTiles(const RasterImage& raster, int depth);

// Encodes one tile; EncodePng unless a test injects a failure.
using TileEncoder = std::function<Result<std::string>(const Picture&)>;

// Cuts the pyramid. Level k (zoom MaxZoom - k) covers the tile columns
// MinX >> k .. MaxX >> k and rows MinY >> k .. MaxY >> k, its picture
// starting at world pixel (MinX * 512) >> k, (MinY * 512) >> k. Levels are
// made while the previous one spans more than two tiles or its zoom is above
// MinZoom, and never from a picture that would halve to nothing. The result
// holds the coarsest level first; within a level the tiles go column by
// column, each column top to bottom. A tile that fails to encode is logged
// at WARN and ends its level (the tiles before it are kept). Fails only when
// a halving cannot be made (memory). The tiles of one level are encoded on
// all processors; the picture is released while cutting.
Result<std::vector<SpaceMapSourceTile>> splitRasterImage(
    RasterImage raster, const TileEncoder& encode = {});

}  // namespace vek::space_map::image
