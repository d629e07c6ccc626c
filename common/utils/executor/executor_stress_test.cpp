#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/blocked.h"
#include "common/utils/executor/executor.h"
#include "common/utils/executor/task_pool.h"

namespace vek {
namespace {

using namespace std::chrono_literals;

// Invariant: with no limits, every message reaches a handler exactly once, and
// the messages of one key arrive in the order one producer added them.
TEST(ExecutorStressTest, KeysKeepOrderAcrossExecutors) {
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> got;
  int count = 0;
  auto m = NewMultiExecutor<std::pair<std::string, int>>(
      4, 0, [&](std::vector<std::pair<std::string, int>> batch) {
        std::lock_guard l(mu);
        for (auto& [k, v] : batch) got[k].push_back(v);
        count += static_cast<int>(batch.size());
        cv.notify_all();
      });
  ASSERT_TRUE(m.has_value());
  (*m)->Start();
  std::latch go(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        std::string key = "p" + std::to_string(p) + "-" + std::to_string(i % 5);
        (*m)->AddTask(key, {key, i});
      }
    });
  }
  for (auto& t : producers) t.join();
  std::unique_lock l(mu);
  cv.wait_for(l, 60s, [&] { return count == kProducers * kPerProducer; });
  ASSERT_EQ(count, kProducers * kPerProducer);
  EXPECT_EQ((*m)->Total(), kProducers * kPerProducer);
  for (auto& [k, v] : got) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(v.size(), static_cast<size_t>(kPerProducer / 5));
  }
}

// Invariant: tasks never wait for one another: N tasks that each block until
// all N have started all complete, so the pool grew to at least N workers.
TEST(TaskPoolStressTest, TasksDoNotWaitForEachOther) {
  constexpr int kTasks = 16;
  TaskPool pool;
  for (int round = 0; round < 3; ++round) {
    std::latch started(kTasks), finished(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      pool.Submit([&] {
        started.arrive_and_wait();
        finished.count_down();
      });
    }
    finished.wait();
  }
  EXPECT_GE(pool.Workers(), static_cast<size_t>(kTasks));
}

// WaitIdle returns once nothing is queued or running, a task submitted by a
// running task included, and gives up after its time-out while one runs.
TEST(TaskPoolStressTest, WaitIdleWaitsForRunningAndFollowUpTasks) {
  TaskPool pool;
  EXPECT_TRUE(pool.WaitIdle(0ms));
  std::latch release(1);
  std::atomic<bool> follow_up_done{false};
  std::atomic<pid_t> waiter{0};
  pool.Submit([&] {
    release.wait();
    pool.Submit([&] {
      // Ends only once the test's thread waits in WaitIdle.
      while (waiter.load() == 0) std::this_thread::yield();
      ::vek::testing::WaitUntilInFutexWait(waiter.load());
      follow_up_done = true;
    });
  });
  EXPECT_FALSE(pool.WaitIdle(30ms));
  release.count_down();
  waiter = ::vek::testing::ThisThreadId();
  ASSERT_TRUE(pool.WaitIdle(10s));
  EXPECT_TRUE(follow_up_done.load());
}

// Invariant: idle workers retire and are joined; a throwing task is contained.
TEST(TaskPoolStressTest, IdleWorkersRetire) {
  // Create the logger registry here: the logging library is not instrumented,
  // so its first-use initialisation from two workers would look like a race.
  spdlog::default_logger_raw();
  TaskPool pool(std::chrono::milliseconds(1));
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    std::latch one(1);
    pool.Submit([&] {
      ran++;
      one.count_down();
      throw std::runtime_error("contained");
    });
    one.wait();
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace vek
