// The cached settings read on the per-message path: every key answered from
// the memory store (values and placeholders), no table read.
#include <benchmark/benchmark.h>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/system/logic/config.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::system {
namespace {

void BM_QueryCacheConfigAllCached(benchmark::State& state) {
  ::vek::testing::TempDir dir;
  auto conn = std::shared_ptr<db::Connection>(
      db::Connection::Open({dir.File("b.db"), ::vek::testing::kTestKey})
          ->release());
  if (!db::AutoMigrate(*conn, Context(), {ddl::ConfigTable()})) {
    state.SkipWithError("migration failed");
    return;
  }
  FakeClock clock;
  sConfig config(std::make_shared<dao::ConfigDao>(conn, clock),
                 cache::Cache(cache::AdapterMemory::Create(clock, false)));
  Context ctx;
  QueryConfigInput in;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string key = "open.bench." + std::to_string(i);
    // With 4 keys, 0 and 2 get a row while 1 and 3 stay absent, so half of the timed hits are
    // placeholders.
    if (i % 2 == 0) (void)config.UpsetConfig(ctx, {key, Json({{"v", i}})});
    in.keys.push_back(key);
  }
  // Two reads are needed before the timing. The first finds the even keys in the table and caches
  // only those; the second asks for the odd keys alone, finds none and stores their placeholders.
  QueryConfigOutput out;
  (void)config.QueryCacheConfig(ctx, in, out);  // fills values and placeholders
  (void)config.QueryCacheConfig(ctx, in, out);
  for (auto _ : state) {
    Status s = config.QueryCacheConfig(ctx, in, out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.records.data());
  }
  // Items are keys, not calls: an iteration with 16 keys counts as 16.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryCacheConfigAllCached)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
}  // namespace vek::system
