/*
 * Measures appending doubles to a reused string, with plain, scientific and zero cases in the mix.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/text/float_text.h"

namespace {

void BM_AppendFloatText(benchmark::State& state) {
  const double values[] = {12.375, -0.5, 1e-7, 4321.0987654321, 0};
  std::string out;
  out.reserve(64);
  for (auto _ : state) {
    for (double v : values) {
      out.clear();
      vek::text::AppendFloatText(out, v, vek::text::kJsonRange);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Five is the length of values; change both together, or the reported rate is wrong.
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_AppendFloatText);

}  // namespace
