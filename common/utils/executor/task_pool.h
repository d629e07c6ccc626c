// TaskPool: an elastic pool for short tasks that each need a thread of their
// own without waiting for one another. Submit reuses an idle worker, or starts
// a new one when none is idle, so the number of workers follows the load with
// no upper limit; a worker idle for longer than the idle time-out retires.
// Long sleeping tasks should get their own thread (GoGuarded) instead, so they
// do not pin workers.
//
// Every task runs guarded: an exception it throws is logged and the worker
// carries on. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vek {

class TaskPool {
 public:
  explicit TaskPool(
      std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  // Runs the tasks already submitted, then joins every worker.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts `task` on a worker; never blocks on other tasks. Ignored (and
  // logged) once the pool is being destroyed.
  void Submit(std::function<void()> task);

  // Workers alive right now (idle ones included).
  size_t Workers() const;

  // Waits until no task is queued or running (tasks submitted meanwhile,
  // from a task too, are waited for as well); false when `timeout` passed
  // first. For an orderly end: the program's last steps (closing the
  // database, tearing the logger down) must not run under a task.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void Work();
  void JoinFinishedLocked(std::vector<std::thread>& out);

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::condition_variable idle_cv_;          // no task queued or running
  size_t idle_ = 0;                          // guarded by mu_
  size_t running_ = 0;                       // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  std::vector<std::thread::id> finished_;    // guarded by mu_
};

// The process-wide pool (never destroyed).
TaskPool& DefaultTaskPool();

}  // namespace vek
