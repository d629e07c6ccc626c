// parallel: runs a function once for every index of a range on a few worker
// threads and returns when every index is done.
//
// The workers take indexes from one shared counter (first, first + 1, ...)
// until it passes the end, so a slow index does not hold up the others. There
// are as many workers as processors (at least 1), never more than indexes;
// with one worker the indexes run in the calling thread, in order.
//
// An exception thrown by `work` is caught in its worker (it would end the
// process otherwise); the workers then take no new index, finish the one they
// are on, and after all of them have been joined the first exception is
// rethrown to the caller. `work` is called concurrently from several threads:
// it must be safe for that (typically each index writes its own slice of the
// output).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utils/executor/task_pool.h"

namespace vek::utils {

// The default number of workers: the CPUs the process may use, at least 1.
inline unsigned ParallelWorkers() {
  return static_cast<unsigned>(AllowedCpus());
}

// Calls work(i) for every i in [first, end) on at most `workers` threads (0:
// ParallelWorkers()). An empty range calls nothing.
template <typename Work>
void parallel(int64_t first, int64_t end, Work&& work, unsigned workers = 0) {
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
  auto run = [&] {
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
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (uint64_t t = 0; t < n; ++t) threads.emplace_back(run);
  }  // joined here
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace vek::utils
