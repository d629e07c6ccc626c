#include "common/eventbus/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vek {
namespace {

using namespace std::chrono_literals;

class BusTest : public ::testing::Test {
 protected:
  // Synchronous handlers only, so every outcome is known when Publish returns.
  std::vector<std::string> calls;
  EventHandler Rec(std::string name) {
    return [this, name](const EventArgs&) { calls.push_back(name); };
  }
  // As many workers as handlers that wait for each other below: the default
  // pool has one per allowed CPU, two on a two-core machine.
  static constexpr int kWorkers = 8;
  TaskPool pool{kWorkers};
  Bus bus{pool};
};

TEST_F(BusTest, OrderOnceAndNamedTables) {
  bus.Subscribe("t", Rec("a"));
  bus.Subscribe("t", Rec("b"));
  bus.SubscribeOnce("t", Rec("once"));
  bus.SubscribeNamed("t", "n", Rec("n1"));
  bus.SubscribeNamed("t", "n", Rec("n2"));  // replaces n1
  bus.SubscribeOnceNamed("t", "n", Rec("on"));
  bus.UnSubscribeNamed("t", "unknown");
  bus.Publish("t");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "once", "n2", "on"}));
  calls.clear();
  bus.Publish("t");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "n2"}));
  calls.clear();
  bus.SubscribeOnceNamed("t", "n", Rec("on"));
  bus.UnSubscribeNamed("t", "n");  // both tables
  bus.Publish("t");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  calls.clear();
  bus.Publish("nobody");
  EXPECT_TRUE(calls.empty());
}

TEST_F(BusTest, EveryHandlerSeesTheValues) {
  std::vector<int> seen;
  for (int i = 0; i < 2; ++i) {
    bus.Subscribe("t", [&](const EventArgs& a) {
      ASSERT_EQ(a.size(), 2u);
      seen.push_back(std::any_cast<int>(a[0]));
      EXPECT_EQ(std::any_cast<std::string>(a[1]), "x");
    });
  }
  bus.Publish("t", 7, std::string("x"));
  EXPECT_EQ(seen, (std::vector<int>{7, 7}));
}

TEST_F(BusTest, SubscriptionDuringDeliveryCountsFromNextPublication) {
  bus.Subscribe("t", [&](const EventArgs&) {
    calls.push_back("outer");
    bus.Subscribe("t", Rec("inner"));
    bus.Publish("other");  // publishing from a handler does not deadlock
  });
  bus.Publish("t");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer"}));
  calls.clear();
  bus.Publish("t");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(BusTest, AsyncHandlersStartBeforeSyncOnesRun) {
  std::promise<void> released;
  auto started = released.get_future();
  bool waited = false;
  bus.Subscribe("t", [&](const EventArgs&) {
    waited = started.wait_for(10s) == std::future_status::ready;
  });
  bus.SubscribeAsync("t", [&](const EventArgs&) { released.set_value(); });
  bus.Publish("t");
  EXPECT_TRUE(waited);
}

TEST_F(BusTest, ThrowingSyncHandlerStopsLaterOnesAfterAsyncStarted) {
  std::latch async_ran(1);
  bus.Subscribe("t", Rec("before"));
  bus.Subscribe("t", [](const EventArgs&) {
    throw std::runtime_error("handler failed");
  });
  bus.Subscribe("t", Rec("after"));
  bus.SubscribeAsync("t", [&](const EventArgs&) { async_ran.count_down(); });
  EXPECT_THROW(bus.Publish("t"), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<std::string>{"before"}));
  async_ran.wait();
}

TEST_F(BusTest, AsyncHandlersDoNotWaitForEachOther) {
  // Each handler waits, for a bounded time, until every one of them is
  // running at once: handlers run one after another (or inside Publish)
  // would each give up waiting, so `together` would stay below kHandlers.
  constexpr int kHandlers = kWorkers;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, together = 0, finished = 0;  // guarded by mu
  for (int i = 0; i < kHandlers; ++i) {
    bus.SubscribeAsync("t", [&](const EventArgs&) {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return running == kHandlers; }))
        ++together;
      ++finished;
      cv.notify_all();
    });
  }
  bus.Publish("t");
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished == kHandlers; });  // each wait is bounded
  EXPECT_EQ(together, kHandlers);
}

}  // namespace
}  // namespace vek
