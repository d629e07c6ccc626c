// The process-wide periodic timer.
//
// Runs jobs at a fixed interval, each job on its own thread, so a slow job
// never delays another (the memory store's sweeper must not wait for the
// online check or a sync queue). Runs of one job never overlap: the next run
// starts at the next interval boundary after the previous run ended; boundaries
// missed while a run was late are skipped, not caught up. A job that returns
// false, or throws, ends and is not run again.
//
// Intervals are measured on the monotonic time of the clock given (the
// steady clock by default): the timer paces background work in real time,
// while the jobs themselves read the injectable vek::Clock for whatever they
// compare against wall time. A test gives a FakeClock and advances it.
//
// Thread-safe: Add and Cancel may be called from any thread, including from
// inside a job (a job cancelling itself simply ends after its current run).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/clock.h"

namespace vek {

class Timer {
 public:
  // Returns true to be run again, false to end.
  using Job = std::function<bool()>;
  using JobId = uint64_t;

  Timer() = default;
  // On `clock`'s monotonic time; `clock` must outlive the timer.
  explicit Timer(const Clock& clock) : clock_(&clock) {}
  // Stops every job and waits for their current runs to end.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts `job` on its own thread: first run one `interval` from now, then
  // at every following boundary. `interval` must be positive (a programming
  // error otherwise). `name` labels the job's log lines.
  JobId Add(std::string name, std::chrono::milliseconds interval, Job job);

  // Ends the job `id` after its current run, if any; does not wait for it.
  // Unknown or finished ids are ignored.
  void Cancel(JobId id);

  // Cancels every job and waits until their threads have ended. Add after
  // Stop still works (tests reuse a timer).
  void Stop();

  // Number of jobs that have not ended yet.
  size_t ActiveJobs() const;

 private:
  struct Entry {
    std::string name;
    std::chrono::milliseconds interval;
    Job job;
    bool cancelled = false;  // guarded by Timer::mu_
    bool finished = false;   // guarded by Timer::mu_
    std::thread thread;
  };
  void RunJob(const std::shared_ptr<Entry>& entry);

  const Clock* clock_ = &DefaultClock();
  mutable std::mutex mu_;
  std::condition_variable cv_;                    // signalled on Cancel/Stop
  std::map<JobId, std::shared_ptr<Entry>> jobs_;  // guarded by mu_
  JobId next_id_ = 1;                             // guarded by mu_
};

// The process-wide timer (created on first use, never destroyed, so jobs may
// run until the process ends).
Timer& DefaultTimer();

}  // namespace vek
