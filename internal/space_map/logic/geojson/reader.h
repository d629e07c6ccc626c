// Reading an uploaded GeoJSON file (a feature collection) into compact
// per-feature records: coordinates as flat lists of numbers, properties as one
// small JSON object. The parsed document is released feature by feature while
// the records are built, so the two are never held whole at once.
//
// Rules: the text must be JSON (through the bounded parser) holding an object
// of type "FeatureCollection" with a "features" list of objects of type
// "Feature". All seven geometry types are read; a GeometryCollection becomes
// one feature per member with the same properties and id. A feature whose
// geometry is null or missing is kept without geometry. Every position is a
// list of at least two finite numbers; its longitude is normalised once (below
// −180: +360, then above 180: −360) and must then lie in −180…180, its
// latitude in −90…90.
//
// A file holds at most kMaxPositions positions in all its features (each
// tile of a source visits every position of the features it touches, so the
// count bounds the tiling's cost); one more is refused.
//
// Errors: code 53 "invalid GeoJSON: <reason>" (the reason names the feature
// index where there is one); the parser's cause is kept for the log.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"
#include "common/geo/geometry.h"

namespace vek::space_map::geojson {

inline constexpr size_t kMaxPositions = 500'000;

enum class GeometryType : uint8_t { kNone, kPoint, kLineString, kPolygon };

// One feature with a single kind of geometry. `parts` hold interleaved
// coordinates x0, y0, x1, y1, … (longitude and latitude as read; the tiler
// projects them in place):
//   kPoint       one part with every point (Point and MultiPoint);
//   kLineString  one part per line;
//   kPolygon     one part per ring; `exterior[i]` marks the first ring of
//                each polygon, the rings after it up to the next exterior
//                are its holes.
struct Feature {
  GeometryType type = GeometryType::kNone;
  std::vector<std::vector<double>> parts;
  std::vector<bool> exterior;
  Json properties = Json::object();  // an object; null members kept
  std::optional<uint64_t> id;        // a non-negative integer "id"
};

struct FeatureCollection {
  std::vector<Feature> features;
  // [min longitude, min latitude, max longitude, max latitude] of every
  // normalised position; none when the file holds no position.
  std::optional<geo::Extent> extent;
};

// Parses and reads the text; `text` may be released by the caller afterwards.
Result<FeatureCollection> ReadFeatureCollection(std::string_view text);

// The longitude after the one correction: +360 below −180, then −360 above
// 180.
double NormaliseLongitude(double lng);

}  // namespace vek::space_map::geojson
