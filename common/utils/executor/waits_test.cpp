#include "common/utils/executor/waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/core/clock.h"
#include "common/utils/executor/task_pool.h"

namespace vek {
namespace {

using std::chrono::seconds;

// Each of the three waits, timed on a fake clock, as one pair of calls: the
// wait (true: the event, false: the time ran out) and the event.
struct TimedWait {
  FakeClock clock;
  Notification notification{clock};
  Latch latch{2, clock};
  Sleeper sleeper{clock};
};

// Invariant: a timed wait ends by the fake clock alone (no test sleeps);
// it tells an event that happened from a time-out; an event that happened
// before the wait is seen at once.
TEST(WaitsTest, TimedWaitsEndOnTheFakeClockAndTellTheEventFromTheTimeOut) {
  using Wait = std::function<bool(TimedWait&)>;
  using Event = std::function<void(TimedWait&)>;
  const struct {
    const char* kind;
    Wait wait;
    Event event;
  } waits[] = {
      {"notification",
       [](TimedWait& w) { return w.notification.WaitFor(seconds(5)); },
       [](TimedWait& w) { w.notification.Notify(); }},
      {"latch", [](TimedWait& w) { return w.latch.WaitFor(seconds(5)); },
       [](TimedWait& w) {
         w.latch.CountDown();
         w.latch.CountDown();
       }},
      // A sleeper's event is its stop: the pause is cut short.
      {"sleeper", [](TimedWait& w) { return !w.sleeper.SleepFor(seconds(5)); },
       [](TimedWait& w) { w.sleeper.Stop(); }},
  };
  enum class When { kNever, kDuring, kBefore };
  const struct {
    const char* name;
    When when;
  } cases[] = {{"time-out", When::kNever},
               {"event during the wait", When::kDuring},
               {"event before the wait", When::kBefore}};
  for (const auto& w : waits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << w.kind << ": " << c.name);
      TimedWait state;
      if (c.when == When::kBefore) w.event(state);
      bool got = false;
      std::thread waiter([&] { got = w.wait(state); });
      if (c.when != When::kBefore) {
        state.clock.WaitWatches(1);  // the waiter waits on the clock
        if (c.when == When::kDuring) {
          w.event(state);
        } else {
          state.clock.Advance(seconds(4));
          EXPECT_EQ(state.clock.Watches(), 1u) << "ended before its time";
          state.clock.Advance(seconds(1));
        }
      }
      waiter.join();
      EXPECT_EQ(got, c.when != When::kNever);
    }
  }
}

TEST(WaitsTest, WaitsOfNoTimeAnswerAtOnce) {
  FakeClock clock;
  Notification n(clock);
  EXPECT_FALSE(n.WaitFor(seconds(0)));
  EXPECT_FALSE(n.HasBeenNotified());
  n.Notify();
  n.Notify();
  EXPECT_TRUE(n.WaitFor(seconds(-1)));
  n.Wait();

  Latch open(0, clock);
  EXPECT_TRUE(open.WaitFor(seconds(0)));
  Latch latch(3, clock);
  EXPECT_FALSE(latch.WaitFor(seconds(0)));
  latch.CountDown(0);
  latch.CountDown(-4);  // never raises the count
  EXPECT_EQ(latch.Count(), 3);
  latch.CountDown(5);  // never below 0
  EXPECT_EQ(latch.Count(), 0);
  latch.Wait();

  Sleeper sleeper(clock);
  EXPECT_TRUE(sleeper.SleepFor(seconds(0)));
  sleeper.Stop();
  EXPECT_TRUE(sleeper.Stopped());
  EXPECT_FALSE(sleeper.SleepFor(seconds(3600)));
}

// Invariant: a latch opens only once every part has counted down, whichever
// threads count.
TEST(WaitsTest, LatchOpensWhenEveryTaskCountedDown) {
  constexpr int kTasks = 200;
  TaskPool pool(4);
  Latch latch(kTasks);
  for (int i = 0; i < kTasks; ++i) pool.Submit([&] { latch.CountDown(); });
  latch.Wait();
  EXPECT_EQ(latch.Count(), 0);
  pool.WaitIdle(std::chrono::minutes(1));
}

}  // namespace
}  // namespace vek
