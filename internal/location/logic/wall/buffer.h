// The outward buffer of a map's outline, through common/geo/polygon_buffer.h
// (a GEOS context of its own per call; thread-safe).
#pragma once

#include "common/core/error.h"
#include "internal/location/logic/wall/polygon.h"

namespace vek::location::wall {

// The outline (closed when its first point is not repeated) widened by
// `distance` with `quadrant_segments` segments per quarter circle. An outline
// that encloses nothing (fewer than four points once closed) gives an empty
// result, which contains no point. A failure of the geometry library is
// kInvalidParameter with the library's message as its cause.
Result<BgMultiPolygon> BufferOutline(const Ring& outline, double distance,
                                     int quadrant_segments);

}  // namespace vek::location::wall
