// Map placement: the pair of affine transforms between a map's local metres
// and longitude/latitude, derived from two matching corner lists, the corner
// lists computed when a save lacks them, and the overlap test of maps on one
// floor of a building.
//
// Corner lists live in "param"."map" of the map's document: "lngLat" (points
// [longitude, latitude]) and "local" (points [x, y] or [x, y, z] in metres,
// x east, y north). Only the first three pairs define the transforms and only
// the first two numbers of each point are used.
//
// Errors: kInvalidParameter "invalid map coordinates" for input the
// transforms cannot be built from (a list with fewer than three points, a
// point without two finite numbers, no lngLat list and no source extent, a
// lngLat list with fewer than two usable points); kOperationFailed from the
// matrix inverse for three points on one line (or nearly so).
//
// Everything but checkCoordinateRepeat is a pure function; all are
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/geo/geometry.h"
#include "common/utils/matrix/dense.h"
#include "internal/space_map/dao/space_map_dao.h"
#include "internal/space_map/model/properties.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

using Points = std::vector<geo::Point>;

inline constexpr double kMetresPerDegreeLat = 111132;
inline constexpr double kMetresPerDegreeLngAtEquator = 111110;
// Two maps are on the same floor when their heights differ by no more.
inline constexpr double kSameFloorMetres = 0.01;
inline constexpr char kInvalidCoordinates[] = "invalid map coordinates";

struct MapBounds {
  std::optional<Points> lng_lat;  // none when absent or empty
  std::optional<Points> local;    // none when absent or empty
};

// The two transforms: first two rows of each 3 x 3 affine matrix.
struct MapTransforms {
  Affine lng_lat_to_local;
  Affine local_to_lng_lat;
};

// The corner lists of "param"."map".
MapBounds parseMapBounds(const Properties& doc);

// The corners [minLng, maxLat], [maxLng, maxLat], [maxLng, minLat],
// [minLng, minLat] of the union of the extents, in order; sources without an
// extent are skipped. kInvalidParameter when none has one.
Result<Points> buildMapLngLat(
    const std::vector<std::optional<geo::Extent>>& extents);

// The local corners [0, h], [w, h], [w, 0], [0, 0] of the lngLat list's
// extent: h = |Δlat| · 111132, w = cos(mid-latitude) · 111110 · |Δlng|.
// kInvalidParameter for fewer than two usable points.
Result<Points> buildMapLocal(const Points& lng_lat);

// The 3 x 3 matrix whose column i is (x, y, 1) of point i of the first
// three; the points must have two numbers each.
utils::Dense toMat(const Points& points);

// A = L · G⁻¹ (lngLat to local) and B = A⁻¹.
Result<MapTransforms> translate(const Points& lng_lat, const Points& local);

// Writes "style"."bearing" (the number of "param"."map"."bearing", 0 when
// absent), then the transforms as "style"."metadata"."local" (lngLat to
// local) and "lngLat" (local to lngLat), "bounds" (the lngLat extent) and,
// when "data"."sources" has an entry, "minZoom". On a failure of the
// transforms only the bearing has been written.
Status processMapParam(Properties& doc, const Points& lng_lat,
                       const Points& local);

// True when the two outlines have a point in common (touching counts).
// Outlines with fewer than three usable points never overlap; a geometry
// failure is logged at WARN and counts as no overlap.
bool OutlinesOverlap(const Points& a, const Points& b);

// Refuses the map `map_id` with document `doc` when its "local" outline
// overlaps a live map of the building at the same height (within 0.01 m):
// kInvalidParameter "There are overlapping areas with other map <name>(<id>)"
// naming the first such map. kInternalError when the maps cannot be read.
Status checkCoordinateRepeat(const Context& ctx, dao::SpaceMapDao& maps,
                             uint32_t building_id, uint32_t map_id,
                             const Properties& doc);

}  // namespace vek::space_map
