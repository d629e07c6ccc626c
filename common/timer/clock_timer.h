// ClockTimer: a one-shot asio timer that measures on an injected Clock.
//
// On the system clock it is an ordinary steady timer. On a fake clock it
// still arms a steady timer for the time left (which then only makes it look
// again), and every jump of the clock makes it look at once, so a test
// advances the clock instead of waiting for the deadline in real time.
//
// Not thread-safe: create, arm, cancel and destroy it on its executor (a
// strand or the thread of a one-thread io_context); handlers run there.
// The clock must outlive the timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "common/core/clock.h"

namespace vek {

class ClockTimer {
 public:
  using Handler = std::function<void(boost::system::error_code)>;

  ClockTimer(boost::asio::any_io_executor executor, const Clock& clock);
  // Cancels a pending wait (its handler runs with operation_aborted).
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Runs `handler` on the executor once clock.MonotonicNow() has reached
  // `deadline`, with an empty error code. A pending wait is cancelled first.
  void AsyncWaitUntil(Clock::Monotonic deadline, Handler handler);
  void AsyncWaitFor(std::chrono::nanoseconds d, Handler handler);

  // Ends a pending wait: its handler runs (posted, not inline) with
  // boost::asio::error::operation_aborted. Nothing happens without one.
  void Cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vek
