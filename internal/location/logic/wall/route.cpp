/*
 * Turns the crossings of one movement into a route that respects walls, and reports the area in
 * which it ends. Run takes the groups in order and, where a wall stands between the two sides of a
 * crossing, tries a gate, then a short way round a corner, then the crossing threshold; when these
 * fail, FollowWall picks a last point by the wall and the run stops. The helpers share route_ and
 * the caller's groups: they append points and may rewrite APrev, so the order of the tests matters
 * and a later group can depend on an earlier one.
 */
#include "internal/location/logic/wall/route.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <stdexcept>

namespace vek::location::wall {
namespace {

// Distances along outlines and between points below which a gate is taken.
constexpr double kGateReach = 0.5;
// How near a corner the crossings must lie, and how short the way round it.
constexpr double kCornerReach = 1;
// Depth beside a wall past which the threshold test moves the tag's area.
constexpr double kDepth = 0.5;
// Projections nearer than this to the crossing count as no move.
constexpr double kNear = 0.01;

double Dist(const Point& a, const Point& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// A negative i wraps to a huge index and throws too.
template <typename T>
const T& At(const std::vector<T>& v, int64_t i) {
  return v.at(static_cast<size_t>(i));
}
template <typename T>
T& At(std::vector<T>& v, int64_t i) {
  return v.at(static_cast<size_t>(i));
}

// Outline lengths from a crossing on wall k of area a to the area's first
// and last points; a short stretch adds the distance from the crossing p to
// the wall's end.
struct Reach {
  double toStart = 0;
  double toEnd = 0;
};

Reach Ends(const WallArea& a, int64_t k, const Point& p) {
  const int64_t last = static_cast<int64_t>(a.SumDisS.size()) - 1;
  Reach r;
  r.toStart = At(a.SumDisS, k);
  if (r.toStart < kGateReach) r.toStart += Dist(p, At(a.Points, k));
  r.toEnd = At(a.SumDisS, last) - At(a.SumDisS, k + 1);
  if (r.toEnd < kGateReach) r.toEnd += Dist(p, At(a.Points, k + 1));
  return r;
}

// The target is the movement's end. With beyond set and ok unset the target is clear of the walls
// but the crossing is still refused, and FollowWall then works from the far side's walls. An early
// return leaves foot incomplete, which Foot() makes up for.
struct CrossTest {
  std::map<int64_t, Point> foot;  // wall key -> foot of the target on it
  bool beyond = false;
  bool ok = false;
};

// One run of FindProjectPath. Every step that fails leaves the route as it
// was: the route only grows.
class Router {
 public:
  // Only references and spans are kept, so the groups, walls and areas must outlive the router.
  Router(std::vector<CrossPointWithWalls>& groups,
         std::span<const AreaWall> walls, std::span<const WallArea> areas)
      : g_(groups), walls_(walls), areas_(areas) {}

  ProjectPath Run();

 private:
  const AreaWall& Wall(int64_t key) const { return AreaWallAt(walls_, key); }
  const WallArea& Area(int64_t n) const { return AreaAt(areas_, n); }
  // Areas are numbered from 1, so a 0 throws here instead of counting as not enterable.
  bool CanIn(int64_t n) const { return Area(n).CanIn; }
  const SideMap& Enterable(CrossArea& c) const { return c.GetSsInArea(areas_); }

  bool HasCrossWall(CrossPointWithWalls& g) const;
  bool CanPassGate(CrossPointWithWalls& g);
  bool GateCanPass(const WallArea& a, const WallArea& b, int64_t k, int64_t ea,
                   int64_t k2, int64_t eb);
  bool CanFollowWall(CrossPointWithWalls& g, CrossPointWithWalls& next);
  CrossTest CanCrossWall(CrossPointWithWalls& g) const;
  void FollowWall(CrossPointWithWalls& g, const CrossTest& t);

  // Points[from] up to Points[to] (none when from > to), or down to it
  // (none when from < to).
  void AppendUp(const WallArea& a, int64_t from, int64_t to);
  void AppendDown(const WallArea& a, int64_t from, int64_t to);
  Point Foot(const AreaWall& w, const std::map<int64_t, Point>& foot) const;

  std::vector<CrossPointWithWalls>& g_;
  std::span<const AreaWall> walls_;
  std::span<const WallArea> areas_;
  std::vector<Point> route_;
  Point target_;
};

ProjectPath Router::Run() {
  const int64_t n = static_cast<int64_t>(g_.size());
  // The target is read from the last group, so at least one is needed.
  if (n == 0) throw std::out_of_range("no crossing group");
  target_ = At(g_, n - 1).P;
  int64_t i = 0;
  // A start on no wall has nothing to pass, so the route opens with the next group's point. A lone
  // group without walls throws here, because there is no group 1.
  if (g_.front().Ws.empty()) {
    route_.push_back(At(g_, 1).P);
    i = 1;
  }
  // An empty route gets the first group's point, so the result has at least one point. route_ is
  // moved out, which is why finish is called just once, on returning.
  const auto finish = [&](const CrossArea& final_area) {
    if (route_.empty()) route_.push_back(g_.front().P);
    return ProjectPath{std::move(route_), final_area};
  };
  while (i < n) {
    CrossPointWithWalls* g = &At(g_, i);
    if (!HasCrossWall(*g)) {
      if (i == n - 1) break;
      route_.push_back(At(g_, i + 1).P);
      ++i;
      continue;
    }
    // The last group has no successor to walk to, so a wall at the very end leaves the route as it
    // is.
    if (i == n - 1) break;
    CrossPointWithWalls* next = &At(g_, i + 1);
    if (CanPassGate(*g)) {
      route_.push_back(next->P);
      ++i;
      continue;
    }
    // CanFollowWall has already added next's point and moved next.APrev to the far side, so only
    // the index advances.
    if (CanFollowWall(*g, *next)) {
      ++i;
      continue;
    }
    const CrossTest t = CanCrossWall(*g);
    if (t.ok) {
      if (!Enterable(g->APrev).empty()) {
        route_.push_back(next->P);
        ++i;
        continue;
      }
      bool back_enterable = false;
      // The side the tag came from is not enterable itself, but the area across one of its walls
      // may be, and that is enough to go on.
      for (const auto& [key, side] : g->APrev.Ss) {
        if (CanIn(Wall(key).OnAreas[Rev(side)])) {
          back_enterable = true;
          break;
        }
      }
      if (back_enterable) {
        route_.push_back(next->P);
        ++i;
        continue;
      }
      // Look ahead for the first later group after which the tag could
      // stand, and go on from there as if it stood before that group.
      while (i < n - 1) {
        CrossPointWithWalls& ahead = At(g_, i + 1);
        if (!Enterable(ahead.ANext).empty()) {
          // With both sides equal and enterable, HasCrossWall finds a shared side and reports no
          // wall at this group.
          ahead.APrev = ahead.ANext;
          g = &At(g_, i);
          next = &ahead;
          break;
        }
        ++i;
      }
      if (!Enterable(g->ANext).empty()) {
        route_.push_back(next->P);
        ++i;
        continue;
      }
    }
    // FollowWall may replace g->APrev with the area that holds the tag, so it has to run before
    // finish reads it.
    FollowWall(*g, t);
    return finish(g->APrev);
  }
  // An end away from walls has no area of its own crossing, so the far side of the group before it
  // is taken.
  const CrossPointWithWalls& last = At(g_, n - 1);
  return finish(!last.Ws.empty() ? last.APrev : At(g_, n - 2).ANext);
}

// Two known and different areas mean a wall at once. Otherwise one wall seen from the same side
// before and after proves a free way: {4: 1, 7: 0} and {7: 0} share wall 7 on side 0, while {7: 1}
// would not match. Two empty tables count as a wall. Walking the smaller table only saves lookups.
bool Router::HasCrossWall(CrossPointWithWalls& g) const {
  if (g.ANext.Area > 0 && g.APrev.Area > 0 && g.ANext.Area != g.APrev.Area) {
    return true;
  }
  const SideMap& prev = Enterable(g.APrev);
  const SideMap& next = Enterable(g.ANext);
  const bool prev_smaller = prev.size() <= next.size();
  const SideMap& walk = prev_smaller ? prev : next;
  const SideMap& other = prev_smaller ? next : prev;
  for (const auto& [key, side] : walk) {
    const auto it = other.find(key);
    if (it != other.end() && it->second == side) return false;
  }
  return true;
}

// Looks for an enterable outline on either side of the crossing that ends close by, since two
// loose outline ends near each other leave an opening. Ends 0.2 and 0.25 away add up to 0.45 and
// pass the 0.5 limit.
bool Router::CanPassGate(CrossPointWithWalls& g) {
  const SideMap& after = Enterable(g.ANext);
  if (after.empty()) return false;
  const SideMap& before = Enterable(g.APrev);
  for (const auto& [key, s] : before) {
    const AreaWall& w = Wall(key);
    const WallArea& a = Area(w.OnAreas[s]);
    const int64_t k = w.IInArea[s];
    const Reach ra = Ends(a, k, g.P);
    if (ra.toStart > kGateReach && ra.toEnd > kGateReach) continue;
    const int64_t last_a = static_cast<int64_t>(a.Walls.size()) - 1;
    for (const auto& [key2, s2] : after) {
      const AreaWall& w2 = Wall(key2);
      const WallArea& b = Area(w2.OnAreas[s2]);
      const int64_t k2 = w2.IInArea[s2];
      const Reach rb = Ends(b, k2, g.P);
      const int64_t last_b = static_cast<int64_t>(b.Walls.size()) - 1;
      // Evaluation stops at the first pair of ends that passes, and GateCanPass writes nothing
      // when it refuses, so just one way through reaches the route.
      const bool found = (ra.toStart + rb.toStart < kGateReach &&
                          GateCanPass(a, b, k, 0, k2, 0)) ||
                         (ra.toStart + rb.toEnd < kGateReach &&
                          GateCanPass(a, b, k, 0, k2, last_b)) ||
                         (rb.toStart + ra.toEnd < kGateReach &&
                          GateCanPass(a, b, k, last_a, k2, 0)) ||
                         (rb.toEnd + ra.toEnd < kGateReach &&
                          GateCanPass(a, b, k, last_a, k2, last_b));
      if (found) {
        route_.push_back(g.P);
        return true;
      }
    }
  }
  return false;
}

// Walks area a from wall k to its end ea, then area b from its end eb to wall k2, leaving out a's
// final point because b's end point stands for it. With k = 2 and ea = 4, i runs from 3 to 5 and
// adds Points[3] and Points[4]. Equal bounds fall into the downward branch and add nothing.
bool Router::GateCanPass(const WallArea& a, const WallArea& b, int64_t k,
                         int64_t ea, int64_t k2, int64_t eb) {
  const int64_t wa = At(a.Walls, ea);
  const int64_t wb = At(b.Walls, eb);
  const int64_t i = ea > 0 ? k + 1 : k;
  const int64_t i_end = ea > 0 ? ea + 1 : 0;
  const int64_t j = eb > 0 ? eb + 1 : 0;
  const int64_t j_end = eb > 0 ? k2 : k2 + 1;
  // Outlines that end on the same area wall count as joined; otherwise their end points must be
  // less than 0.5 apart. The test comes before the first append so that a refusal leaves the route
  // untouched.
  if (wa != wb && !(Dist(At(a.Points, i_end), At(b.Points, j)) < kGateReach)) {
    return false;
  }
  if (i < i_end) {
    AppendUp(a, i, i_end - 1);
  } else {
    AppendDown(a, i, i_end + 1);
  }
  if (j < j_end) {
    AppendUp(b, j, j_end - 1);
  } else {
    AppendDown(b, j, j_end + 1);
  }
  return true;
}

// Goes round a corner when both crossings lie on one area's outline and the way along it is under
// 1 m. If g.P is 0.4 before Points[1] and next.P 0.3 after it, with walls of 5 m, the way is 5 - 0
// - 4.6 + 0.3 = 0.7 and Points[1] is added.
bool Router::CanFollowWall(CrossPointWithWalls& g, CrossPointWithWalls& next) {
  const SideMap& after = Enterable(next.ANext);
  if (after.empty()) return false;
  const SideMap& before = Enterable(g.APrev);
  for (const auto& [key, s] : before) {
    const AreaWall& w = Wall(key);
    const int64_t area = w.OnAreas[s];
    const WallArea& a = Area(area);
    const int64_t j = w.IInArea[s];
    const double f = Dist(g.P, At(a.Points, j));
    const double o = Dist(g.P, At(a.Points, j + 1));
    if (f > kCornerReach && o > kCornerReach) continue;
    for (const auto& [key2, s2] : after) {
      const AreaWall& w2 = Wall(key2);
      if (w2.OnAreas[s2] != area) continue;
      const int64_t r = w2.IInArea[s2];
      const double d = Dist(next.P, At(a.Points, r));
      const double c = Dist(next.P, At(a.Points, r + 1));
      if (d > kCornerReach && c > kCornerReach) continue;
      const std::vector<double>& sum = a.SumDisS;
      const int64_t last = static_cast<int64_t>(sum.size()) - 1;
      const int64_t v = static_cast<int64_t>(a.Points.size());
      bool applies = false;
      if (r >= j) {
        if (At(sum, r) - At(sum, j) - f + d < kCornerReach) {
          AppendUp(a, j + 1, r);
          applies = true;
        } else if (a.Closed &&
                   At(sum, j) + f + c + (At(sum, last) - At(sum, r + 1)) <
                       kCornerReach) {
          // The way round passes the seam of a closed outline. Its last point repeats the first,
          // so the walk down stops at 1 and the corner is added once, as Points[v - 1].
          AppendDown(a, j, 1);
          AppendDown(a, v - 1, r + 1);
          applies = true;
        }
      } else {
        if (At(sum, j) - At(sum, r) - d + f < kCornerReach) {
          AppendDown(a, j, r + 1);
          applies = true;
        } else if (a.Closed &&
                   (At(sum, last) - At(sum, j + 1)) + o + d + At(sum, r) <
                       kCornerReach) {
          // Going up over the seam, the repeated last point is left out and Points[0] stands for
          // it.
          AppendUp(a, j + 1, v - 2);
          AppendUp(a, 0, r);
          applies = true;
        }
      }
      if (applies) {
        route_.push_back(next.P);
        // The tag is now past this wall. Without this the next turn would find the same wall again
        // and might refuse it.
        next.APrev = next.ANext;
        return true;
      }
    }
  }
  return false;
}

// Decides from the target's distance to the walls on the near side whether the crossing is
// believed. With a threshold of 0.3, a target 0.4 away is beyond and one at exactly 0.3 is not; a
// single wall that is too near ends the test.
CrossTest Router::CanCrossWall(CrossPointWithWalls& g) const {
  CrossTest t;
  CrossArea& prev = g.APrev;
  if (prev.Ss.empty()) return t;
  t.beyond = true;
  double depth = 0;
  bool positive = false;
  for (const auto& [key, side] : prev.Ss) {
    (void)side;
    const AreaWall& w = Wall(key);
    // A negative threshold measures with 0.5 but does not count as positive, so walls with no
    // positive threshold among them refuse the crossing below even when the target is beyond.
    const double threshold = w.CrossThreshold < 0 ? 0.5 : w.CrossThreshold;
    if (w.CrossThreshold > 0) positive = true;
    const Point foot = w.Perpendicular(target_);
    t.foot[key] = foot;
    const DistanceAlong d = w.DisToPoint(foot, target_);
    if (!(d.distance > threshold)) {
      t.beyond = false;
      return t;
    }
    depth = std::max(depth, d.along);
  }
  if (!positive) return t;
  if (!Enterable(g.ANext).empty()) {
    t.ok = true;
    return t;
  }
  // The tag may stand deep beside a wall of the crossing, in an enterable
  // area on one of its sides: the deepest such side becomes its area.
  struct Best {
    const AreaWall* w;
    ConnectSide side;
    int64_t area;
  };
  std::optional<Best> best;
  for (const AreaWall* w : prev.Ws) {
    if (t.foot.contains(w->I)) continue;
    for (ConnectSide side : {0, 1}) {
      const int64_t area = w->OnAreas[side];
      if (!CanIn(area)) continue;
      const Point foot = w->Perpendicular(target_);
      t.foot[w->I] = foot;
      const double inner = w->DisToPoint(foot, target_).along;
      // Both sides of a wall give the same value, so when both are enterable the strict comparison
      // keeps side 0.
      if (inner > depth) {
        best = Best{w, side, area};
        depth = inner;
      }
    }
  }
  if (depth > kDepth && best) {
    prev.Area = best->area;
    const WallArea& z = Area(best->area);
    const int64_t b = best->w->IInArea[best->side];
    const int64_t last = static_cast<int64_t>(z.Walls.size()) - 1;
    // Neighbours wrap only on a closed outline: of four walls, b = 0 has 3 and 1 when closed but
    // just 1 when open.
    std::vector<int64_t> neighbours;
    if (b > 0) {
      neighbours.push_back(b - 1);
    } else if (z.Closed) {
      neighbours.push_back(last);
    }
    if (b < last) {
      neighbours.push_back(b + 1);
    } else if (z.Closed) {
      neighbours.push_back(0);
    }
    for (const int64_t q : neighbours) {
      const AreaWall& w2 = Wall(At(z.Walls, q));
      if (!t.foot.contains(w2.I)) continue;
      for (ConnectSide d : {0, 1}) {
        // The wall's side in the area is found from its position in the outline.
        if (w2.IInArea[d] != q) continue;
        prev.Ss = SideMap{{best->w->I, best->side}, {w2.I, d}};
        // The cached table was filtered from the old Ss, and Enterable would go on returning it.
        // With ok unset, Run then goes to FollowWall with this corner pair as the near side.
        prev.SsInArea.reset();
        t.ok = false;
        return t;
      }
    }
  }
  t.ok = true;
  return t;
}

Point Router::Foot(const AreaWall& w,
                   const std::map<int64_t, Point>& foot) const {
  const auto it = foot.find(w.I);
  return it != foot.end() ? it->second : w.Perpendicular(target_);
}

// Picks the point at which the tag stops. Not beyond the near walls, it slides along them; beyond
// them, the far side's walls decide, with several walls judged together and a single one checked
// for a corner. Some paths add no point, and finish then supplies one if the route is empty.
void Router::FollowWall(CrossPointWithWalls& g, const CrossTest& t) {
  if (!t.beyond) {
    // Held on the side it came from: the farthest projection over the
    // enterable sides before the crossing.
    std::optional<Point> best_p;
    double best = -1;
    for (const auto& [key, side] : Enterable(g.APrev)) {
      (void)side;
      const AreaWall& w = Wall(key);
      const Point p = w.ProjectPoint(Foot(w, t.foot)).point;
      const double d = Dist(g.P, p);
      if (d > best) {
        best = d;
        best_p = p;
      }
    }
    if (best_p) route_.push_back(*best_p);
    return;
  }
  const SideMap& after = g.ANext.Ss;
  if (after.size() > 1) {
    const AreaWall* win = nullptr;
    ConnectSide win_side = 0;
    Point win_p;
    double best = -1;
    for (const auto& [key, side] : after) {
      const AreaWall& w = Wall(key);
      const Projection pr = w.ProjectPoint(Foot(w, t.foot));
      const double d = Dist(g.P, pr.point);
      // A wall whose end the target has passed wins at once, provided that end is a real move from
      // the crossing. Otherwise the farthest projection wins.
      if (d > kNear && pr.clamped) {
        win = &w;
        win_side = side;
        win_p = pr.point;
        break;
      }
      if (d > best) {
        best = d;
        win = &w;
        win_side = side;
        win_p = pr.point;
      }
    }
    if (win == nullptr) return;
    CrossArea held;
    // ANext holds the far side of the wall, so the reversed side is the one that keeps the tag.
    held.Area = win->OnAreas[Rev(win_side)];
    held.Ss = SideMap{{win->I, Rev(win_side)}};
    g.APrev = std::move(held);
    route_.push_back(win_p);
    return;
  }
  if (after.empty()) return;
  const auto [key, side] = *after.begin();
  const AreaWall& w = Wall(key);
  const Projection pr = w.ProjectPoint(Foot(w, t.foot));
  if (Dist(g.P, pr.point) > kNear && pr.clamped) {
    route_.push_back(pr.point);
    return;
  }
  const WallArea& z = Area(w.OnAreas[side]);
  const auto [k, corner] = z.NextWall(walls_, w.IInArea[side], pr.point);
  const double d1 = Dist(corner, pr.point);
  if (d1 < kCornerReach) {
    const AreaWall& w3 = Wall(At(z.Walls, k));
    const Point p3 = w3.ProjectPoint(Foot(w3, t.foot)).point;
    // The corner is taken only when the neighbouring wall draws the tag clearly further: with d1 =
    // 0.4, a projection 1.0 from the corner exceeds 0.8 and picks the corner, while 0.7 stays on
    // this wall.
    route_.push_back(Dist(corner, p3) > 2 * d1 ? corner : pr.point);
    return;
  }
  route_.push_back(pr.point);
}

void Router::AppendUp(const WallArea& a, int64_t from, int64_t to) {
  for (int64_t x = from; x <= to; ++x) route_.push_back(At(a.Points, x));
}

void Router::AppendDown(const WallArea& a, int64_t from, int64_t to) {
  for (int64_t x = from; x >= to; --x) route_.push_back(At(a.Points, x));
}

}  // namespace

const AreaWall& AreaWallAt(std::span<const AreaWall> walls, int64_t key) {
  if (key < 0 || static_cast<size_t>(key) >= walls.size()) {
    throw std::out_of_range(
        fmt::format("area wall {} outside the model of {}", key, walls.size()));
  }
  return walls[static_cast<size_t>(key)];
}

// Area 3 is areas[2], whereas area-wall keys index their list directly.
const WallArea& AreaAt(std::span<const WallArea> areas, int64_t number) {
  if (number < 1 || static_cast<size_t>(number) > areas.size()) {
    throw std::out_of_range(
        fmt::format("area {} outside the model of {}", number, areas.size()));
  }
  return areas[static_cast<size_t>(number - 1)];
}

// A filled cache is returned without looking at Area, Ss or Ws again. A known area keeps the whole
// of Ss or nothing; an unknown one collects enterable sides from Ws.
const SideMap& CrossArea::GetSsInArea(std::span<const WallArea> areas) {
  if (SsInArea) return *SsInArea;
  auto table = std::make_shared<SideMap>();
  if (Area > 0) {
    if (AreaAt(areas, Area).CanIn) *table = Ss;
  } else {
    for (const AreaWall* w : Ws) {
      for (ConnectSide side : {0, 1}) {
        // The table holds one side per wall, so when both are enterable, side 1 is written last
        // and stays.
        if (AreaAt(areas, w->OnAreas[side]).CanIn) (*table)[w->I] = side;
      }
    }
  }
  SsInArea = std::move(table);
  return *SsInArea;
}

// The groups are working data: the run fills their caches and may change APrev, so a second run on
// the same groups need not give the same route.
ProjectPath FindProjectPath(std::vector<CrossPointWithWalls>& groups,
                            std::span<const AreaWall> walls,
                            std::span<const WallArea> areas) {
  return Router(groups, walls, areas).Run();
}

}  // namespace vek::location::wall
