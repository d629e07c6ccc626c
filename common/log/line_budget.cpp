/*
 * Admits or counts lines in windows of at least one second; both Admit and Flush first roll the
 * window, so either can report the one that ended.
 */
#include "common/log/line_budget.h"

#include "common/core/log.h"

namespace vek::log {

LineBudget::LineBudget(const Clock& clock, std::string what, int per_second)
    : clock_(clock),
      what_(std::move(what)),
      per_second_(per_second),
      window_start_(clock.MonotonicNow()) {}

int64_t LineBudget::Roll(Clock::Monotonic now) {
  if (now - window_start_ < std::chrono::seconds(1)) return 0;
  const int64_t ended = counted_;
  // The new window starts at this call, not where the old one ended: after a window begun at 0 ms,
  // a call at 2500 ms opens one that runs to 3500 ms.
  window_start_ = now;
  admitted_ = 0;
  counted_ = 0;
  return ended;
}

bool LineBudget::Admit() {
  int64_t ended = 0;
  bool admit = false;
  {
    std::lock_guard lock(mu_);
    ended = Roll(clock_.MonotonicNow());
    if (admitted_ < per_second_) {
      ++admitted_;
      admit = true;
    } else {
      ++counted_;
    }
  }
  Summarise(ended);
  return admit;
}

void LineBudget::Flush() {
  int64_t ended = 0;
  {
    std::lock_guard lock(mu_);
    ended = Roll(clock_.MonotonicNow());
  }
  Summarise(ended);
}

void LineBudget::Summarise(int64_t count) const {
  if (count == 0) return;
  VLOG_INFO("{} more {} within a second, not logged one by one", count, what_);
}

}  // namespace vek::log
