// Queueing cost of the hub's per-client queue: a producer pushing 1 kB
// frames to a client that reads (push, pick) and to one that has stalled
// (push only, the queue stays bounded).
#include <benchmark/benchmark.h>

#include "common/ws/frame_queue.h"

namespace vek::ws {
namespace {

void BM_PushPick(benchmark::State& state) {
  FrameQueue q;
  auto frame = std::make_shared<const std::string>(1024, 'x');
  int64_t now = 1000;
  for (auto _ : state) {
    q.Push(frame, now);
    benchmark::DoNotOptimize(q.Pick(now));
  }
}
BENCHMARK(BM_PushPick);

void BM_PushStalled(benchmark::State& state) {
  FrameQueue q;
  auto frame = std::make_shared<const std::string>(1024, 'x');
  int64_t i = 0;
  for (auto _ : state) q.Push(frame, 1000 + (i++ >> 10));
  state.counters["queued"] = static_cast<double>(q.size());
}
BENCHMARK(BM_PushStalled);

}  // namespace
}  // namespace vek::ws
