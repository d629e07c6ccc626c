#include "common/core/brief_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/blocked.h"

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
  constexpr int kWaiters = 4;
  std::atomic<pid_t> tids[kWaiters] = {};
  std::atomic<bool> got[kWaiters] = {};
  // Until every waiter that has not had the lock sleeps in the kernel.
  auto others_asleep = [&] {
    for (int i = 0; i < kWaiters; ++i) {
      if (got[i].load()) continue;
      while (tids[i].load() == 0) std::this_thread::yield();
      ::vek::testing::WaitUntilInFutexWait(tids[i].load());
    }
  };
  std::unique_lock hold(mu);
  EXPECT_FALSE(mu.try_lock());
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = ::vek::testing::ThisThreadId();
      std::lock_guard lock(mu);
      got[i] = true;
      if (!released.load()) ++acquired_before_release;
      ++acquired;
      // Held until the others sleep again, so that each unlock must wake
      // one of them.
      others_asleep();
    });
  }
  // Past the spin: the waiters have gone to sleep in lock().
  others_asleep();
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
