// 100 directly connected devices upgraded at once over the real clock and
// the real 20-ms frame interval, against a sender that only records the
// time of every frame: the threads a run takes, the process's CPU while the
// frames flow, and how closely each device's transfer keeps its interval.
//
//   taskset -c 0,1 build/rel/bench/iot/firmware_direct_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/cache.h"
#include "internal/iot/logic/device/upgrade.h"

namespace vek::iot::device {
namespace {

// Starts one upgrade run over 100 simulated devices and watches it from outside while it proceeds.
// The send callback plays the device side: it answers each prepare message at once and stamps each
// data frame with the steady clock. The main thread sleeps through a lead-in, samples threads and
// CPU around a fixed window, closes the run, and only then turns the stamps into gap statistics.
// The stamps are shared between the sending side and the main thread under one mutex.
constexpr int kDevices = 100;
// Lead-in plus window is 15.5 s, below the 20 s that 1000 frames at 20 ms last, so transfers
// should still be flowing when the window ends.
constexpr int kFrames = 1000;  // 20 s of frames: more than the window
constexpr auto kPrepare = std::chrono::milliseconds(5'500);
constexpr auto kWindow = std::chrono::seconds(10);

// The text after the 8-character label starts with whitespace, which stoi skips. Returns -1 if the
// line is not found.
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// User plus system time of all threads in the process, so the recording callback's own cost is
// included.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_DirectUpgrade100Devices(benchmark::State& state) {
  for (auto _ : state) {
    SystemClock clock;
    cache::Cache cache = cache::New(clock);
    std::vector<model::Device> devices(kDevices);
    // Every uid gets its entry and full capacity before the run, so recording a frame neither
    // inserts a node nor normally reallocates.
    std::map<std::string, std::vector<int64_t>> frames;  // uid → steady ns
    for (int i = 0; i < kDevices; ++i) {
      devices[i].Uid = std::to_string(i);
      devices[i].Version = "v1";
      frames[devices[i].Uid].reserve(kFrames + 10);
    }
    std::mutex mu;  // guards frames' vectors
    // The send callback needs the object that is built from the very env holding it; this pointer
    // breaks the circle and must be set before the upgrade starts.
    FirmwareUpgrades* up = nullptr;
    UpgradeEnv env{
        .cache = cache,
        .clock = clock,
        .sleep = nullptr,
        .send = [&](const Context& ctx, NodeType, const std::string& uid,
                    std::vector<sender::Message> messages) -> Status {
          // Only the first message decides the kind, so the list must not be empty, and one call
          // counts as one frame.
          const std::string& name = messages.front().Name;
          if (name == "DoingUpgrade") {
            const int64_t now =
                std::chrono::steady_clock::now().time_since_epoch().count();
            std::lock_guard lock(mu);
            frames[uid].push_back(now);
          } else if (name == "PrepareUpgrade") {
            // Stands for the device's reply that it is ready to be written, given from inside the
            // send call itself.
            model::UpdateDeviceFirmwareWriteProgressInput in;
            in.Uid = uid;
            in.DeviceType = DeviceType::kAnchor;
            in.Series = "S";
            in.CanWrite = true;
            return up->UpdateWriteProgress(ctx, in);
          }
          return OkStatus();
        },
        .get_firmware = [](const Context&, DeviceType, const std::string&,
                           const std::string&) -> Result<FirmwareImage> {
          return FirmwareImage{std::string(kFrames * 64, 'x'), "sum"};
        },
        .query_upgrade_devices = [&](const Context&, DeviceType,
                                     const std::string&, const std::string&)
            -> Result<std::vector<model::Device>> { return devices; },
        .node_type = [](const Context&, const std::string&)
            -> Result<NodeType> { return NodeType::kDirect; },
        .online_uids = nullptr,
        .expected_firmwares = nullptr,
        .expected_firmware = nullptr,
        .test_mode = nullptr,
        .send_group = nullptr,
        .async_invoke = nullptr,
        .invoke = nullptr,
        .callbacks = nullptr,
        .direct = nullptr,
        .direct_auto = nullptr,
        .multicast = nullptr,
        .soft_gateway_anchors = nullptr,
        .soft_gateway_tags = nullptr,
    };
    // Declared after the clock, cache, map and mutex its callbacks refer to, so it is destroyed
    // before them.
    FirmwareUpgrades upgrades(std::move(env));
    up = &upgrades;

    // Taken after construction, so threads started by the constructor are not counted as added.
    const int threads_before = Threads();
    model::UpgradeDeviceFirmwareInput in;
    in.DeviceType = DeviceType::kAnchor;
    in.Series = "S";
    in.Version = "v2";
    in.Count = 1;
    if (auto st = upgrades.UpgradeFirmware(Context(), in); !st) {
      state.SkipWithError(st.error().ToString().c_str());
      return;
    }
    std::this_thread::sleep_for(kPrepare);
    const int threads_during = Threads();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = CpuSeconds() - cpu0;
    // The measured time, not kWindow, is the divisor, because a sleep may overrun.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    // Called without holding mu, which a send still in progress may need in order to finish.
    upgrades.Close();

    std::vector<double> gaps_ms;
    const int64_t from = t0.time_since_epoch().count();
    int64_t sent = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& [uid, times] : frames) {
        sent += static_cast<int64_t>(times.size());
        for (size_t i = 1; i < times.size(); ++i) {
          // A gap counts only if its earlier frame falls at or after the window's start. Frames
          // sent between the window's end and the close still count.
          if (times[i - 1] < from) continue;
          gaps_ms.push_back(static_cast<double>(times[i] - times[i - 1]) / 1e6);
        }
      }
    }
    std::sort(gaps_ms.begin(), gaps_ms.end());
    // Rounds the rank down: with 101 gaps, q = 0.99 gives index 99. Needs the sorted vector.
    auto at = [&](double q) {
      return gaps_ms.empty()
                 ? 0.0
                 : gaps_ms[static_cast<size_t>(q * (gaps_ms.size() - 1))];
    };
    state.counters["threads_added"] = threads_during - threads_before;
    // 0.5 s of CPU over 10 s gives 5; several busy threads can exceed 100.
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["gap_p50_ms"] = at(0.5);
    state.counters["gap_p99_ms"] = at(0.99);
    state.counters["gap_max_ms"] = gaps_ms.empty() ? 0.0 : gaps_ms.back();
    // Covers the whole run, lead-in included, unlike the gaps.
    state.counters["frames_sent"] = static_cast<double>(sent);
  }
}
// One iteration already lasts over 15 s, and the counters would keep only the last one's values.
BENCHMARK(BM_DirectUpgrade100Devices)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vek::iot::device
