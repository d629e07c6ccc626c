#include "common/geo/mercator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vek::geo {

namespace {

double ClampLat(double lat) {
  return std::clamp(lat, -kMaxMercatorLat, kMaxMercatorLat);
}

// A zoom computed in double, clamped to 0…24 before it becomes an integer;
// NaN (no size to compare) counts as the finest zoom.
int ClampZoom(double z) {
  if (std::isnan(z)) return kMaxTileZoom;
  return static_cast<int>(
      std::clamp(z, double{kMinTileZoom}, double{kMaxTileZoom}));
}

// A world pixel coordinate as an integer. Longitudes far outside ±180 would
// overflow the conversion; they are held at ±2^62, and NaN reads 0.
int64_t ToPixel(double v) {
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if (std::isnan(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -kLimit, kLimit));
}

// dx and dy of the extent in the normalised square: the width west to east
// and the height south to north.
std::array<double, 2> Size(const LngLatBox& e) {
  return {mercatorXFromLng(e[2]) - mercatorXFromLng(e[0]),
          mercatorYFromLat(ClampLat(e[1])) - mercatorYFromLat(ClampLat(e[3]))};
}

}  // namespace

double mercatorXFromLng(double lng) { return (lng + 180) / 360; }

double mercatorYFromLat(double lat) {
  const double phi = lat * std::numbers::pi / 180;
  return (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) /
         2;
}

int calMinZoom(const LngLatBox& extent) {
  auto [dx, dy] = Size(extent);
  const double size = std::max(dx, dy);
  if (!(size > 0) || !std::isfinite(size)) return kMaxTileZoom;
  return ClampZoom(std::floor(-std::log2(size)));
}

int calMaxZoom(const LngLatBox& extent, double width, double height) {
  auto [dx, dy] = Size(extent);
  if (!(dx > 0) || !(dy > 0)) return kMaxTileZoom;
  const double ratio = std::max(width / dx, height / dy) / kTilePixels;
  return ClampZoom(std::floor(std::log2(ratio) + 0.2));
}

PixelBox calTilePixelXY(const LngLatBox& extent, int z) {
  const double s = kTilePixels * std::ldexp(1.0, z);
  return {ToPixel(std::floor(mercatorXFromLng(extent[0]) * s)),
          ToPixel(std::floor(mercatorYFromLat(ClampLat(extent[3])) * s)),
          ToPixel(std::ceil(mercatorXFromLng(extent[2]) * s)),
          ToPixel(std::ceil(mercatorYFromLat(ClampLat(extent[1])) * s))};
}

double calLngDis(double lng0, double lng1, double lat) {
  return std::cos(lat * std::numbers::pi / 180) * 111110 *
         std::fabs(lng1 - lng0);
}

std::array<double, 2> lngLatToTilePoint(int z, int64_t x, int64_t y,
                                        double extent, double lng, double lat) {
  const double n = std::ldexp(1.0, z);
  return {
      (mercatorXFromLng(lng) * n - static_cast<double>(x)) * extent,
      (mercatorYFromLat(ClampLat(lat)) * n - static_cast<double>(y)) * extent};
}

}  // namespace vek::geo
