#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "common/eventbus/event_bus.h"

namespace vek {
namespace {

// Invariant: once-only handlers run at most once however many threads publish
// their topic at the same time; plain handlers run once per publication.
TEST(EventBusStressTest, OnceOnlyUnderConcurrentPublish) {
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> plain{0};
  std::atomic<int> async_plain{0};
  TaskPool pool;  // destroyed first: pending handlers still see the counters
  Bus bus(pool);
  bus.Subscribe("t", [&](const EventArgs&) { plain++; });
  bus.SubscribeAsync("t", [&](const EventArgs&) { async_plain++; });
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> once{0}, async_once{0}, once_named{0};
    bus.SubscribeOnce("t", [&](const EventArgs&) { once++; });
    bus.SubscribeAsyncOnce("t", [&](const EventArgs&) { async_once++; });
    bus.SubscribeOnceNamed("t", "n", [&](const EventArgs&) { once_named++; });
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        bus.Publish("t", t);
      });
    }
    for (auto& th : threads) th.join();
    // The async once-only handler has been started; wait for it to land.
    while (async_once.load() == 0) std::this_thread::yield();
    EXPECT_EQ(once.load(), 1);
    EXPECT_EQ(async_once.load(), 1);
    EXPECT_EQ(once_named.load(), 1);
  }
  EXPECT_EQ(plain.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace vek
