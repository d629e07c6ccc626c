// Helpers of the benchmarks: the calling thread's CPU time and a log file
// for the life of a measurement. For benchmarks and tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/testing/temp_dir.h"

namespace spdlog {
class logger;
}

namespace vek::testing {

// CPU time the calling thread has used, in ns: unlike wall time, a loaded
// machine does not inflate it.
int64_t ThreadCpuNs();

// Runs work(0) on the calling thread and work(1) … work(threads - 1) on
// threads of their own, and returns the wall time until all have ended, in
// seconds.
double RunOnThreads(int threads, const std::function<void(int)>& work);

// For the life of the object the default logger is one named `name` that
// writes INFO and above to a file in a temporary folder, so that the log
// lines a measured call writes are part of its cost; then the previous
// default comes back and the file goes. Not safe against other changes of
// the default logger meanwhile.
class ScopedFileLog {
 public:
  explicit ScopedFileLog(const std::string& name);
  ~ScopedFileLog();
  ScopedFileLog(const ScopedFileLog&) = delete;
  ScopedFileLog& operator=(const ScopedFileLog&) = delete;

 private:
  TempDir dir_{"vek_bench_log_"};
  std::string name_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vek::testing
