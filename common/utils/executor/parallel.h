// parallel: runs a function once for every index of a range on the calling
// thread and a few workers of a TaskPool, and returns when every index is
// done. It starts no thread.
//
// The workers take indexes from one shared counter (first, first + 1, ...)
// until it passes the end, so a slow index does not hold up the others. There
// are as many workers as processors (at least 1), never more than indexes,
// the caller being one of them; with one worker the indexes run in the
// calling thread, in order.
//
// The caller never waits for a helper task that has not started: once the
// counter has passed the end, a helper still queued finds the run closed and
// returns at once. So parallel may be called from a task of the same pool
// (every worker busy, even) without waiting for itself; the pool merely
// helps when it has workers free.
//
// An exception thrown by `work` is caught in its worker (it would end the
// process otherwise); the workers then take no new index, finish the one they
// are on, and after all of them have stopped the first exception is
// rethrown to the caller. `work` is called concurrently from several threads:
// it must be safe for that (typically each index writes its own slice of the
// output).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "common/utils/executor/task_pool.h"

namespace vek::utils {

// The default number of workers: the CPUs the process may use, at least 1.
inline unsigned ParallelWorkers() {
  return static_cast<unsigned>(AllowedCpus());
}

namespace detail {

// The helpers' way into one run of parallel: a helper runs `run` only when it
// arrives before the caller has closed the run, and the caller waits for the
// helpers inside. Shared with the queued helpers, which may start after the
// call returned.
struct ParallelGate {
  std::mutex mu;
  std::condition_variable cv;                  // the last helper inside left
  int inside = 0;                              // guarded by mu
  bool closed = false;                         // guarded by mu
  const std::function<void()>* run = nullptr;  // valid while not closed
};

inline void HelpParallel(const std::shared_ptr<ParallelGate>& gate) {
  {
    std::lock_guard lock(gate->mu);
    if (gate->closed) return;
    ++gate->inside;
  }
  (*gate->run)();
  std::lock_guard lock(gate->mu);
  if (--gate->inside == 0) gate->cv.notify_all();
}

}  // namespace detail

// Calls work(i) for every i in [first, end) on the calling thread and at
// most `workers` - 1 tasks of `pool` (`workers` 0: ParallelWorkers()). An
// empty range calls nothing.
template <typename Work>
void parallel(int64_t first, int64_t end, Work&& work, unsigned workers = 0,
              TaskPool& pool = DefaultTaskPool()) {
  if (end <= first) return;
  const uint64_t count = static_cast<uint64_t>(end - first);
  const uint64_t n =
      std::min<uint64_t>(count, workers == 0 ? ParallelWorkers() : workers);
  if (n == 1) {
    for (int64_t i = first; i < end; ++i) work(i);
    return;
  }
  std::atomic<int64_t> next{first};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr first_error;  // guarded by mu
  const std::function<void()> run = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= end) return;
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first_error) first_error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  auto gate = std::make_shared<detail::ParallelGate>();
  gate->run = &run;
  for (uint64_t t = 1; t < n; ++t) {
    pool.Submit([gate] { detail::HelpParallel(gate); });
  }
  run();
  {
    std::unique_lock lock(gate->mu);
    gate->closed = true;
    gate->cv.wait(lock, [&] { return gate->inside == 0; });
  }
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace vek::utils
