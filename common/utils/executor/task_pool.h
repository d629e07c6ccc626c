// The concurrency model of the program.
//
// A fixed set of threads carries all work. Their number follows the CPUs the
// process may run on (sched_getaffinity), not the devices, messages or tasks:
// the cost of the program grows with the work it does, never with what is
// waiting.
//
// - Short work is a task on a TaskPool, usually DefaultTaskPool(). A task
//   runs to its end without waiting for another task of the pool: the pool
//   is bounded, so a task that waited for a later one could wait for ever.
//   A task may wait for the one database connection (its holder never waits
//   for a pool task) and for a bounded network call with its own time-out.
// - A wait is never a sleeping thread. "Again after 1 s", "3 tries 1 s
//   apart", a poll or a time-out is RunAfter: an entry of the pool's delay
//   queue, submitted when due on the pool's injected clock (a fake clock's
//   Advance makes it due at once). Code that waits this way takes a
//   RunAfterFn (below), so a test steps its waits on a fake clock. Periodic
//   background jobs are jobs of the one timer (common/timer/timer.h), whose
//   runs are tasks of the pool; asio code waits on a ClockTimer.
// - Data-parallel work is utils::parallel (parallel.h): the caller and a
//   few workers of the pool, never a thread per call.
// - A wait that must remain (the caller of a synchronous call, a test, a
//   loop of its own) uses the Notification, Latch or Sleeper of waits.h,
//   on the injected clock.
// - Events of one device that must stay in order go through a Strand keyed
//   by the device's uid (strand.h): one task of a key at a time, in order,
//   while other keys run in parallel; no thread per device.
// - Database writes of per-device state go through batching writers: one
//   transaction per batch, a bounded queue.
// - A thread of its own (GoGuarded, or a std::thread owned by an object) is
//   only for the long-lived loops that exist once per program: the signal
//   waiter, the MQTT broker's and clients' network loops and delivery
//   queues, the web server's I/O threads and its shutdown, the HTTP
//   client's worker, the intake stage, the batching writers' workers
//   (status, reported shadows), the DHCP server's sockets, the debug UDP
//   reader and its delayed start, the log sink's flusher, the timekeeper of
//   each Timer, the system keepalive, the open API's MQTT channel and hook
//   token fetch, the one host-name lookup of the broadcast at a time (it
//   may block without limit), the stop requested by the close route (stop
//   callbacks may wait for the pool), the child-process reapers of the
//   companions and their output readers, and the consumer of each Executor
//   (executor.h).
// - Still on threads of their own that sleep, and to move onto the delay
//   queue in the same way: the firmware upgrade runs (a thread per run and
//   per transfer, paced by UpgradeSleeper) and the auto-deploy runs.
//
// TaskPool: a fixed number of worker threads, started by the constructor,
// that take tasks from one FIFO queue; and a delay queue whose entries join
// the FIFO queue once the clock reaches them. Every task runs guarded: an
// exception it throws is logged and the worker carries on.
//
// Thread-safe; `mu_` guards the queues and the counters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/clock.h"

namespace vek {

// The CPUs the process may run on (its affinity mask), at least 1.
size_t AllowedCpus();

// The worker count of the default pool: AllowedCpus(), at least 2, so that a
// task waiting for the database never stalls every other one.
size_t DefaultPoolThreads();

class TaskPool {
 public:
  // `threads` workers (at least 1); the delay queue measures on `clock`,
  // which must outlive the pool.
  explicit TaskPool(size_t threads = DefaultPoolThreads(),
                    const Clock& clock = DefaultClock());
  // Runs the tasks already due, then joins every worker. Delayed entries not
  // yet due are dropped.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` for the next free worker; never blocks. Ignored (and
  // logged) once the pool is being destroyed.
  void Submit(std::function<void()> task);

  // Queues `task` once the clock's monotonic time has moved on by `d` (at
  // once when `d` <= 0). Entries of the same due time run in the order they
  // were added. Ignored (and logged) once the pool is being destroyed.
  void RunAfter(std::chrono::nanoseconds d, std::function<void()> task);

  // The number of workers (fixed for the pool's life).
  size_t Workers() const { return workers_.size(); }
  // Entries of the delay queue not yet due.
  size_t Delayed() const;

  // Waits until no task is queued or running (tasks submitted meanwhile,
  // from a task too, are waited for as well; delayed entries not yet due
  // are not); false when `timeout` passed first. For an orderly end: the
  // program's last steps (closing the database, tearing the logger down)
  // must not run under a task.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void Work();
  // Moves the delayed entries that are due to the FIFO queue.
  void PromoteDueLocked();

  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // a task was queued, or the stop
  std::condition_variable timer_cv_;  // the earliest entry or the clock moved
  std::condition_variable idle_cv_;   // no task queued or running
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  // Due time and order of addition to the task; guarded by mu_.
  std::map<std::pair<Clock::Monotonic, uint64_t>, std::function<void()>>
      delayed_;
  uint64_t delayed_seq_ = 0;  // guarded by mu_
  // One worker at a time waits for the earliest delayed entry (the others
  // wait for a task), so a due entry wakes one thread, not all of them.
  bool timekeeper_ = false;  // guarded by mu_
  size_t idle_ = 0;          // guarded by mu_: workers waiting on cv_
  size_t running_ = 0;       // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  ClockWatch watch_;         // wakes the timekeeper on a jump of the clock
  std::vector<std::thread> workers_;  // written by the constructor only
};

// The process-wide pool (never destroyed).
TaskPool& DefaultTaskPool();

// The seam of code that waits through a delay queue. An accepted wait calls
// `next` exactly once: next(true) once `d` has passed, or next(false) when
// the wait ended by the stop instead (the caller then only ends: closes
// what it holds, does no more work). False, and `next` dropped, when the
// wait is refused because the stop came already. Tests give one that a fake
// clock's step drives.
using RunAfterFn = std::function<bool(std::chrono::milliseconds d,
                                      std::function<void(bool due)> next)>;

// The production form: an entry of `pool`'s delay queue, on the process
// stop (common/core/stop.h): refused once the stop is requested, and an
// entry that comes due after the stop calls next(false).
RunAfterFn RunAfterUntilStop(TaskPool& pool = DefaultTaskPool());

// Waits `d` through `after`, then calls `due`; calls `end` instead when the
// wait is refused or ended by the stop.
void ContinueAfter(const RunAfterFn& after, std::chrono::milliseconds d,
                   std::function<void()> due, std::function<void()> end);

}  // namespace vek
