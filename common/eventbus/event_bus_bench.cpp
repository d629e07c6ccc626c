// Publish with one synchronous and one asynchronous handler (events/s).
#include <benchmark/benchmark.h>

#include <atomic>

#include "common/eventbus/event_bus.h"

namespace {

void BM_PublishSyncAndAsync(benchmark::State& s) {
  std::atomic<int64_t> async_done{0};
  int64_t sync_done = 0;
  {
    vek::TaskPool pool;
    vek::Bus bus(pool);
    bus.Subscribe("location_pos", [&](const vek::EventArgs&) { ++sync_done; });
    bus.SubscribeAsync("location_pos",
                       [&](const vek::EventArgs&) { async_done++; });
    for (auto _ : s) bus.Publish("location_pos", 1, 2.5);
  }  // the pool runs what is left before it goes
  s.SetItemsProcessed(s.iterations());
  s.counters["async_done"] = static_cast<double>(async_done.load());
}

BENCHMARK(BM_PublishSyncAndAsync)->UseRealTime();

}  // namespace
