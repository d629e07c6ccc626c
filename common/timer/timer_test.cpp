#include "common/timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "common/testing/test_support.h"
#include "common/utils/executor/waits.h"

namespace vek {
namespace {

using std::chrono::milliseconds;

// The one test that runs real time: a job ends by returning false, its runs
// never overlap, and a second job keeps running while the first is slow.
TEST(TimerTest, JobRunsUntilItReturnsFalseWithoutOverlap) {
  Timer timer;
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  timer.Add("counter", milliseconds(1), [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    int n = ++runs;
    inside.fetch_sub(1);
    if (n == 3) {
      done.set_value();
      return false;
    }
    return true;
  });
  done.get_future().wait();
  timer.Stop();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(timer.ActiveJobs(), 0u);
}

TEST(TimerTest, SlowJobDoesNotDelayAnother) {
  Timer timer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> fast_ran_twice;
  std::atomic<int> fast_runs{0};
  timer.Add("slow", milliseconds(1), [released] {
    released.wait();
    return false;
  });
  timer.Add("fast", milliseconds(1), [&] {
    if (++fast_runs == 2) {
      fast_ran_twice.set_value();
      return false;
    }
    return true;
  });
  // Blocks forever if the fast job waits behind the slow one.
  fast_ran_twice.get_future().wait();
  release.set_value();
  timer.Stop();
  EXPECT_EQ(fast_runs.load(), 2);
}

TEST(TimerTest, ThrowingJobEndsAndCancelStopsAJob) {
  Timer timer;
  std::atomic<int> throws{0};
  std::promise<void> threw;
  timer.Add("thrower", milliseconds(1), [&]() -> bool {
    if (++throws == 1) threw.set_value();
    throw std::runtime_error("boom");
  });
  threw.get_future().wait();

  std::promise<void> first;
  std::atomic<int> runs{0};
  Timer::JobId id = timer.Add("cancelled", milliseconds(1), [&] {
    if (++runs == 1) first.set_value();
    return true;
  });
  first.get_future().wait();
  timer.Cancel(id);
  timer.Stop();
  EXPECT_EQ(throws.load(), 1);
  int after = runs.load();
  EXPECT_GE(after, 1);
  EXPECT_EQ(timer.ActiveJobs(), 0u);
}

// The program's exit relies on this: a run still going when Stop is called
// has ended when Stop returns, so it cannot reach what is closed next.
TEST(TimerTest, StopWaitsForTheRunInProgress) {
  Timer timer;
  std::promise<void> entered;
  std::atomic<bool> run_ended{false};
  timer.Add("long run", milliseconds(1), [&] {
    entered.set_value();
    // Stop has taken the job off the list (it no longer counts as active)
    // before it waits for the thread.
    while (timer.ActiveJobs() != 0) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    run_ended = true;
    return true;
  });
  entered.get_future().wait();
  timer.Stop();
  EXPECT_TRUE(run_ended.load());
}

// Invariant: waiting jobs cost no thread. A hundred jobs pending between
// their runs leave the thread count where one job left it, and each still
// runs at its own boundary of the fake clock.
TEST(TimerTest, HundredPendingJobsHoldNoThread) {
  constexpr int kJobs = 100;
  FakeClock clock;
  TaskPool pool(2, clock);
  Timer timer(clock, pool);
  Latch first_runs(kJobs, clock);
  std::atomic<int> runs{0};
  auto job = [&] {
    ++runs;
    first_runs.CountDown();
    return true;
  };
  timer.Add("job 0", milliseconds(1000), job);
  const int with_one = vek::testing::ProcessThreadCount();
  for (int i = 1; i < kJobs; ++i) {
    timer.Add("job " + std::to_string(i), milliseconds(1000 + i), job);
  }
  EXPECT_EQ(vek::testing::ProcessThreadCount(), with_one);
  EXPECT_EQ(timer.ActiveJobs(), static_cast<size_t>(kJobs));
  clock.Advance(milliseconds(999));
  EXPECT_EQ(runs.load(), 0) << "a job ran before its interval";
  clock.Advance(milliseconds(1000));
  first_runs.Wait();
  EXPECT_EQ(vek::testing::ProcessThreadCount(), with_one);
  timer.Stop();
  EXPECT_EQ(timer.ActiveJobs(), 0u);
}

// A job may stop its own timer: Stop does not wait for the run it is
// called from, and a later Add starts the timer again.
TEST(TimerTest, JobStopsItsOwnTimerAndTheTimerStartsAgain) {
  FakeClock clock;
  Timer timer(clock);
  Notification stopped(clock);
  timer.Add("stopper", milliseconds(10), [&] {
    timer.Stop();
    stopped.Notify();
    return true;
  });
  clock.Advance(milliseconds(10));
  stopped.Wait();
  EXPECT_EQ(timer.ActiveJobs(), 0u);
  Notification ran(clock);
  timer.Add("again", milliseconds(10), [&] {
    ran.Notify();
    return false;
  });
  clock.Advance(milliseconds(10));
  ran.Wait();
}

TEST(TimerTest, NonPositiveIntervalIsAProgrammingError) {
  Timer timer;
  EXPECT_THROW(timer.Add("bad", milliseconds(0), [] { return true; }),
               PanicError);
}

}  // namespace
}  // namespace vek
