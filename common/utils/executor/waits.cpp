/*
 * Blocks threads on a flag or a count guarded by a mutex and signalled through a condition
 * variable. Timed waits first become a deadline on the injected clock, while untimed ones use the
 * condition variable directly.
 */
#include "common/utils/executor/waits.h"

#include <algorithm>

namespace vek {

namespace {

// Longer waits are cut to this, far from the overflow of the steady clock's
// deadline arithmetic.
constexpr std::chrono::nanoseconds kLongest =
    std::chrono::hours(24 * 365 * 100);

// A wait of nanoseconds::max() becomes now plus 100 years instead of overflowing; negative waits
// pass through as past deadlines.
Clock::Monotonic DeadlineAfter(const Clock& clock, std::chrono::nanoseconds d) {
  return clock.MonotonicNow() + std::min(d, kLongest);
}

}  // namespace

void Notification::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

void Notification::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
}

bool Notification::WaitFor(std::chrono::nanoseconds d) {
  return WaitUntil(DeadlineAfter(clock_, d));
}

bool Notification::WaitUntil(Clock::Monotonic deadline) {
  std::unique_lock lock(mu_);
  return vek::WaitUntil(clock_, cv_, lock, deadline,
                        [this] { return notified_; });
}

void Latch::CountDown(int64_t n) {
  std::lock_guard lock(mu_);
  // A negative `n` counts as 0: from 3, -4 leaves 3 and 5 gives 0.
  count_ = std::max<int64_t>(0, count_ - std::max<int64_t>(0, n));
  if (count_ == 0) cv_.notify_all();
}

int64_t Latch::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Latch::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool Latch::WaitFor(std::chrono::nanoseconds d) {
  // Taken before locking, so time spent getting mu_ counts towards `d`.
  const Clock::Monotonic deadline = DeadlineAfter(clock_, d);
  std::unique_lock lock(mu_);
  return vek::WaitUntil(clock_, cv_, lock, deadline,
                        [this] { return count_ == 0; });
}

}  // namespace vek
