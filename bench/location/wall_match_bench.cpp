// Wall matching of one tag position (processBoundaryConstraints) on floors
// of 4 m rooms with 1 m doors, a pillar in the first room: a move crossing
// no wall, through one wall beyond its threshold, through a door past a
// free wall end (gate) and around the pillar's corner. Each case moves one
// tag back and forth between the same two points; every call is timed on
// its own and the median and 99th percentile are reported.
//
//   taskset -c 0 build/rel/bench/location/wall_match_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/location/logic/wall/match.h"
#include "internal/location/logic/wall/testing/features.h"

namespace vek::location::wall {
namespace {

struct Move {
  const char* name;
  std::vector<double> a, b;
  size_t route_points;  // of a call, to check the case is what it says
};

const Move kMoves[] = {
    {"no_wall", {0.8, 0.8, 1}, {1.2, 3.2, 1}, 1},
    {"one_wall", {3.2, 0.8, 1}, {4.8, 0.8, 1}, 2},
    {"gate", {3.5, 1.4, 1}, {4.3, 1.4, 1}, 4},
    {"corner", {1.4, 2.3, 1}, {1.7, 2.6, 1}, 4},
};

// rows x cols rooms with a 1 m square pillar in the middle of room (0, 0).
Json Floor(int rows, int cols) {
  Json f = fixtures::GridOfRooms(rows, cols, 4, 1);
  f["bounds"].push_back(Json::array(
      {{1.5, 1.5}, {2.5, 1.5}, {2.5, 2.5}, {1.5, 2.5}, {1.5, 1.5}}));
  return f;
}

void BM_Match(benchmark::State& state) {
  const Move& move = kMoves[state.range(0)];
  const int side = static_cast<int>(state.range(1));
  WallManagerTable table;
  if (!table.UpdateMapWallManager(1, Floor(side, side + 1))) {
    state.SkipWithError("build failed");
    return;
  }
  SystemClock clock;
  WallMatcher matcher(table, clock);
  const Json data = {{"cnt", 1}, {"posVar", {0.1, 0.1, 0.1}}};
  const auto call = [&](const std::vector<double>& p) {
    return matcher.processBoundaryConstraints(Context(), "bench", 1, p, data);
  };
  call(move.a);  // placed: "enter area"
  for (const auto* p : {&move.b, &move.a}) {
    const auto route = call(*p);
    if (route.size() != move.route_points) {
      state.SkipWithError(
          ("unexpected route of " + std::to_string(route.size()) + " points")
              .c_str());
      return;
    }
  }
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  bool to_b = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto route = call(to_b ? move.b : move.a);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(route);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    to_b = !to_b;
  }
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
  state.counters["area_walls"] =
      static_cast<double>(table.getMapManager(1)->Model()->AreaWalls.size());
  state.SetLabel(move.name);
}
// Floors of 7 x 8 rooms (about 200 area walls) and 50 x 51 rooms (about
// 10,000).
BENCHMARK(BM_Match)
    ->ArgsProduct({{0, 1, 2, 3}, {7, 50}})
    ->Iterations(50000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vek::location::wall
