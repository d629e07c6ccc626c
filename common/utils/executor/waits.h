// The three waits that remain where the executor (task_pool.h) cannot carry
// a wait: the caller of a synchronous call that must answer only once
// other work is done, a test, or a long-lived loop of its own (the list in
// task_pool.h). Each measures its time-outs on the injected clock's
// monotonic time: a fake clock's jump wakes a waiter to look at the time
// again, so a test advances the clock instead of sleeping.
//
// - Notification: one event that happens at most once (an answer came, a
//   close began). Notify is idempotent; every waiter, earlier or later,
//   sees it.
// - Latch: a count of pending parts that only goes down; waiters go on once
//   it reaches 0.
// - Sleeper: the pause of a long-lived loop between two of its turns,
//   ended early, and for good, by Stop (the program's stop, a close).
//
// A task of a TaskPool never waits on one of these for another task of the
// pool (see task_pool.h); it may Notify or CountDown.
//
// Thread-safe; `mu_` guards the state of Notification and Latch. The clock must
// outlive the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/core/clock.h"

namespace vek {

class Notification {
 public:
  explicit Notification(const Clock& clock = DefaultClock()) : clock_(clock) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Marks the event as happened and wakes every waiter. Idempotent.
  void Notify();
  bool HasBeenNotified() const;

  // Waits without limit.
  void Wait();
  // Waits until notified or `d` of the clock has passed (returns at once
  // for `d` <= 0); true when notified.
  bool WaitFor(std::chrono::nanoseconds d);
  bool WaitUntil(Clock::Monotonic deadline);

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

class Latch {
 public:
  // A count of 0 or less is open from the start.
  explicit Latch(int64_t count, const Clock& clock = DefaultClock())
      : clock_(clock), count_(count < 0 ? 0 : count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Lowers the count by `n` (never below 0); wakes the waiters once it is 0.
  void CountDown(int64_t n = 1);
  int64_t Count() const;

  void Wait();
  // True when the count reached 0 before `d` of the clock passed.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;  // guarded by mu_
};

class Sleeper {
 public:
  explicit Sleeper(const Clock& clock = DefaultClock()) : stop_(clock) {}
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Pauses `d` of the clock; false when stopped (before or during the
  // pause), true when the time passed.
  bool SleepFor(std::chrono::nanoseconds d) { return !stop_.WaitFor(d); }
  // Ends the pause in progress and every later one at once. Idempotent.
  void Stop() { stop_.Notify(); }
  bool Stopped() const { return stop_.HasBeenNotified(); }

 private:
  Notification stop_;
};

}  // namespace vek
