/*
 * Turns rings of model points into a Boost polygon and tests points against its interior.
 * MakePolygon closes rings through ToBgRing and corrects the orientation last, and StrictlyInside
 * relies on both having been done.
 */
#include "internal/location/logic/wall/polygon.h"

#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/within.hpp>

namespace vek::location::wall {
namespace {

// The ring closed, or nothing when it cannot enclose an area.
bool ToBgRing(const Ring& ring, BgPolygon::ring_type& out) {
  out.clear();
  if (ring.empty()) return false;
  out.reserve(ring.size() + 1);
  for (const Point& p : ring) out.emplace_back(p.x, p.y);
  const Point& first = ring.front();
  const Point& last = ring.back();
  if (first.x != last.x || first.y != last.y)
    out.emplace_back(first.x, first.y);
  // A triangle closed has four points; two points close to A, B, A and fail.
  return out.size() >= 4;
}

}  // namespace

BgPolygon MakePolygon(std::span<const Ring> rings) {
  BgPolygon polygon;
  if (rings.empty() || !ToBgRing(rings.front(), polygon.outer())) {
    // A failed ToBgRing may leave points behind, so a fresh polygon keeps the outline empty for
    // StrictlyInside.
    return BgPolygon{};
  }
  for (const Ring& hole : rings.subspan(1)) {
    BgPolygon::ring_type r;
    if (ToBgRing(hole, r)) polygon.inners().push_back(std::move(r));
  }
  boost::geometry::correct(polygon);
  return polygon;
}

bool StrictlyInside(const BgPolygon& polygon, const Point& p) {
  if (polygon.outer().empty()) return false;
  return boost::geometry::within(BgPoint(p.x, p.y), polygon);
}

bool StrictlyInside(const BgMultiPolygon& polygons, const Point& p) {
  if (polygons.empty()) return false;
  return boost::geometry::within(BgPoint(p.x, p.y), polygons);
}

}  // namespace vek::location::wall
