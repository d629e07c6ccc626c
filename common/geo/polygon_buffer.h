// Boost.Geometry polygons in a map's local metres and their outward buffer
// through the GEOS C API. GEOS contexts are never shared between threads:
// every call makes a context of its own. Pure functions, thread-safe.
#pragma once

#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "common/core/error.h"

namespace vek::geo {

using BgPoint = boost::geometry::model::d2::point_xy<double>;
using BgPolygon = boost::geometry::model::polygon<BgPoint>;
using BgMultiPolygon = boost::geometry::model::multi_polygon<BgPolygon>;

// `polygon` (its outline and holes, each closed) grown by `width` with
// `quadrant_segments` segments per quarter circle. The result is oriented
// (boost::geometry::correct); it holds one polygon for a simple outline and
// may hold several (or none) for others. A polygon without outline gives an
// empty result. A failure of the geometry library is kInvalidParameter with
// the library's message as its cause.
Result<BgMultiPolygon> BufferPolygon(const BgPolygon& polygon, double width,
                                     int quadrant_segments);

}  // namespace vek::geo
