// Cutting a feature collection into Mapbox Vector Tiles: which tiles are
// made, and per tile and feature project → clip → simplify → filter → encode.
//
// Tiles: from z0 = calMinZoom(extent) up to zoom 24, at each zoom the tiles of
// the extent's tile range (the columns and rows its west, east, north and
// south edges fall in). Every tile of a range is stored, also one whose layer
// ends up without features. Each feature is clipped only into the tiles its
// own box (with the buffer) touches.
//
// Per tile a feature is clipped to the tile plus a buffer of kTileBuffer
// units on every side (polygons ring by ring with Sutherland–Hodgman, lines
// with Liang–Barsky, points kept when inside), simplified by Douglas–Peucker
// with tolerance 1, and dropped when a line's length is below 1 or a
// polygon's area below 2 (tile units), then encoded (mvt.h).
//
// Budget: levels are made while the running totals (tiles, bytes, and
// positions visited, which is the work, counted before a level is cut) stay
// within TileBudget; the first level that would exceed either limit is not
// stored and the last stored zoom becomes the source's maximum zoom. When z0
// itself does not fit, the source fails with code 53 "GeoJSON too large to
// tile".
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/geo/geometry.h"
#include "internal/space_map/logic/geojson/mvt.h"
#include "internal/space_map/logic/geojson/reader.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map::geojson {

// Units of buffer around each tile (of kTileExtent).
inline constexpr double kTileBuffer = 128;
inline constexpr double kSimplifyTolerance = 1;
inline constexpr double kMinLineLength = 1;
inline constexpr double kMinPolygonArea = 2;

// The limits of one source's tiles.
inline constexpr size_t kMaxVectorTiles = 50'000;
inline constexpr size_t kMaxVectorTileBytes = size_t{256} << 20;

// Positions visited by all tiles of a source: a feature counts its positions
// once for every tile its box (with the buffer) touches.
inline constexpr size_t kMaxVertexVisits = 20'000'000;

struct TileBudget {
  size_t max_tiles = kMaxVectorTiles;
  size_t max_bytes = kMaxVectorTileBytes;
  size_t max_vertex_visits = kMaxVertexVisits;
};

// The tiles of an extent at zoom z: columns x0…x1 and rows y0…y1, clamped
// to 0…2^z − 1.
struct TileRange {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  size_t count() const {
    return static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1);
  }
};
TileRange TileRangeOf(const geo::Extent& extent, int z);

struct VectorTiles {
  std::vector<SpaceMapSourceTile> tiles;  // by zoom, then column, then row
  int min_zoom = 0;
  int max_zoom = 0;  // the last stored zoom
};

// Cuts the collection (consumed: its coordinates are projected in place)
// into tiles whose one layer is named `layer_name`. `extent` is the
// collection's extent.
Result<VectorTiles> MakeVectorTiles(FeatureCollection collection,
                                    const geo::Extent& extent,
                                    std::string_view layer_name,
                                    const TileBudget& budget = {});

// The geometry steps, in tile units.
//
// Sutherland–Hodgman against the square [lo, hi]²: the ring (implicitly
// closed) clipped; empty when nothing of it is inside.
Path ClipRing(const Path& ring, double lo, double hi);
// Liang–Barsky against the square [lo, hi]²: the pieces of the line inside
// it, each with at least two points.
std::vector<Path> ClipLine(const Path& line, double lo, double hi);
// Douglas–Peucker: the end points stay; a point stays when it lies farther
// than `tolerance` from the chord of its span.
Path SimplifyLine(const Path& line, double tolerance);
// Douglas–Peucker on a ring (implicitly closed); empty when fewer than three
// points remain.
Path SimplifyRing(const Path& ring, double tolerance);
// The shoelace area (positive when clockwise with y down) and the length.
double RingArea(const Path& ring);
double LineLength(const Path& line);

}  // namespace vek::space_map::geojson
