#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/map/sync_map.h"

namespace vek {
namespace {

// Invariant: in a map whose keys are never deleted, the factory runs exactly
// once per key and every caller sees the value it made.
TEST(SyncMapStressTest, LoadOrStoreFactoryRunsOnce) {
  for (int round = 0; round < 20; ++round) {
    Map<std::string, std::shared_ptr<int>> m;
    std::atomic<int> calls{0};
    std::latch go(16);
    std::vector<std::shared_ptr<int>> got(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        got[t] = m.LoadOrStore("key", [&] {
                    calls++;
                    return std::make_shared<int>(t);
                  }).first;
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(calls.load(), 1);
    for (auto& g : got) ASSERT_EQ(g, got[0]);
  }
}

// Invariant: mixed concurrent operations never race (checked by TSan) and a
// key's value is always one some thread stored for it (value % 100 == key).
TEST(SyncMapStressTest, MixedOperations) {
  Map<int64_t, int64_t> m;
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      uint64_t x = 12345 + t;
      for (int i = 0; i < 4000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        int64_t k = static_cast<int64_t>((x >> 33) % 50);
        int64_t v = static_cast<int64_t>((x >> 20) % 1000) * 100 + k;
        std::pair<int64_t, bool> r{k, true};
        switch ((x >> 40) % 6) {
          case 0:
            m.Store(k, v);
            break;
          case 1:
            r = m.Load(k);
            break;
          case 2:
            r = m.LoadOrStore(k, [&] { return v; });
            break;
          case 3:
            r = m.LoadAndDelete(k);
            break;
          case 4:
            m.Delete(k);
            break;
          case 5:
            m.Range([&](int64_t rk, int64_t rv) {
              if (rv % 100 != rk) bad = true;
              if (rk % 7 == 0) m.Delete(rk);
              return true;
            });
            break;
        }
        if (r.second && r.first % 100 != k) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace vek
