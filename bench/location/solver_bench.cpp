// The anchor position solver of the self-calibration at its largest: nine
// anchors, 36 pair distances.
//
//   taskset -c 0,1 build/rel/bench/location/vek_location_solver_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "internal/location/logic/auto_deploy_ekf.h"

namespace vek::location {
namespace {

// Nine anchors on a 3 x 3 grid of `step` metres, the distances disturbed by
// up to `noise` metres.
struct Layout {
  std::vector<std::string> uids;
  PairStats stats;
  std::vector<TOA> measurements;
};

Layout Grid(double step, double noise) {
  Layout l;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> jitter(-noise, noise);
  std::vector<std::array<double, 2>> at;
  for (int k = 0; k < 9; ++k) {
    l.uids.push_back("a" + std::to_string(k));
    at.push_back({step * (k % 3), step * (k / 3)});
  }
  for (int i = 0; i < 9; ++i) {
    for (int j = i + 1; j < 9; ++j) {
      const double d = std::hypot(at[i][0] - at[j][0], at[i][1] - at[j][1]);
      const PairStat st{d + jitter(rng), 0.15};
      l.stats[{l.uids[i], l.uids[j]}] = st;
      l.measurements.push_back({l.uids[i], l.uids[j], st});
    }
  }
  return l;
}

// The bound of one calibration: ten attempts of 101 updates each.
void BM_TenAttemptsOf101Updates(benchmark::State& state) {
  const Layout l = Grid(5, 3);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    AutoDeployEKF ekf(l.uids, rng);
    for (int attempt = 0; attempt < 10; ++attempt) {
      ekf.Init(l.stats, {});
      for (int u = 0; u < 101; ++u) {
        if (!ekf.Update(l.measurements)) {
          state.SkipWithError("update failed");
          return;
        }
      }
    }
    benchmark::DoNotOptimize(ekf.Positions(0));
  }
}
BENCHMARK(BM_TenAttemptsOf101Updates)->Unit(benchmark::kMillisecond);

// The driver on a grid measured with 0.1 m of noise.
void BM_SolveNineAnchors(benchmark::State& state) {
  const Layout l = Grid(5, 0.1);
  std::mt19937_64 rng(1);
  double residual = 0;
  for (auto _ : state) {
    auto out = calAndCheckAnchorPos(l.uids, l.stats, {}, 0, rng);
    if (!out) {
      state.SkipWithError(out.error().ToString().c_str());
      return;
    }
    residual = out->residual;
  }
  state.counters["residual_m"] = residual;
}
BENCHMARK(BM_SolveNineAnchors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vek::location
