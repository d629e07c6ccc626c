// Cost of a reported shadow on the packet path, and how fast the
// write-behind worker drains reports into the database.
//
//   cmake --build build/release --target vek_iot_shadow_bench
//   taskset -c 0,1 build/release/internal/iot/logic/device/vek_iot_shadow_bench
//
// BM_UpdateReported: two producer threads hand in 5,000 reports each
// (distinct anchors and names, so every report is a new row) to one service
// on a temporary database, on the system clock, with the worker's real
// batches of 500 and 200-ms pauses. Every call is timed on its own:
// "p50_ns", "p99_ns" and "max_ns" are over both producers. "drain_ms" is the
// time from the first report until the worker has written the last one.
//
// Targets on 2 cores: p99 <= 5 us whatever the worker does (a report only
// queues its member and appends under the lock); 10,000 records drained in
// <= 5 s (the worker's pace is about 2,500 rows a second).
//
// In a fresh process the slowest calls are first touches of the growing
// heap. For the figures of a heap that keeps its pages (as a long-running
// console's does), run it several times in one process with malloc told
// not to give memory back and read the later runs:
//   T=glibc.malloc.top_pad=268435456:glibc.malloc.trim_threshold=1073741824
//   GLIBC_TUNABLES=$T taskset -c 0,1 \
//     build/release/internal/iot/logic/device/vek_iot_shadow_bench \
//     --benchmark_repetitions=4
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/iot/logic/device/device_service.h"

namespace vek::iot::device {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kProducers = 2;
constexpr int kPerProducer = 5000;

void BM_UpdateReported(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const Clock& clock = DefaultClock();
    ::vek::testing::SchemaDb db(ddl::DeviceTables());
    auto daos = std::make_shared<rdbms::Daos>(db.conn(), clock);
    auto persistence = std::make_shared<rdbms::Rdbms>(
        daos, [](const Context&) -> Result<int64_t> { return 0; }, clock);
    DeviceDeps deps =
        NewDeviceDeps(cache::Cache(cache::AdapterMemory::Create(clock, false)),
                      clock, persistence, [](std::function<void()>) {});
    auto device = std::make_shared<sDevice>(std::move(deps));
    std::vector<std::vector<int64_t>> each(kProducers);
    std::barrier start(kProducers + 1);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        Context ctx;
        std::vector<int64_t>& times = each[p];
        times.reserve(kPerProducer);
        std::vector<model::UpdateDeviceReportedInput> inputs;
        inputs.reserve(kPerProducer);
        for (int i = 0; i < kPerProducer; ++i) {
          inputs.push_back(
              {"a" + std::to_string(p * kPerProducer + i),
               {DeviceType::kAnchor, ""},
               "NetParam",
               Json{{"ip", "192.168.1.10"}, {"mask", 24}, {"i", i}}});
        }
        start.arrive_and_wait();
        for (auto& in : inputs) {
          const auto t0 = Steady::now();
          Status s = device->UpdateReported(ctx, in);
          const auto t1 = Steady::now();
          benchmark::DoNotOptimize(s);
          times.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0)
                  .count());
        }
      });
    }
    state.ResumeTiming();
    const auto begin = Steady::now();
    start.arrive_and_wait();
    for (auto& t : producers) t.join();
    const bool idle =
        device->report_writer().WaitIdle(std::chrono::seconds(60));
    const auto drained = Steady::now();
    state.PauseTiming();
    if (!idle) state.SkipWithError("the worker did not drain in 60 s");
    auto rows = db.conn()->Query(Context(),
                                 "SELECT count(*) FROM iot_device_shadow", {});
    if (!rows || rows->rows.empty() ||
        db::AsInt(rows->rows[0][0]) != kProducers * kPerProducer) {
      state.SkipWithError("not every report reached the database");
    }

    std::vector<int64_t> all;
    for (const auto& v : each) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
      return static_cast<double>(
          all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]);
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = static_cast<double>(all.back());
    state.counters["drain_ms"] = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(drained - begin)
            .count());
    device.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

BENCHMARK(BM_UpdateReported)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vek::iot::device
