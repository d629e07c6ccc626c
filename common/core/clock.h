// The one injectable clock.
//
// Wall time (epoch milliseconds and seconds) for everything counted in Unix
// time, the memory store's expiry included; monotonic time for our own waits
// and time-outs. FakeClock::Advance moves both, so tests never sleep: code
// that waits for a monotonic deadline waits through WaitUntil (threads) or a
// ClockTimer (asio, common/timer/clock_timer.h), which a fake clock's jump
// wakes to look at the time again.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vek {

// Keeps a function registered with Clock::WatchJumps; destroying or
// resetting it unregisters the function (see WatchJumps). Movable.
class ClockWatch {
 public:
  ClockWatch() = default;
  explicit ClockWatch(std::function<void()> release)
      : release_(std::move(release)) {}
  ClockWatch(ClockWatch&& o) noexcept : release_(std::move(o.release_)) {
    o.release_ = nullptr;
  }
  ClockWatch& operator=(ClockWatch&& o) noexcept {
    if (this != &o) {
      Reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ~ClockWatch() { Reset(); }
  void Reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::function<void()> release_;
};

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
  int64_t NowSec() const { return NowMs() / 1000; }
  virtual Monotonic MonotonicNow() const = 0;

  // Calls `fn` after every jump of this clock (a fake clock's Advance or
  // SetNowMs), on the thread that moved it; the system clock's time only
  // passes, so it never calls. `fn` must be short; it may take a lock of its
  // own. Destroying the watch unregisters `fn` and waits for a call in
  // progress, so never destroy it while holding a lock that `fn` takes.
  virtual ClockWatch WatchJumps(std::function<void()> fn) const {
    (void)fn;
    return ClockWatch();
  }
};

class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override;
  Monotonic MonotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
  int64_t NowMs() const override { return ms_.load(); }
  Monotonic MonotonicNow() const override {
    return Monotonic(std::chrono::nanoseconds(mono_ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) {
    ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    mono_ns_ += d.count();
    NotifyJump();
  }
  void SetNowMs(int64_t ms) {
    ms_ = ms;
    NotifyJump();
  }
  ClockWatch WatchJumps(std::function<void()> fn) const override;
  // Functions registered with WatchJumps right now. A thread in WaitUntil
  // holds one while it waits, so a test can let it start waiting before it
  // advances the clock.
  size_t Watches() const {
    std::lock_guard lock(watchers_mu_);
    return watchers_.size();
  }
  // Blocks until at least `n` functions are registered (threads waiting on
  // this clock, for instance).
  void WaitWatches(size_t n) const;

 private:
  struct Watcher {
    std::mutex mu;  // held while fn runs, so unregistering waits for it
    std::function<void()> fn;
    bool active = true;  // guarded by mu
  };
  void NotifyJump();

  std::atomic<int64_t> ms_;
  std::atomic<int64_t> mono_ns_{1'000'000'000};
  mutable std::mutex watchers_mu_;
  mutable std::condition_variable watchers_cv_;  // a watch was registered
  mutable std::vector<std::shared_ptr<Watcher>>
      watchers_;  // guarded by watchers_mu_
};

// Waits on `cv` with `lock` held (as std::condition_variable::wait_until
// does) until `done()` holds or `clock`'s monotonic time reaches `deadline`;
// returns done(). Whoever makes done() true notifies `cv` under the lock; a
// jump of a fake clock wakes the wait by itself. `cv` is a
// std::condition_variable with a std::mutex, or a
// std::condition_variable_any with any lockable.
template <typename Cv, typename Mutex, typename Pred>
bool WaitUntil(const Clock& clock, Cv& cv, std::unique_lock<Mutex>& lock,
               Clock::Monotonic deadline, Pred done) {
  Mutex* mu = lock.mutex();
  // The wake takes the lock, so a jump between the time check and the wait
  // below is not missed.
  ClockWatch watch = clock.WatchJumps([mu, &cv] {
    std::lock_guard wake(*mu);
    cv.notify_all();
  });
  while (!done()) {
    const auto left = deadline - clock.MonotonicNow();
    if (left <= Clock::Monotonic::duration::zero()) break;
    cv.wait_for(lock, left);
  }
  lock.unlock();  // the watch's wake takes the lock: release it first
  watch.Reset();
  lock.lock();
  return done();
}

// The process-wide system clock (never destroyed).
Clock& DefaultClock();

}  // namespace vek
