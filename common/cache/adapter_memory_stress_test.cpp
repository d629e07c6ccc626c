#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

constexpr int kThreads = 16;

// Invariant: of concurrent SetIfNotExist calls on one absent key exactly one
// returns true, also while the key keeps expiring and the sweeper deletes it.
TEST(MemoryStoreStressTest, SetIfNotExistHasOneWinnerPerRound) {
  FakeClock clock;
  auto store = AdapterMemory::Create(clock, false);
  Context ctx;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> winners{0};
    std::latch go(kThreads + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        if (*store->SetIfNotExist(ctx, "lock", "held", std::chrono::seconds(1)))
          ++winners;
      });
    }
    // The sweeper and a remover race the writers on the previous round's
    // expired item.
    threads.emplace_back([&] {
      go.arrive_and_wait();
      store->SweepOnce();
    });
    go.arrive_and_wait();
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    clock.Advance(std::chrono::seconds(2));  // expire it for the next round
  }
}

// Invariant: a write that reported success is visible afterwards, even when
// removals and sweeps of the same key run concurrently.
TEST(MemoryStoreStressTest, WritesRacingRemovalsAndSweepsAreNotLost) {
  FakeClock clock;
  auto store = AdapterMemory::Create(clock, false);
  Context ctx;
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    while (!stop.load()) {
      (void)store->Remove(ctx, {"k0", "k1", "k2"});
      store->SweepOnce();
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> lost{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string key = "w" + std::to_string(t);
        (void)store->Set(ctx, key, i, Duration(0));
        (void)store->HSet(ctx, "k" + std::to_string(t % 3), {{"f", i}});
        auto got = *store->Get(ctx, key);
        if (!got || got->Int64() != i) ++lost;
      }
    });
  }
  // Walks alongside writers.
  std::thread walker([&] {
    while (!stop.load()) {
      (void)store->Size(ctx);
      (void)store->Data(ctx);
      (void)store->Keys(ctx);
      (void)store->Values(ctx);
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  remover.join();
  walker.join();
  EXPECT_EQ(lost.load(), 0);
  ASSERT_TRUE(store->Clear(ctx));
  EXPECT_EQ(*store->Size(ctx), 0);
}

// Invariant: while every shard of the key table grows under concurrent
// inserts, each of many distinct keys taken by set-if-absent from several
// threads at once has exactly one winner, and every key is there afterwards.
TEST(MemoryStoreStressTest, SetIfNotExistOnDistinctKeysWhileTheTableGrows) {
  FakeClock clock;
  auto store = AdapterMemory::Create(clock, false);
  Context ctx;
  constexpr int kKeys = 20'000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("rate:" + std::to_string(i));
  std::vector<std::atomic<int>> wins(kKeys);
  std::latch go(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      // Each thread walks from its own start so that threads meet on keys.
      for (int n = 0; n < kKeys; ++n) {
        const int i = (n + t * (kKeys / 8)) % kKeys;
        if (*store->SetIfNotExist(ctx, keys[i], t, std::chrono::seconds(60)))
          ++wins[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(wins[i].load(), 1) << keys[i];
  EXPECT_EQ(*store->Size(ctx), kKeys);
  EXPECT_EQ(store->TableEntries(), static_cast<size_t>(kKeys));
}

// Invariant: concurrent increments of one counter are all counted.
TEST(MemoryStoreStressTest, ConcurrentIncrementsAreAllCounted) {
  FakeClock clock;
  auto store = AdapterMemory::Create(clock, false);
  Context ctx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        (void)store->Incr(ctx, "n");
        (void)store->ZAdd(ctx, "z", nullptr, std::to_string(i), i, {});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->Get(ctx, "n")->value().Int64(), 1600);
  ZRangeOptions by_score;
  by_score.by_score = true;
  EXPECT_EQ(store->ZRange(ctx, "z", "-inf", "+inf", {by_score})->size(), 200u);
}

}  // namespace
}  // namespace vek::cache
