// LoadCacheMapByAreaId as the position pipeline calls it for every tag
// position: cache hits from 8 threads at once over a handful of area ids.
// Reported: time per call and allocs_per_call, the heap allocations a hit
// makes (counted by operator new, per thread).
//
//   cmake --build build/release --target area_cache_bench
//   taskset -c 0,1 build/release/bench/space_map/area_cache_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/testing/alloc_count.h"
#include "internal/space_map/logic/testing_env.h"

namespace vek::space_map {
namespace {

constexpr uint32_t kAreas = 8;

testing::MapEnv& Env() {
  static testing::MapEnv* env = [] {
    auto* e = new testing::MapEnv();
    if (!e->svc().Init(e->ctx())) std::abort();
    for (uint32_t i = 0; i < kAreas; ++i) {
      AddOrUpdateSpaceMapInput in;
      in.param.name = "floor";
      in.param.area_id = 100 + i;
      in.param.properties = {
          {"height", 3.0 * i},
          {"lngLat",
           {{10, 50.0001}, {10.0001, 50.0001}, {10.0001, 50}, {10, 50}}}};
      if (!e->svc().AddOrUpdate(e->ctx(), in)) std::abort();
    }
    // Warm the cache.
    for (uint32_t i = 0; i < kAreas; ++i) {
      (void)e->svc().LoadCacheMapByAreaId(e->ctx(), {100 + i});
    }
    return e;
  }();
  return *env;
}

void BM_LoadCacheMapByAreaIdHit(benchmark::State& state) {
  testing::MapEnv& env = Env();
  ISpaceMap& maps = env.svc();
  const Context& ctx = env.ctx();
  uint32_t i = static_cast<uint32_t>(state.thread_index());
  const int64_t before = ::vek::testing::ThreadAllocations();
  for (auto _ : state) {
    auto out = maps.LoadCacheMapByAreaId(ctx, {100 + (i++ % kAreas)});
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(::vek::testing::ThreadAllocations() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadCacheMapByAreaIdHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vek::space_map
