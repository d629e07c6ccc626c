// The process-wide periodic timer.
//
// Runs jobs at a fixed interval. A timer has one thread of its own, started
// with its first job, that only keeps time: each run of a job is a task of
// the timer's TaskPool, so a slow job never delays another while the pool
// has a free worker (the memory store's sweeper must not wait for the
// online check or a sync queue), and a thousand jobs cost no more threads
// than one. A job is short work as any task is (task_pool.h): it waits for
// nothing but the database or a bounded network call. Runs of one job never
// overlap: the next run starts at the next interval boundary after the
// previous run ended; boundaries missed while a run was late are skipped,
// not caught up. A job that returns false, or throws, ends and is not run
// again.
//
// Intervals are measured on the monotonic time of the clock given (the
// steady clock by default): the timer paces background work in real time,
// while the jobs themselves read the injectable vek::Clock for whatever they
// compare against wall time. A test gives a FakeClock and advances it.
//
// Thread-safe: Add and Cancel may be called from any thread, including from
// inside a job (a job cancelling itself simply ends after its current run).
// `state_->mu` guards the jobs and the timekeeper's flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/core/clock.h"
#include "common/utils/executor/task_pool.h"

namespace vek {

class Timer {
 public:
  // Returns true to be run again, false to end.
  using Job = std::function<bool()>;
  using JobId = uint64_t;

  // On `clock`'s monotonic time, the runs on `pool`; both must outlive the
  // timer.
  explicit Timer(const Clock& clock = DefaultClock(),
                 TaskPool& pool = DefaultTaskPool());
  // Stops every job and waits for their current runs to end.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Schedules `job`: first run one `interval` from now, then at every
  // following boundary. `interval` must be positive (a programming
  // error otherwise). `name` labels the job's log lines.
  JobId Add(std::string name, std::chrono::milliseconds interval, Job job);

  // Ends the job `id` after its current run, if any; does not wait for it.
  // Unknown or finished ids are ignored.
  void Cancel(JobId id);

  // Cancels every job, waits until their runs in progress have ended (a
  // job that calls Stop does not wait for itself; two jobs of one timer
  // must not both call it) and ends the timekeeping thread. A run queued on the
  // pool but not started is dropped. Add after Stop still works (tests reuse a
  // timer).
  void Stop();

  // Number of jobs that have not ended yet.
  size_t ActiveJobs() const;

 private:
  struct State;
  struct Entry;
  // The timekeeper: hands every due job to the pool, then waits for the
  // next due time, a new job or the stop.
  static void Keep(const std::shared_ptr<State>& state);
  static void RunOnce(const std::shared_ptr<State>& state,
                      const std::shared_ptr<Entry>& entry);

  // Shared with the queued runs, which may start after the timer is gone.
  std::shared_ptr<State> state_;
  std::thread keeper_;  // written by Add and Stop under keeper_mu_
  std::mutex keeper_mu_;
};

// The process-wide timer (created on first use, never destroyed, so jobs may
// run until the process ends).
Timer& DefaultTimer();

}  // namespace vek
