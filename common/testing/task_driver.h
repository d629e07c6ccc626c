// Deterministic stepping of background tasks that pause on an injected
// sleeper: the test moves a fake clock on one second at a time and knows
// that every task has done its work of that second before it looks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/clock.h"

namespace vek::testing {

// Runs background tasks on threads of their own; their pauses (the
// sleeper handed to the code under test) last until Tick, which moves the clock
// on by one second, wakes every task asleep and waits until each of them is
// asleep again or has ended. The destructor tells the tasks the process is
// stopping and joins them.
class TaskDriver {
 public:
  explicit TaskDriver(FakeClock& clock) : clock_(clock) {}
  ~TaskDriver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  std::function<bool(std::chrono::milliseconds)> Sleeper() {
    return [this](std::chrono::milliseconds) {
      std::unique_lock lock(mu_);
      const int64_t gen = gen_;
      ++asleep_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return gen_ != gen || stopping_; });
      --asleep_;
      if (woken_ > 0) --woken_;
      cv_.notify_all();
      return stopping_;
    };
  }
  std::function<void(std::function<void()>)> Go() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      ++running_;
      threads_.emplace_back([this, fn = std::move(fn)] {
        fn();
        std::lock_guard inner(mu_);
        --running_;
        cv_.notify_all();
      });
    };
  }
  // Tasks started and not ended.
  int Running() {
    std::unique_lock lock(mu_);
    Settle(lock);
    return running_;
  }
  void Tick() {
    std::unique_lock lock(mu_);
    Settle(lock);
    clock_.Advance(std::chrono::seconds(1));
    woken_ = asleep_;
    ++gen_;
    cv_.notify_all();
    Settle(lock);
  }

 private:
  // Waits until every woken task left its pause and every task is asleep
  // or ended.
  void Settle(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return woken_ == 0 && asleep_ == running_; });
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t gen_ = 0;                   // guarded by mu_
  int asleep_ = 0;                    // guarded by mu_
  int woken_ = 0;                     // guarded by mu_
  int running_ = 0;                   // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace vek::testing
