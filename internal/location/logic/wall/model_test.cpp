/*
 * Checks the wall model's pure operations at their edges: ties, margins, clamped ends, wrap-around
 * and empty input. Tests build walls with NewWall or NewAreaWall and mostly run a table of cases
 * over them, with SCOPED_TRACE naming the row that failed; no state is shared between tests. Walls
 * at 140 and 230 degrees recur because the main axis is not chosen alike everywhere: ProjectPoint
 * treats 230 as vertical, while DisToPoint and NextWall treat it as horizontal. Those rows hold
 * the difference in place when an axis rule is touched.
 */
#include "internal/location/logic/wall/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/core/error.h"

namespace vek::location::wall {
namespace {

// The point lies len from the origin. Polar(140, 10) is about (-7.66, 6.43) and Polar(230, 10)
// about (-6.43, -7.66), so a probe can be within the wall's extent on one axis and past its end on
// the other, which reveals the axis a method used.
Point Polar(double deg, double len) {
  const double r = deg * std::numbers::pi / 180;
  return XY(len * std::cos(r), len * std::sin(r));
}

// The has_z flag takes part in Point's equality, so even a z of 0 set here differs from a plain XY
// point, and a test can tell whether z was carried along.
Point WithZ(double x, double y, double z) { return Point{x, y, z, true}; }

// Both records store the yaw and its reverse as separate fields, so each is checked for the wrap.
// EXPECT_NEAR knows nothing of angles: a 360 left unwrapped would fail against the expected 0.
TEST(WallYaw, DirectionsAndWrapRules) {
  const struct {
    Point p2;
    double yaw, back;
  } cases[] = {
      {XY(1, 0), 0, 180},
      {XY(0, 1), 90, 270},
      {XY(-1, 0), 180, 0},
      {XY(0, -1), 270, 90},
      {XY(1, 1), 45, 225},
      {XY(-1, -1), 225, 45},
      // dy < 0 so small that the arccos is 0: the yaw comes out as 360 and
      // both records wrap it to 0 before or after reversing.
      {XY(1, -1e-15), 0, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p2.x << "," << c.p2.y);
    const Wall w = NewWall(0, XY(0, 0), c.p2, 0);
    EXPECT_NEAR(w.P1P2Yaw, c.yaw, 1e-9);
    EXPECT_NEAR(w.P2P1Yaw, c.back, 1e-9);
    const AreaWall a = NewAreaWall(0, XY(0, 0), c.p2, 0);
    EXPECT_NEAR(a.P1P2Yaw, c.yaw, 1e-9);
    EXPECT_NEAR(a.P2P1Yaw, c.back, 1e-9);
  }
}

// For (1, 2) to (4, 6) the drawn wall has A = dy = 4, B = -dx = -3 and C = 2, and P1 gives 4 - 6 +
// 2 = 0. The area wall negates them, so (1, 6) on the left gives -4 + 18 - 2 = 12, which is
// positive. Small whole numbers are exact in a double, hence the exact comparisons.
TEST(WallRecords, LineFormsThresholdsAndBoxes) {
  const Wall w = NewWall(3, XY(1, 2), XY(4, 6), 0);
  const AreaWall a = NewAreaWall(3, XY(1, 2), XY(4, 6), 0.004);
  EXPECT_EQ(w.A, 4);
  EXPECT_EQ(w.B, -3);
  EXPECT_EQ(w.C, 4 * 2 - 1 * 6);
  EXPECT_EQ(a.A, -w.A);
  EXPECT_EQ(a.B, -w.B);
  EXPECT_EQ(a.C, -w.C);
  EXPECT_DOUBLE_EQ(a.Dis, 5);
  EXPECT_DOUBLE_EQ(w.MinX, 0.9);
  EXPECT_DOUBLE_EQ(w.MaxY, 6.1);
  EXPECT_EQ(a.CrossThreshold, 0.004);  // area walls take it as given

  // The size decides, not the sign: -0.009 is replaced, -1 is kept, and exactly 0.01 is already
  // large enough. Negative values have to survive, because the router's CanCrossWall treats them
  // differently from positive ones.
  const struct {
    double given, kept;
  } thresholds[] = {{0, 0.5},   {0.009, 0.5}, {-0.009, 0.5}, {0.01, 0.01},
                    {0.3, 0.3}, {-1, -1},     {-2, -2}};
  for (const auto& t : thresholds) {
    SCOPED_TRACE(t.given);
    EXPECT_EQ(NewWall(0, XY(0, 0), XY(1, 0), t.given).CrossThreshold, t.kept);
  }
}

// Side judges against the endless line, not the segment, so (20, 0) counts as on the line though
// the wall ends at x = 10. Here F is 10 * y, which gives -10 and side 0 for (5, -1).
TEST(AreaWallSide, LeftAndLineAreSideOne) {
  const AreaWall a = NewAreaWall(0, XY(0, 0), XY(10, 0), 0);
  const struct {
    Point p;
    ConnectSide side;
  } cases[] = {{XY(5, 0), 1}, {XY(20, 0), 1}, {XY(5, 1), 1}, {XY(5, -1), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
    EXPECT_EQ(a.Side(c.p), c.side);
  }
  EXPECT_EQ(Rev(0), 1);
  EXPECT_EQ(Rev(1), 0);
}

// Travelling from P1 to P2 (direction 0) with the area on side 0 reaches the P2 end, whose side 0
// link sits at position 3 of Sides. In the second table, side 1 with current direction 0 and next
// direction 1 gives 1 ^ 0 ^ 1 = 0.
TEST(ConnectionTables, MatchTheirRules) {
  EXPECT_EQ(sideLinkIndex[0][0], 3);
  EXPECT_EQ(sideLinkIndex[0][1], 0);
  EXPECT_EQ(sideLinkIndex[1][0], 2);
  EXPECT_EQ(sideLinkIndex[1][1], 1);
  for (int s = 0; s < 2; ++s)
    for (int c = 0; c < 2; ++c)
      for (int n = 0; n < 2; ++n) EXPECT_EQ(nextSideTable[s][c][n], s ^ c ^ n);
}

// The foot is not clamped to the wall: (20, 22) lands on (21, 21), beyond P2 at (10, 10). Clamping
// is left to ProjectPoint.
TEST(AreaWallPerpendicular, FootOnTheLine) {
  const AreaWall a = NewAreaWall(0, XY(0, 0), XY(10, 10), 0);
  const Point f = a.Perpendicular(XY(0, 10));
  EXPECT_NEAR(f.x, 5, 1e-12);
  EXPECT_NEAR(f.y, 5, 1e-12);
  const Point beyond = a.Perpendicular(XY(20, 22));
  EXPECT_NEAR(beyond.x, 21, 1e-12);
  EXPECT_NEAR(beyond.y, 21, 1e-12);
}

// ProjectPoint does not project a point that is within the extent: (5, 100) comes back unchanged,
// z included, so callers pass a foot from Perpendicular. A clamped result is the wall's own end
// with that end's z, which is why the points can be compared exactly.
TEST(AreaWallProjectPoint, MainAxisRangesAndClamping) {
  const AreaWall east = NewAreaWall(0, XY(0, 0), WithZ(10, 0, 1.5), 0);
  const AreaWall w140 = NewAreaWall(1, XY(0, 0), Polar(140, 10), 0);
  const AreaWall w230 = NewAreaWall(2, XY(0, 0), Polar(230, 10), 0);
  const AreaWall west = NewAreaWall(3, XY(10, 0), XY(0, 0), 0);
  const AreaWall south = NewAreaWall(4, XY(0, 10), XY(0, 0), 0);
  const struct {
    const char* name;
    const AreaWall& w;
    Point p;
    bool clamped;
    Point want;
  } cases[] = {
      {"beyond P2 along +x", east, XY(12, 3), true, WithZ(10, 0, 1.5)},
      {"before P1 along +x", east, XY(-1, 0), true, XY(0, 0)},
      {"within, far off the line", east, WithZ(5, 100, 2), false,
       WithZ(5, 100, 2)},
      // Within along x but past P2 along y: 140 degrees goes along y.
      {"140 is vertical", w140, XY(-3, 7), true, Polar(140, 10)},
      {"230 is vertical here", w230, XY(-3, -8), true, Polar(230, 10)},
      {"230 within on y", w230, XY(-9, -3), false, XY(-9, -3)},
      {"backwards along x", west, XY(11, 0), true, XY(10, 0)},
      {"backwards along x, past P2", west, XY(-1, 0), true, XY(0, 0)},
      {"backwards along y", south, XY(0, 11), true, XY(0, 10)},
      {"backwards along y, past P2", south, XY(3, -1), true, XY(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Projection r = c.w.ProjectPoint(c.p);
    EXPECT_EQ(r.clamped, c.clamped);
    EXPECT_EQ(r.point, c.want);
  }
}

// A foot beyond an end measures q to that end instead: foot (12, 0) with q (12, 3) gives hypot(2,
// 3), about 3.61, and along falls to 0. The far end itself still counts as within and gives along
// 10.
TEST(AreaWallDisToPoint, EndsExtentAndAxes) {
  const AreaWall east = NewAreaWall(0, XY(0, 0), XY(10, 0), 0);
  const AreaWall w140 = NewAreaWall(1, XY(0, 0), Polar(140, 10), 0);
  const AreaWall w230 = NewAreaWall(2, XY(0, 0), Polar(230, 10), 0);
  // P2 is near (-7.66, 6.43), so the probe at y = 7 is past it and the distance is taken to this
  // end.
  const Point e140 = Polar(140, 10);
  const struct {
    const char* name;
    const AreaWall& w;
    Point p, q;
    double dis, along;
  } cases[] = {
      {"foot beyond P2", east, XY(12, 0), XY(12, 3), std::hypot(2, 3), 0},
      {"foot beyond P1", east, XY(-2, 0), XY(-2, 1), std::hypot(2, 1), 0},
      {"foot at the far end", east, XY(10, 0), XY(10, 2), 2, 10},
      {"foot within", east, XY(4, 0), XY(4, -3), 3, 4},
      // Off-line p: past P2 along y, within along x.
      {"140 is vertical", w140, XY(-3, 7), XY(-3, 7),
       std::hypot(-3 - e140.x, 7 - e140.y), 0},
      // Within along x, past P2 along y: 230 counts as horizontal here.
      {"230 is horizontal", w230, XY(-3, -8), XY(-3, -7), 1, std::hypot(3, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DistanceAlong r = c.w.DisToPoint(c.p, c.q);
    EXPECT_NEAR(r.distance, c.dis, 1e-9);
    EXPECT_NEAR(r.along, c.along, 1e-9);
  }
}

// A movement that crosses yields one computed point without z. A movement along the wall yields
// those of its own ends that lie in the box, with their z kept, so the count can be 0, 1 or 2. The
// two margin rows bracket the tolerance: ending 0.0005 short still meets the wall, 0.002 short
// does not.
TEST(AreaWallIntersects, CrossingsParallelAndMargins) {
  const AreaWall a = NewAreaWall(7, XY(0, 0), XY(0, 10), 0);
  const struct {
    const char* name;
    Point p1, p2;
    std::vector<Point> want;
  } cases[] = {
      {"crossing", XY(-1, 5), XY(1, 5), {XY(0, 5)}},
      {"stops within the margin", XY(-1, 5), XY(-0.0005, 5), {XY(0, 5)}},
      {"stops short of the margin", XY(-1, 5), XY(-0.002, 5), {}},
      {"lines cross outside both ranges", XY(5, 20), XY(6, 21), {}},
      {"beyond the end", XY(-1, 10.5), XY(1, 10.5), {}},
      {"along, both inside",
       WithZ(0, 2, 1),
       WithZ(0, 8, 2),
       {WithZ(0, 2, 1), WithZ(0, 8, 2)}},
      {"along, half off the box", XY(0, -5), WithZ(0, 5, 3), {WithZ(0, 5, 3)}},
      {"along, just beside",
       XY(0.0005, 2),
       XY(0.0005, 8),
       {XY(0.0005, 2), XY(0.0005, 8)}},
      {"along, outside", XY(0, -5), XY(0, -1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Crossings r = a.Intersects(c.p1, c.p2);
    // The loop below indexes want by the result's size, so a mismatch has to stop the test here.
    ASSERT_EQ(static_cast<size_t>(r.size), c.want.size());
    for (int i = 0; i < r.size; ++i) {
      // The crossing refers to the wall itself, not to a copy, so the wall must outlive the
      // result.
      EXPECT_EQ(r.items[i].W, &a);
      EXPECT_NEAR(r.items[i].P.x, c.want[i].x, 1e-9);
      EXPECT_NEAR(r.items[i].P.y, c.want[i].y, 1e-9);
      EXPECT_EQ(r.items[i].P.has_z, c.want[i].has_z);
      EXPECT_EQ(r.items[i].P.z, c.want[i].z);
    }
  }
}

TEST(WallIntersects, WidenedBoxesAndParallels) {
  const Wall base = NewWall(0, XY(0, 0), XY(10, 0), 0);
  const struct {
    const char* name;
    Point p1, p2;
    std::optional<Point> want;
  } cases[] = {
      {"crossing", XY(5, -5), XY(5, 5), XY(5, 0)},
      {"stops 0.08 short", XY(5, 5), XY(5, 0.08), XY(5, 0)},
      {"stops 0.15 short", XY(5, 5), XY(5, 0.15), std::nullopt},
      {"beyond the end by 0.08", XY(10.08, -5), XY(10.08, 5), XY(10.08, 0)},
      {"parallel", XY(0, 0.05), XY(10, 0.05), std::nullopt},
      {"collinear", XY(5, 0), XY(15, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Wall other = NewWall(1, c.p1, c.p2, 0);
    const auto r = base.Intersects(other);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (!r) continue;
    EXPECT_NEAR(r->x, c.want->x, 1e-12);
    EXPECT_NEAR(r->y, c.want->y, 1e-12);
    // The crossing must not depend on which wall is asked.
    const auto back = other.Intersects(base);
    ASSERT_TRUE(back.has_value());
    EXPECT_NEAR(back->x, r->x, 1e-12);
    EXPECT_NEAR(back->y, r->y, 1e-12);
  }
}

// Only the main axis counts: for (4, 9) on the first wall the result is 4 - 1 = 3, whatever y is.
// Being unsigned, it cannot tell a point 0.01 before P1 from one 0.01 after it. With equal
// extents, x is the main axis.
TEST(WallDisToP1, MainAxisUnsigned) {
  const struct {
    const char* name;
    Point p1, p2, p;
    double want;
  } cases[] = {
      {"along x", XY(1, 1), XY(11, 2), XY(4, 9), 3},
      {"just before P1", XY(1, 1), XY(11, 2), XY(0.99, 1), 0.01},
      {"along y", XY(1, 1), XY(2, 11), XY(9, 5), 4},
      {"diagonal counts along x", XY(0, 0), XY(5, -5), XY(2, -3), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(NewWall(0, c.p1, c.p2, 0).DisToP1(c.p), c.want, 1e-12);
  }
}

// The ends are sorted along the main axis whatever way the walls were drawn, and the outer two are
// returned as they are, so the result of the 0.05 row is slightly slanted. A gap of 0.15 between
// the ends still merges.
TEST(WallRemoveRepeat, MergesWallsOnOneLine) {
  const struct {
    const char* name;
    Point a1, a2, b1, b2;
    std::optional<std::pair<Point, Point>> want;
  } cases[] = {
      {"overlapping", XY(0, 0), XY(5, 0), XY(3, 0), XY(8, 0),
       std::pair{XY(0, 0), XY(8, 0)}},
      {"opposite directions", XY(0, 0), XY(5, 0), XY(8, 0), XY(5.15, 0),
       std::pair{XY(0, 0), XY(8, 0)}},
      {"vertical, sorted by y", XY(0, 5), XY(0, 0), XY(0, 4), XY(0, 9),
       std::pair{XY(0, 0), XY(0, 9)}},
      {"parallel 0.05 apart", XY(0, 0), XY(5, 0), XY(3, 0.05), XY(8, 0.05),
       std::pair{XY(0, 0), XY(8, 0.05)}},
      {"parallel 0.2 apart", XY(0, 0), XY(5, 0), XY(3, 0.2), XY(8, 0.2),
       std::nullopt},
      {"11 degrees apart", XY(0, 0), XY(5, 0), XY(0, 0), Polar(11, 5),
       std::nullopt},
      // Equal x: the ends keep their listed order, so a's P1 comes first.
      {"equal ends keep order", XY(0, 0), XY(5, 0), WithZ(0, 0, 7), XY(3, 0),
       std::pair{XY(0, 0), XY(5, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        RemoveRepeat(NewWall(0, c.a1, c.a2, 0), NewWall(1, c.b1, c.b2, 0));
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->first, c.want->first);
      EXPECT_EQ(r->second, c.want->second);
    }
  }
}

TEST(WallAreaNextWall, DirectionTiesAndWrap) {
  // Each key equals the wall's position in this list, which is how area walls are looked up by
  // key.
  const std::vector<AreaWall> walls = {
      NewAreaWall(0, XY(0, 0), XY(10, 0), 0),
      NewAreaWall(1, XY(10, 0), XY(10, 10), 0),
      NewAreaWall(2, XY(10, 10), XY(0, 10), 0),
      NewAreaWall(3, XY(0, 10), XY(0, 0), 0),
      NewAreaWall(4, XY(0, 0), Polar(140, 10), 0),
      NewAreaWall(5, XY(0, 0), Polar(230, 10), 0),
  };
  // A closed outline repeats its first point at the end, so four walls have five points and wall 3
  // runs from Points[3] to Points[4].
  WallArea square;
  square.I = 1;
  square.Points = {XY(0, 0), XY(10, 0), XY(10, 10), XY(0, 10), XY(0, 0)};
  square.Walls = {0, 1, 2, 3};
  WallArea open = square;
  open.Closed = false;
  square.Closed = true;
  const auto single = [](int64_t key, Point end) {
    WallArea a;
    a.Points = {XY(0, 0), end};
    a.Walls = {key};
    return a;
  };
  // The probe on the 140 wall is 6 of 6.43 along y but 1 of 7.66 along x, so picking the end
  // proves the y axis was used. On the 230 wall, 7 of 7.66 along y against 1 of 6.43 along x,
  // picking the start proves x.
  const WallArea a140 = single(4, Polar(140, 10));
  const WallArea a230 = single(5, Polar(230, 10));
  const struct {
    const char* name;
    const WallArea& area;
    int64_t k;
    Point p;
    int64_t want_k;
    Point want_p;
  } cases[] = {
      {"closed, back from the first", square, 0, XY(2, 0), 3, XY(0, 0)},
      {"tie goes forward", square, 0, XY(5, 0), 1, XY(10, 0)},
      {"closed, past the last", square, 3, XY(0, 1), 0, XY(0, 0)},
      {"vertical wall", square, 1, XY(10, 7), 2, XY(10, 10)},
      {"open, back from the first", open, 0, XY(2, 0), 0, XY(0, 0)},
      {"open, past the last", open, 3, XY(0, 1), 3, XY(0, 0)},
      // Nearer the end along y, nearer the start along x.
      {"140 is vertical", a140, 0, XY(-1, 6), 0, Polar(140, 10)},
      {"230 is horizontal", a230, 0, XY(-1, -7), 0, XY(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [k, p] = c.area.NextWall(walls, c.k, c.p);
    EXPECT_EQ(k, c.want_k);
    EXPECT_EQ(p, c.want_p);
  }
}

// The fixture wires OnAreas and EndPointAreas by hand, so the numbers need not describe a real
// map. The steps rewrite one entry and query the same point again, each leading the lookup to a
// different outcome.
TEST(WallGetArea, SidesAndJunctionLookup) {
  AreaWall bottom = NewAreaWall(10, XY(0, 0), XY(10, 0), 0);
  AreaWall right = NewAreaWall(11, XY(10, 0), XY(10, 10), 0);
  // Area 5 lies on side 0 of both walls and area 2 on side 1. The point (9, 1) is above bottom and
  // left of right, which is side 1 of both.
  bottom.OnAreas = {5, 2};
  right.OnAreas = {5, 2};
  // A lookup of the wall's own key would answer 9: one wall does none.
  bottom.EndPointAreas[1][10] = {9, 9};
  const AreaWall* one[] = {&bottom};
  AreaLookup r = GetArea(XY(5, 1), one);
  EXPECT_EQ(r.Area, 2);
  EXPECT_EQ(r.Ss, (std::map<int64_t, ConnectSide>{{10, 1}}));
  EXPECT_EQ(r.Ws, std::vector<const AreaWall*>{&bottom});
  bottom.EndPointAreas[1].clear();

  // Near the corner, inside both (side 1 of each): the pair under `right`
  // names area 2 on right's side 1.
  bottom.EndPointAreas[1][11] = {0, 2};
  const AreaWall* two[] = {&bottom, &right};
  r = GetArea(XY(9, 1), two);
  EXPECT_EQ(r.Area, 2);
  EXPECT_EQ(r.Ss, (std::map<int64_t, ConnectSide>{{10, 1}, {11, 1}}));
  EXPECT_EQ(r.Ws, (std::vector<const AreaWall*>{&bottom, &right}));

  // An area recorded that neither side's OnAreas holds flips the sides.
  bottom.EndPointAreas[1][11] = {0, 7};
  r = GetArea(XY(9, 1), two);
  EXPECT_EQ(r.Area, 7);
  EXPECT_EQ(r.Ss, (std::map<int64_t, ConnectSide>{{10, 0}, {11, 0}}));

  // No usable entry: the first wall's own area on the point's side.
  bottom.EndPointAreas[1][11] = {3, 0};
  // The entry for side 1 is 0, which names no area. The fallback reports just the wall it judged
  // by, so right is missing from both Ss and Ws.
  r = GetArea(XY(9, 1), two);
  EXPECT_EQ(r.Area, 2);
  EXPECT_EQ(r.Ss, (std::map<int64_t, ConnectSide>{{10, 1}}));
  EXPECT_EQ(r.Ws, std::vector<const AreaWall*>{&bottom});

  EXPECT_THROW(GetArea(XY(0, 0), std::span<const AreaWall* const>{}),
               PanicError);
}

}  // namespace
}  // namespace vek::location::wall
