/*
 * Reads the system time and tells registered functions when a fake clock jumps. Registering,
 * unregistering and notifying share the watcher list under watchers_mu_, while each watcher's own
 * mutex covers its call.
 */
#include "common/core/clock.h"

namespace vek {

int64_t SystemClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ClockWatch FakeClock::WatchJumps(std::function<void()> fn) const {
  auto w = std::make_shared<Watcher>();
  w->fn = std::move(fn);
  {
    std::lock_guard lock(watchers_mu_);
    watchers_.push_back(w);
  }
  watchers_cv_.notify_all();
  return ClockWatch([this, w] {
    {
      std::lock_guard lock(watchers_mu_);
      // Later jumps no longer see the watcher, but one under way may hold it in its snapshot.
      // Taking w->mu next waits for a running call, and clearing `active` stops one not yet begun.
      std::erase(watchers_, w);
    }
    std::lock_guard lock(w->mu);
    w->active = false;
  });
}

void FakeClock::WaitWatches(size_t n) const {
  std::unique_lock lock(watchers_mu_);
  watchers_cv_.wait(lock, [&] { return watchers_.size() >= n; });
}

void FakeClock::NotifyJump() {
  std::vector<std::shared_ptr<Watcher>> snapshot;
  {
    std::lock_guard lock(watchers_mu_);
    // Copied so that fn runs without watchers_mu_ and may itself call Watches or WatchJumps.
    snapshot = watchers_;
  }
  for (const auto& w : snapshot) {
    std::lock_guard lock(w->mu);
    if (w->active) w->fn();
  }
}

Clock& DefaultClock() {
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace vek
