// AddTask throughput, and batch latency when messages arrive at 1e5 per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/utils/executor/executor.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_AddTask(benchmark::State& s) {
  static vek::Executor<int64_t>* e = nullptr;
  if (s.thread_index() == 0) {
    e = new vek::Executor<int64_t>(
        10000, [](std::vector<int64_t> b) { benchmark::DoNotOptimize(b); });
    e->Start();
  }
  int64_t i = 0;
  for (auto _ : s) e->AddTask(i++);
  s.SetItemsProcessed(s.iterations());
  if (s.thread_index() == 0) {
    delete e;
    e = nullptr;
  }
}
BENCHMARK(BM_AddTask)->ThreadRange(1, 8)->UseRealTime();

// Each message carries its enqueue time; the handler records the age of the
// oldest message of each batch. Reported: mean batch latency in microseconds.
void BM_BatchLatencyAt1e5PerSec(benchmark::State& s) {
  std::atomic<int64_t> total_ns{0}, batches{0};
  vek::Executor<Clock::time_point> e(0, [&](std::vector<Clock::time_point> b) {
    total_ns += (Clock::now() - b.front()).count();
    batches++;
  });
  e.Start();
  const auto period = std::chrono::microseconds(10);
  auto next = Clock::now();
  for (auto _ : s) {
    while (Clock::now() < next) {
    }
    e.AddTask(Clock::now());
    next += period;
  }
  s.SetItemsProcessed(s.iterations());
  if (batches.load() > 0) {
    s.counters["batch_latency_us"] =
        static_cast<double>(total_ns.load()) / batches.load() / 1000.0;
    s.counters["msgs_per_batch"] =
        static_cast<double>(s.iterations()) / batches.load();
  }
}
BENCHMARK(BM_BatchLatencyAt1e5PerSec)->UseRealTime();

}  // namespace
