// Retrying an operation and waiting for pending operations to complete.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/core/error.h"

namespace vek::utils {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Calls `op` up to n times and returns at its first success; after every
// failed call, the last one included, sleeps for `interval` (through
// `sleep`, which defaults to sleeping the calling thread). After n failures
// returns the last error; n <= 0 returns success without calling.
Status RetryTimes(const std::function<Status()>& op, int n,
                  std::chrono::nanoseconds interval,
                  const Sleeper& sleep = nullptr);

// The completion signal of pending operations: the creator sets the pending
// count; each Done decrements it and, once it is 0 or less, offers the
// signal, which holds at most one value (an occupied slot drops the offer, so
// a late completer never blocks). Thread-safe.
class Future {
 public:
  explicit Future(int32_t pending) : pending_(pending) {}

  void Done();
  // True when the wait timed out. A duration of 0 or less gives true at once
  // without looking at the signal. A successful wait takes the signal.
  bool WaitTimeout(std::chrono::nanoseconds d);
  int32_t Pending() const { return pending_.load(); }

 private:
  std::atomic<int32_t> pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;  // guarded by mu_
};

}  // namespace vek::utils
