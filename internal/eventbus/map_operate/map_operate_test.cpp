/*
 * Checks asynchronous delivery of map events: failing handlers, replaced subscriptions, the thread
 * a handler runs on, and the process-wide bus. Handlers run on pool tasks, so a test must wait
 * before it asserts. The fixture tests either drain their pool or wait on a future, and the
 * process-wide test waits on a future because it does not own that bus.
 */
#include "internal/eventbus/map_operate/map_operate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek::map_operate {
namespace {

// Each test owns its bus and task pool; destroying the pool runs every
// started handler to its end, so the deliveries are complete when asserted.
class MapOperateTest : public ::testing::Test {
 protected:
  void Drain() { pool_.reset(); }
  // Records the messages a handler received.
  struct Received {
    // Handlers of successive publications may overlap, so additions need the lock; the tests read
    // msgs without it only after Drain.
    std::mutex mu;
    std::vector<EventMsg> msgs;  // guarded by mu
    void Add(const EventMsg& m) {
      std::lock_guard lock(mu);
      msgs.push_back(m);
    }
  };

  testing::ScopedLogCapture log_;
  // Held by pointer so that Drain can destroy it in the middle of a test. The bus still refers to
  // it, so nothing may be published after Drain.
  std::unique_ptr<TaskPool> pool_ = std::make_unique<TaskPool>();
  Bus bus_{*pool_};
  Topic topic_ = NewTopic(bus_);
};

TEST_F(MapOperateTest, FailingHandlerKeepsItsSubscription) {
  Received got;
  topic_.SubscribeAsync("fence", [&](const EventMsg& m) {
    got.Add(m);
    if (m.operate == Operate::kAdded) throw std::runtime_error("boom");
  });
  topic_.Publish({Operate::kAdded, {7}});
  bus_.Publish(kTopic, 42);  // not an EventMsg
  bus_.Publish(kTopic);      // no argument at all
  topic_.Publish({Operate::kDeleted, {1, 2, 3}});
  Drain();
  // Of four publications only the two real messages reach the handler; the one carrying 42 and the
  // empty one fail in the wrapper. The second real message arriving shows that the subscription
  // survived the exception.
  ASSERT_EQ(got.msgs.size(), 2u);
  EXPECT_TRUE(log_.HasLine("error process space_map event exception boom"));
  EXPECT_TRUE(
      log_.HasLine("error process space_map event exception bad any_cast"));
  // The two messages may be recorded in either order, so the deletion is searched for instead of
  // expected at an index.
  bool deleted_seen = false;
  for (const auto& m : got.msgs) {
    if (m.operate == Operate::kDeleted) {
      EXPECT_EQ(m.map_ids, (std::vector<uint32_t>{1, 2, 3}));
      deleted_seen = true;
    }
  }
  EXPECT_TRUE(deleted_seen);
}

TEST_F(MapOperateTest, SecondSubscriptionUnderOneNameReplacesTheFirst) {
  Received first, second, other;
  topic_.SubscribeAsync("fence", [&](const EventMsg& m) { first.Add(m); });
  topic_.SubscribeAsync("fence", [&](const EventMsg& m) { second.Add(m); });
  // A different name is a separate subscription, so it must still receive the message.
  topic_.SubscribeAsync("location", [&](const EventMsg& m) { other.Add(m); });
  topic_.Publish({Operate::kUpdated, {1}});
  Drain();
  EXPECT_TRUE(first.msgs.empty());
  EXPECT_EQ(second.msgs, (std::vector<EventMsg>{{Operate::kUpdated, {1}}}));
  EXPECT_EQ(other.msgs.size(), 1u);
}

TEST_F(MapOperateTest, HandlerRunsOffThePublishersThread) {
  std::promise<std::thread::id> ran;
  topic_.SubscribeAsync(
      "t", [&](const EventMsg&) { ran.set_value(std::this_thread::get_id()); });
  topic_.Publish({Operate::kUpdated, {1}});
  auto f = ran.get_future();
  // The bounded wait turns a lost delivery into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(MapOperateProcessBus, PublishReachesSubscriber) {
  // The subscription stays on the process-wide bus after the test, so the handler shares ownership
  // of the promise.
  auto got = std::make_shared<std::promise<EventMsg>>();
  auto f = got->get_future();
  Subscribe("map_operate_test", [got](const EventMsg& m) {
    // Only this test's map id fulfils the promise; setting it a second time would throw.
    if (m.map_ids == std::vector<uint32_t>{4242}) got->set_value(m);
  });
  Publish({Operate::kAdded, {4242}});
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get().operate, Operate::kAdded);
}

}  // namespace
}  // namespace vek::map_operate
