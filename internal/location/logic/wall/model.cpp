/*
 * Supplies the plane geometry for walls: line forms, directions, crossings, distances and the
 * lookup of the area a point lies in. NewWall and NewAreaWall derive the line coefficients, yaws
 * and box from the two ends once; the other methods read them without recomputing, so moved ends
 * need a newly built wall. RemoveRepeat and Wall::Intersects relate drawn walls to each other,
 * while the AreaWall methods, NextWall and GetArea relate points and moves to area walls. Yaws are
 * degrees from the +x axis towards +y.
 */
#include "internal/location/logic/wall/model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/core/error.h"

namespace vek::location::wall {
namespace {

double Reverse(double yaw) { return yaw >= 180 ? yaw - 180 : yaw + 180; }

double Dist(const Point& a, const Point& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// The main axis of DisToPoint and NextWall: open intervals, deliberately not
// symmetric with ProjectPoint's.
bool VerticalForDistance(double yaw) {
  return (yaw > 45 && yaw < 145) || (yaw > 235 && yaw < 325);
}

// Key, ends and the line form of a drawn wall (an area wall negates it).
template <typename W>
void SetEnds(W& w, int64_t i, const Point& p1, const Point& p2) {
  w.I = i;
  w.P1 = p1;
  w.P2 = p2;
  // A*x + B*y + C is zero on the line through both ends. For (0,0) to (10,0) this gives A=0,
  // B=-10, C=0, so points left of P1 to P2 evaluate negative.
  w.A = p2.y - p1.y;
  w.B = p1.x - p2.x;
  w.C = p2.x * p1.y - p1.x * p2.y;
}

}  // namespace

double Yaw(const Point& p1, const Point& p2) {
  const double dx = p2.x - p1.x;
  const double dy = p2.y - p1.y;
  const double l = std::sqrt(dx * dx + dy * dy);
  // Rounding can push the ratio a hair past 1; asin would then give NaN.
  const double r = std::clamp(dx / l, -1.0, 1.0);
  // pi/2 - asin(r) is acos(r), which covers only 0 to 180; the sign of dy picks the half turn.
  // Straight down has r=0, so a=90 and the result is 270.
  const double a =
      (std::numbers::pi / 2 - std::asin(r)) * 180 / std::numbers::pi;
  return dy >= 0 ? a : 360 - a;
}

Wall NewWall(int64_t i, const Point& p1, const Point& p2, double threshold) {
  Wall w;
  SetEnds(w, i, p1, p2);
  w.MinX = std::min(p1.x, p2.x) - 0.1;
  w.MaxX = std::max(p1.x, p2.x) + 0.1;
  w.MinY = std::min(p1.y, p2.y) - 0.1;
  w.MaxY = std::max(p1.y, p2.y) + 0.1;
  w.P1P2Yaw = Yaw(p1, p2);
  w.P2P1Yaw = Reverse(w.P1P2Yaw);
  if (w.P1P2Yaw >= 359.9999999999999) w.P1P2Yaw = 0;
  if (w.P2P1Yaw >= 359.9999999999999) w.P2P1Yaw = 0;
  // A threshold near zero counts as unset and becomes 0.5; negative ones pass through unchanged.
  w.CrossThreshold = std::abs(threshold) < 0.01 ? 0.5 : threshold;
  return w;
}

// Measured along the wall's longer axis only, not as a true length: on a wall from (0,0) to (3,4)
// the far end gives 4, not 5.
double Wall::DisToP1(const Point& p) const {
  return std::abs(B) >= std::abs(A) ? std::abs(p.x - P1.x)
                                    : std::abs(p.y - P1.y);
}

std::optional<Point> Wall::Intersects(const Wall& o) const {
  const double det = o.B * A - B * o.A;
  if (std::abs(det) < 1e-8) return std::nullopt;  // parallel: left unjoined
  const double x = (B * o.C - o.B * C) / det;
  const double y = (C * o.A - o.C * A) / det;
  const auto in = [&](const Wall& w) {
    return x >= w.MinX && x <= w.MaxX && y >= w.MinY && y <= w.MaxY;
  };
  if (!in(*this) || !in(o)) return std::nullopt;
  return XY(x, y);
}

std::optional<std::pair<Point, Point>> RemoveRepeat(const Wall& a,
                                                    const Wall& b) {
  // Folds the yaw difference to 0..90 so that opposite drawing directions count as parallel: 355
  // and 172 differ by 183, which folds to 3.
  double d = std::abs(a.P1P2Yaw - b.P1P2Yaw);
  if (d > 270) {
    d = 360 - d;
  } else if (d > 180) {
    d = d - 180;
  } else if (d > 90) {
    d = 180 - d;
  }
  if (d > 10) return std::nullopt;
  const double yaw = a.P1P2Yaw;
  const bool by_x = yaw < 45 || yaw > 315 || (yaw > 135 && yaw < 225);
  // Sorted along the main axis, the outermost ends span the merged wall, and the two inner ends
  // must lie within 0.1 of that span's line.
  std::array<Point, 4> ends = {a.P1, a.P2, b.P1, b.P2};
  std::stable_sort(ends.begin(), ends.end(),
                   [by_x](const Point& l, const Point& r) {
                     return by_x ? l.x < r.x : l.y < r.y;
                   });
  const Point& first = ends[0];
  const Point& last = ends[3];
  const double len = Dist(first, last);
  const auto off_line = [&](const Point& p) {
    return std::abs((last.y - first.y) * p.x + (first.x - last.x) * p.y +
                    (last.x * first.y - first.x * last.y)) /
           len;
  };
  // A NaN distance (first == last) compares false: no merge.
  if (off_line(ends[1]) <= 0.1 && off_line(ends[2]) <= 0.1) {
    return std::pair{first, last};
  }
  return std::nullopt;
}

AreaWall NewAreaWall(int64_t i, const Point& p1, const Point& p2,
                     double threshold) {
  AreaWall w;
  SetEnds(w, i, p1, p2);
  w.P1P2Yaw = Yaw(p1, p2);
  // Has to precede Reverse, so that a yaw a rounding error below 360 becomes nearly 0 and its
  // opposite nearly 180.
  if (w.P1P2Yaw >= 359.9999999999) w.P1P2Yaw = 360 - w.P1P2Yaw;
  w.P2P1Yaw = Reverse(w.P1P2Yaw);
  // Flips the line form so that points left of P1 to P2 evaluate positive.
  w.A = -w.A;
  w.B = -w.B;
  w.C = -w.C;
  w.Dis = Dist(p1, p2);
  w.MinX = std::min(p1.x, p2.x);
  w.MaxX = std::max(p1.x, p2.x);
  w.MinY = std::min(p1.y, p2.y);
  w.MaxY = std::max(p1.y, p2.y);
  w.CrossThreshold = threshold;
  return w;
}

// Foot of the perpendicular on the infinite line; it can lie beyond the wall's ends. For a wall
// from (0,0) to (10,0), (3,2) gives (3,0).
Point AreaWall::Perpendicular(const Point& p) const {
  const double e = F(p) / (A * A + B * B);
  return XY(p.x - A * e, p.y - B * e);
}

// Limits p to the wall's extent along one axis. The yaw band tells which end has the larger
// coordinate. Within the extent p comes back unchanged, not moved onto the line; true means an end
// replaced it.
Projection AreaWall::ProjectPoint(const Point& p) const {
  const double yaw = P1P2Yaw;
  if (yaw < 45 || yaw > 315) {
    if (p.x > P2.x) return {P2, true};
    if (p.x < P1.x) return {P1, true};
  } else if (yaw < 145) {
    if (p.y > P2.y) return {P2, true};
    if (p.y < P1.y) return {P1, true};
  } else if (yaw >= 225) {
    if (p.y > P1.y) return {P1, true};
    if (p.y < P2.y) return {P2, true};
  } else {
    if (p.x > P1.x) return {P1, true};
    if (p.x < P2.x) return {P2, true};
  }
  return {p, false};
}

// p decides where along the wall to measure, q is the point whose distance is taken. With a wall
// from (0,0) to (10,0), p=(3,0) and q=(3,2) give 2 and 3; past either end the distance runs to
// that end and the second value is 0.
DistanceAlong AreaWall::DisToPoint(const Point& p, const Point& q) const {
  const bool vertical = VerticalForDistance(P1P2Yaw);
  const double c = vertical ? p.y : p.x;
  const double a = vertical ? P1.y : P1.x;
  const double b = vertical ? P2.y : P2.x;
  if (a < b ? c < a : c > a) return {Dist(q, P1), 0};
  if (a < b ? c > b : c < b) return {Dist(q, P2), 0};
  return {Dist(p, q), Dist(p, P1)};
}

Crossings AreaWall::Intersects(const Point& p1, const Point& p2) const {
  const double min_x = std::min(P1.x, P2.x) - 0.001;
  const double max_x = std::max(P1.x, P2.x) + 0.001;
  const double min_y = std::min(P1.y, P2.y) - 0.001;
  const double max_y = std::max(P1.y, P2.y) + 0.001;
  Crossings out;
  const double det = A * (p1.x - p2.x) - B * (p2.y - p1.y);
  // A parallel move has no single crossing, so each of its ends inside the wall's box is reported,
  // up to two. A move of zero length also lands here.
  if (std::abs(det) < 1e-6) {
    for (const Point* p : {&p1, &p2}) {
      if (p->x > min_x && p->x < max_x && p->y > min_y && p->y < max_y) {
        out.items[out.size++] = {this, *p};
      }
    }
    return out;
  }
  const double o = p2.x * p1.y - p1.x * p2.y;
  const double x = (B * o - (p1.x - p2.x) * C) / det;
  const double y = (C * (p2.y - p1.y) - o * A) / det;
  // The 0.001 slack applies to the move as well: one along the x axis ending at 9.9995 still
  // crosses a wall at x=10.
  const bool in_x = x >= min_x && x <= max_x &&
                    x >= std::min(p1.x, p2.x) - 0.001 &&
                    x <= std::max(p1.x, p2.x) + 0.001;
  const bool in_y = y >= min_y && y <= max_y &&
                    y >= std::min(p1.y, p2.y) - 0.001 &&
                    y <= std::max(p1.y, p2.y) + 0.001;
  if (in_x && in_y) out.items[out.size++] = {this, XY(x, y)};
  return out;
}

// k and the returned number are positions in this area's Walls, not wall keys. Wall k runs from
// Points[k] to Points[k + 1], and the end nearer to p along the main axis is chosen, a tie going
// to k + 1.
std::pair<int64_t, Point> WallArea::NextWall(std::span<const AreaWall> walls,
                                             int64_t k, const Point& p) const {
  const auto key = Walls.at(static_cast<size_t>(k));
  if (key < 0 || static_cast<size_t>(key) >= walls.size()) {
    Panicf("area {} names area wall {} outside the model", I, key);
  }
  const AreaWall& w = walls[static_cast<size_t>(key)];
  const Point& s = Points.at(static_cast<size_t>(k));
  const Point& e = Points.at(static_cast<size_t>(k) + 1);
  const bool vertical = VerticalForDistance(w.P1P2Yaw);
  const double to_e = vertical ? std::abs(p.y - e.y) : std::abs(p.x - e.x);
  const double to_s = vertical ? std::abs(p.y - s.y) : std::abs(p.x - s.x);
  std::pair<int64_t, Point> r =
      to_e > to_s ? std::pair{k - 1, s} : std::pair{k + 1, e};
  const int64_t last = static_cast<int64_t>(Walls.size()) - 1;
  // A closed outline wraps around, so stepping back from 0 among four walls gives 3; an open one
  // stays on its end wall.
  if (r.first < 0) r.first = Closed ? last : 0;
  if (r.first > last) r.first = Closed ? 0 : last;
  return r;
}

// The order of walls matters: the first pair that names an area wins, and the front wall alone
// decides when no pair does.
AreaLookup GetArea(const Point& p, std::span<const AreaWall* const> walls) {
  if (walls.empty()) Panic("GetArea needs at least one area wall");
  const auto side_of = [&](const AreaWall& w) { return w.Side(p); };
  // Near a corner p can be on the other side of a wall's extended line than the area found; the
  // side recorded is then reversed to the one facing that area.
  const auto matched_side = [](const AreaWall& w, ConnectSide s, int64_t area) {
    return area == w.OnAreas[static_cast<size_t>(s)] ? s : Rev(s);
  };
  if (walls.size() > 1) {
    for (const AreaWall* w : walls) {
      const ConnectSide sw = side_of(*w);
      // EndPointAreas, indexed by p's side of w, maps a neighbouring wall's key to two areas,
      // chosen by p's side of that neighbour. Only neighbours also present in walls can answer.
      for (const auto& [k, pair] : w->EndPointAreas[static_cast<size_t>(sw)]) {
        const auto it =
            std::find_if(walls.begin(), walls.end(),
                         [k](const AreaWall* c) { return c->I == k; });
        if (it == walls.end()) continue;
        const ConnectSide sk = side_of(**it);
        const int64_t value = pair[static_cast<size_t>(sk)];
        if (value <= 0) continue;
        AreaLookup r;
        r.Area = value;
        r.Ws.push_back(w);
        for (const AreaWall* c : walls) {
          if (c->I == k) r.Ws.push_back(c);
        }
        r.Ss[k] = matched_side(**it, sk, value);
        r.Ss[w->I] = matched_side(*w, sw, value);
        return r;
      }
    }
  }
  const AreaWall& w = *walls.front();
  const ConnectSide sw = side_of(w);
  AreaLookup r;
  r.Area = w.OnAreas[static_cast<size_t>(sw)];
  r.Ss[w.I] = sw;
  r.Ws.push_back(&w);
  return r;
}

}  // namespace vek::location::wall
