#include "common/core/brief_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Several waiters fall asleep behind a long hold; each unlock wakes one, so
// a lost wake-up would leave a waiter asleep and the test hanging.
TEST(BriefMutexTest, WaitersOfALongHoldSleepUntilTheReleaseAndAllGetIt) {
  BriefMutex mu;
  std::atomic<bool> released{false};
  std::atomic<int> acquired_before_release{0};
  std::atomic<int> acquired{0};
  std::unique_lock hold(mu);
  EXPECT_FALSE(mu.try_lock());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      std::lock_guard lock(mu);
      if (!released.load()) ++acquired_before_release;
      ++acquired;
      // Held a little, so the others find it taken again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  // Far longer than the spin: the waiters have gone to sleep in lock().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  released = true;
  hold.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(acquired_before_release.load(), 0);
  EXPECT_EQ(acquired.load(), 4);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

// A condition variable releases and takes the lock again around its wait.
TEST(BriefMutexTest, ConditionVariableWaitsWithIt) {
  BriefMutex mu;
  std::condition_variable_any cv;
  int stage = 0;  // guarded by mu
  std::thread other([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stage == 1; });
    stage = 2;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    stage = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 2; });
  }
  other.join();
  EXPECT_EQ(stage, 2);
}

}  // namespace
}  // namespace vek
