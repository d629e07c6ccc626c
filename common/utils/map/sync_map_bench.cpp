// Load hit/miss and LoadOrStore on 1-8 threads, against a shared_mutex map.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/utils/map/sync_map.h"

namespace {

constexpr int64_t kKeys = 1024;

// The baseline for comparison: even a hit takes the mutex, in shared mode.
struct SharedMutexMap {
  std::shared_mutex mu;
  std::unordered_map<int64_t, int64_t> m;
  std::pair<int64_t, bool> Load(int64_t k) {
    std::shared_lock l(mu);
    auto it = m.find(k);
    return it == m.end() ? std::pair<int64_t, bool>{0, false}
                         : std::pair{it->second, true};
  }
  std::pair<int64_t, bool> LoadOrStore(int64_t k, int64_t v) {
    {
      std::shared_lock l(mu);
      if (auto it = m.find(k); it != m.end()) return {it->second, true};
    }
    // Another thread may add k between the two locks. try_emplace then keeps that thread's value,
    // and fresh is false, so the result still reports it as loaded.
    std::unique_lock l(mu);
    auto [it, fresh] = m.try_emplace(k, v);
    return {it->second, !fresh};
  }
};

// Built once by whichever thread arrives first and shared by the Map benchmarks, none of which
// adds or deletes a key.
vek::Map<int64_t, int64_t>& Filled() {
  static auto* m = [] {
    auto* m = new vek::Map<int64_t, int64_t>;
    for (int64_t i = 0; i < kKeys; ++i) m->Store(i, i);
    // The stores leave all keys in the dirty table. Without this walk, lookups would take the
    // mutex until 1024 misses had promoted it.
    m->Range([](int64_t, int64_t) { return true; });  // promote
    return m;
  }();
  return *m;
}

SharedMutexMap& FilledShared() {
  static auto* m = [] {
    auto* m = new SharedMutexMap;
    for (int64_t i = 0; i < kKeys; ++i) m->m[i] = i;
    return m;
  }();
  return *m;
}

void BM_MapLoadHit(benchmark::State& s) {
  auto& m = Filled();
  int64_t i = s.thread_index();
  for (auto _ : s) benchmark::DoNotOptimize(m.Load(i++ % kKeys));
}
void BM_MapLoadMiss(benchmark::State& s) {
  auto& m = Filled();
  // Keys from 1024 up were never stored, so every lookup misses. The snapshot is not amended, so a
  // miss takes no mutex.
  int64_t i = kKeys + s.thread_index();
  for (auto _ : s) benchmark::DoNotOptimize(m.Load(i++));
}
void BM_MapLoadOrStoreHit(benchmark::State& s) {
  auto& m = Filled();
  int64_t i = s.thread_index();
  // The key is always present, so the factory never runs.
  for (auto _ : s)
    benchmark::DoNotOptimize(
        m.LoadOrStore(i++ % kKeys, [] { return int64_t{1}; }));
}
void BM_SharedMutexLoadHit(benchmark::State& s) {
  auto& m = FilledShared();
  int64_t i = s.thread_index();
  for (auto _ : s) benchmark::DoNotOptimize(m.Load(i++ % kKeys));
}
void BM_SharedMutexLoadMiss(benchmark::State& s) {
  auto& m = FilledShared();
  int64_t i = kKeys + s.thread_index();
  for (auto _ : s) benchmark::DoNotOptimize(m.Load(i++));
}
void BM_SharedMutexLoadOrStoreHit(benchmark::State& s) {
  auto& m = FilledShared();
  int64_t i = s.thread_index();
  for (auto _ : s) benchmark::DoNotOptimize(m.LoadOrStore(i++ % kKeys, 1));
}

// Runs with 1, 2, 4 and 8 threads.
BENCHMARK(BM_MapLoadHit)->ThreadRange(1, 8);
BENCHMARK(BM_MapLoadMiss)->ThreadRange(1, 8);
BENCHMARK(BM_MapLoadOrStoreHit)->ThreadRange(1, 8);
BENCHMARK(BM_SharedMutexLoadHit)->ThreadRange(1, 8);
BENCHMARK(BM_SharedMutexLoadMiss)->ThreadRange(1, 8);
BENCHMARK(BM_SharedMutexLoadOrStoreHit)->ThreadRange(1, 8);

}  // namespace
