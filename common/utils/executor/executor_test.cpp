/*
 * Drives single and keyed executors and checks two outputs: the batches a handler receives and the
 * messages reported lost. The limit and age cases add messages before Start, so all survivors
 * arrive as one batch, and they use a FakeClock that the test advances itself. Where the consumer
 * must be busy or asleep, a mutex, a promise or a polled state fixes that moment. Sink receives
 * batches on the consumer's side and gives the test thread copies under its mutex.
 */
#include "common/utils/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace {

using namespace std::chrono_literals;

// Collects batches handed to a handler; Wait blocks until `n` messages came.
class Sink {
 public:
  // The returned function captures this, so a Sink must outlive its executor; the tests declare it
  // first, so it is destroyed last.
  Executor<int>::Handler Handler() {
    return [this](std::vector<int> batch) {
      std::lock_guard l(mu_);
      for (int m : batch) msgs_.push_back(m);
      // Moved only after the loop above has read it.
      batches_.push_back(std::move(batch));
      cv_.notify_all();
    };
  }
  std::vector<std::vector<int>> WaitBatches(size_t n) {
    std::unique_lock l(mu_);
    // A time-out is not reported: the batches so far are returned and the caller's comparison
    // fails instead of hanging.
    cv_.wait_for(l, 30s, [&] { return msgs_.size() >= n; });
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> msgs_;
  std::vector<std::vector<int>> batches_;
};

TEST(ExecutorTest, LengthLimitDropsOldestFirst) {
  const struct {
    // Zero and negative both mean no limit.
    int64_t max_size;
    std::vector<int> lost;
    std::vector<int> batch;
  } cases[] = {
      {3, {1, 2}, {3, 4, 5}},
      {0, {}, {1, 2, 3, 4, 5}},
      {-1, {}, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_size);
    Sink sink;
    FakeClock clock;
    Executor<int> e(c.max_size, sink.Handler(), clock);
    std::vector<int> lost;
    // Appends, so the check holds whether losses come in one call or several.
    e.SetLostCb([&](std::vector<int> l) {
      lost.insert(lost.end(), l.begin(), l.end());
    });
    for (int i = 1; i <= 5; ++i)
      e.AddTask(i);  // before Start: the consumer is not taking
    EXPECT_EQ(lost, c.lost);
    e.Start();
    EXPECT_EQ(sink.WaitBatches(c.batch.size()),
              std::vector<std::vector<int>>{c.batch});
  }
}

TEST(ExecutorTest, BusyConsumerGetsWhatGatheredAsOneBatch) {
  Sink sink;
  std::mutex gate;
  gate.lock();
  std::promise<void> entered;
  // Touched only inside the handler, so it needs no lock.
  bool first = true;
  auto inner = sink.Handler();
  Executor<int> e(3, [&](std::vector<int> b) {
    if (first) {
      first = false;
      entered.set_value();
      std::lock_guard wait(gate);  // held until the test has added more
    }
    inner(std::move(b));
  });
  std::vector<int> lost;
  e.SetLostCb(
      [&](std::vector<int> l) { lost.insert(lost.end(), l.begin(), l.end()); });
  e.Start();
  e.AddTask(0);
  // Message 0 must be in the handler before more are added; otherwise it could share their queue
  // and be dropped as the oldest.
  entered.get_future().wait();
  for (int i = 1; i <= 5; ++i) e.AddTask(i);
  gate.unlock();
  // Message 0 no longer counts towards the limit of 3, so of 1 to 5 the queue keeps 3, 4, 5: four
  // delivered in all.
  EXPECT_EQ(sink.WaitBatches(4),
            (std::vector<std::vector<int>>{{0}, {3, 4, 5}}));
  EXPECT_EQ(lost, (std::vector<int>{1, 2}));
}

TEST(ExecutorTest, AgeIsTestedOnlyWhenAMessageIsAdded) {
  const struct {
    int64_t age_ms;
    bool add_next;
    std::vector<int> delivered;
    std::vector<int> lost;
  } cases[] = {
      {1500, true, {2}, {1}},
      {1000, true, {2}, {1}},  // t >= added + expiry
      {999, true, {1, 2}, {}},
      {1500, false, {1}, {}},  // grew old with no further message: delivered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    Sink sink;
    FakeClock clock;
    Executor<int> e(0, sink.Handler(), clock);
    e.SetExpireTimeMs(1000);
    std::vector<int> lost;
    e.SetLostCb([&](std::vector<int> l) { lost = std::move(l); });
    e.AddTask(1);
    // Ages message 1 only; message 2 is added afterwards and is fresh.
    clock.Advance(std::chrono::milliseconds(c.age_ms));
    if (c.add_next) e.AddTask(2);
    e.Start();
    EXPECT_EQ(sink.WaitBatches(c.delivered.size()),
              std::vector<std::vector<int>>{c.delivered});
    EXPECT_EQ(lost, c.lost);
  }
}

TEST(ExecutorTest, HandlerFailureDoesNotStopConsumer) {
  Sink sink;
  auto inner = sink.Handler();
  std::atomic<bool> threw{false};
  std::promise<void> first_done;
  Executor<int> e(0, [&](std::vector<int> b) {
    // exchange returns the old value, so only the first batch throws, and the promise is set once.
    if (!threw.exchange(true)) {
      first_done.set_value();
      throw std::runtime_error("boom");
    }
    inner(std::move(b));
  });
  e.Start();
  e.AddTask(1);
  // Keeps 1 and 2 out of the same batch, where the exception would lose both.
  first_done.get_future().wait();
  e.AddTask(2);
  // Message 1 never reached the sink, so one message is enough.
  EXPECT_EQ(sink.WaitBatches(1), std::vector<std::vector<int>>{{2}});
}

// A lingering consumer is not woken by pushes, yet takes them; once idle
// past its rounds it sleeps and the next push wakes it as usual.
TEST(ExecutorTest, LingeringConsumerTakesEveryMessage) {
  Sink sink;
  Executor<int> e(0, sink.Handler());
  e.SetLinger(5ms);
  e.Start();
  e.AddTask(1);
  ASSERT_EQ(sink.WaitBatches(1).size(), 1u);
  e.AddTask(2);  // while it lingers
  e.AddTask(3);
  // The count is cumulative. Messages 2 and 3 may come as one batch or two, hence the flattening
  // before the comparison.
  auto got = sink.WaitBatches(3);
  std::vector<int> flat;
  for (const auto& b : got) flat.insert(flat.end(), b.begin(), b.end());
  ASSERT_EQ(flat, (std::vector<int>{1, 2, 3}));
  // Past every linger round: asleep, so only a wake-up delivers this one.
  while (!e.Asleep()) std::this_thread::yield();
  e.AddTask(4);
  got = sink.WaitBatches(4);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::vector<int>{4});
}

TEST(ExecutorTest, WithoutHandlerBatchesAreDiscarded) {
  // The consumer still takes every batch: with room for two messages, none
  // is ever lost when each is taken before the next arrives.
  Executor<int> e(2, nullptr);
  int lost = 0;  // the lost callback runs on this thread
  e.SetLostCb([&](std::vector<int> l) { lost += static_cast<int>(l.size()); });
  e.Start();
  e.Start();  // ignored
  for (int i = 0; i < 100; ++i) {
    e.AddTask(i);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls with a deadline, so a consumer that takes nothing fails the test instead of hanging
    // it.
    while (e.Queued() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(e.Queued(), 0u) << "message " << i << " was never taken";
  }
  EXPECT_EQ(lost, 0);
}

TEST(MultiExecutorTest, Fnv1a32KnownValues) {
  // No byte is mixed in, so the result is the starting value.
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a32("abc"), 0x1a47e90bu);
}

TEST(MultiExecutorTest, RejectsFewerThanOneExecutor) {
  for (int n : {0, -3}) {
    auto r = NewMultiExecutor<int>(n, 10, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
  }
}

TEST(MultiExecutorTest, KeyChoosesExecutor) {
  auto one = NewMultiExecutor<int>(1, 10, nullptr);
  ASSERT_TRUE(one.has_value());
  for (const char* k : {"", "abc", "device-7"})
    EXPECT_EQ((*one)->IndexFor(k), 0u);
  auto five = NewMultiExecutor<int>(5, 10, nullptr);
  ASSERT_TRUE(five.has_value());
  for (const char* k : {"", "abc", "device-7", "x"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*five)->IndexFor(k), Fnv1a32(k) % 5u);
  }
}

TEST(MultiExecutorTest, CountersAndLostCallback) {
  FakeClock clock;
  auto m = NewMultiExecutor<int>(2, 1, nullptr, clock);
  ASSERT_TRUE(m.has_value());
  // One key reaches one executor, which is never started: with room for one message, each add
  // after the first drops its predecessor.
  for (int i = 0; i < 4; ++i) (*m)->AddTask("k", i);
  // Total counts dropped messages too.
  EXPECT_EQ((*m)->Total(), 4);
  EXPECT_EQ((*m)->TotalLost(), 0);  // drops happened, but no SetLostCb

  auto counted = NewMultiExecutor<int>(2, 1, nullptr, clock);
  ASSERT_TRUE(counted.has_value());
  std::vector<int> lost;
  (*counted)->SetLostCb(
      [&](std::vector<int> l) { lost.insert(lost.end(), l.begin(), l.end()); });
  for (int i = 0; i < 4; ++i) (*counted)->AddTask("k", i);
  EXPECT_EQ((*counted)->TotalLost(), 3);
  EXPECT_EQ(lost, (std::vector<int>{0, 1, 2}));

  // Setting even a null callback turns on the loss count: message 2 pushes out message 1, giving
  // 1.
  auto silent = NewMultiExecutor<int>(1, 1, nullptr, clock);
  ASSERT_TRUE(silent.has_value());
  (*silent)->SetLostCb(nullptr);
  (*silent)->AddTask("k", 1);
  (*silent)->AddTask("k", 2);
  EXPECT_EQ((*silent)->TotalLost(), 1);
}

}  // namespace
}  // namespace vek
