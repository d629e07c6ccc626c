/*
 * Runs tasks on a fixed set of worker threads fed by a FIFO queue and a time-ordered map of
 * delayed entries. Each worker loops in Work(): it moves due entries to the queue, runs the front
 * task with mu_ released, and waits once nothing is left. One waiting worker at a time, the
 * timekeeper, sleeps on timer_cv_ until the earliest delayed entry; the others sleep on cv_.
 * Submit and RunAfter therefore read idle_ and timekeeper_ to pick which condition variable to
 * signal.
 */
#include "common/utils/executor/task_pool.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/core/thread.h"

namespace vek {

size_t AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // Reached when the affinity call fails, as it does when the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may return 0, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t DefaultPoolThreads() { return std::max<size_t>(2, AllowedCpus()); }

TaskPool::TaskPool(size_t threads, const Clock& clock) : clock_(clock) {
  // The callback takes mu_ so that its signal cannot fall between the timekeeper's reading of the
  // clock and its wait, where it would be lost.
  watch_ = clock_.WatchJumps([this] {
    std::lock_guard lock(mu_);
    timer_cv_.notify_all();
  });
  threads = std::max<size_t>(1, threads);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back(
        [this] { RunGuarded("task pool worker", [this] { Work(); }); });
  }
}

TaskPool::~TaskPool() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // Workers test this only after finding queue_ empty, so tasks already queued still run before
    // the joins return.
    stopping_ = true;
    dropped = delayed_.size();
    delayed_.clear();
  }
  cv_.notify_all();
  timer_cv_.notify_all();
  for (auto& t : workers_) t.join();
  watch_.Reset();
  if (dropped > 0) {
    VLOG_DEBUG("task pool: {} delayed tasks dropped at the end", dropped);
  }
}

void TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    VLOG_WARN("task pool: task submitted during shutdown was dropped");
    return;
  }
  // Entries already due go first: they were due before this task came.
  PromoteDueLocked();
  queue_.push_back(std::move(task));
  // The timekeeper takes tasks too when no other worker is free.
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (timekeeper_) {
    timer_cv_.notify_one();
  }
}

void TaskPool::RunAfter(std::chrono::nanoseconds d,
                        std::function<void()> task) {
  if (d <= std::chrono::nanoseconds::zero()) {
    Submit(std::move(task));
    return;
  }
  std::unique_lock lock(mu_);
  if (stopping_) {
    VLOG_WARN("task pool: delayed task added during shutdown was dropped");
    return;
  }
  // The sequence number breaks ties: two entries due at the same instant with numbers 7 and 8 run
  // in that order, and no two keys are equal, so emplace never discards a task.
  const auto key = std::make_pair(clock_.MonotonicNow() + d, delayed_seq_++);
  const bool earliest = delayed_.empty() || key < delayed_.begin()->first;
  delayed_.emplace(key, std::move(task));
  // A later entry needs no signal, because the map is looked at again once the current first entry
  // comes due.
  if (!earliest) return;
  if (timekeeper_) {
    timer_cv_.notify_one();  // it waits for a later entry: look again
  } else if (idle_ > 0) {
    cv_.notify_one();  // an idle worker becomes the timekeeper
  }
}

size_t TaskPool::Delayed() const {
  std::lock_guard lock(mu_);
  return delayed_.size();
}

bool TaskPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The timeout runs in real time, not on clock_.
  return idle_cv_.wait_for(lock, timeout,
                           [this] { return queue_.empty() && running_ == 0; });
}

// The caller must hold mu_. The map is sorted by due time, so the loop can stop at the first entry
// still in the future.
void TaskPool::PromoteDueLocked() {
  if (delayed_.empty()) return;
  const auto now = clock_.MonotonicNow();
  while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
    queue_.push_back(std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    PromoteDueLocked();
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // More work than this worker: let another one take it.
      if (!queue_.empty() && idle_ > 0) cv_.notify_one();
      // Counted in the same locked stretch that took the task off the queue, so WaitIdle never
      // sees an empty queue with this task unaccounted for.
      ++running_;
      lock.unlock();
      RunGuarded("pooled task", task);
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      --running_;
      if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    if (!delayed_.empty() && !timekeeper_) {
      timekeeper_ = true;
      const auto left = delayed_.begin()->first.first - clock_.MonotonicNow();
      // Without a predicate, since a new task, an earlier entry, a clock jump or a spurious
      // wake-up all lead to another turn of the loop. A negative `left` returns at once.
      timer_cv_.wait_for(lock, left);
      timekeeper_ = false;
      // Someone else keeps the time while this worker runs what came due.
      if (!delayed_.empty() && idle_ > 0) cv_.notify_one();
      continue;
    }
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

TaskPool& DefaultTaskPool() {
  // Never deleted, so no destructor joins the workers during static destruction.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

RunAfterFn RunAfterUntilStop(TaskPool& pool) {
  return [&pool](std::chrono::milliseconds d, std::function<void(bool)> next) {
    if (StopRequested()) return false;
    // The stop is asked about again when the entry runs, not when it is queued.
    pool.RunAfter(d, [next = std::move(next)] { next(!StopRequested()); });
    return true;
  };
}

void ContinueAfter(const RunAfterFn& after, std::chrono::milliseconds d,
                   std::function<void()> due, std::function<void()> end) {
  // `end` is copied, not moved, because a refused wait still needs it below.
  auto next = [due, end](bool in_time) { in_time ? due() : end(); };
  if (!after(d, std::move(next))) end();
}

}  // namespace vek
