/*
 * Closes an outline if need be and hands it to the geometry library to be widened; an outline that
 * encloses nothing is answered without it.
 */
#include "internal/location/logic/wall/buffer.h"

#include "common/geo/polygon_buffer.h"

namespace vek::location::wall {

Result<BgMultiPolygon> BufferOutline(const Ring& outline, double distance,
                                     int quadrant_segments) {
  BgPolygon polygon;
  for (const Point& p : outline) polygon.outer().emplace_back(p.x, p.y);
  // front() and back() need a point, so emptiness is tested first.
  if (!outline.empty() && (outline.front().x != outline.back().x ||
                           outline.front().y != outline.back().y)) {
    polygon.outer().emplace_back(outline.front().x, outline.front().y);
  }
  // Four is a triangle plus its closing point.
  if (polygon.outer().size() < 4) return BgMultiPolygon{};
  auto out = geo::BufferPolygon(polygon, distance, quadrant_segments);
  if (!out) {
    return Error(Code::kInvalidParameter,
                 "wall model build failed: the outline cannot be widened",
                 out.error().cause);
  }
  return std::move(*out);
}

}  // namespace vek::location::wall
