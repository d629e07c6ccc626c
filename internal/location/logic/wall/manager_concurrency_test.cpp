#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/location/logic/wall/manager.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

using fixtures::Feature;
using fixtures::Rect;

// Invariant: every answer comes from one whole model. Installs alternate a
// small room (odd versions) and a large one (even versions), so a point of
// the large room only is inside exactly when the version is even, and the
// walls found, the model handed out and the version always agree.
TEST(WallManagersConcurrency, ReadersSeeWholeModelsWhileInstallsRun) {
  WallManagerTable table;
  const Json small =
      Feature({Rect(0, 0, 10, 10)}, {{{XY(5, 0), XY(5, 10)}, {}}});
  const Json large =
      Feature({Rect(0, 0, 20, 20)}, {{{XY(5, 0), XY(5, 20)}, {}}});
  const BuiltWalls small_walls = *buildMapAreaWalls(small);
  const BuiltWalls large_walls = *buildMapAreaWalls(large);
  ASSERT_TRUE(table.UpdateMapWallManager(5, small).has_value());
  MapWallManager* m = table.getMapManager(5);
  constexpr int kInstalls = 200;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      SearchResult s;
      const Point move[] = {XY(4, 15), XY(6, 15)};
      while (!done.load()) {
        const ContainsResult c = Contains(table.getMapManager(5), XY(15, 15));
        if (c.Inside != (c.Version % 2 == 0)) faults++;
        m->SearchInWalls(move, s);
        const bool even = s.Version % 2 == 0;
        const size_t want =
            even ? large_walls.AreaWalls.size() : small_walls.AreaWalls.size();
        if (s.Model->Version != s.Version ||
            s.Model->AreaWalls.size() != want ||
            s.Found.size() != (even ? 1u : 0u)) {
          faults++;
        }
        for (const AreaWall* w : s.Found) {
          if (w != &s.Model->AreaWalls[static_cast<size_t>(w->I)]) faults++;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 2; i <= kInstalls + 1; ++i) {
      const Status st =
          table.UpdateMapWallManager(5, i % 2 == 0 ? large : small);
      if (!st.has_value()) faults++;
    }
    done.store(true);
  });
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(m->Contains(XY(1, 1)).Version,
            static_cast<uint32_t>(kInstalls + 1));
}

}  // namespace
}  // namespace vek::location::wall
