// Cost of the status reports and of the gateway choice on the memory store.
//
//   cmake --build build/release --target vek_iot_status_bench
//   taskset -c 0,1 build/release/internal/iot/logic/device/vek_iot_status_bench
//
// BM_UpdateStatus/threads:N: 10,000 (uid, "DirectNodeType") pairs split over
// N threads, ten reports per pair per simulated second (rounds 100 ms apart,
// seconds 1001 ms apart so that the first round of each second is the one
// taken). "limited_ns" is the wall-time mean of the calls inside the 1-s
// limit, "full_ns" that of the calls taken and "full_p99_ns" their 99th
// percentile (each taken call timed on its own); the "_cpu_ns" forms are
// the same means in thread CPU time, which a loaded machine does not inflate.
// "calls_per_s" is the rate over all threads in wall time, "calls_per_cpu_s"
// the rate the threads reach per CPU they actually got, times the threads.
// The runner drops its tasks, so the database is not measured.
//
// BM_LoadGatewayStatus: the choice over 540 members (3 gateways, 1 Hz, 180
// s window) with its INFO line written to a file.
//
// Targets on 2 cores: limited <= 1 us mean; full <= 10 us mean and <= 50 us
// p99; 2 threads >= 1.6x the 1-thread rate; gateway choice <= 200 us mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <string>
#include <vector>

#include "common/testing/bench_support.h"
#include "internal/iot/logic/device/gateway_choice.h"
#include "internal/iot/logic/device/status_reports.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using ::vek::testing::ThreadCpuNs;

constexpr int kPairs = 10'000;
constexpr int kSeconds = 20;
constexpr int kRounds = 10;

// Wall and CPU totals of one kind of round.
struct Totals {
  int64_t wall_ns = 0;
  int64_t cpu_ns = 0;
  int64_t calls = 0;
  void Add(const Totals& o) {
    wall_ns += o.wall_ns;
    cpu_ns += o.cpu_ns;
    calls += o.calls;
  }
};

struct ThreadTimes {
  std::vector<int64_t> full_each;  // wall ns of every taken call
  Totals full, limited;
};

void BM_UpdateStatus(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FakeClock clock;
    clock.SetNowMs(1'700'000'000'000);
    StatusReports reports(
        cache::New(clock), clock, std::shared_ptr<StatusTables>(),
        [](std::function<void()>) {}, {},
        /*start_writer=*/false);
    const Json doc = {{"directNodeType", true}};
    std::vector<model::UpdateStatusInput> inputs;
    inputs.reserve(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      std::string uid = "uid";
      uid += std::to_string(i);
      inputs.push_back({std::move(uid), "DirectNodeType", doc, 15s, 60s});
    }
    int round = 0;
    std::barrier sync(threads, [&]() noexcept {
      ++round;
      clock.Advance(round % kRounds == 0 ? 101ms : 100ms);
    });
    std::vector<ThreadTimes> times(threads);
    auto work = [&](int t) {
      Context ctx;
      ThreadTimes& mine = times[t];
      mine.full_each.reserve(kPairs / threads * kSeconds + 1);
      for (int r = 0; r < kSeconds * kRounds; ++r) {
        const bool taken = r % kRounds == 0;
        Totals round_totals;
        const auto wall0 = Steady::now();
        const int64_t cpu0 = ThreadCpuNs();
        for (int i = t; i < kPairs; i += threads) {
          if (taken) {
            const auto start = Steady::now();
            Status s = reports.UpdateStatus(ctx, inputs[i]);
            mine.full_each.push_back((Steady::now() - start).count());
            benchmark::DoNotOptimize(s);
          } else {
            Status s = reports.UpdateStatus(ctx, inputs[i]);
            benchmark::DoNotOptimize(s);
          }
          ++round_totals.calls;
        }
        round_totals.cpu_ns = ThreadCpuNs() - cpu0;
        round_totals.wall_ns = (Steady::now() - wall0).count();
        (taken ? mine.full : mine.limited).Add(round_totals);
        sync.arrive_and_wait();
      }
    };
    const double wall = ::vek::testing::RunOnThreads(threads, work);

    std::vector<int64_t> full_each;
    Totals full, limited;
    for (const ThreadTimes& tt : times) {
      full_each.insert(full_each.end(), tt.full_each.begin(),
                       tt.full_each.end());
      full.Add(tt.full);
      limited.Add(tt.limited);
    }
    std::sort(full_each.begin(), full_each.end());
    auto per_call = [](int64_t ns, int64_t calls) {
      return static_cast<double>(ns) / static_cast<double>(calls);
    };
    state.counters["limited_ns"] = per_call(limited.wall_ns, limited.calls);
    state.counters["limited_cpu_ns"] = per_call(limited.cpu_ns, limited.calls);
    state.counters["full_ns"] = per_call(full.wall_ns, full.calls);
    state.counters["full_cpu_ns"] = per_call(full.cpu_ns, full.calls);
    state.counters["full_p99_ns"] =
        static_cast<double>(full_each[full_each.size() * 99 / 100]);
    const double calls = static_cast<double>(full.calls + limited.calls);
    state.counters["calls_per_s"] = calls / wall;
    // The rate the threads would reach on cores of their own.
    state.counters["calls_per_cpu_s"] =
        calls * threads /
        (static_cast<double>(full.cpu_ns + limited.cpu_ns) / 1e9);
  }
}
BENCHMARK(BM_UpdateStatus)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoadGatewayStatus(benchmark::State& state) {
  ::vek::testing::ScopedFileLog log("status_bench_file");
  {
    FakeClock clock;
    clock.SetNowMs(1'700'000'000'000);
    cache::Cache cache = cache::New(clock);
    GatewayChoice choice(cache, clock);
    Context ctx;
    for (int s = 0; s < 180; ++s) {
      const int64_t cnt = s % 255 + 1;  // one message heard by all three
      for (const char* g : {"GW000001", "GW000002", "GW000003"}) {
        (void)choice.UpdateGatewayStatus(ctx, {"TAG00001", cnt, g, 180s});
      }
      if (s + 1 < 180) clock.Advance(1s);
    }
    for (auto _ : state) {
      auto r = choice.LoadGatewayStatus(ctx, {"TAG00001", 180s});
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_LoadGatewayStatus)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vek::iot::device
