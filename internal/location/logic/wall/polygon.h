// Polygons of the wall model for the strict point-in-polygon tests: the map's
// bounds, the traced outline of an area, the buffered outline of a build.
// Pure functions over immutable values; thread-safe.
#pragma once

#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <span>
#include <vector>

#include "internal/location/logic/wall/model.h"

namespace vek::location::wall {

using BgPoint = boost::geometry::model::d2::point_xy<double>;
using BgPolygon = boost::geometry::model::polygon<BgPoint>;
using BgMultiPolygon = boost::geometry::model::multi_polygon<BgPolygon>;

// A ring of points as read: its closing side exists only when the first
// point is repeated at the end.
using Ring = std::vector<Point>;

// The polygon of `rings`, the first the outline and the others holes. Each
// ring is closed (its first point appended when missing) and the whole is
// oriented once. A ring with fewer than four points once closed encloses
// nothing and is left out; without an outline the polygon contains nothing.
BgPolygon MakePolygon(std::span<const Ring> rings);

// True when p lies in the interior: a point on an edge, in a hole or on a
// hole's edge is not inside.
bool StrictlyInside(const BgPolygon& polygon, const Point& p);
bool StrictlyInside(const BgMultiPolygon& polygons, const Point& p);

}  // namespace vek::location::wall
