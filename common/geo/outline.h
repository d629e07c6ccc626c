// Fence outlines: the one check that every outline passes before a fence is
// stored or indexed, and the distance test of a fence's leave area.
//
// An outline is a list of rings (the first is the outline, further rings are
// holes), each a list of points, each a list of numbers [x, y] or [x, y, z]
// in a map's local metres. A ring whose last point differs from its first is
// closed by the check (the rings are stored as they were given).
//
// The budgets (outline_limits.h) are checked before any geometry work, so
// that a check costs at most O(n log n) for the n ≤ kMaxOutlineVertices
// points of one fence.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "common/core/error.h"
#include "common/geo/bg_polygon.h"
#include "common/geo/outline_limits.h"

namespace vek::geo {

// Rings of points of numbers, as the fence records hold them.
using OutlineRings = std::vector<std::vector<std::vector<double>>>;

// The polygon of `rings`, each ring closed, the whole oriented
// (boost::geometry::correct), and valid in the sense of the OGC simple
// features: no ring crosses itself or another, holes lie inside the outline
// and neither in each other nor cutting the area in two; rings may touch at
// single points; repeated consecutive points are allowed.
//
// Every refusal is kInvalidParameter with a message for the person who drew
// the outline, naming the ring or point as "bounds[i]" or "bounds[i][j]"
// (counted from 0, the outline being bounds[0]) and the fault, checked in
// this order: no ring; more points than the budgets; a point with fewer than
// 2 or more than kMaxPointNumbers numbers; a coordinate that is not finite
// or beyond kMaxCoordinate; a ring of fewer than 3 distinct points; a ring
// that encloses no area, has a spike or crosses itself ("bounds[0] crosses
// itself at (2, 2)" for a bow-tie), rings that cross each other, a hole
// outside the outline or inside another hole, holes that cut the area
// apart. The geometry library's own text, when there is one, is the cause.
Result<BgPolygon> CheckOutline(const OutlineRings& rings);

// `rings` as they are: each ring closed, points with fewer than two numbers
// skipped, the whole oriented (boost::geometry::correct). No ring gives an
// empty polygon. CheckOutline's polygon when the outline passes it.
BgPolygon ToPolygon(const OutlineRings& rings);

// True when `p` lies no farther than `distance` from an edge of `polygon`
// (its outline or a hole); each ring is taken as closed. Costs one pass over
// the edges at most.
bool WithinDistance(const BgPolygon& polygon, const BgPoint& p,
                    double distance);

}  // namespace vek::geo
