// Cost of a reported shadow on the packet path, and how fast the
// write-behind worker drains reports into the database.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//     -DBUILD_TESTING=OFF   (one command)
//   cmake --build build/rel --target vek_iot_shadow_bench
//   taskset -c 0,1 build/rel/internal/iot/logic/device/vek_iot_shadow_bench
//
// BM_UpdateReported: two producer threads hand in 5,000 reports each
// (distinct anchors and names, so every report is a new row) to one service
// on a temporary database, on the system clock, with the worker's real
// batches of 500 and 200-ms pauses. The producers live through four such
// rounds, each on a fresh service: the first three warm their heaps up, the
// last is measured, which is the shape of a console that has been running
// (its task threads long-lived, the allocator keeping what earlier bursts
// freed, as the program sets it at its start). One warm-up round is not
// enough: a producer's heap still grew by up to 150 fresh pages in the
// second and third rounds (its free chunks settle over a few bursts), and a
// first touch of a page costs a minor fault of about 15 us here, one slow
// call each. Every call is timed on its own: "p50_ns", "p99_ns" and
// "max_ns" are over both producers of the measured round,
// "first_round_p99_ns" and "second_round_p99_ns" the same of the first two
// rounds (a fresh process, then a heap still growing). "drain_ms" is the
// time from the measured round's first report until the worker has written
// its last one.
// The argument "rate" is each producer's reports per second: 0 hands them
// in one after the other (the two producers meet on the sync queue's lock
// all the time), 5000 spaces them out as reports arrive from devices (each
// call then starts on caches that other work has cooled).
//
// Targets on 2 cores: p99 <= 5 us whatever the worker does (a report only
// queues its member and appends under the lock); 10,000 records drained in
// <= 5 s (the worker's pace is about 2,500 rows a second).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/core/heap.h"
#include "common/testing/schema_db.h"
#include "internal/iot/logic/device/device_service.h"

namespace vek::iot::device {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kProducers = 2;
constexpr int kPerProducer = 5000;
constexpr int kRounds = 4;  // the last one is measured

// The rounds' handshake. Its waiters sleep in the kernel at once:
// std::barrier's waiters spin and yield first, and at the end of a round
// they would take turns on the two cores with the producer still running.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    const int64_t generation = generation_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  const int parties_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;         // guarded by mu_
  int64_t generation_ = 0;  // guarded by mu_
};

// One round: a fresh service on a fresh database gets kPerProducer new rows
// from each producer; the per-call times land in `times`.
struct Round {
  std::unique_ptr<::vek::testing::SchemaDb> db;
  std::shared_ptr<sDevice> device;
  std::vector<std::vector<int64_t>> times{kProducers};
};

void NewService(Round& r) {
  const Clock& clock = DefaultClock();
  r.db = std::make_unique<::vek::testing::SchemaDb>(ddl::DeviceTables());
  auto daos = std::make_shared<rdbms::Daos>(r.db->conn(), clock);
  auto persistence = std::make_shared<rdbms::Rdbms>(
      daos, [](const Context&) -> Result<int64_t> { return 0; }, clock);
  DeviceDeps deps =
      NewDeviceDeps(cache::Cache(cache::AdapterMemory::Create(clock, false)),
                    clock, persistence, [](std::function<void()>) {});
  r.device = std::make_shared<sDevice>(std::move(deps));
}

double Quantile(const std::vector<int64_t>& sorted, double q) {
  return static_cast<double>(sorted[std::min(
      sorted.size() - 1, static_cast<size_t>(q * sorted.size()))]);
}

std::vector<int64_t> AllSorted(const Round& r) {
  std::vector<int64_t> all;
  for (const auto& v : r.times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

void BM_UpdateReported(benchmark::State& state) {
  // Reports per second of each producer; 0: one after the other.
  const int64_t rate = state.range(0);
  // As the program does at its start.
  (void)RetainFreedHeap();
  for (auto _ : state) {
    state.PauseTiming();
    // The rounds before the last warm the producers' heaps up and are
    // thrown away; the last is measured. The producers live through all of
    // them, as the packet processor's task threads live through the
    // console's life.
    Round rounds[kRounds];
    NewService(rounds[0]);
    Rendezvous sync(kProducers + 1);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        Context ctx;
        for (int round = 0; round < kRounds; ++round) {
          std::vector<int64_t>& times = rounds[round].times[p];
          times.reserve(kPerProducer);
          std::vector<model::UpdateDeviceReportedInput> inputs;
          inputs.reserve(kPerProducer);
          for (int i = 0; i < kPerProducer; ++i) {
            // Member by member: g++ 12 at -O2 warns falsely about the
            // braced form's empty protocol text and about "a" + text.
            model::UpdateDeviceReportedInput& in = inputs.emplace_back();
            const int n = (round * kProducers + p) * kPerProducer + i;
            in.Uid = fmt::format("a{}", n);
            in.DeviceModel.Type = DeviceType::kAnchor;
            in.Name = "NetParam";
            in.Reported = Json{{"ip", "192.168.1.10"}, {"mask", 24}, {"i", i}};
          }
          sDevice& device = *rounds[round].device;
          sync.ArriveAndWait();  // go
          const Steady::time_point first = Steady::now();
          int64_t n = 0;
          for (auto& in : inputs) {
            if (rate > 0) {
              std::this_thread::sleep_until(
                  first + std::chrono::nanoseconds(n++ * 1'000'000'000 / rate));
            }
            const auto t0 = Steady::now();
            Status s = device.UpdateReported(ctx, in);
            const auto t1 = Steady::now();
            benchmark::DoNotOptimize(s);
            times.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0)
                    .count());
          }
          sync.ArriveAndWait();  // done
          inputs.clear();
          sync.ArriveAndWait();  // the next round's service is there
        }
      });
    }
    Steady::time_point begin;
    Steady::time_point drained;
    constexpr int kMeasured = kRounds - 1;
    for (int round = 0; round < kRounds; ++round) {
      if (round == kMeasured) state.ResumeTiming();
      begin = Steady::now();
      sync.ArriveAndWait();  // go
      sync.ArriveAndWait();  // done
      const bool idle = rounds[round].device->report_writer().WaitIdle(
          std::chrono::seconds(60));
      drained = Steady::now();
      if (round == kMeasured) state.PauseTiming();
      if (!idle) state.SkipWithError("the worker did not drain in 60 s");
      auto rows = rounds[round].db->conn()->Query(
          Context(), "SELECT count(*) FROM iot_device_shadow", {});
      if (!rows || rows->rows.empty() ||
          db::AsInt(rows->rows[0][0]) != kProducers * kPerProducer) {
        state.SkipWithError("not every report reached the database");
      }
      rounds[round].device.reset();
      rounds[round].db.reset();
      if (round < kMeasured) NewService(rounds[round + 1]);
      sync.ArriveAndWait();  // the next round's service is there
    }
    for (auto& t : producers) t.join();

    const std::vector<int64_t> first = AllSorted(rounds[0]);
    const std::vector<int64_t> second = AllSorted(rounds[1]);
    const std::vector<int64_t> all = AllSorted(rounds[kMeasured]);
    state.counters["p50_ns"] = Quantile(all, 0.50);
    state.counters["p99_ns"] = Quantile(all, 0.99);
    state.counters["max_ns"] = static_cast<double>(all.back());
    state.counters["first_round_p99_ns"] = Quantile(first, 0.99);
    state.counters["second_round_p99_ns"] = Quantile(second, 0.99);
    state.counters["drain_ms"] = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(drained - begin)
            .count());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

BENCHMARK(BM_UpdateReported)
    ->ArgName("rate")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vek::iot::device
