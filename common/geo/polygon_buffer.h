// The outward buffer of a polygon in a map's local metres through the GEOS C
// API. GEOS contexts are never shared between threads: every call makes a
// context of its own. Pure functions, thread-safe.
//
// The cost of a buffer grows with the vertices times the vertices that lie
// within the width of each other (a finely folded outline with a wide
// buffer takes seconds at a thousand vertices): callers bound both.
#pragma once

#include "common/core/error.h"
#include "common/geo/bg_polygon.h"

namespace vek::geo {

// `polygon` (its outline and holes, each closed) grown by `width` with
// `quadrant_segments` segments per quarter circle. The result is oriented
// (boost::geometry::correct); it holds one polygon for a simple outline and
// may hold several (or none) for others. A polygon without outline gives an
// empty result. A failure of the geometry library is kInvalidParameter with
// the library's message as its cause.
Result<BgMultiPolygon> BufferPolygon(const BgPolygon& polygon, double width,
                                     int quadrant_segments);

}  // namespace vek::geo
