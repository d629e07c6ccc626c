#include "common/utils/executor/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testing/test_support.h"
#include "common/utils/executor/waits.h"

namespace vek::utils {
namespace {

// Invariant: every index of the range is worked exactly once, whatever the
// number of workers, and no more threads run than were asked for.
TEST(ParallelTest, EveryIndexOnceOnAtMostTheWorkersAsked) {
  const struct {
    int64_t first, end;
    unsigned workers;
  } cases[] = {{0, 1000, 4}, {-7, 9, 3},  {5, 8, 16}, {0, 100, 1},
               {0, 1, 0},    {10, 10, 4}, {10, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.first << ".." << c.end << " on " << c.workers);
    const int64_t n = std::max<int64_t>(0, c.end - c.first);
    std::vector<std::atomic<int>> seen(n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallel(
        c.first, c.end,
        [&](int64_t i) {
          seen[i - c.first].fetch_add(1);
          std::lock_guard l(mu);
          threads.insert(std::this_thread::get_id());
        },
        c.workers);
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    const unsigned asked = c.workers == 0 ? ParallelWorkers() : c.workers;
    EXPECT_LE(threads.size(), std::min<size_t>(asked, n));
  }
}

// Invariant: an exception in one worker reaches the caller once every worker
// has stopped; the caller's thread is not ended.
TEST(ParallelTest, FirstExceptionRethrownAfterAllWorkersStopped) {
  std::atomic<int> running{0};
  try {
    parallel(
        0, 400,
        [&](int64_t i) {
          running.fetch_add(1);
          if (i == 17) {
            running.fetch_sub(1);
            throw std::runtime_error("index 17");
          }
          running.fetch_sub(1);
        },
        4);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "index 17");
  }
  EXPECT_EQ(running.load(), 0);
}

TEST(ParallelTest, SingleWorkerRunsInOrderOnTheCallingThread) {
  std::vector<int64_t> order;
  const auto caller = std::this_thread::get_id();
  parallel(
      3, 8,
      [&](int64_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
      },
      1);
  EXPECT_EQ(order, (std::vector<int64_t>{3, 4, 5, 6, 7}));
}

// Invariant: a call from a task of the pool finishes even when every worker
// of the pool is in such a call, so no helper it queued can start: the
// caller does the work itself and never waits for a helper not started.
TEST(ParallelTest, CallsFromEveryWorkerOfThePoolFinish) {
  constexpr int kCalls = 2;
  TaskPool pool(kCalls);
  Latch inside(kCalls);  // every worker is in a call
  Latch done(kCalls);
  std::vector<std::atomic<int>> seen(kCalls * 500);
  for (int call = 0; call < kCalls; ++call) {
    pool.Submit([&, call] {
      inside.CountDown();
      inside.Wait();
      parallel(
          call * 500, (call + 1) * 500, [&](int64_t i) { seen[i]++; }, 8, pool);
      done.CountDown();
    });
  }
  done.Wait();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  EXPECT_TRUE(pool.WaitIdle(std::chrono::minutes(1)));
}

// Invariant: a call starts no thread; its helpers are the pool's workers.
TEST(ParallelTest, StartsNoThread) {
  TaskPool pool(3);
  const int before = vek::testing::ProcessThreadCount();
  std::atomic<int> most{0};
  parallel(
      0, 2000,
      [&](int64_t) {
        const int now = vek::testing::ProcessThreadCount();
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      },
      64, pool);
  EXPECT_LE(most.load(), before);
}

}  // namespace
}  // namespace vek::utils
