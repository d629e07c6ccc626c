// Throughput of the in-memory store on 1 and 8 threads over distinct keys
// (1e5 keys per thread), with and without expiry, and the sweeper's cost for
// a million expiring keys. Rates are wall-clock totals over all threads, so
// the 8-thread figures show how the store scales. The store runs its real
// sweeper, as in the program, so the event queue is drained every second.
//
// Every thread does the same work in both rows of an operation: keys of its
// own that no earlier row touched, and a fixed number of passes over them
// (so set-if-absent takes each key once and finds it held nine times,
// whatever the thread count).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

constexpr size_t kKeysPerThread = 100'000;
constexpr size_t kPasses = 10;
constexpr int64_t kIterations = kPasses * kKeysPerThread;

struct Shared {
  FakeClock clock;
  std::shared_ptr<AdapterMemory> store = AdapterMemory::Create(clock, true);
};

// prefix + n, built by appending (g++ 12 warns falsely on "lit" + string).
std::string Numbered(const std::string& prefix, size_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

Shared& S() {
  static Shared* s = new Shared();
  return *s;
}

// The thread's own `count` keys: prefix, the row's thread count, and a
// number unique to the thread (so no row meets the keys of an earlier one).
std::vector<std::string> SliceKeys(const benchmark::State& state,
                                   const std::string& prefix, size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  const std::string row = Numbered(prefix, state.threads()) + ":";
  const size_t base = static_cast<size_t>(state.thread_index()) * count;
  for (size_t i = 0; i < count; ++i) keys.push_back(Numbered(row, base + i));
  return keys;
}

// Runs `op(store, ctx, key, n)` over the thread's keys round-robin, n
// counting the thread's iterations; `fill` runs once per key before the
// timed loop.
template <typename Fill, typename Op>
void Run(benchmark::State& state, const std::string& prefix, Fill fill, Op op,
         size_t count = kKeysPerThread) {
  Shared& s = S();
  Context ctx;
  const std::vector<std::string> keys = SliceKeys(state, prefix, count);
  for (const std::string& k : keys) fill(*s.store, ctx, k);
  size_t i = 0, n = 0;
  for (auto _ : state) {
    op(*s.store, ctx, keys[i], n++);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void NoFill(AdapterMemory&, const Context&, const std::string&) {}

Duration ExpiryArg(const benchmark::State& state) {
  return state.range(0) ? Duration(std::chrono::seconds(60)) : Duration(0);
}

// Overwrites existing keys.
void BM_Set(benchmark::State& state) {
  const Duration d = ExpiryArg(state);
  auto set = [&](AdapterMemory& m, const Context& ctx, const std::string& k) {
    (void)m.Set(ctx, k, 1, d);
  };
  Run(state, "set:", set,
      [&](AdapterMemory& m, const Context& ctx, const std::string& k, size_t) {
        benchmark::DoNotOptimize(m.Set(ctx, k, 1, d));
      });
}
void BM_Get(benchmark::State& state) {
  Run(
      state, "get:",
      [](AdapterMemory& m, const Context& ctx, const std::string& k) {
        (void)m.Set(ctx, k, "value", Duration(0));
      },
      [](AdapterMemory& m, const Context& ctx, const std::string& k, size_t) {
        benchmark::DoNotOptimize(m.Get(ctx, k));
      });
}
// First pass takes each key, later passes find it held (the lock pattern).
void BM_SetIfNotExist(benchmark::State& state) {
  Run(state, "nx:", NoFill,
      [](AdapterMemory& m, const Context& ctx, const std::string& k, size_t) {
        benchmark::DoNotOptimize(
            m.SetIfNotExist(ctx, k, 1, std::chrono::seconds(60)));
      });
}
void BM_Incr(benchmark::State& state) {
  Run(
      state, "incr:",
      [](AdapterMemory& m, const Context& ctx, const std::string& k) {
        (void)m.Incr(ctx, k);
      },
      [](AdapterMemory& m, const Context& ctx, const std::string& k, size_t) {
        benchmark::DoNotOptimize(m.Incr(ctx, k));
      });
}
void BM_HSet(benchmark::State& state) {
  const std::map<std::string, Var> fields{{"f", 1}};
  Run(
      state, "hset:",
      [&](AdapterMemory& m, const Context& ctx, const std::string& k) {
        (void)m.HSet(ctx, k, fields);
      },
      [&](AdapterMemory& m, const Context& ctx, const std::string& k, size_t) {
        benchmark::DoNotOptimize(m.HSet(ctx, k, fields));
      });
}
// One ZAdd that moves a member to a new score and one full ZRange by score
// per iteration, on sets that hold 16 members throughout (1e4 sets per
// thread).
void BM_ZAddZRange(benchmark::State& state) {
  constexpr size_t kSets = 10'000;
  std::vector<Var> members;
  for (int m = 0; m < 16; ++m) members.emplace_back(Numbered("m", m));
  ZRangeOptions by_score;
  by_score.by_score = true;
  const std::vector<ZRangeOptions> opts{by_score};
  Run(
      state, "z:",
      [&](AdapterMemory& m, const Context& ctx, const std::string& k) {
        for (int i = 0; i < 16; ++i)
          (void)m.ZAdd(ctx, k, nullptr, members[i], i, {});
      },
      [&](AdapterMemory& m, const Context& ctx, const std::string& k,
          size_t n) {
        (void)m.ZAdd(ctx, k, nullptr, members[(n / kSets) & 15],
                     static_cast<double>(n & 1023), {});
        benchmark::DoNotOptimize(m.ZRange(ctx, k, "-inf", "+inf", opts));
      },
      kSets);
}

#define VEK_STORE_ROWS(bm) \
  bm->Threads(1)->Threads(8)->Iterations(kIterations)->UseRealTime()
VEK_STORE_ROWS(BENCHMARK(BM_Set)->Arg(0)->Arg(1));
VEK_STORE_ROWS(BENCHMARK(BM_Get));
VEK_STORE_ROWS(BENCHMARK(BM_SetIfNotExist));
VEK_STORE_ROWS(BENCHMARK(BM_Incr));
VEK_STORE_ROWS(BENCHMARK(BM_HSet));
VEK_STORE_ROWS(BENCHMARK(BM_ZAddZRange));

std::vector<std::string> NumberedKeys(const char* prefix, int n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) keys.push_back(Numbered(prefix, i));
  return keys;
}

// One sweep that files state.range(0) events whose keys are already due, and
// deletes them (a sweeper that ran late).
void BM_SweepExpiring(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = NumberedKeys("e", n);
  for (auto _ : state) {
    state.PauseTiming();
    FakeClock clock;
    auto store = AdapterMemory::Create(clock, false);
    Context ctx;
    for (int i = 0; i < n; ++i)
      (void)store->Set(ctx, keys[i], i, std::chrono::seconds(1));
    clock.Advance(std::chrono::seconds(3));
    state.ResumeTiming();
    store->SweepOnce();
    benchmark::DoNotOptimize(store->FiledKeys());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SweepExpiring)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The sweeper's cost for one second of a steady state in which
// state.range(0) keys fall due and as many new expiring keys are written:
// the timed run files the new events and deletes the due keys.
void BM_SweepSteadySecond(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> old_keys = NumberedKeys("old", n);
  const std::vector<std::string> new_keys = NumberedKeys("new", n);
  for (auto _ : state) {
    state.PauseTiming();
    FakeClock clock;
    auto store = AdapterMemory::Create(clock, false);
    Context ctx;
    for (int i = 0; i < n; ++i)
      (void)store->Set(ctx, old_keys[i], i, std::chrono::seconds(1));
    store->SweepOnce();  // files them
    for (int i = 0; i < n; ++i)
      (void)store->Set(ctx, new_keys[i], i, std::chrono::seconds(60));
    clock.Advance(std::chrono::seconds(3));
    state.ResumeTiming();
    store->SweepOnce();
    benchmark::DoNotOptimize(store->FiledKeys());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SweepSteadySecond)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace vek::cache
