// Deterministic stepping of background tasks that wait as entries of a
// delay queue (a vek::RunAfterFn): the test moves a fake clock on one second
// at a time and knows that every task has done its work of that second
// before it looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "common/core/clock.h"

namespace vek::testing {

// After() is the delay queue handed to the code under test. Tick moves the
// clock on by one second and calls the entries it made due with true, on
// the calling thread, in the order of their due times. The destructor
// refuses later waits and calls the entries left with false (the stop).
class TaskDriver {
 public:
  explicit TaskDriver(FakeClock& clock) : clock_(clock) {}
  ~TaskDriver() {
    Entries left;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      left.swap(delayed_);
    }
    for (auto& [due, next] : left) next(false);
  }
  TaskDriver(const TaskDriver&) = delete;
  TaskDriver& operator=(const TaskDriver&) = delete;

  std::function<bool(std::chrono::milliseconds, std::function<void(bool)>)>
  After() {
    return [this](std::chrono::milliseconds d, std::function<void(bool)> next) {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      delayed_.emplace(std::pair(clock_.MonotonicNow() + d, seq_++),
                       std::move(next));
      return true;
    };
  }
  // Tasks waiting: entries of After() not yet called.
  int Running() {
    std::lock_guard lock(mu_);
    return static_cast<int>(delayed_.size());
  }
  void Tick() {
    clock_.Advance(std::chrono::seconds(1));
    std::unique_lock lock(mu_);
    // An entry may add one due at once: call until none is due.
    while (!delayed_.empty() &&
           delayed_.begin()->first.first <= clock_.MonotonicNow()) {
      std::function<void(bool)> next = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      lock.unlock();
      next(true);
      lock.lock();
    }
  }

 private:
  // By due time and order of addition.
  using Entries =
      std::map<std::pair<Clock::Monotonic, int64_t>, std::function<void(bool)>>;

  FakeClock& clock_;
  std::mutex mu_;
  Entries delayed_;        // guarded by mu_
  int64_t seq_ = 0;        // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace vek::testing
