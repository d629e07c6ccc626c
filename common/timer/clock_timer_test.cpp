// ClockTimer and WaitUntil on a fake clock: deadlines are met by advancing
// the clock, never by waiting for real time.
#include "common/timer/clock_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

namespace vek {
namespace {

using std::chrono::seconds;

class ClockTimerTest : public ::testing::Test {
 protected:
  // Runs what is ready on the test thread; nothing blocks.
  void Poll() {
    io_.restart();
    io_.poll();
  }
  ClockTimer::Handler Record() {
    return [this](boost::system::error_code ec) { fired_.push_back(ec); };
  }

  FakeClock clock_;
  boost::asio::io_context io_;
  std::vector<boost::system::error_code> fired_;
};

TEST_F(ClockTimerTest, FiresWhenTheClockReachesTheDeadline) {
  ClockTimer t(io_.get_executor(), clock_);
  t.AsyncWaitFor(seconds(10), Record());
  Poll();
  clock_.Advance(seconds(9) + std::chrono::milliseconds(999));
  Poll();
  EXPECT_TRUE(fired_.empty());
  clock_.Advance(std::chrono::milliseconds(1));
  Poll();
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_FALSE(fired_[0]);
  clock_.Advance(seconds(100));
  Poll();
  EXPECT_EQ(fired_.size(), 1u) << "a one-shot timer fired twice";
}

TEST_F(ClockTimerTest, ReachedDeadlineStillRunsFromTheExecutor) {
  ClockTimer t(io_.get_executor(), clock_);
  t.AsyncWaitUntil(clock_.MonotonicNow(), Record());
  EXPECT_TRUE(fired_.empty()) << "ran inside the call";
  Poll();
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_FALSE(fired_[0]);
}

TEST_F(ClockTimerTest, CancelAndRearmAbortThePendingWait) {
  ClockTimer t(io_.get_executor(), clock_);
  t.AsyncWaitFor(seconds(1), Record());
  t.Cancel();
  t.Cancel();  // nothing pending: nothing happens
  Poll();
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0], boost::asio::error::operation_aborted);

  t.AsyncWaitFor(seconds(1), Record());
  t.AsyncWaitFor(seconds(5), Record());
  clock_.Advance(seconds(2));
  Poll();
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[1], boost::asio::error::operation_aborted);
  clock_.Advance(seconds(3));
  Poll();
  ASSERT_EQ(fired_.size(), 3u);
  EXPECT_FALSE(fired_[2]);

  {
    ClockTimer gone(io_.get_executor(), clock_);
    gone.AsyncWaitFor(seconds(1), Record());
  }
  clock_.Advance(seconds(1));
  Poll();
  ASSERT_EQ(fired_.size(), 4u);
  EXPECT_EQ(fired_[3], boost::asio::error::operation_aborted);
}

TEST(ClockTimerSystemTest, FiresOnTheSystemClock) {
  boost::asio::io_context io;
  ClockTimer t(io.get_executor(), DefaultClock());
  std::optional<boost::system::error_code> got;
  t.AsyncWaitFor(std::chrono::milliseconds(1),
                 [&](boost::system::error_code ec) { got = ec; });
  io.run_for(seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

// Invariant: a thread in WaitUntil returns once the fake clock is advanced
// past its deadline (false) or once its condition holds (true), however far
// the deadline lies in real time.
TEST(WaitUntilTest, AJumpOrTheConditionEndsTheWait) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  auto wait = [&] {
    std::unique_lock lock(mu);
    return WaitUntil(clock, cv, lock,
                     clock.MonotonicNow() + std::chrono::hours(1),
                     [&] { return done; });
  };
  for (bool by_condition : {false, true}) {
    SCOPED_TRACE(by_condition);
    auto result = std::async(std::launch::async, wait);
    while (clock.Watches() == 0) std::this_thread::yield();
    if (by_condition) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    } else {
      clock.Advance(std::chrono::hours(1));
    }
    const bool ended =
        result.wait_for(seconds(30)) == std::future_status::ready;
    if (!ended) {  // unblock the waiter so the test can end
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), by_condition);
    EXPECT_EQ(clock.Watches(), 0u);
  }
}

}  // namespace
}  // namespace vek
