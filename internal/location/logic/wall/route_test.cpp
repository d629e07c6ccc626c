/*
 * Feeds hand-built crossing groups to FindProjectPath and checks the route and the final area it
 * returns. Each shared model is built once from a fixture and kept for the whole run; the groups
 * hold raw pointers into its area walls, so a model must outlive the groups made from it. Crossing
 * derives both sides of a group from the wall itself, and some cases then bend a single field to
 * reach a special rule. The last test damages copies of a model, so the shared ones stay intact.
 */
#include "internal/location/logic/wall/route.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/location/logic/wall/build.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

// Area walls of TwoRoomsWithCorridor(): 0 the bottom outline side of the
// left room, 6 the dividing wall (10, 0)-(10, 4) with its free end at
// (10, 4), threshold 1.
constexpr int64_t kBottomLeft = 0;
constexpr int64_t kDivider = 6;
// Area walls of RoomWithPillar(): the pillar's left side (4, 6)-(4, 4) and
// top side (6, 6)-(4, 6).
constexpr int64_t kPillarLeft = 7;
constexpr int64_t kPillarTop = 6;

// Turns a build error into an exception, so a fixture the builder rejects stops the test with the
// error's text instead of yielding an unusable model.
BuiltWalls MustBuild(const Json& feature) {
  Result<BuiltWalls> r = buildMapAreaWalls(feature);
  if (!r) throw std::runtime_error(r.error().ToString());
  return std::move(*r);
}

const BuiltWalls& Rooms() {
  // Allocated on first use and not deleted, so pointers into AreaWalls stay valid until the
  // process ends. If MustBuild throws, the static stays uninitialised and the next call tries
  // again.
  static const BuiltWalls* m =
      new BuiltWalls(MustBuild(fixtures::TwoRoomsWithCorridor()));
  return *m;
}

const BuiltWalls& Pillar() {
  static const BuiltWalls* m =
      new BuiltWalls(MustBuild(fixtures::RoomWithPillar()));
  return *m;
}

// The rooms with neither room enterable: nothing to walk on to.
const BuiltWalls& ClosedRooms() {
  static const BuiltWalls* m = [] {
    auto* b = new BuiltWalls(MustBuild(fixtures::TwoRoomsWithCorridor()));
    // Area numbers start at 1, so indices 0 and 1 are areas 1 and 2, the ones on the two sides of
    // the divider. This model is built separately, so the areas of Rooms() keep their CanIn.
    b->Areas.at(0).CanIn = false;
    b->Areas.at(1).CanIn = false;
    return b;
  }();
  return *m;
}

CrossArea Side(int64_t area, SideMap ss, std::vector<const AreaWall*> ws) {
  CrossArea c;
  c.Area = area;
  c.Ss = std::move(ss);
  c.Ws = std::move(ws);
  return c;
}

CrossPointWithWalls Position(Point p) {
  CrossPointWithWalls g;
  g.P = p;
  return g;
}

// A crossing of area wall `key` at p, from `prev_side` (its area on that
// side) into the other side.
CrossPointWithWalls Crossing(const BuiltWalls& m, int64_t key, Point p,
                             ConnectSide prev_side) {
  // The key doubles as the index into AreaWalls. For the divider with prev_side 1, APrev becomes
  // area 1 on side 1 and ANext becomes area 2 on side 0.
  const AreaWall* w = &m.AreaWalls.at(key);
  CrossPointWithWalls g;
  g.P = p;
  g.Ws = {w};
  g.WSet = {{key, w}};
  g.APrev = Side(w->OnAreas[prev_side], {{key, prev_side}}, {w});
  g.ANext = Side(w->OnAreas[Rev(prev_side)], {{key, Rev(prev_side)}}, {w});
  return g;
}

TEST(FindProjectPath, CrossingsOfOneMove) {
  const BuiltWalls& rooms = Rooms();
  const BuiltWalls& pillar = Pillar();
  const BuiltWalls& closed = ClosedRooms();
  // In the divider cases the distance past x = 10 is weighed against the threshold 1: ending at x
  // = 12 is 2 m beyond and goes through, ending at x = 10.5 is 0.5 m beyond and is held at the
  // foot (10, 2.25). A foot at y = 4.2 would miss the wall, which stops at y = 4, so there the
  // route ends at (10, 4).
  const struct {
    const char* name;
    const BuiltWalls& model;
    std::vector<CrossPointWithWalls> groups;
    std::vector<Point> route;
    int64_t final_area;
  } cases[] = {
      {"beyond a positive threshold: through",
       rooms,
       {Position(XY(8, 2)), Crossing(rooms, kDivider, XY(10, 2), 1),
        Position(XY(12, 2))},
       {XY(10, 2), XY(12, 2)},
       2},
      {"within the threshold: held at the foot",
       rooms,
       {Position(XY(8, 1)), Crossing(rooms, kDivider, XY(10, 2), 1),
        Position(XY(10.5, 2.25))},
       {XY(10, 2), XY(10, 2.25)},
       1},
      {"within the threshold, foot past the wall's end: held at the end",
       rooms,
       {Position(XY(9, 2.7)), Crossing(rooms, kDivider, XY(10, 3.7), 1),
        Position(XY(10.5, 4.2))},
       {XY(10, 3.7), XY(10, 4)},
       1},
      {"negative threshold: held at the wall",
       rooms,
       {Position(XY(2, 1)), Crossing(rooms, kBottomLeft, XY(2.5, 0), 1),
        Position(XY(3, -1))},
       {XY(2.5, 0), XY(3, 0)},
       1},
      {"near the free end of the wall: around it through the gate",
       rooms,
       {Position(XY(9, 2.8)), Crossing(rooms, kDivider, XY(10, 3.8), 1),
        Position(XY(10.5, 4.3))},
       {XY(10, 3.8), XY(10, 4), XY(10, 3.8), XY(10.5, 4.3)},
       2},
      {"out of an area and back in near a corner: along the outline",
       pillar,
       {Position(XY(3.9, 5.8)), Crossing(pillar, kPillarLeft, XY(4, 5.9), 0),
        Crossing(pillar, kPillarTop, XY(4.1, 6), 1), Position(XY(4.2, 6.1))},
       {XY(4, 5.9), XY(4, 6), XY(4.1, 6), XY(4.2, 6.1)},
       3},
      {"the same far from the corner: held at the first wall",
       pillar,
       {Position(XY(3.5, 4.5)), Crossing(pillar, kPillarLeft, XY(4, 5), 0),
        Crossing(pillar, kPillarTop, XY(5, 6), 1), Position(XY(5.5, 6.5))},
       {XY(4, 5), XY(4, 6)},
       3},
      {"beyond the threshold into no enterable area: the look-ahead finds "
       "nothing and the tag is held",
       closed,
       {Position(XY(8, 2)), Crossing(closed, kDivider, XY(10, 2), 1),
        Position(XY(12, 2))},
       {XY(10, 2), XY(10, 2)},
       1},
      {"no group is a crossing: every group's point",
       rooms,
       {Position(XY(8, 2)),
        [&] {
          CrossPointWithWalls g = Crossing(rooms, kDivider, XY(10, 2), 1);
          // With the same area on both sides the group changes nothing, so the final area stays 1
          // although the move ends at x = 12.
          g.ANext = g.APrev;
          return g;
        }(),
        Position(XY(12, 2))},
       {XY(10, 2), XY(12, 2)},
       1},
      {"the move ends on the wall: the area before it",
       rooms,
       {Position(XY(8, 2)),
        [&] {
          CrossPointWithWalls g = Crossing(rooms, kDivider, XY(10, 2), 1);
          // This group is the last one and holds the new position as well as the wall. An empty
          // ANext has area 0, so the expected area 1 can come only from APrev.
          g.ANext = CrossArea{};
          return g;
        }()},
       {XY(10, 2)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FindProjectPath changes the groups it is given and the cases are const, so each case runs on
    // a copy. The copied wall pointers still refer to the case's model.
    std::vector<CrossPointWithWalls> groups = c.groups;
    const ProjectPath path =
        FindProjectPath(groups, c.model.AreaWalls, c.model.Areas);
    EXPECT_EQ(path.Route, c.route);
    EXPECT_EQ(path.Final.Area, c.final_area);
  }
}

TEST(FindProjectPath, EnterableSidesAreSharedByCopies) {
  const BuiltWalls& rooms = Rooms();
  CrossArea a = Crossing(rooms, kDivider, XY(10, 2), 1).APrev;
  a.Area = 0;  // judged from the walls: both sides of the divider
  CrossArea copy = a;
  const SideMap& sides = a.GetSsInArea(rooms.Areas);
  EXPECT_EQ(sides, (SideMap{{kDivider, 1}}));  // the later side wins
  EXPECT_EQ(copy.SsInArea, nullptr);  // computed after the copy: not shared
  CrossArea later = a;
  EXPECT_EQ(later.SsInArea, a.SsInArea);
  // Drops only this copy's reference. The table still belongs to `a`, so `sides`, a reference into
  // it, stays valid for the comparison below.
  later.SsInArea.reset();
  EXPECT_EQ(a.GetSsInArea(rooms.Areas), sides);
}

TEST(FindProjectPath, MalformedModelThrowsOutOfRange) {
  BuiltWalls broken = Rooms();
  // The move is that of the gate case, where the wall's position in its area's list matters; the
  // bad index has to surface as an exception, not as a read past the list.
  broken.AreaWalls.at(kDivider).IInArea[1] = 99;  // past area 1's walls
  std::vector<CrossPointWithWalls> groups = {
      Position(XY(9, 2.8)), Crossing(broken, kDivider, XY(10, 3.8), 1),
      Position(XY(10.5, 4.3))};
  EXPECT_THROW(FindProjectPath(groups, broken.AreaWalls, broken.Areas),
               std::out_of_range);

  BuiltWalls unnumbered = Rooms();
  // Has to come before the Crossing call, which copies OnAreas into the group: entered from side
  // 1, the group gets ANext.Area 0, and no area has that number.
  unnumbered.AreaWalls.at(kDivider).OnAreas[0] = 0;  // no area on a side
  groups = {Position(XY(8, 2)), Crossing(unnumbered, kDivider, XY(10, 2), 1),
            Position(XY(12, 2))};
  EXPECT_THROW(FindProjectPath(groups, unnumbered.AreaWalls, unnumbered.Areas),
               std::out_of_range);
}

}  // namespace
}  // namespace vek::location::wall
