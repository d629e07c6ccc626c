// QueryInFences per tag position: one map with 100 enabled fences
// (rectangles and 32-vertex polygons of 5-20 m over 200 m x 200 m, a third
// with a leave buffer of 1 m) and 1,000 uids moving in small steps, queried
// in turn. Reports the mean and p99 of one query and the heap allocations
// per query (every operator new of the measuring thread is counted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/testing/alloc_count.h"
#include "internal/fence/logic/fence_index.h"

namespace vek::fence {
namespace {

constexpr int kFences = 100;
constexpr int kUids = 1000;
constexpr double kSide = 200;

// Even i gives a rectangle, odd i a 32-vertex ellipse inscribed in the same w by h box. The corner
// is at most kSide - 20 and a side at most 20, so shapes stay inside the area.
Polygon Shape(std::mt19937& rng, int i) {
  std::uniform_real_distribution<double> size(5, 20);
  std::uniform_real_distribution<double> at(0, kSide - 20);
  const double x = at(rng);
  const double y = at(rng);
  const double w = size(rng);
  const double h = size(rng);
  if (i % 2 == 0) return {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}};
  Ring ring;
  for (int k = 0; k < 32; ++k) {
    // k = 0 gives (x + w, y + h / 2) and k = 8 the top middle; the first vertex is not repeated at
    // the end.
    const double a = 2 * std::numbers::pi * k / 32;
    ring.push_back(
        {x + w / 2 + w / 2 * std::cos(a), y + h / 2 + h / 2 * std::sin(a)});
  }
  return {ring};
}

struct Walker {
  std::string uid;
  double x, y, dx, dy;
};

void BM_QueryInFences(benchmark::State& state) {
  // The fixed seed gives repeated runs of one build the same fences and walks.
  std::mt19937 rng(42);
  FenceIndex index;
  index.UpdateOrCreateMap(1, "bench");
  std::vector<FenceDataPtr> entries;
  for (int i = 0; i < kFences; ++i) {
    Fence f;
    f.id = static_cast<uint32_t>(i + 1);
    f.map_id = 1;
    f.param.name = "fence " + std::to_string(i);
    f.param.properties.enable = true;
    f.param.properties.bounds = Shape(rng, i);
    f.param.properties.leave_buffer = i % 3 == 0 ? 1 : 0;
    entries.push_back(NewFenceData(f));
  }
  index.AddOrUpdateFences(1, entries);

  std::uniform_real_distribution<double> at(0, kSide);
  std::uniform_real_distribution<double> step(-0.3, 0.3);
  std::vector<Walker> walkers;
  for (int i = 0; i < kUids; ++i) {
    walkers.push_back(
        {"tag" + std::to_string(i), at(rng), at(rng), step(rng), step(rng)});
  }
  std::vector<double> pos(3, 0);
  std::vector<int64_t> samples;
  // Reserved before the allocation count starts, so that storing samples adds nothing to it.
  samples.reserve(1 << 20);
  size_t turn = 0;
  int64_t found = 0;
  const int64_t allocs_before = ::vek::testing::ThreadAllocations();
  for (auto _ : state) {
    Walker& w = walkers[turn];
    // Taking turns means a uid comes back only after the other 999 have been queried.
    turn = turn + 1 == walkers.size() ? 0 : turn + 1;
    w.x = std::clamp(w.x + w.dx, 0.0, kSide);
    w.y = std::clamp(w.y + w.dy, 0.0, kSide);
    // Clamping lands exactly on the border, so comparing doubles with == works: 199.9 + 0.3
    // becomes 200, and the next step leads back to 199.7.
    if (w.x == 0 || w.x == kSide) w.dx = -w.dx;
    if (w.y == 0 || w.y == kSide) w.dy = -w.dy;
    pos[0] = w.x;
    pos[1] = w.y;
    // Only the query lies between the two clock reads; moving the walker does not count towards
    // the mean or p99.
    const auto t0 = std::chrono::steady_clock::now();
    QueryInFencesOutput out = index.QueryInFences(w.uid, 1, pos);
    const auto t1 = std::chrono::steady_clock::now();
    found += static_cast<int64_t>(out.Fences().size());
    benchmark::DoNotOptimize(out);
    // Stops sampling at the reserved capacity, because growing the vector would allocate inside
    // the counted loop.
    if (samples.size() < samples.capacity()) {
      samples.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0)
              .count());
    }
  }
  const int64_t allocs = ::vek::testing::ThreadAllocations() - allocs_before;
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // For 1000 samples this picks index 990 of the sorted list; the index stays below the size for
    // any non-empty list.
    state.counters["p99_ns"] =
        static_cast<double>(samples[samples.size() * 99 / 100]);
    int64_t sum = 0;
    for (int64_t s : samples) sum += s;
    state.counters["mean_ns"] =
        static_cast<double>(sum) / static_cast<double>(samples.size());
  }
  // These averages cover every iteration, while the mean and p99 cover only the stored samples.
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_query"] = static_cast<double>(allocs) / n;
  state.counters["fences_per_query"] = static_cast<double>(found) / n;
}
BENCHMARK(BM_QueryInFences);

}  // namespace
}  // namespace vek::fence
