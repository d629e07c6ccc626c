#include "common/timer/clock_timer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace vek {

namespace asio = boost::asio;

struct ClockTimer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, const Clock& c)
      : executor(ex), timer(ex), clock(c) {}

  // Fires the pending handler when its deadline has come, else arms the
  // steady timer for the time left.
  void Check() {
    if (!handler) return;
    const auto left = deadline - clock.MonotonicNow();
    if (left > Clock::Monotonic::duration::zero()) {
      timer.expires_after(left);  // cancels the previous wait, if any
      timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (auto self = weak.lock()) self->Check();
      });
      return;
    }
    timer.cancel();
    std::exchange(handler, nullptr)(boost::system::error_code());
  }

  void Cancel() {
    if (!handler) return;
    timer.cancel();
    asio::post(executor, [h = std::exchange(handler, nullptr)] {
      h(asio::error::operation_aborted);
    });
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;
  const Clock& clock;
  Clock::Monotonic deadline;
  Handler handler;  // the pending wait's; empty when none
  ClockWatch watch;
};

ClockTimer::ClockTimer(asio::any_io_executor executor, const Clock& clock)
    : state_(std::make_shared<State>(executor, clock)) {
  // A jump only posts: the look at the time happens on the executor.
  state_->watch =
      clock.WatchJumps([executor, weak = std::weak_ptr<State>(state_)] {
        asio::post(executor, [weak] {
          if (auto s = weak.lock()) s->Check();
        });
      });
}

ClockTimer::~ClockTimer() {
  state_->Cancel();
  state_->watch.Reset();
}

void ClockTimer::AsyncWaitUntil(Clock::Monotonic deadline, Handler handler) {
  state_->Cancel();
  state_->deadline = deadline;
  state_->handler = std::move(handler);
  // Posted, so that a deadline already reached never runs the handler
  // inside this call. Check is idempotent: a late one only looks again.
  asio::post(state_->executor, [weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) s->Check();
  });
}

void ClockTimer::AsyncWaitFor(std::chrono::nanoseconds d, Handler handler) {
  AsyncWaitUntil(state_->clock.MonotonicNow() + d, std::move(handler));
}

void ClockTimer::Cancel() { state_->Cancel(); }

}  // namespace vek
