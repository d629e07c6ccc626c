/*
 * Turns a list of rings into a closed, oriented Boost polygon or an error that names the first
 * fault found, and tests how near a point lies to a polygon's edges. CheckOutline runs the plain
 * checks on sizes and numbers first, because the later steps index points and sort coordinates
 * without checking them again. It then builds the polygon and validates it as a whole; only after
 * a failure are single rings examined again, to find which one to name. Nothing is kept between
 * calls.
 */
#include "common/geo/outline.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/geometry/algorithms/area.hpp>
#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/covered_by.hpp>
#include <boost/geometry/algorithms/is_valid.hpp>
#include <boost/geometry/policies/is_valid/failing_reason_policy.hpp>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/geo/bg_polygon.h"

namespace vek::geo {
namespace {

namespace bg = boost::geometry;

Error Refuse(std::string message, std::string cause = {}) {
  return Error(Code::kInvalidParameter, std::move(message), std::move(cause));
}

std::string RingName(size_t i) { return fmt::format("bounds[{}]", i); }

// The budgets and the numbers of every point, before any geometry work.
Status CheckSizesAndNumbers(const OutlineRings& rings) {
  if (rings.empty()) return Refuse("bounds has no ring");
  size_t total = 0;
  for (const auto& ring : rings) total += ring.size();
  // The fence budget comes before the ring budget, so one ring of 10000 points gets the fence
  // message.
  if (total > kMaxOutlineVertices) {
    return Refuse(
        fmt::format("bounds has {} points, more than the {} a fence "
                    "may have",
                    total, kMaxOutlineVertices));
  }
  for (size_t i = 0; i < rings.size(); ++i) {
    if (rings[i].size() > kMaxRingVertices) {
      return Refuse(
          fmt::format("{} has {} points, more than the {} a ring "
                      "may have",
                      RingName(i), rings[i].size(), kMaxRingVertices));
    }
  }
  // Points are visited only once all sizes are within budget, which bounds the work done here.
  for (size_t i = 0; i < rings.size(); ++i) {
    for (size_t j = 0; j < rings[i].size(); ++j) {
      const auto& p = rings[i][j];
      const std::string name = fmt::format("{}[{}]", RingName(i), j);
      // Later code reads p[0] and p[1] without a check and relies on this refusal.
      if (p.size() < 2) return Refuse(name + " has fewer than 2 numbers");
      if (p.size() > kMaxPointNumbers) {
        return Refuse(
            fmt::format("{} has more than {} numbers", name, kMaxPointNumbers));
      }
      for (double v : p) {
        // This must stay ahead of or beside the range test: a NaN compares false with
        // kMaxCoordinate and would pass that test alone. The loop covers z too, although z is not
        // used afterwards.
        if (!std::isfinite(v)) return Refuse(name + " is not a finite number");
        if (std::fabs(v) > kMaxCoordinate) {
          return Refuse(
              fmt::format("{} lies outside the map's coordinate "
                          "range of ±{} m",
                          name, kMaxCoordinate));
        }
      }
    }
  }
  return OkStatus();
}

// Counts distinct (x, y) pairs per ring by sorting and removing equal neighbours, so repeats are
// found wherever they stand: (0,0), (1,0), (0,0) leaves 2 and is refused, as is an empty ring with
// 0. The sort needs the numbers to be free of NaN, which CheckSizesAndNumbers has ensured.
Status CheckDistinctPoints(const OutlineRings& rings) {
  constexpr size_t kMinDistinct = 3;
  std::vector<std::pair<double, double>> xy;
  for (size_t i = 0; i < rings.size(); ++i) {
    xy.clear();
    for (const auto& p : rings[i]) xy.emplace_back(p[0], p[1]);
    std::sort(xy.begin(), xy.end());
    xy.erase(std::unique(xy.begin(), xy.end()), xy.end());
    if (xy.size() < kMinDistinct) {
      return Refuse(RingName(i) + " has fewer than 3 distinct points");
    }
  }
  return OkStatus();
}

// Keeps the first fault that the library's validity check reports, with the
// rings (the library's numbering: -1 the outline, k the hole k) and the point
// it names. Repeated consecutive points are accepted.
struct FirstFault {
  // Stays no_failure for a valid geometry; rings and at are filled only for the faults that carry
  // such data.
  bg::validity_failure_type failure = bg::no_failure;
  std::optional<std::pair<int64_t, int64_t>> rings;
  std::optional<BgPoint> at;

  // Boost's is_valid reports through the apply overload that matches the amount of data a fault
  // carries. The returned bool tells it whether the geometry still counts as valid.
  template <bg::validity_failure_type F>
  bool apply() {
    return Keep(F);
  }
  template <bg::validity_failure_type F, typename Data>
  bool apply(const Data& data) {
    // Resolved at compile time because only this fault passes a range of turns; the body would not
    // compile for the data of other faults.
    if constexpr (F == bg::failure_self_intersections) {
      if (!boost::empty(data)) {
        const auto& turn = *boost::begin(data);
        // The two segments that meet name their rings: equal indices mean a ring crossing itself,
        // different ones two rings crossing.
        rings = {turn.operations[0].seg_id.ring_index,
                 turn.operations[1].seg_id.ring_index};
        at = BgPoint(bg::get<0>(turn.point), bg::get<1>(turn.point));
      }
    }
    return Keep(F);
  }
  template <bg::validity_failure_type F, typename Data1, typename Data2>
  bool apply(const Data1&, const Data2& data2) {
    if constexpr (F == bg::failure_spikes) {
      at = BgPoint(bg::get<0>(data2), bg::get<1>(data2));
    }
    return Keep(F);
  }

 private:
  bool Keep(bg::validity_failure_type f) {
    // Success is reported through apply as well, so no_failure must return true here. Returning
    // false below ends the check, which is what keeps the first fault from being overwritten.
    if (f == bg::no_failure || f == bg::failure_duplicate_points) return true;
    failure = f;
    return false;
  }
};

template <typename Geometry>
FirstFault Validate(const Geometry& g) {
  FirstFault fault;
  // The bool result is dropped because fault.failure holds the same verdict with its details.
  bg::is_valid(g, fault, bg::default_strategy());
  return fault;
}

// A coordinate to the millimetre, without trailing zeros.
std::string Metres(double v) {
  // Three decimals guarantee a point in the text, so stripping zeros cannot eat into the whole
  // part: 10 becomes "10.000", "10.", then "10". A tiny negative such as -0.0001 becomes "-0" and
  // is returned as "0".
  std::string s = fmt::format("{:.3f}", v);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string At(const BgPoint& p) {
  return "(" + Metres(p.x()) + ", " + Metres(p.y()) + ")";
}

// Maps the library's numbering to that of bounds: the outline -1 becomes 0, hole 0 becomes 1.
size_t BoundsIndex(int64_t library_ring) {
  return static_cast<size_t>(library_ring + 1);
}

// The message of a fault that the library found in ring `i` alone.
Error RingFault(size_t i, const FirstFault& f) {
  const std::string ring = RingName(i);
  const std::string cause = bg::validity_failure_type_message(f.failure);
  switch (f.failure) {
    case bg::failure_wrong_topological_dimension:
      return Refuse(ring + " encloses no area", cause);
    case bg::failure_spikes:
      return Refuse(ring + " has a spike" + (f.at ? " at " + At(*f.at) : ""),
                    cause);
    case bg::failure_self_intersections:
      return Refuse(ring + " crosses itself" + (f.at ? " at " + At(*f.at) : ""),
                    cause);
    default:
      return Refuse(ring + " is not a valid ring", cause);
  }
}

// The first ring that is not valid on its own (each checked as an oriented
// copy), if any. A ring without area is named so rather than by the spike
// that the library sees at its far end.
std::optional<Error> FirstRingFault(const BgPolygon& polygon) {
  auto check = [](size_t i, BgPolygon::ring_type ring) -> std::optional<Error> {
    // A hole is oriented opposite to an outline, so it would fail on its own for its direction.
    // The ring is taken by value so that correcting it leaves the polygon alone.
    bg::correct(ring);
    FirstFault f = Validate(ring);
    if (f.failure == bg::no_failure) return std::nullopt;
    // The closed line (0,0), (1,1), (2,2) runs back over itself: a spike with area 0. Replacing
    // the failure here also changes the cause text that RingFault looks up.
    if (f.failure == bg::failure_spikes && bg::area(ring) == 0) {
      f.failure = bg::failure_wrong_topological_dimension;
    }
    return RingFault(i, f);
  };
  if (auto e = check(0, polygon.outer())) return e;
  for (size_t k = 0; k < polygon.inners().size(); ++k) {
    if (auto e = check(k + 1, polygon.inners()[k])) return e;
  }
  return std::nullopt;
}

// The first hole that the outline does not cover.
std::optional<size_t> HoleOutside(const BgPolygon& polygon) {
  // The copy has no holes, since a polygon does not cover the area of its own holes.
  BgPolygon outline;
  outline.outer() = polygon.outer();
  for (size_t k = 0; k < polygon.inners().size(); ++k) {
    if (!bg::covered_by(polygon.inners()[k], outline)) return k + 1;
  }
  return std::nullopt;
}

// Chooses the message by fault. A crossing brings its ring numbers along and a hole outside is
// searched for; faults that do not tell their ring fall through to a check of each ring alone.
Error PolygonFault(const BgPolygon& polygon, const FirstFault& f) {
  const std::string cause = bg::validity_failure_type_message(f.failure);
  switch (f.failure) {
    case bg::failure_self_intersections:
      if (f.rings && f.rings->first != f.rings->second) {
        // Ordered so that the lower index is named first, whichever segment the library lists
        // first.
        const auto [a, b] = std::minmax(f.rings->first, f.rings->second);
        return Refuse(fmt::format("{} and {} cross{}", RingName(BoundsIndex(a)),
                                  RingName(BoundsIndex(b)),
                                  f.at ? " at " + At(*f.at) : ""),
                      cause);
      }
      if (f.rings) return RingFault(BoundsIndex(f.rings->first), f);
      break;
    case bg::failure_interior_rings_outside:
      if (auto k = HoleOutside(polygon)) {
        return Refuse(RingName(*k) + " is a hole outside the outline bounds[0]",
                      cause);
      }
      return Refuse("a hole lies outside the outline bounds[0]", cause);
    case bg::failure_nested_interior_rings:
      return Refuse("a hole of bounds lies inside another hole", cause);
    case bg::failure_disconnected_interior:
      return Refuse("the holes of bounds cut the fence into separate parts",
                    cause);
    default:
      break;
  }
  if (auto e = FirstRingFault(polygon)) return *e;
  return Refuse("bounds is not a valid polygon", cause);
}

}  // namespace

Result<BgPolygon> CheckOutline(const OutlineRings& rings) {
  RETURN_IF_ERROR(CheckSizesAndNumbers(rings));
  RETURN_IF_ERROR(CheckDistinctPoints(rings));
  // Boost reports geometry it cannot process by throwing; that becomes a refusal of the input,
  // while running out of memory is an internal error and not the outline's fault.
  try {
    BgPolygon polygon = ToPolygon(rings);
    const FirstFault fault = Validate(polygon);
    if (fault.failure != bg::no_failure) return PolygonFault(polygon, fault);
    return polygon;
  } catch (const bg::exception& e) {
    return Refuse("bounds cannot be checked as a polygon", e.what());
  } catch (const std::bad_alloc&) {
    return Error(Code::kInternalError, "out of memory checking bounds");
  }
}

namespace {

BgPolygon::ring_type ClosedRing(const std::vector<std::vector<double>>& ring) {
  BgPolygon::ring_type out;
  out.reserve(ring.size() + 1);
  for (const auto& p : ring) {
    if (p.size() >= 2) out.emplace_back(p[0], p[1]);
  }
  // Exact comparison: a ring given closed gets no second closing point, and a single point is
  // already its own end.
  if (!out.empty() && (out.front().x() != out.back().x() ||
                       out.front().y() != out.back().y())) {
    out.push_back(out.front());
  }
  return out;
}

}  // namespace

BgPolygon ToPolygon(const OutlineRings& rings) {
  BgPolygon p;
  // Without this return, front() would have no element and size() - 1 would wrap around.
  if (rings.empty()) return p;
  p.outer() = ClosedRing(rings.front());
  p.inners().reserve(rings.size() - 1);
  for (size_t i = 1; i < rings.size(); ++i) {
    // A hole is added even when all its points were skipped, so inners()[k] corresponds to rings[k
    // + 1], as the fault messages assume.
    p.inners().push_back(ClosedRing(rings[i]));
  }
  // Validation treats a ring running the wrong way as a fault, so drawings in either direction are
  // accepted only because of this step.
  bg::correct(p);
  return p;
}

namespace {

// Squared distance from p to the nearest point of the segment a–b. The projection t is clamped to
// 0…1, so beyond an end the distance is to that end: for p (-3,-4) and a corner at (0,0) it is 9 +
// 16 = 25.
double SegmentDistance2(const BgPoint& p, const BgPoint& a, const BgPoint& b) {
  const double dx = b.x() - a.x();
  const double dy = b.y() - a.y();
  const double len2 = dx * dx + dy * dy;
  double t = 0;
  // An edge between repeated points has no length; t stays 0 and the distance is to a, with no
  // division by zero.
  if (len2 > 0) {
    t = std::clamp(((p.x() - a.x()) * dx + (p.y() - a.y()) * dy) / len2, 0.0,
                   1.0);
  }
  const double ex = a.x() + t * dx - p.x();
  const double ey = a.y() + t * dy - p.y();
  return ex * ex + ey * ey;
}

bool RingWithin(const BgPolygon::ring_type& ring, const BgPoint& p, double d2) {
  const size_t n = ring.size();
  for (size_t i = 0; i < n; ++i) {
    // The last point is joined to the first. In a ring already closed that edge has no length and
    // changes nothing; an empty ring is never within.
    if (SegmentDistance2(p, ring[i], ring[i + 1 < n ? i + 1 : 0]) <= d2) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool WithinDistance(const BgPolygon& polygon, const BgPoint& p,
                    double distance) {
  // Comparing squares spares a square root per edge. Only edges count: a point deep inside the
  // area but far from every edge gives false.
  const double d2 = distance * distance;
  if (RingWithin(polygon.outer(), p, d2)) return true;
  for (const auto& hole : polygon.inners()) {
    if (RingWithin(hole, p, d2)) return true;
  }
  return false;
}

}  // namespace vek::geo
