#include "common/utils/executor/task_pool.h"

#include <algorithm>

#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      VLOG_WARN("task pool: task submitted during shutdown was dropped");
      return;
    }
    queue_.push_back(std::move(task));
    JoinFinishedLocked(done);
    // Each idle worker takes one queued task when it wakes; start a worker
    // only when the queue outnumbers them.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
    } else {
      threads_.emplace_back(
          [this] { RunGuarded("task pool worker", [this] { Work(); }); });
    }
  }
  for (auto& t : done) t.join();
}

size_t TaskPool::Workers() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

bool TaskPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout,
                           [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::JoinFinishedLocked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it =
        std::find_if(threads_.begin(), threads_.end(),
                     [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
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
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_,
                             [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) {
      // Retire. The handle is joined by the next Submit or by the destructor.
      finished_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

TaskPool& DefaultTaskPool() {
  static TaskPool* pool = new TaskPool();
  return *pool;
}

}  // namespace vek
