/*
 * Checks the managers from a single thread: no model yet, a first install, builds that fail, a
 * model switched off, and the reach of the wall search. A room ten units wide with a square hole
 * and one drawn wall is the common model. Each test makes its own table, so versions start afresh
 * and the process-wide table is not touched.
 */
#include "internal/location/logic/wall/manager.h"

#include <gtest/gtest.h>

#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

using fixtures::Feature;
using fixtures::Rect;

// The hole spans 4 to 6 on both axes; the drawn wall stands at x = 2 from y = 1 to y = 9, touching
// neither outline nor hole.
const Json kRoomWithHole = Feature({Rect(0, 0, 10, 10), Rect(4, 4, 6, 6)},
                                   {{{XY(2, 1), XY(2, 9)}, {}}});

TEST(WallManagers, NoneBeforeTheFirstInstall) {
  WallManagerTable table;
  EXPECT_EQ(table.getMapManager(7), nullptr);
  const ContainsResult c = Contains(table.getMapManager(7), XY(5, 5));
  EXPECT_FALSE(c.Inside);
  EXPECT_EQ(c.Version, 0u);
  const Point move[] = {XY(0, 0), XY(10, 10)};
  const SearchResult s = SearchInWalls(nullptr, move);
  EXPECT_TRUE(s.Found.empty());
  EXPECT_TRUE(s.Model->AreaWalls.empty());
  EXPECT_TRUE(s.Model->Areas.empty());
  EXPECT_EQ(s.Version, 0u);
}

TEST(WallManagers, InstallsSwitchOffAndFailedBuilds) {
  WallManagerTable table;
  ASSERT_TRUE(table.UpdateMapWallManager(3, kRoomWithHole).has_value());
  MapWallManager* m = table.getMapManager(3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MapId(), 3u);
  EXPECT_TRUE(m->Enable());
  EXPECT_EQ(m->Contains(XY(1, 1)).Version, 1u);
  EXPECT_EQ(table.getMapManager(4), nullptr);

  // Strict containment in the outline minus the hole.
  const struct {
    Point p;
    bool inside;
  } points[] = {
      {XY(1, 1), true},        {XY(0, 5), false},     {XY(10, 10), false},
      {XY(5, 5), false},       {XY(4, 5), false},     {XY(3.9, 5), true},
      {XY(5, -0.0005), false}, {XY(5, 0.0005), true},
  };
  // (4, 5) lies on the hole's edge and (10, 10) on a corner, so both are outside. So is (5,
  // -0.0005): the index margin of 0.001 plays no part in containment.
  for (const auto& c : points) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
    EXPECT_EQ(m->Contains(c.p).Inside, c.inside);
  }

  // A wall outside the boundary: the error comes back, the model stays.
  const Status failed = table.UpdateMapWallManager(
      3, Feature({Rect(0, 0, 10, 10)}, {{{XY(5, 5), XY(5, 11)}, {}}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, Code::kInvalidParameter);
  EXPECT_EQ(m->Contains(XY(1, 1)).Version, 1u);
  EXPECT_TRUE(m->Contains(XY(1, 1)).Inside);
  EXPECT_TRUE(m->Enable());
  // A failed first build makes no manager.
  EXPECT_FALSE(
      table
          .UpdateMapWallManager(
              9, Feature({Rect(0, 0, 1, 1)}, {{{XY(0, 0), XY(5, 5)}, {}}}))
          .has_value());
  EXPECT_EQ(table.getMapManager(9), nullptr);

  // Switched off: a new, empty model.
  ASSERT_TRUE(
      table.UpdateMapWallManager(3, Feature({Rect(0, 0, 10, 10)}, {}, false))
          .has_value());
  EXPECT_EQ(table.getMapManager(3), m);
  EXPECT_FALSE(m->Enable());
  // The version is 2, not 3, because the failed build took no number. The bounds are gone too, so
  // a point that was inside is now outside.
  const ContainsResult c = m->Contains(XY(1, 1));
  EXPECT_FALSE(c.Inside);
  EXPECT_EQ(c.Version, 2u);
  EXPECT_TRUE(m->Model()->Bounds.empty());
  EXPECT_TRUE(m->Model()->AreaWalls.empty());
}

TEST(WallManagers, SearchFindsWallsByTheirWidenedBoxes) {
  WallManagerTable table;
  ASSERT_TRUE(table.UpdateMapWallManager(1, kRoomWithHole).has_value());
  const MapWallManager* m = table.getMapManager(1);
  // Counts only walls lying on the top side, since a search may return others as well.
  const auto top_of = [](const SearchResult& s) {
    int n = 0;
    for (const AreaWall* w : s.Found) {
      if (w->P1.y == 10 && w->P2.y == 10) ++n;
    }
    return n;
  };
  const struct {
    const char* name;
    Point from, to;
    int top_walls;
  } cases[] = {
      {"within the margin", XY(5, 10.0008), XY(5.5, 10.6), 1},
      {"beyond the margin", XY(5, 10.0015), XY(5.5, 10.6), 0},
      {"crossing", XY(5, 9.5), XY(5, 10.5), 1},
  };
  // The top wall's box ends at y = 10.001: a move whose lowest y is 10.0008 still meets it, one
  // starting at 10.0015 does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Point move[] = {c.from, c.to};
    const SearchResult s = m->SearchInWalls(move);
    EXPECT_EQ(top_of(s), c.top_walls);
    EXPECT_EQ(s.Version, 1u);
    EXPECT_EQ(s.Model->Version, 1u);
    for (const AreaWall* w : s.Found) {
      EXPECT_GE(w, s.Model->AreaWalls.data());
      EXPECT_LT(w, s.Model->AreaWalls.data() + s.Model->AreaWalls.size());
    }
  }
  // A move along the drawn wall finds it and nothing of the far side.
  const Point along[] = {XY(2, 3), XY(2, 4)};
  // The drawn wall's box covers x from 1.999 to 2.001, while those of the upright sides at x = 0
  // and x = 4 end at 0.001 and start at 3.999.
  const SearchResult s = m->SearchInWalls(along);
  ASSERT_EQ(s.Found.size(), 1u);
  EXPECT_EQ(s.Found[0]->P1.x, 2);
}

}  // namespace
}  // namespace vek::location::wall
