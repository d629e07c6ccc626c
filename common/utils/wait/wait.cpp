/*
 * Retries an operation with pauses, and implements a countdown whose completion signal is a single
 * flag under a mutex.
 */
#include "common/utils/wait/wait.h"

#include <thread>

namespace vek::utils {

Status RetryTimes(const std::function<Status()>& op, int n,
                  std::chrono::nanoseconds interval, const Sleeper& sleep) {
  Status last = OkStatus();
  for (int i = 0; i < n; ++i) {
    last = op();
    if (last) return last;
    if (sleep) {
      sleep(interval);
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  return last;
}

void Future::Done() {
  // fetch_sub returns the old count: from 2, the first Done computes 1 and returns, the second
  // computes 0 and signals.
  if (pending_.fetch_sub(1) - 1 > 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (signalled_) return;  // slot occupied: the offer is dropped
    signalled_ = true;
  }
  cv_.notify_one();
}

bool Future::WaitTimeout(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers a signal given before the wait and ignores spurious wakeups.
  if (!cv_.wait_for(lock, d, [this] { return signalled_; })) return true;
  signalled_ = false;
  return false;
}

}  // namespace vek::utils
