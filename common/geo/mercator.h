// The normalised Web-Mercator square (x and y in 0…1, y = 0 at the top of
// the world) and the zoom helpers of the map tiles: which zooms a map's
// extent and picture call for, which world pixels and tiles they cover, and
// where a point lies in a tile's frame. Tiles are 512 pixels wide; at zoom z
// the world is 512 × 2^z pixels wide, beyond 32 bits at zoom 24, so world
// pixels are 64-bit.
//
// Extents are [minimum longitude, minimum latitude, maximum longitude,
// maximum latitude] in degrees. The zoom and pixel helpers clamp latitudes to
// ±kMaxMercatorLat first; a zoom is always a whole number 0…24, also for
// degenerate extents, so no caller converts a NaN or an infinity.
//
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace vek::geo {

inline constexpr int kMinTileZoom = 0;
inline constexpr int kMaxTileZoom = 24;
inline constexpr double kTilePixels = 512;
// The latitude where the Web-Mercator square ends.
inline constexpr double kMaxMercatorLat = 85.0511287798;

using LngLatBox = std::array<double, 4>;
// left, top, right, bottom world pixels.
using PixelBox = std::array<int64_t, 4>;

// (lng + 180) / 360.
double mercatorXFromLng(double lng);
// (1 − ln(tan φ + 1 / cos φ) / π) / 2 with φ the latitude in radians; not
// clamped: ±90 give ∓infinity.
double mercatorYFromLat(double lat);

// The largest zoom at which the extent's size fits one 512-pixel tile:
// floor(−log2(max(dx, dy))), clamped to 0…24; 24 when the extent has no size
// (a point).
int calMinZoom(const LngLatBox& extent);

// The zoom at which a picture of width × height pixels covering the extent
// is shown at about its own resolution: floor(log2(max(w / dx, h / dy) / 512)
// + 0.2), clamped to 0…24 (rounded up from a fractional part of 0.8); 24 when
// the extent has no width or no height.
int calMaxZoom(const LngLatBox& extent, double width, double height);

// The world pixels the extent covers at zoom z (0…24): floor of the west
// edge, floor of the north edge, ceil of the east edge, ceil of the south
// edge.
PixelBox calTilePixelXY(const LngLatBox& extent, int z);

// The ground distance in metres along the parallel `lat` between two
// longitudes: cos(lat) × 111110 × |lng1 − lng0|.
double calLngDis(double lng0, double lng1, double lat);

// The point in the frame of tile (x, y) at zoom z, `extent` units per tile
// side: ((nx × 2^z − x) × extent, (ny × 2^z − y) × extent). Points outside
// the tile fall outside 0…extent.
std::array<double, 2> lngLatToTilePoint(int z, int64_t x, int64_t y,
                                        double extent, double lng, double lat);

}  // namespace vek::geo
