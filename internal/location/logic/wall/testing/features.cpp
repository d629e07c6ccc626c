/*
 * Builds map features as JSON, from fixed floors with known walls to random ones, and checks the
 * links inside a model built from such a feature. The floors go through Feature, which fixes the
 * key names. RandomRooms cuts a rectangle into a grid, lays walls with doors along the cuts
 * through AddLine, then adds extras inside single cells. Its random numbers come from the caller's
 * generator, so adding, dropping or reordering a draw changes the floors a given seed yields.
 * StructureFaults collects mismatches as text instead of stopping at the first.
 */
#include "internal/location/logic/wall/testing/features.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vek::location::wall::fixtures {
namespace {

// How far apart the points of one junction may lie: crossings within 0.1 m
// of each other along each wall are one junction.
constexpr double kJunctionSpread = 0.2;

// A third coordinate is written only for a point that has one, so flat points stay pairs.
Json PointJson(const Point& p) {
  return p.has_z ? Json::array({p.x, p.y, p.z}) : Json::array({p.x, p.y});
}

Json LineJson(const Line& line) {
  Json out = Json::array();
  for (const Point& p : line) out.push_back(PointJson(p));
  return out;
}

double Uniform(std::mt19937& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, double p) { return Uniform(rng, 0, 1) < p; }

// Positions strictly between lo and hi, at least `gap` from each other and
// from both ends.
std::vector<double> Cuts(std::mt19937& rng, double lo, double hi, int n,
                         double gap) {
  std::vector<double> out;
  // Draws and rejects, capped at 50 tries because n positions may not fit: with a span of 8 and a
  // gap of 2.5 the values fall between 2.5 and 5.5, which holds two at most. The result can
  // therefore be shorter than n. The span must be at least twice the gap, or the range to draw
  // from is reversed.
  for (int tries = 0; tries < 50 && static_cast<int>(out.size()) < n; ++tries) {
    const double v = Uniform(rng, lo + gap, hi - gap);
    if (std::all_of(out.begin(), out.end(),
                    [&](double o) { return std::abs(o - v) >= gap; })) {
      out.push_back(v);
    }
  }
  // AddLine pairs neighbouring marks and needs them in ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

// The walls of one straight line from `a` to `b` along one axis, crossing
// the lines at `stops` (positions on that axis), each piece between two
// stops given a door with probability 1/2.
void AddLine(std::mt19937& rng, bool vertical, double at, double lo, double hi,
             const std::vector<double>& stops, std::vector<DrawnWall>& out) {
  const auto pt = [&](double v) { return vertical ? XY(at, v) : XY(v, at); };
  std::vector<double> marks = {lo};
  marks.insert(marks.end(), stops.begin(), stops.end());
  marks.push_back(hi);
  // The wall being drawn. It grows through each stop and is cut only at a door, so a line without
  // doors comes out as one polyline with a vertex at each stop.
  Line current = {pt(lo)};
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    const double s = marks[i];
    const double e = marks[i + 1];
    const double width = Uniform(rng, 0.8, 1.5);
    // A door needs its own width plus 0.4 m of wall on either side, which keeps it clear of the
    // junctions at the stops. For s = 0, e = 2.5 and width 1.5 the test is 2.5 > 2.3; d then falls
    // between 0.4 and 0.6, and the door ends at 2.1 at the latest.
    if (e - s > width + 0.8 && Chance(rng, 0.5)) {
      const double d = Uniform(rng, s + 0.4, e - 0.4 - width);
      current.push_back(pt(d));
      out.push_back({current, std::nullopt});
      current = {pt(d + width)};
    }
    current.push_back(pt(e));
  }
  out.push_back({current, std::nullopt});
}

}  // namespace

Json Feature(const std::vector<Ring>& bounds,
             const std::vector<DrawnWall>& walls, bool enable) {
  // Starts as an explicit array, so that an empty list is written as [] and not as null.
  Json b = Json::array();
  for (const Ring& r : bounds) b.push_back(LineJson(r));
  Json w = Json::array();
  for (const DrawnWall& d : walls) {
    Json item = {{"line", LineJson(d.line)}};
    // Tests whether a threshold is present, not its value: a threshold of 0 is still written.
    if (d.threshold) item["crossThreshold"] = *d.threshold;
    w.push_back(std::move(item));
  }
  return {{"boundsEnable", enable}, {"bounds", b}, {"walls", w}};
}

Ring Rect(double x0, double y0, double x1, double y1) {
  return {XY(x0, y0), XY(x1, y0), XY(x1, y1), XY(x0, y1), XY(x0, y0)};
}

Json GridOfRooms(int rows, int cols, double room, double door) {
  std::vector<DrawnWall> walls;
  // The door must be narrower than the room, or the wall pieces shrink to nothing or run
  // backwards. With room 10 and door 2, the first side at x = 10 becomes (10, 0)-(10, 4) and (10,
  // 6)-(10, 10). The loops start at 1 because the outline already supplies the outer sides.
  const double half = door / 2;
  for (int c = 1; c < cols; ++c) {
    const double x = c * room;
    for (int r = 0; r < rows; ++r) {
      const double mid = (r + 0.5) * room;
      walls.push_back({{XY(x, r * room), XY(x, mid - half)}, std::nullopt});
      walls.push_back(
          {{XY(x, mid + half), XY(x, (r + 1) * room)}, std::nullopt});
    }
  }
  for (int r = 1; r < rows; ++r) {
    const double y = r * room;
    for (int c = 0; c < cols; ++c) {
      const double mid = (c + 0.5) * room;
      walls.push_back({{XY(c * room, y), XY(mid - half, y)}, std::nullopt});
      walls.push_back(
          {{XY(mid + half, y), XY((c + 1) * room, y)}, std::nullopt});
    }
  }
  return Feature({Rect(0, 0, cols * room, rows * room)}, walls);
}

Json TwoRoomsWithCorridor() {
  // The route tests name walls of this floor by key, so adding or reordering walls here can make
  // those constants point at other walls. The same holds for the rings of RoomWithPillar.
  return Feature({Rect(0, 0, 20, 10)},
                 {{{XY(10, 0), XY(10, 4)}, 1.0},
                  {{XY(10, 6), XY(10, 10)}, 1.0},
                  {{XY(10, 8), XY(16, 8)}, std::nullopt}});
}

Json RoomWithPillar() {
  return Feature({Rect(0, 0, 10, 10), Rect(4, 4, 6, 6)});
}

Json RandomRooms(std::mt19937& rng) {
  const double w = Uniform(rng, 8, 40);
  const double h = Uniform(rng, 8, 40);
  const std::vector<double> xs =
      Cuts(rng, 0, w, std::uniform_int_distribution<int>(0, 4)(rng), 2.5);
  const std::vector<double> ys =
      Cuts(rng, 0, h, std::uniform_int_distribution<int>(0, 4)(rng), 2.5);
  std::vector<DrawnWall> walls;
  // Each line takes the cuts of the other direction as its stops, so two lines that cross both
  // have a vertex at the same point.
  for (double x : xs) AddLine(rng, true, x, 0, h, ys, walls);
  for (double y : ys) AddLine(rng, false, y, 0, w, xs, walls);

  // Inside one cell of the grid of lines: a free-standing wall, a diagonal
  // wall, a pillar hole.
  std::vector<double> cx = {0};
  cx.insert(cx.end(), xs.begin(), xs.end());
  cx.push_back(w);
  std::vector<double> cy = {0};
  cy.insert(cy.end(), ys.begin(), ys.end());
  cy.push_back(h);
  const auto cell = [&]() {
    // Both lists hold at least their two ends, so size() - 2 cannot wrap below zero; it is the
    // last index that still has a right-hand neighbour. The inset of 0.6 keeps the extras off the
    // surrounding lines and leaves a box of at least 1.3 m in the narrowest cell, 2.5 m wide.
    const size_t i =
        std::uniform_int_distribution<size_t>(0, cx.size() - 2)(rng);
    const size_t j =
        std::uniform_int_distribution<size_t>(0, cy.size() - 2)(rng);
    return std::array<double, 4>{cx[i] + 0.6, cy[j] + 0.6, cx[i + 1] - 0.6,
                                 cy[j + 1] - 0.6};
  };
  std::vector<Ring> bounds = {Rect(0, 0, w, h)};
  if (Chance(rng, 0.15)) bounds[0].pop_back();
  // Each extra picks its cell independently, so two of them may share a cell and touch or cross.
  if (Chance(rng, 0.4)) {
    const auto c = cell();
    const double x = Uniform(rng, c[0], c[2]);
    walls.push_back(
        {{XY(x, c[1]), XY(x, Uniform(rng, c[1] + 0.3, c[3]))}, std::nullopt});
  }
  if (Chance(rng, 0.3)) {
    const auto c = cell();
    walls.push_back({{XY(c[0], c[1]), XY(c[2], c[3])}, std::nullopt});
  }
  if (Chance(rng, 0.3)) {
    const auto c = cell();
    // The side is at most half the inset box in both directions, so the centred pillar stays
    // inside it: a box 1.3 m wide gives 0.65 instead of 0.8.
    const double s = std::min({0.8, (c[2] - c[0]) / 2, (c[3] - c[1]) / 2});
    const double x = (c[0] + c[2]) / 2;
    const double y = (c[1] + c[3]) / 2;
    bounds.push_back(Rect(x - s / 2, y - s / 2, x + s / 2, y + s / 2));
  }
  return Feature(bounds, walls);
}

std::vector<std::string> StructureFaults(const BuiltWalls& model) {
  std::vector<std::string> faults;
  const auto n_areas = static_cast<int64_t>(model.Areas.size());
  for (size_t k = 0; k < model.AreaWalls.size(); ++k) {
    const AreaWall& w = model.AreaWalls[k];
    if (w.I != static_cast<int64_t>(k)) {
      faults.push_back(fmt::format("area wall at {} has key {}", k, w.I));
    }
    for (int s = 0; s < 2; ++s) {
      if (w.OnAreas[s] <= 0 || w.OnAreas[s] > n_areas) {
        faults.push_back(fmt::format("area wall {} side {} has area {}", k, s,
                                     w.OnAreas[s]));
      }
    }
  }
  for (size_t i = 0; i < model.Areas.size(); ++i) {
    const WallArea& a = model.Areas[i];
    // The sizes are compared before SumDisS[0] is read, and a malformed area is skipped, because
    // the loop below indexes Points and SumDisS up to Walls.size().
    if (a.I != static_cast<int64_t>(i) + 1 || a.Walls.empty() ||
        a.Points.size() != a.Walls.size() + 1 ||
        a.SumDisS.size() != a.Points.size() || a.SumDisS[0] != 0) {
      faults.push_back(fmt::format("area {} is malformed", a.I));
      continue;
    }
    if (a.Closed && !(a.Points.front() == a.Points.back())) {
      faults.push_back(fmt::format("closed area {} does not close", a.I));
    }
    for (size_t k = 0; k < a.Walls.size(); ++k) {
      const int64_t key = a.Walls[k];
      if (key < 0 || key >= static_cast<int64_t>(model.AreaWalls.size())) {
        faults.push_back(fmt::format("area {} names wall {}", a.I, key));
        continue;
      }
      const AreaWall& w = model.AreaWalls[static_cast<size_t>(key)];
      const Point& s = a.Points[k];
      const Point& e = a.Points[k + 1];
      // The end reached is the wall's own; the start is where the previous
      // wall ended, which may be another point of the same junction.
      const Point* other = e == w.P2 ? &w.P1 : e == w.P1 ? &w.P2 : nullptr;
      // An area may walk a wall in either direction, so `other` is the end opposite to the one
      // reached; it is null when the point reached is neither end.
      if (other == nullptr ||
          std::hypot(s.x - other->x, s.y - other->y) > kJunctionSpread) {
        faults.push_back(
            fmt::format("area {} wall {} does not join its points", a.I, k));
      }
      // Either side may match. A wall with the same area on both sides can appear twice in that
      // area's list, each position being known to one side.
      const bool knows = (w.OnAreas[0] == a.I && w.IInArea[0] == int64_t(k)) ||
                         (w.OnAreas[1] == a.I && w.IInArea[1] == int64_t(k));
      if (!knows) {
        faults.push_back(fmt::format(
            "area wall {} does not know position {} in area {}", key, k, a.I));
      }
      // An exact comparison of doubles: it holds only if the lengths were summed one wall at a
      // time in list order, as rounding may differ otherwise.
      if (a.SumDisS[k + 1] != a.SumDisS[k] + w.Dis) {
        faults.push_back(fmt::format("area {} length at {} is off", a.I, k));
      }
    }
  }
  return faults;
}

}  // namespace vek::location::wall::fixtures
