#include "common/core/brief_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vek {
namespace {

TEST(BriefMutexTest, ExcludesUnderContention) {
  BriefMutex mu;
  int64_t counter = 0;  // guarded by mu; a lost update shows a broken lock
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        const int64_t seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(BriefMutexTest, WaiterOfALongHoldSleepsUntilTheRelease) {
  BriefMutex mu;
  std::atomic<bool> released{false};
  std::atomic<bool> acquired_before_release{false};
  std::unique_lock hold(mu);
  EXPECT_FALSE(mu.try_lock());
  std::thread waiter([&] {
    std::lock_guard lock(mu);
    if (!released.load()) acquired_before_release = true;
  });
  // Far longer than the spin: the waiter has gone to sleep in lock().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  hold.unlock();
  waiter.join();
  EXPECT_FALSE(acquired_before_release.load());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace vek
