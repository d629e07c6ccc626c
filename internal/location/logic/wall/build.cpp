/*
 * Turns a map's properties into straight area walls and the numbered areas between them. ReadInput
 * checks and copies the JSON; Build then draws, merges, checks against the widened outline,
 * crosses, splits, links, traces and marks, in that order. Walls, area walls and links refer to
 * one another by position in their vectors, so those vectors are not reordered once numbered.
 * Builder fills the links and notes loose ends, and Tracer needs all of them in place before it
 * follows them.
 */
#include "internal/location/logic/wall/build.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/geo/geometry.h"
#include "common/quadtree/quadtree.h"
#include "internal/location/logic/wall/buffer.h"

namespace vek::location::wall {
namespace {

using quadtree::Envelope;
using WallIndex = quadtree::Quadtree<int64_t>;

constexpr std::string_view kOutsideBoundary =
    "The wall cannot be located outside the boundary.";

// A failure of the build's own bookkeeping: the message says that the model
// could not be made, the cause where.
Error Inconsistent(std::string where) {
  return Error(Code::kInvalidParameter, "wall model build failed: " + where,
               where);
}

// "a compares smaller than b" when it is smaller by 0.01 or more: the
// integer part of 100 * (a - b) is negative. Not a strict weak ordering, so
// only the insertion sort below uses it.
bool TolerantLess(double a, double b) { return std::trunc(100 * (a - b)) < 0; }

// A stable insertion sort; well defined for any comparator.
template <typename T, typename Less>
void InsertionSort(std::vector<T>& v, Less less) {
  // The tolerant comparison rules out std::sort: of 0, 0.006 and 0.012 the neighbours count as
  // equal, yet the first is less than the last. Ties keep their order here.
  for (size_t i = 1; i < v.size(); ++i) {
    T x = std::move(v[i]);
    size_t j = i;
    for (; j > 0 && less(x, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
    v[j] = std::move(x);
  }
}

Envelope BoxOf(const Wall& w) {
  return Envelope{w.MinX, w.MaxX, w.MinY, w.MaxY};
}

std::vector<int64_t> Search(const WallIndex& index, const Envelope& e) {
  quadtree::ArrayVisitor<int64_t> v;
  index.Visit(e, v);
  return std::move(v.ItemsArray);
}

// ---- input ----

Result<Ring> ReadPoints(const Var& list, std::string_view place) {
  const std::vector<geo::Point> numbers = geo::ToFloat64ss(list.List());
  Ring out;
  out.reserve(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    const geo::Point& n = numbers[i];
    if (n.size() < 2 || !std::isfinite(n[0]) || !std::isfinite(n[1])) {
      return Errorf(Code::kInvalidParameter, "invalid point in {}[{}]", place,
                    i);
    }
    Point p = XY(n[0], n[1]);
    if (n.size() > 2) {
      p.z = n[2];
      p.has_z = true;
    }
    out.push_back(p);
  }
  return out;
}

// A threshold that is absent, not a number or not finite counts as 0 and does not fail the build;
// the tests expect such a wall to end up with 0.5.
double ReadThreshold(const Json& wall) {
  const auto it = wall.find("crossThreshold");
  if (it == wall.end() || !it->is_number()) return 0;
  const double t = it->get<double>();
  return std::isfinite(t) ? t : 0;
}

struct DrawnLine {
  Ring points;
  double threshold = 0;
};

// Build takes rings.front() as the outline unchecked, so ReadInput gives no Input without rings.
struct Input {
  std::vector<Ring> rings;
  std::vector<DrawnLine> lines;
};

// Nothing when the feature is switched off or has no ring.
Result<std::optional<Input>> ReadInput(const Json& properties) {
  if (!properties.is_object()) return std::nullopt;
  const auto enable = properties.find("boundsEnable");
  if (enable == properties.end() || !enable->is_boolean() ||
      !enable->get<bool>()) {
    return std::nullopt;
  }
  const auto bounds = properties.find("bounds");
  if (bounds == properties.end()) return std::nullopt;
  Input in;
  const std::vector<Var> rings = Var(*bounds).List();
  if (rings.empty()) return std::nullopt;
  for (size_t j = 0; j < rings.size(); ++j) {
    ASSIGN_OR_RETURN(Ring r,
                     ReadPoints(rings[j], fmt::format("bounds[{}]", j)));
    in.rings.push_back(std::move(r));
  }
  const auto walls = properties.find("walls");
  if (walls == properties.end()) return in;
  const std::vector<Var> items = Var(*walls).List();
  for (size_t k = 0; k < items.size(); ++k) {
    const std::optional<Json> wall = items[k].Map();
    if (!wall) continue;
    const auto line = wall->find("line");
    if (line == wall->end()) continue;
    ASSIGN_OR_RETURN(Ring points,
                     ReadPoints(Var(*line), fmt::format("walls[{}].line", k)));
    in.lines.push_back({std::move(points), ReadThreshold(*wall)});
  }
  return in;
}

// One wall per consecutive pair of points; a zero-length piece has no
// direction and is skipped.
void AppendWalls(std::vector<Wall>& walls, const Ring& points,
                 double threshold) {
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[i + 1];
    if (a.x == b.x && a.y == b.y) continue;
    // The number equals the position in `walls`, by which MergeWalls looks walls up; rings and
    // drawn lines therefore share one vector.
    walls.push_back(
        NewWall(static_cast<int64_t>(walls.size()), a, b, threshold));
  }
}

Envelope BoundsBox(const std::vector<Ring>& rings) {
  Envelope box;
  for (const Ring& r : rings) {
    for (const Point& p : r) box.ExpandToInclude(Envelope{p.x, p.x, p.y, p.y});
  }
  return box;
}

// ---- merging ----

double MergedThreshold(double current, double other) {
  // A positive threshold gives way to a larger or a negative one: 0.3 with 0.8 gives 0.8, with -1
  // gives -1. One of 0 or less stays, so -1 holds against 0.8.
  return current > 0 && (other > current || other < 0) ? other : current;
}

// Grows each wall by those that RemoveRepeat can join to it, until a search of its box brings no
// further merge. Walls already stored or absorbed have left the index and are not found again. The
// result is numbered afresh from 0.
std::vector<Wall> MergeWalls(const std::vector<Wall>& walls,
                             const Envelope& root) {
  WallIndex index(root);
  for (const Wall& w : walls) index.Insert(BoxOf(w), w.I);
  std::vector<bool> absorbed(walls.size(), false);
  std::vector<Wall> out;
  for (const Wall& w : walls) {
    if (absorbed[static_cast<size_t>(w.I)]) continue;
    index.Remove(BoxOf(w), w.I);
    Wall current = w;
    // A candidate is tried once per growing wall, even if that wall has grown since. This also
    // ends the loop, as a further round needs an untried candidate.
    std::unordered_set<int64_t> tried;
    for (bool merged = true; merged;) {
      merged = false;
      // Collected first: the tree must not change while it is visited.
      for (int64_t ci : Search(index, BoxOf(current))) {
        if (!tried.insert(ci).second) continue;
        const Wall& c = walls[static_cast<size_t>(ci)];
        const auto seg = RemoveRepeat(current, c);
        if (!seg) continue;
        absorbed[static_cast<size_t>(ci)] = true;
        index.Remove(BoxOf(c), ci);
        const bool as_bound = current.AsBound || c.AsBound;
        // The number 0 is provisional and is replaced when the wall is stored. NewWall is not
        // given AsBound, so the flag is carried over separately.
        current =
            NewWall(0, seg->first, seg->second,
                    MergedThreshold(current.CrossThreshold, c.CrossThreshold));
        current.AsBound = as_bound;
        merged = true;
      }
    }
    current.I = static_cast<int64_t>(out.size());
    out.push_back(std::move(current));
  }
  return out;
}

// ---- crossings and splitting ----

void BuildIntersectPoints(std::vector<Wall>& walls, int64_t wi,
                          const std::vector<int64_t>& found,
                          std::unordered_set<uint64_t>& tested) {
  // Packs an ordered pair into 64 bits, unique while wall numbers stay below 2^32. (1, 2) and (2,
  // 1) differ, so both are entered and the other wall's turn skips the pair.
  const auto key = [](int64_t a, int64_t b) {
    return (static_cast<uint64_t>(a) << 32) ^ static_cast<uint64_t>(b);
  };
  for (int64_t ci : found) {
    if (ci == wi || !tested.insert(key(wi, ci)).second) continue;
    tested.insert(key(ci, wi));
    Wall& w = walls[static_cast<size_t>(wi)];
    Wall& c = walls[static_cast<size_t>(ci)];
    const std::optional<Point> p = w.Intersects(c);
    if (!p) continue;
    const double dw = w.DisToP1(*p);
    const double dc = c.DisToP1(*p);
    w.IntersectPoints.push_back({*p, dw, ci, dc});
    c.IntersectPoints.push_back({*p, dc, wi, dw});
  }
  // A pair is recorded in the turn that first finds it, so wi may already hold crossings from
  // earlier turns. BuildAreaPointsAndWalls needs them by rising distance.
  InsertionSort(walls[static_cast<size_t>(wi)].IntersectPoints,
                [](const IntersectPoint& a, const IntersectPoint& b) {
                  return TolerantLess(a.DisToP1, b.DisToP1);
                });
}

// The area points of every wall with the walls crossing each.
using Junctions = std::vector<std::vector<AreaPointWithIntersectWalls>>;

// Splits each wall into area walls. Area points start at P1, and crossings no more than 0.1 beyond
// the last area point share it; area wall k of a wall runs from its area point k to k + 1. Entries
// of junctions match w.AreaPoints by position, and links match area_walls.
Status BuildAreaPointsAndWalls(std::vector<Wall>& walls, Junctions& junctions,
                               std::vector<AreaWall>& area_walls,
                               std::vector<AreaWallWithLinks>& links) {
  junctions.assign(walls.size(), {});
  for (Wall& w : walls) {
    auto& points = junctions[static_cast<size_t>(w.I)];
    w.AreaPoints.push_back({w.I, 0, w.P1, 0});
    points.push_back({0, {}});
    double last = 0;
    for (const IntersectPoint& e : w.IntersectPoints) {
      // `last` is where the area point was opened and stays there: crossings at 3, 3.05 and 3.12
      // give one point for the first two and a new one for the third.
      if (e.DisToP1 - last > 0.1) {
        const auto i = static_cast<int64_t>(w.AreaPoints.size());
        w.AreaPoints.push_back({w.I, i, e.point, e.DisToP1});
        points.push_back({i, {}});
        last = e.DisToP1;
      } else {
        // The point moves to the latest crossing but keeps its distance, the value GetAreaPoint
        // compares with.
        w.AreaPoints.back().P = e.point;
      }
      points.back().Walls.push_back({e.LinkWall, e.LinkWallDisToP1});
    }
    const double d = w.DisToP1(w.P2);
    // If P2 is within 0.1 of the last area point, the wall ends at that point instead. An isolated
    // wall of 0.08 keeps one point and yields no area wall.
    if (d - last > 0.1) {
      const auto i = static_cast<int64_t>(w.AreaPoints.size());
      w.AreaPoints.push_back({w.I, i, w.P2, d});
      points.push_back({i, {}});
    }
    for (size_t k = 0; k + 1 < w.AreaPoints.size(); ++k) {
      const auto key = static_cast<int64_t>(area_walls.size());
      AreaWall aw = NewAreaWall(key, w.AreaPoints[k].P, w.AreaPoints[k + 1].P,
                                w.CrossThreshold);
      if (!(aw.Dis > 0)) {
        return Inconsistent(
            fmt::format("area wall {} of wall {} has no length", key, w.I));
      }
      area_walls.push_back(std::move(aw));
      w.AreaWalls.push_back(key);
      links.push_back({key, w.AsBound, {}});
    }
  }
  return OkStatus();
}

// The first area point of w whose distance from P1 lies within 0.1 of d.
Result<int64_t> GetAreaPoint(const Wall& w, double d) {
  // Distances rise by more than 0.1 from point to point, as partition_point needs. With points at
  // 0, 3 and 8, d = 3.05 stops at 3 and gives 1; d = 5 stops at 8, too far off, and fails.
  const auto it = std::partition_point(
      w.AreaPoints.begin(), w.AreaPoints.end(),
      [d](const AreaPoint& p) { return d > p.DisToP1 + 0.1; });
  if (it == w.AreaPoints.end() || d < it->DisToP1 - 0.1) {
    return Inconsistent(
        fmt::format("no area point at {} m from P1 of wall {}", d, w.I));
  }
  return it->I;
}

// ---- junctions ----

struct Builder {
  std::vector<Wall>& walls;
  std::vector<AreaWall>& area_walls;
  std::vector<AreaWallWithLinks>& links;
  // Area walls with a loose end, with the direction leading away from it. The map's key order
  // fixes the order of tracing and so the area numbers.
  std::map<int64_t, std::vector<ConnectDir>>& loose;

  // The area wall between a junction and the way's area point.
  int64_t AreaWallOf(const OutAreaPoint& o) const {
    const Wall& w = walls.at(static_cast<size_t>(o.wall));
    // Seen from area point 2, the way back holds point 1 and uses area wall 1; the way on holds
    // point 3 and uses area wall 2.
    return w.AreaWalls.at(
        static_cast<size_t>(o.Dir == 1 ? o.point : o.point - 1));
  }

  NextAreaWall StepOf(const OutAreaPoint& o) const {
    return {AreaWallOf(o), o.Dir};
  }

  // Links the area wall `key` at its P1 end (at_p1) or P2 end to its
  // clockwise and counter-clockwise neighbours among the sorted ways out.
  void BuildUpDown(int64_t key, const std::vector<OutAreaPoint>& ways,
                   bool at_p1) {
    const AreaWall& h = area_walls.at(static_cast<size_t>(key));
    const double y = at_p1 ? h.P1P2Yaw : h.P2P1Yaw;
    size_t i = 0;
    while (i < ways.size() && TolerantLess(ways[i].Yaw, y)) ++i;
    // Past every way out (a yaw just below 360 against one near 0): the
    // circle wraps to the first.
    if (i == ways.size()) i = 0;
    // With ways at 0, 90 and 180 degrees, the area wall at 0 gets 180 as prev, by wrapping, and 90
    // as next. With two ways, both are the other one.
    const OutAreaPoint& prev = ways[i == 0 ? ways.size() - 1 : i - 1];
    const OutAreaPoint& next = ways[i + 1 == ways.size() ? 0 : i + 1];
    AreaWallWithLinks& l = links.at(static_cast<size_t>(key));
    l.Sides[at_p1 ? 0 : 2] = StepOf(prev);
    l.Sides[at_p1 ? 1 : 3] = StepOf(next);
  }

  // Gathers the ways out of one area point, back and on along w and along each wall crossing
  // there. With more than one way it links w's own pieces; the crossing walls' pieces are linked
  // in those walls' turns. Otherwise the point is a loose end.
  Status BuildAreaWallConnects(const Wall& w,
                               const AreaPointWithIntersectWalls& ap) {
    const int64_t k = ap.point;
    const auto last = static_cast<int64_t>(w.AreaPoints.size()) - 1;
    std::vector<OutAreaPoint> ways;
    if (k > 0) ways.push_back({w.I, k - 1, w.P2P1Yaw, 1});
    if (k < last) ways.push_back({w.I, k + 1, w.P1P2Yaw, 0});
    for (const IntersectWall& iw : ap.Walls) {
      const Wall& c = walls.at(static_cast<size_t>(iw.W));
      ASSIGN_OR_RETURN(const int64_t q, GetAreaPoint(c, iw.DisToP1));
      if (q > 0) ways.push_back({c.I, q - 1, c.P2P1Yaw, 1});
      if (q < static_cast<int64_t>(c.AreaPoints.size()) - 1) {
        ways.push_back({c.I, q + 1, c.P1P2Yaw, 0});
      }
    }
    if (ways.size() > 1) {
      InsertionSort(ways, [](const OutAreaPoint& a, const OutAreaPoint& b) {
        return TolerantLess(a.Yaw, b.Yaw);
      });
      if (k < last)
        BuildUpDown(w.AreaWalls.at(static_cast<size_t>(k)), ways, true);
      if (k > 0) {
        BuildUpDown(w.AreaWalls.at(static_cast<size_t>(k - 1)), ways, false);
      }
      return OkStatus();
    }
    // A loose P1 is left in direction 0, a loose P2 in direction 1. An area wall with both ends
    // loose gets both entries.
    if (k < last) loose[w.AreaWalls.at(static_cast<size_t>(k))].push_back(0);
    if (k > 0) loose[w.AreaWalls.at(static_cast<size_t>(k - 1))].push_back(1);
    return OkStatus();
  }
};

// ---- tracing ----

struct Tracer {
  std::vector<AreaWall>& area_walls;
  const std::vector<AreaWallWithLinks>& links;
  std::vector<WallArea>& areas;

  // Notes for w that `area` lies near its junction with area wall `key`, on `side` of w and on
  // side `pos` of the other. The pair's other place is 0 until noted.
  static void Mark(AreaWall& w, ConnectSide side, int64_t key, int pos,
                   int64_t area) {
    auto& pair = w.EndPointAreas[static_cast<size_t>(side)][key];
    pair[static_cast<size_t>(pos)] = area;
  }

  // The areas near the junction J of h (reached travelling d with the area
  // on side s) and n (left in direction nd), probed on the corner's bisector.
  void RecordJunction(size_t hk, size_t nk, ConnectSide s, ConnectDir d,
                      ConnectDir nd, const Point& j, int64_t area) {
    AreaWall& h = area_walls.at(hk);
    AreaWall& n = area_walls.at(nk);
    // Both bearings point away from J: b back along h, o out along n.
    double b = d == 0 ? h.P2P1Yaw : h.P1P2Yaw;
    double o = nd == 0 ? n.P1P2Yaw : n.P2P1Yaw;
    double m = 0;
    // m is the corner's opening on the area's side. Going east and turning north, b is 180 and o
    // is 90: on the left m is 90; on the right b becomes -180 and m is 270.
    if (s == d) {
      if (b > o) b -= 360;
      m = o - b;
    } else {
      if (o > b) o -= 360;
      m = b - o;
    }
    const double beta = (b + o) / 2 * std::numbers::pi / 180;
    const Point probe = XY(j.x + std::cos(beta), j.y + std::sin(beta));
    const ConnectSide a = h.Side(probe);
    const ConnectSide c = n.Side(probe);
    Mark(h, a, n.I, c, area);
    Mark(n, c, h.I, a, area);
    // An opening beyond 180 covers three of the four pairs of sides; the fourth belongs to the
    // inner corner and is left to the area traced there.
    if (m >= 180.000000001) {
      Mark(h, a, n.I, Rev(c), area);
      Mark(n, c, h.I, Rev(a), area);
      Mark(h, Rev(a), n.I, c, area);
      Mark(n, Rev(c), h.I, a, area);
    }
  }

  // Traces area `z` from `start` with the area on `side`, as a loop.
  void BuildArea(NextAreaWall step, ConnectSide side, size_t z, bool closed) {
    WallArea& area = areas.at(z);
    bool all_bound = true;
    for (;;) {
      const size_t hk = static_cast<size_t>(step.Next);
      AreaWall& h = area_walls.at(hk);
      const AreaWallWithLinks& l = links.at(hk);
      const ConnectDir d = step.Dir;
      if (h.OnAreas[static_cast<size_t>(side)] > 0) break;
      all_bound = all_bound && l.AsBound;
      h.OnAreas[static_cast<size_t>(side)] = area.I;
      // Walls[i] runs from Points[i] to Points[i + 1], and SumDisS[i] is the length travelled up
      // to Points[i]. The start is already in Points, so the first area wall gets 0.
      h.IInArea[static_cast<size_t>(side)] =
          static_cast<int64_t>(area.Points.size()) - 1;
      const Point j = d == 0 ? h.P2 : h.P1;
      area.Points.push_back(j);
      area.Walls.push_back(h.I);
      area.SumDisS.push_back(area.SumDisS.back() + h.Dis);
      const auto& m = l.Sides[static_cast<size_t>(sideLinkIndex[side][d])];
      if (!m) break;
      RecordJunction(hk, static_cast<size_t>(m->Next), side, d, m->Dir, j,
                     area.I);
      // Sides are counted from each area wall's own P1 to P2, so the same hand can change its
      // number when the next one is walked the other way.
      side = nextSideTable[side][d][m->Dir];
      step = *m;
    }
    area.Closed = closed;
    area.AllBound = all_bound;
  }

  // The area is appended before BuildArea takes a reference into `areas`. Callers check HasArea
  // first; otherwise the area could stay without walls and MarkEnterable's Walls.at(0) would
  // throw.
  void Trace(int64_t key, ConnectDir d, ConnectSide side, const Point& start,
             bool closed) {
    WallArea area;
    area.I = static_cast<int64_t>(areas.size()) + 1;
    area.Points = {start};
    area.SumDisS = {0};
    areas.push_back(std::move(area));
    BuildArea({key, d}, side, areas.size() - 1, closed);
  }

  bool HasArea(int64_t key, ConnectSide side) const {
    return area_walls.at(static_cast<size_t>(key))
               .OnAreas[static_cast<size_t>(side)] > 0;
  }
};

// ---- enterable areas ----

void MarkEnterable(const std::vector<AreaWall>& area_walls,
                   const BgPolygon& outline, std::vector<WallArea>& areas) {
  for (WallArea& area : areas) {
    const AreaWall& w = area_walls.at(static_cast<size_t>(area.Walls.at(0)));
    const Point mid = XY((w.P1.x + w.P2.x) / 2, (w.P1.y + w.P2.y) / 2);
    Point side1;
    Point side0;
    // Stepping 0.1 along the axis that crosses the wall more squarely keeps the probe at least
    // about 0.07 from the wall's line, the value for 45 degrees.
    if (std::abs(w.P1.x - w.P2.x) > std::abs(w.P1.y - w.P2.y)) {
      const Point up = XY(mid.x, mid.y + 0.1);
      const Point down = XY(mid.x, mid.y - 0.1);
      side1 = w.B >= 0 ? up : down;
      side0 = w.B >= 0 ? down : up;
    } else {
      const Point right = XY(mid.x + 0.1, mid.y);
      const Point left = XY(mid.x - 0.1, mid.y);
      side1 = w.A >= 0 ? right : left;
      side0 = w.A >= 0 ? left : right;
    }
    Point probe;
    if (w.OnAreas[1] == area.I) {
      probe = side1;
    } else if (w.OnAreas[0] == area.I) {
      probe = side0;
    } else {
      area.CanIn = false;
      continue;
    }
    bool inside = false;
    if (area.Closed) {
      const Ring ring[] = {area.Points};
      inside = StrictlyInside(MakePolygon(ring), probe);
    } else {
      inside = StrictlyInside(outline, probe);
    }
    // Of loops made of outline walls alone, the enclosed side is enterable and the outer side is
    // not. With other walls in the loop it is the reverse: the inside of a hole is not enterable,
    // the room around it is. An open area needs its probe inside the outline.
    area.CanIn =
        area.Closed ? (inside ? area.AllBound : !area.AllBound) : inside;
  }
}

Result<BuiltWalls> Build(Input in) {
  BuiltWalls out;
  std::vector<Wall> drawn;
  for (size_t j = 0; j < in.rings.size(); ++j) {
    AppendWalls(drawn, in.rings[j], -1);
    if (j == 0) {
      // `drawn` holds just the outline's walls at this point, so holes and drawn lines do not get
      // the flag.
      for (Wall& w : drawn) w.AsBound = true;
    }
  }
  for (const DrawnLine& l : in.lines) AppendWalls(drawn, l.points, l.threshold);
  const Envelope root = BoundsBox(in.rings);
  std::vector<Wall> walls = MergeWalls(drawn, root);

  // The outline's own walls end on the outline, which is not strictly inside it; the extra 0.05
  // lets them pass. If the outline encloses nothing, the first wall checked fails.
  ASSIGN_OR_RETURN(const BgMultiPolygon buffered,
                   BufferOutline(in.rings.front(), 0.05, 4));
  WallIndex crossing(root);
  for (const Wall& w : walls) {
    if (!StrictlyInside(buffered, w.P1) || !StrictlyInside(buffered, w.P2)) {
      return Error(Code::kInvalidParameter, std::string(kOutsideBoundary));
    }
    crossing.Insert(BoxOf(w), w.I);
  }
  std::unordered_set<uint64_t> tested;
  for (const Wall& w : walls) {
    BuildIntersectPoints(walls, w.I, Search(crossing, BoxOf(w)), tested);
  }

  Junctions junctions;
  std::vector<AreaWallWithLinks> links;
  RETURN_IF_ERROR(
      BuildAreaPointsAndWalls(walls, junctions, out.AreaWalls, links));
  std::map<int64_t, std::vector<ConnectDir>> loose;
  Builder builder{walls, out.AreaWalls, links, loose};
  for (const Wall& w : walls) {
    for (const auto& ap : junctions.at(static_cast<size_t>(w.I))) {
      RETURN_IF_ERROR(builder.BuildAreaWallConnects(w, ap));
    }
  }

  Tracer tracer{out.AreaWalls, links, out.Areas};
  // Loose ends come first, because the second pass marks what it traces as closed. When an area
  // runs from one loose end to another, the second end finds that side taken.
  for (const auto& [key, dirs] : loose) {
    for (const ConnectDir d : dirs) {
      const AreaWall& aw = out.AreaWalls.at(static_cast<size_t>(key));
      const Point start = d == 0 ? aw.P1 : aw.P2;
      if (!tracer.HasArea(key, 1)) tracer.Trace(key, d, 1, start, false);
      if (!tracer.HasArea(key, 0)) tracer.Trace(key, d, 0, start, false);
    }
  }
  // What is left lies on loops, so the first untraced area wall can serve as the start, in
  // direction 0 for either side.
  for (size_t k = 0; k < out.AreaWalls.size(); ++k) {
    const auto key = static_cast<int64_t>(k);
    for (const ConnectSide side : {0, 1}) {
      if (tracer.HasArea(key, side)) continue;
      tracer.Trace(key, 0, side, out.AreaWalls[k].P1, true);
    }
  }

  const Ring outline[] = {in.rings.front()};
  MarkEnterable(out.AreaWalls, MakePolygon(outline), out.Areas);
  out.Bounds = std::move(in.rings);
  return out;
}

}  // namespace

Result<BuiltWalls> buildMapAreaWalls(const Json& properties) {
  ASSIGN_OR_RETURN(std::optional<Input> in, ReadInput(properties));
  if (!in) return BuiltWalls{};
  // at() throws for a number without an entry; that becomes an error here, with the exception's
  // text as its cause.
  try {
    return Build(std::move(*in));
  } catch (const std::out_of_range& e) {
    return Error(Code::kInvalidParameter,
                 "wall model build failed: inconsistent junctions", e.what());
  }
}

}  // namespace vek::location::wall
