// Throughput of the in-memory store on 1 and 8 threads over distinct keys,
// with and without expiry, and the sweeper's cost for a second's worth of
// expiring keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

constexpr int kKeys = 100'000;

struct Shared {
  FakeClock clock;
  std::shared_ptr<AdapterMemory> store = AdapterMemory::Create(clock, false);
  std::vector<std::string> keys;
  Shared() {
    keys.reserve(kKeys * 8);
    for (int i = 0; i < kKeys * 8; ++i)
      keys.push_back("key:" + std::to_string(i));
  }
};

Shared& S() {
  static Shared* s = new Shared();
  return *s;
}

// Each thread works on its own slice of keys.
template <typename Op>
void Run(benchmark::State& state, Op op) {
  Shared& s = S();
  Context ctx;
  const size_t base = static_cast<size_t>(state.thread_index()) * kKeys;
  size_t i = 0;
  for (auto _ : state) {
    op(s, ctx, s.keys[base + (i++ % kKeys)]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Set(benchmark::State& state) {
  Duration d = state.range(0) ? std::chrono::seconds(60) : Duration(0);
  Run(state, [&](Shared& s, const Context& ctx, const std::string& k) {
    benchmark::DoNotOptimize(s.store->Set(ctx, k, 1, d));
  });
}
void BM_Get(benchmark::State& state) {
  Run(state, [](Shared& s, const Context& ctx, const std::string& k) {
    benchmark::DoNotOptimize(s.store->Get(ctx, k));
  });
}
void BM_SetIfNotExist(benchmark::State& state) {
  Run(state, [](Shared& s, const Context& ctx, const std::string& k) {
    benchmark::DoNotOptimize(
        s.store->SetIfNotExist(ctx, k, 1, std::chrono::seconds(60)));
  });
}
void BM_Incr(benchmark::State& state) {
  Run(state, [](Shared& s, const Context& ctx, const std::string& k) {
    benchmark::DoNotOptimize(s.store->Incr(ctx, "n" + k));
  });
}
void BM_HSet(benchmark::State& state) {
  Run(state, [](Shared& s, const Context& ctx, const std::string& k) {
    benchmark::DoNotOptimize(s.store->HSet(ctx, "h" + k, {{"f", 1}}));
  });
}
void BM_ZAddZRange(benchmark::State& state) {
  ZRangeOptions by_score;
  by_score.by_score = true;
  double score = 0;
  Run(state, [&](Shared& s, const Context& ctx, const std::string& k) {
    const std::string key = "z" + std::to_string(k.size() % 64);
    (void)s.store->ZAdd(ctx, key + k.substr(0, 6), nullptr, k, score += 1, {});
    benchmark::DoNotOptimize(s.store->ZRange(ctx, key, "0", "10", {by_score}));
  });
}

BENCHMARK(BM_Set)->Arg(0)->Arg(1)->Threads(1)->Threads(8);
BENCHMARK(BM_Get)->Threads(1)->Threads(8);
BENCHMARK(BM_SetIfNotExist)->Threads(1)->Threads(8);
BENCHMARK(BM_Incr)->Threads(1)->Threads(8);
BENCHMARK(BM_HSet)->Threads(1)->Threads(8);
BENCHMARK(BM_ZAddZRange)->Threads(1)->Threads(8);

// One sweep that files and deletes state.range(0) keys all due at once.
void BM_SweepExpiring(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    FakeClock clock;
    auto store = AdapterMemory::Create(clock, false);
    Context ctx;
    for (int i = 0; i < n; ++i)
      (void)store->Set(ctx, "e" + std::to_string(i), i,
                       std::chrono::seconds(1));
    clock.Advance(std::chrono::seconds(3));
    state.ResumeTiming();
    store->SweepOnce();
    benchmark::DoNotOptimize(store->FiledKeys());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SweepExpiring)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace vek::cache
