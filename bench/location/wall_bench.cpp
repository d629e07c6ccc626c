// The wall model: building a floor from its feature, and the two reads that
// run for every tag position (Contains and SearchInWalls).
//
//   taskset -c 0,1 build/rel/bench/location/wall_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "internal/location/logic/wall/manager.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

using fixtures::GridOfRooms;

// A grid of rows x cols rooms of 4 m with 1 m doors.
void BM_BuildGrid(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  const Json feature = GridOfRooms(rows, cols, 4, 1);
  // Copied out in each iteration because r ends with the loop body, while the counters are set
  // after the loop.
  size_t area_walls = 0;
  for (auto _ : state) {
    Result<BuiltWalls> r = buildMapAreaWalls(feature);
    if (!r) {
      state.SkipWithError(r.error().ToString().c_str());
      return;
    }
    area_walls = r->AreaWalls.size();
    benchmark::DoNotOptimize(r);
  }
  // Two wall pieces for each side shared by neighbouring rooms, one on either side of its door: 16
  // x 17 rooms give 2\*16\*16 + 2\*17\*15 = 1022, 50 x 51 give 9998.
  state.counters["drawn_walls"] = 2 * rows * (cols - 1) + 2 * cols * (rows - 1);
  state.counters["area_walls"] = static_cast<double>(area_walls);
}
BENCHMARK(BM_BuildGrid)
    ->Args({16, 17})
    ->Args({50, 51})
    ->Unit(benchmark::kMillisecond);

// A 64-vertex outline of radius 50 m with four square holes.
Json RoundFloor() {
  Ring outline;
  for (int i = 0; i <= 64; ++i) {
    // i % 64 gives the 65th point angle 0 again, so it equals the first bit for bit and closes the
    // ring; sin(2 pi) in doubles is not exactly 0.
    const double a = 2 * std::numbers::pi * (i % 64) / 64;
    outline.push_back(XY(50 * std::cos(a), 50 * std::sin(a)));
  }
  // The outline goes first, then the 4 m holes centred at (±20, ±20). Their farthest corners are
  // about 31 m from the origin, well inside the outline.
  std::vector<Ring> bounds = {outline};
  for (const double x : {-20.0, 20.0}) {
    for (const double y : {-20.0, 20.0}) {
      bounds.push_back(fixtures::Rect(x - 2, y - 2, x + 2, y + 2));
    }
  }
  return fixtures::Feature(bounds);
}

void BM_Contains(benchmark::State& state) {
  WallManagerTable table;
  if (!table.UpdateMapWallManager(1, RoundFloor())) {
    state.SkipWithError("build failed");
    return;
  }
  const MapWallManager* m = table.getMapManager(1);
  std::mt19937 rng(1);
  // Wider than the 50 m radius, so both answers get timed: about 64% of the points fall on the
  // floor, the rest outside it or in a hole.
  std::uniform_real_distribution<double> d(-55, 55);
  std::vector<Point> points(1024);
  for (Point& p : points) p = XY(d(rng), d(rng));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division, which works only while the number of points is
    // a power of two.
    benchmark::DoNotOptimize(m->Contains(points[i++ & 1023]));
  }
}
BENCHMARK(BM_Contains);

void BM_SearchInWalls(benchmark::State& state) {
  WallManagerTable table;
  if (!table.UpdateMapWallManager(1, GridOfRooms(50, 51, 4, 1))) {
    state.SkipWithError("build failed");
    return;
  }
  const MapWallManager* m = table.getMapManager(1);
  std::mt19937 rng(2);
  // x spans the 51 columns and y the 50 rows, so moves start all over the floor.
  std::uniform_real_distribution<double> x(0, 51 * 4);
  std::uniform_real_distribution<double> y(0, 50 * 4);
  std::uniform_real_distribution<double> a(0, 2 * std::numbers::pi);
  std::vector<std::array<Point, 2>> moves(1024);
  for (auto& mv : moves) {
    mv[0] = XY(x(rng), y(rng));
    const double t = a(rng);
    // Every move is 1 m long in a random direction; one starting near the edge may end off the
    // floor.
    mv[1] = XY(mv[0].x + std::cos(t), mv[0].y + std::sin(t));
  }
  SearchResult out;
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    m->SearchInWalls(moves[i++ & 1023], out);
    found += out.Found.size();
    benchmark::DoNotOptimize(out.Found.data());
  }
  state.counters["area_walls"] =
      static_cast<double>(m->Model()->AreaWalls.size());
  // kAvgIterations divides the sum by the iterations: 3000 walls found in 1000 searches show as 3.
  state.counters["found_per_search"] = benchmark::Counter(
      static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchInWalls);

}  // namespace
}  // namespace vek::location::wall
