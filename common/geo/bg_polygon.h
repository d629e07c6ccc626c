// Boost.Geometry points and polygons in a map's local metres, shared by the
// geometry helpers (the outline check, the buffer).
#pragma once

#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

namespace vek::geo {

using BgPoint = boost::geometry::model::d2::point_xy<double>;
using BgPolygon = boost::geometry::model::polygon<BgPoint>;
using BgMultiPolygon = boost::geometry::model::multi_polygon<BgPolygon>;

}  // namespace vek::geo
