/*
 * Measures thread CPU time and threaded wall time for benchmarks, and swaps spdlog's default
 * logger for a file logger during a scope.
 */
#include "common/testing/bench_support.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vek::testing {

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double RunOnThreads(int threads, const std::function<void(int)>& work) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  // The caller itself does share 0, so only threads - 1 threads start; with threads at 1 none do.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

ScopedFileLog::ScopedFileLog(const std::string& name)
    : name_(name), previous_(spdlog::default_logger()) {
  auto file = spdlog::basic_logger_mt(name_, dir_.File(name_ + ".log"), true);
  file->set_level(spdlog::level::info);
  spdlog::set_default_logger(file);
}

ScopedFileLog::~ScopedFileLog() {
  spdlog::set_default_logger(previous_);
  // Taking the name out of spdlog's registry lets a later object reuse it, since registering a
  // name twice throws.
  spdlog::drop(name_);
}

}  // namespace vek::testing
