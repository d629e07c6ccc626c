// The wall model of a map: drawn walls split at their crossings into area
// walls, the areas those enclose, and the pure operations the position
// matching runs on a finished model.
//
// Coordinates are local metres of the map; yaws are degrees counter-clockwise
// from +x in [0, 360). A finished model is immutable, so every operation here
// may run on any number of threads at once without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vek::location::wall {

// A point: x and y compute; z is carried along unchanged when the point came
// with one (further members of a point are not kept).
struct Point {
  double x = 0;
  double y = 0;
  double z = 0;
  bool has_z = false;

  bool operator==(const Point&) const = default;
};

inline Point XY(double x, double y) { return Point{x, y}; }

// Direction of travel along an area wall: 0 from P1 towards P2, 1 back.
using ConnectDir = int;
// Side of an area wall: 1 where its line function is >= 0 (the left of
// P1 -> P2, the line included), 0 elsewhere.
using ConnectSide = int;

constexpr int Rev(int dir_or_side) { return 1 - dir_or_side; }

// For an area wall travelled in direction d with the area on side s, the
// position in AreaWallWithLinks::Sides of the link at the end reached.
inline constexpr int sideLinkIndex[2][2] = {{3, 0}, {2, 1}};

// The area's side on the next area wall of an outline, by current side,
// current direction and next direction: side XOR current XOR next.
inline constexpr int nextSideTable[2][2][2] = {{{0, 1}, {1, 0}},
                                               {{1, 0}, {0, 1}}};

// One crossing of a wall with another wall (build data; walls by index).
struct IntersectPoint {
  Point point;
  double DisToP1 = 0;
  int64_t LinkWall = 0;
  double LinkWallDisToP1 = 0;
};

// A point at which a wall is split.
struct AreaPoint {
  int64_t W = 0;
  int64_t I = 0;
  Point P;
  double DisToP1 = 0;
};

// Another wall passing through an area point.
struct IntersectWall {
  int64_t W = 0;
  double DisToP1 = 0;
};

// An area point (by its position in its wall's AreaPoints) with the walls
// that cross it.
struct AreaPointWithIntersectWalls {
  int64_t point = 0;
  std::vector<IntersectWall> Walls;
};

// One way out of a junction along a wall.
struct OutAreaPoint {
  int64_t wall = 0;   // the wall of the next area point
  int64_t point = 0;  // its position in that wall's AreaPoints
  double Yaw = 0;
  ConnectDir Dir = 0;
};

// One straight wall segment as drawn, before splitting (build data). Its line
// form has the opposite signs of an area wall's.
struct Wall {
  int64_t I = 0;
  Point P1, P2;
  double A = 0, B = 0, C = 0;
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;  // widened by 0.1 m
  std::vector<IntersectPoint> IntersectPoints;
  double P1P2Yaw = 0, P2P1Yaw = 0;
  std::vector<AreaPoint> AreaPoints;
  std::vector<int64_t> AreaWalls;  // area-wall keys
  bool AsBound = false;
  double CrossThreshold = 0;

  // Distance of p from P1 on the wall's main axis, unsigned.
  double DisToP1(const Point& p) const;
  // Crossing of the two walls' lines when it lies within both widened boxes
  // (inclusive); none for parallel walls.
  std::optional<Point> Intersects(const Wall& other) const;
};

// A wall with its derived fields; a threshold below 0.01 in size becomes 0.5.
Wall NewWall(int64_t i, const Point& p1, const Point& p2, double threshold);

// Merge of two walls that lie on one line: the outermost two of their four
// ends (the walls' own points), or none.
std::optional<std::pair<Point, Point>> RemoveRepeat(const Wall& a,
                                                    const Wall& b);

struct AreaWall;

// One crossing of a movement with an area wall; W is null for the start and
// end of a movement.
struct CrossPointWithWall {
  const AreaWall* W = nullptr;
  Point P;
};

// At most two crossings, without allocation.
struct Crossings {
  std::array<CrossPointWithWall, 2> items;
  int size = 0;

  const CrossPointWithWall* begin() const { return items.data(); }
  const CrossPointWithWall* end() const { return items.data() + size; }
};

struct Projection {
  Point point;
  bool clamped = false;
};

struct DistanceAlong {
  double distance = 0;
  double along = 0;
};

// A piece of a wall between two consecutive area points.
struct AreaWall {
  int64_t I = 0;
  Point P1, P2;
  double P1P2Yaw = 0, P2P1Yaw = 0;
  std::array<int64_t, 2> OnAreas{};
  std::array<int64_t, 2> IInArea{};
  // Per side: neighbour area-wall key -> [area on its side 0, on its side 1].
  std::array<std::map<int64_t, std::array<int64_t, 2>>, 2> EndPointAreas;
  double A = 0, B = 0, C = 0;  // positive on the left of P1 -> P2
  double Dis = 0;
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
  double CrossThreshold = 0;

  double F(const Point& p) const { return A * p.x + B * p.y + C; }
  ConnectSide Side(const Point& p) const { return F(p) >= 0 ? 1 : 0; }

  // Foot of the perpendicular from p on the line.
  Point Perpendicular(const Point& p) const;
  // p when within the extent on the main axis, else the end it has passed.
  Projection ProjectPoint(const Point& p) const;
  // For p the foot of q: the distance of q from the wall and the foot's
  // distance from P1 (0 when the foot lies beyond either end).
  DistanceAlong DisToPoint(const Point& p, const Point& q) const;
  // Where the movement p1 -> p2 meets the wall: 0, 1 or 2 entries.
  Crossings Intersects(const Point& p1, const Point& p2) const;
};

// An area wall with its derived fields (A, B, C of the area-wall form).
AreaWall NewAreaWall(int64_t i, const Point& p1, const Point& p2,
                     double threshold);

// One step of an area outline (build data; the link by area-wall key).
struct NextAreaWall {
  int64_t Next = 0;
  ConnectDir Dir = 0;
};

// An area wall with the area walls that follow it around each end (build
// data): [0] at the P1 end on side 0, [1] at the P1 end on side 1, [2] at the
// P2 end on side 1, [3] at the P2 end on side 0. An absent link marks a loose
// wall end.
struct AreaWallWithLinks {
  int64_t W = 0;  // area-wall key
  bool AsBound = false;
  std::array<std::optional<NextAreaWall>, 4> Sides;
};

// One area; Walls[k] runs from Points[k] to Points[k + 1].
struct WallArea {
  int64_t I = 0;
  std::vector<Point> Points;
  std::vector<int64_t> Walls;  // area-wall keys
  std::vector<double> SumDisS;
  bool CanIn = false;
  bool Closed = false;
  bool AllBound = false;

  // For p on wall k: the position of the neighbouring wall p heads for and
  // the outline point joining them. `walls` is the model's area-wall list.
  std::pair<int64_t, Point> NextWall(std::span<const AreaWall> walls, int64_t k,
                                     const Point& p) const;
};

struct AreaLookup {
  int64_t Area = 0;
  std::map<int64_t, ConnectSide> Ss;
  std::vector<const AreaWall*> Ws;
};

// The area p lies in and p's side of each wall used, judged from area walls
// near p. An empty list is a programming error (throws PanicError).
AreaLookup GetArea(const Point& p, std::span<const AreaWall* const> walls);

// Yaw of the direction p1 -> p2 in degrees, before any wrap-around.
double Yaw(const Point& p1, const Point& p2);

}  // namespace vek::location::wall
