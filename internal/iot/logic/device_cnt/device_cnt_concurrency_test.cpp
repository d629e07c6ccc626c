#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "internal/iot/logic/device_cnt/device_cnt.h"

namespace vek::iot {
namespace {

// Invariant: threads that advance one new counter at the same time seed it
// once and get distinct counts, which together are the consecutive run that
// follows that one seed.
TEST(DeviceCntConcurrencyTest, RacingFirstUsesSeedOnceAndCountDistinctly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  FakeClock clock;
  sDeviceCnt cnt(cache::Cache(cache::AdapterMemory::Create(clock, false)));
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      for (int i = 0; i < kPerThread; ++i) {
        // Both operations on one key: whichever comes first seeds it.
        int64_t count = 0;
        if ((i + t) % 2) {
          auto r = cnt.IncrBy(ctx, {"f6e5d4c3b2a1", 1});
          ASSERT_TRUE(r);
          count = r->cnt;
        } else {
          auto r = cnt.Incr(ctx, {"f6e5d4c3b2a1"});
          ASSERT_TRUE(r);
          count = r->cnt;
        }
        seen[t].push_back(count);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(all[i], all[0] + static_cast<int64_t>(i)) << "at " << i;
  }
}

}  // namespace
}  // namespace vek::iot
