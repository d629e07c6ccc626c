// Cost of the registry's per-packet work for a direct packet (RegisterDevice,
// Heartbeat, UpdateStatus of "DirectNodeType") and of the 1-s online sweep.
//
//   cmake --build build/release --target vek_iot_packet_state_bench
//   taskset -c 0,1
//   build/release/internal/iot/logic/device/vek_iot_packet_state_bench
//
// BM_DirectPacket/threads:N: 10,000 tags (period 180 s) and 1,000 anchors
// (period 30 s), all registered and online, split over N threads; ten
// packets per device per simulated second (rounds 100 ms apart, seconds
// 1001 ms apart, so that the first round of each second is the one that
// passes the 1-s limits). "steady_*" are the packets inside the limits,
// "second_*" the once-per-second ones; "_ns" wall-time mean, "_p99_ns" the
// 99th percentile of calls timed one by one, "_cpu_ns" the mean in thread
// CPU time (which a loaded machine does not inflate). "packets_per_s" is
// the rate over all threads in wall time, "packets_per_cpu_s" the rate per
// CPU the threads actually got, times the threads. Background tasks (row
// writes, period recomputations) are dropped, so the database is not
// measured; 35 simulated seconds include one period recomputation per
// device.
//
// BM_CheckOnline/due:D: the sweep over 11,000 members of which D are due
// with their online key gone (announced offline, INFO lines to a file).
//
// Targets on 2 cores: steady packet <= 3 us mean; once-per-second packet
// <= 20 us mean and <= 100 us p99; 2 threads >= 1.6x one thread; sweep
// <= 1 ms with none due and <= 50 ms with 1,000 due.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/bench_support.h"
#include "common/testing/schema_db.h"
#include "internal/iot/logic/device/device_service.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using ::vek::testing::ThreadCpuNs;

constexpr int kTags = 10'000;
constexpr int kAnchors = 1'000;
constexpr int kSeconds = 35;
constexpr int kRounds = 10;

// The service on a fresh database and store, every device registered with
// its period known and online.
struct Env {
  Env() : db(ddl::DeviceTables()) {
    clock.SetNowMs(1'700'000'000'000);
    auto daos = std::make_shared<rdbms::Daos>(db.conn(), clock);
    auto persistence = std::make_shared<rdbms::Rdbms>(
        daos, [](const Context&) -> Result<int64_t> { return 0; }, clock);
    cache = cache::Cache(cache::AdapterMemory::Create(clock, false));
    device = std::make_shared<sDevice>(
        NewDeviceDeps(cache, clock, persistence, [](std::function<void()>) {}));
    Context ctx;
    const int64_t t = clock.NowMs() / 1000;
    auto add = [&](const std::string& uid, DeviceType kind, int64_t period) {
      packets.push_back(
          {{{kind, ""}, uid},
           {uid, {kind, ""}, NodeType::kDirect},
           {uid, "DirectNodeType", Json{{"directNodeType", true}}, 15s, 60s}});
      (void)device->RegisterDevice(ctx, packets.back().reg);
      (void)cache->Set(ctx, "iot_device_heartbeat_period-" + uid,
                       Var(Json{{"period", period}, {"time", t}}),
                       cache::Duration(0));
      (void)device->Heartbeat(ctx, packets.back().beat);
    };
    for (int i = 0; i < kTags; ++i) {
      add("t" + std::to_string(i), DeviceType::kTag, 180);
    }
    for (int i = 0; i < kAnchors; ++i) {
      add("a" + std::to_string(i), DeviceType::kAnchor, 30);
    }
    clock.Advance(1001ms);
  }

  struct Packet {
    model::RegisterDeviceInput reg;
    model::HeartbeatInput beat;
    model::UpdateStatusInput status;
  };

  FakeClock clock;
  ::vek::testing::SchemaDb db;
  cache::Cache cache{nullptr};
  std::shared_ptr<sDevice> device;
  std::vector<Packet> packets;
};

bool Process(sDevice& d, const Context& ctx, const Env::Packet& p) {
  bool ok = d.RegisterDevice(ctx, p.reg).has_value();
  ok &= d.Heartbeat(ctx, p.beat).has_value();
  ok &= d.UpdateStatus(ctx, p.status).has_value();
  return ok;
}

struct Totals {
  int64_t wall_ns = 0;
  int64_t cpu_ns = 0;
  int64_t calls = 0;
  std::vector<int64_t> each;  // wall ns of every call
  void Add(const Totals& o) {
    wall_ns += o.wall_ns;
    cpu_ns += o.cpu_ns;
    calls += o.calls;
    each.insert(each.end(), o.each.begin(), o.each.end());
  }
};

void Report(benchmark::State& state, const char* name, Totals& t) {
  std::sort(t.each.begin(), t.each.end());
  const double calls = static_cast<double>(t.calls);
  state.counters[std::string(name) + "_ns"] =
      static_cast<double>(t.wall_ns) / calls;
  state.counters[std::string(name) + "_cpu_ns"] =
      static_cast<double>(t.cpu_ns) / calls;
  state.counters[std::string(name) + "_p99_ns"] =
      static_cast<double>(t.each[t.each.size() * 99 / 100]);
}

void BM_DirectPacket(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // The online and offline INFO lines are part of the measured cost.
  ::vek::testing::ScopedFileLog log("packet_state_bench");
  for (auto _ : state) {
    Env env;
    int round = 0;
    std::barrier sync(threads, [&]() noexcept {
      ++round;
      env.clock.Advance(round % kRounds == 0 ? 101ms : 100ms);
    });
    std::vector<Totals> steady(threads), second(threads);
    auto work = [&](int t) {
      Context ctx;
      const int mine = static_cast<int>(env.packets.size()) / threads + 1;
      steady[t].each.reserve(size_t(mine) * kSeconds * (kRounds - 1));
      second[t].each.reserve(size_t(mine) * kSeconds);
      for (int r = 0; r < kSeconds * kRounds; ++r) {
        Totals& into = r % kRounds == 0 ? second[t] : steady[t];
        const auto wall0 = Steady::now();
        const int64_t cpu0 = ThreadCpuNs();
        for (size_t i = t; i < env.packets.size(); i += threads) {
          const auto start = Steady::now();
          benchmark::DoNotOptimize(Process(*env.device, ctx, env.packets[i]));
          into.each.push_back((Steady::now() - start).count());
          ++into.calls;
        }
        into.cpu_ns += ThreadCpuNs() - cpu0;
        into.wall_ns += (Steady::now() - wall0).count();
        sync.arrive_and_wait();
      }
    };
    const double wall = ::vek::testing::RunOnThreads(threads, work);

    Totals all_steady, all_second;
    for (int t = 0; t < threads; ++t) {
      all_steady.Add(steady[t]);
      all_second.Add(second[t]);
    }
    const double packets =
        static_cast<double>(all_steady.calls + all_second.calls);
    state.counters["packets_per_s"] = packets / wall;
    state.counters["packets_per_cpu_s"] =
        packets * threads /
        (static_cast<double>(all_steady.cpu_ns + all_second.cpu_ns) / 1e9);
    Report(state, "steady", all_steady);
    Report(state, "second", all_second);
  }
}
BENCHMARK(BM_DirectPacket)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CheckOnline(benchmark::State& state) {
  const int due = static_cast<int>(state.range(0));
  // The online and offline INFO lines are part of the measured cost.
  ::vek::testing::ScopedFileLog log("packet_state_bench");
  Env env;
  Context ctx;
  const cache::ZAddOptions plain;
  for (auto _ : state) {
    // The first `due` tags fell silent: their keys are gone and their
    // members lie in the past.
    const double past = static_cast<double>(env.clock.NowMs() / 1000 - 1);
    for (int i = 0; i < due; ++i) {
      const std::string& uid = env.packets[i].beat.Uid;
      (void)env.cache->Remove(ctx, {"iot_device_online_" + uid});
      (void)env.cache->ZAdd(ctx, "iot_device_online_time", &plain,
                            Var("5--" + uid), past);
    }
    const auto start = Steady::now();
    Status s = env.device->CheckOnline(ctx, {});
    state.SetIterationTime(
        std::chrono::duration<double>(Steady::now() - start).count());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckOnline)
    ->ArgName("due")
    ->Arg(0)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
}  // namespace vek::iot::device
