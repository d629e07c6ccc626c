// The delivery thread's waits: whatever state the thread is in when a task
// arrives (running, napping, asleep), the task runs, in order.
#include "common/mqtt/client/delivery_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/mqtt/client/test_brokers.h"

namespace vek::mqtt::detail {
namespace {

using namespace std::chrono_literals;
using testing::Signal;

struct Recorder {
  Signal signal;
  std::vector<int> seen;

  std::function<void()> Task(int n) {
    return [this, n] { signal.Update([&] { seen.push_back(n); }); };
  }
  bool WaitCount(size_t n) {
    return signal.WaitFor([&] { return seen.size() >= n; });
  }
};

// What a test waits for the queue's thread to be doing: anything, napping
// or asleep (idle), or asleep.
enum class Phase { kAny, kIdle, kAsleep };
void WaitFor(const DeliveryQueue& q, Phase phase) {
  using Idle = NappingWait::Idle;
  auto reached = [&] {
    const Idle s = q.IdleState();
    switch (phase) {
      case Phase::kAny:
        return true;
      case Phase::kIdle:
        return s != Idle::kBusy;
      case Phase::kAsleep:
        return s == Idle::kSleeping;
    }
    return true;
  };
  while (!reached()) std::this_thread::yield();
}

TEST(DeliveryQueueTest, EveryTaskRunsWhateverTheThreadIsDoing) {
  Recorder r;
  DeliveryQueue q("test", 100'000);
  q.Start(nullptr);
  int next = 0;
  // Before each single task the thread is found: in any state (still
  // running), napping or asleep, or asleep.
  for (int round = 0; round < 3; ++round) {
    for (Phase phase : {Phase::kAny, Phase::kIdle, Phase::kAsleep}) {
      WaitFor(q, phase);
      ASSERT_TRUE(q.Push(r.Task(next++), true));
      ASSERT_TRUE(r.WaitCount(static_cast<size_t>(next)))
          << "task " << next - 1 << " in phase " << static_cast<int>(phase)
          << " never ran";
    }
    // A burst past the backlog that wakes a napping thread, then one
    // task that must not wait for a wake that never comes.
    WaitFor(q, Phase::kIdle);
    for (size_t i = 0; i < 3 * DeliveryQueue::kWakeBacklog; ++i) {
      ASSERT_TRUE(q.Push(r.Task(next++), true));
    }
    ASSERT_TRUE(r.WaitCount(static_cast<size_t>(next)));
  }
  std::lock_guard lock(r.signal.mu());
  for (int i = 0; i < next; ++i) ASSERT_EQ(r.seen[i], i);
}

TEST(DeliveryQueueTest, TasksOfSeveralProducersAllRunInEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  Signal signal;
  std::vector<std::vector<int>> seen(kProducers);
  int total = 0;
  DeliveryQueue q("test", 1'000'000);
  q.Start(nullptr);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Now and then a gap, so that the thread also naps and sleeps.
        if (i % 500 == 499) WaitFor(q, Phase::kIdle);
        q.Push(
            [&, p, i] {
              signal.Update([&] {
                seen[p].push_back(i);
                ++total;
              });
            },
            i % 7 != 0);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(signal.WaitFor([&] { return total == kProducers * kEach; }));
  std::lock_guard lock(signal.mu());
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(DeliveryQueueTest, StopEndsANappingOrSleepingThreadAtOnce) {
  for (Phase phase : {Phase::kAny, Phase::kIdle, Phase::kAsleep}) {
    DeliveryQueue q("test", 10);
    q.Start(nullptr);
    WaitFor(q, phase);
    auto done = std::async(std::launch::async, [&] { q.Stop(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready)
        << "in phase " << static_cast<int>(phase);
    EXPECT_FALSE(q.Push([] {}, true));
  }
}

}  // namespace
}  // namespace vek::mqtt::detail
