#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

// Invariant: every expiring write by concurrent writers of distinct keys
// reaches the sweeper, even while sweeps drain the event queue meanwhile;
// once all keys are due, sweeps delete every one of them.
TEST(MemoryStoreSweepStressTest, ConcurrentWritersLoseNoExpiryEvents) {
  FakeClock clock;
  auto store = AdapterMemory::Create(clock, false);
  Context ctx;
  constexpr int kWriters = 8;
  constexpr int kKeysEach = 300;
  std::latch go(kWriters + 1);
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    go.arrive_and_wait();
    while (!stop.load()) store->SweepOnce();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kKeysEach; ++i) {
        const std::string k = std::to_string(t) + ":" + std::to_string(i);
        (void)store->Set(ctx, k, i, std::chrono::seconds(1));
        if (i % 3 == 0) (void)store->HSet(ctx, "h" + k, {{"f", i}});
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  sweeper.join();

  // The hashes never expire; every plain key does.
  clock.Advance(std::chrono::seconds(3));
  store->SweepOnce();
  store->SweepOnce();
  EXPECT_EQ(*store->Size(ctx), kWriters * ((kKeysEach + 2) / 3));
  int left = 0;
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kKeysEach; ++i) {
      const std::string k = std::to_string(t) + ":" + std::to_string(i);
      if (store->GetExpire(ctx, k)->count() != -1) ++left;
    }
  }
  EXPECT_EQ(left, 0) << "expired keys the sweeper never saw";
  EXPECT_EQ(store->FiledKeys(),
            static_cast<size_t>(kWriters * ((kKeysEach + 2) / 3)));
}

}  // namespace
}  // namespace vek::cache
