#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/clock.h"
#include "common/testing/blocked.h"
#include "common/utils/executor/executor.h"
#include "common/utils/executor/strand.h"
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

// Invariant: the pool never runs more tasks at once than it has workers, and
// no burst adds a thread: 2,000 tasks from four producers all run on the
// workers the constructor started.
TEST(TaskPoolStressTest, BurstRunsOnTheFixedWorkers) {
  constexpr size_t kWorkers = 3;
  constexpr int kProducers = 4, kPerProducer = 500;
  TaskPool pool(kWorkers);
  EXPECT_EQ(pool.Workers(), kWorkers);
  std::atomic<int> running{0}, most{0}, ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::latch done(kProducers * kPerProducer);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        pool.Submit([&] {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
          }
          ++ran;
          --running;
          done.count_down();
        });
      }
    });
  }
  done.wait();
  EXPECT_EQ(ran.load(), kProducers * kPerProducer);
  EXPECT_LE(most.load(), static_cast<int>(kWorkers));
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), kWorkers);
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

// Invariant: a throwing task is contained; the worker carries on.
TEST(TaskPoolStressTest, ThrowingTasksAreContained) {
  // Create the logger registry here: the logging library is not instrumented,
  // so its first-use initialisation from two workers would look like a race.
  spdlog::default_logger_raw();
  TaskPool pool(2);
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

// Invariant: a delayed entry runs only once the injected clock reached it,
// entries run by due time and then by order of addition, and the one worker
// that waits for the clock still takes tasks submitted meanwhile.
TEST(TaskPoolStressTest, DelayedEntriesFollowTheInjectedClock) {
  FakeClock clock;
  TaskPool pool(1, clock);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::latch first(1), rest(3);
  pool.RunAfter(2s, [&] {
    note("b");
    rest.count_down();
  });
  pool.RunAfter(1s, [&] {
    note("a");
    first.count_down();
  });
  pool.RunAfter(2s, [&] {
    note("c");
    rest.count_down();
  });
  // The only worker waits for the clock: a plain task still runs at once.
  std::latch now(1);
  pool.Submit([&] {
    note("now");
    now.count_down();
  });
  now.wait();
  EXPECT_EQ(pool.Delayed(), 3u);

  clock.Advance(999ms);
  // Nothing became due; a task queued behind the look proves it was taken.
  std::latch look(1);
  pool.Submit([&] { look.count_down(); });
  look.wait();
  EXPECT_EQ(pool.Delayed(), 3u);

  clock.Advance(1ms);
  first.wait();
  clock.Advance(1s);
  pool.Submit([&] {
    note("d");
    rest.count_down();
  });
  rest.wait();
  EXPECT_TRUE(pool.WaitIdle(10s));
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "now");
  EXPECT_EQ(order[1], "a");
  // "b" and "c" keep their order; "d" came after they were due.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"b", "c", "d"}));
}

// Entries not yet due when the pool ends are dropped, not run.
TEST(TaskPoolStressTest, UndueEntriesAreDroppedAtTheEnd) {
  FakeClock clock;
  std::atomic<bool> ran{false};
  {
    TaskPool pool(2, clock);
    pool.RunAfter(1s, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

// Invariant: the tasks of one key run one at a time and in the order one
// producer posted them; every task runs exactly once; no key stays behind
// once its tasks ran. Checked against a model (the posted sequence).
TEST(StrandsStressTest, KeysKeepOrderAndRunAlone) {
  constexpr int kProducers = 4, kKeys = 40, kPerProducer = 2000;
  TaskPool pool(4);
  Strands strands(pool);
  std::mutex mu;
  std::map<std::string, std::vector<int>> got;
  std::map<std::string, int> inside;
  std::atomic<int> overlaps{0};
  std::latch done(kProducers * kPerProducer);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer owns its keys, so its order is the key's order.
        const std::string key =
            std::to_string(p) + "-" + std::to_string(i % (kKeys / kProducers));
        strands.Post(key, [&, key, i] {
          {
            std::lock_guard lock(mu);
            if (inside[key]++ > 0) ++overlaps;
            got[key].push_back(i);
          }
          std::lock_guard lock(mu);
          --inside[key];
          done.count_down();
        });
      }
    });
  }
  done.wait();
  ASSERT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(strands.ActiveKeys(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kKeys));
  for (auto& [key, seq] : got) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seq.size(),
              static_cast<size_t>(kPerProducer * kProducers / kKeys));
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
  }
}

// A key's flood is refused beyond its budget and counted, while another key
// still runs on the same pool.
TEST(StrandsStressTest, BudgetRefusesAFloodOfOneKey) {
  TaskPool pool(2);
  Strands strands(pool, 2);
  std::latch blocked(1), release(1);
  ASSERT_TRUE(strands.Post("flood", [&] {
    blocked.count_down();
    release.wait();
  }));
  blocked.wait();  // running: no longer waiting in the key's queue
  EXPECT_TRUE(strands.Post("flood", [] {}));
  EXPECT_TRUE(strands.Post("flood", [] {}));
  EXPECT_FALSE(strands.Post("flood", [] {}));
  EXPECT_EQ(strands.Dropped(), 1);
  std::latch other(1);
  EXPECT_TRUE(strands.Post("other", [&] { other.count_down(); }));
  other.wait();
  release.count_down();
  ASSERT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(strands.ActiveKeys(), 0u);
}

}  // namespace
}  // namespace vek
