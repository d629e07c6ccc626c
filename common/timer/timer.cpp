#include "common/timer/timer.h"

#include <utility>
#include <vector>

#include "common/core/error.h"
#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek {

Timer::~Timer() { Stop(); }

Timer::JobId Timer::Add(std::string name, std::chrono::milliseconds interval,
                        Job job) {
  if (interval.count() <= 0)
    Panicf("timer job {}: interval must be positive", name);
  if (!job) Panicf("timer job {}: no job given", name);
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->interval = interval;
  entry->job = std::move(job);
  std::lock_guard lock(mu_);
  JobId id = next_id_++;
  jobs_.emplace(id, entry);
  // Started under mu_ so Stop cannot miss the thread; the thread's first act
  // is a wait that takes mu_ again, after Add has returned.
  entry->thread = std::thread([this, entry] { RunJob(entry); });
  return id;
}

void Timer::RunJob(const std::shared_ptr<Entry>& entry) {
  auto next = clock_->MonotonicNow() + entry->interval;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (WaitUntil(*clock_, cv_, lock, next,
                    [&] { return entry->cancelled; })) {
        break;
      }
    }
    bool again = false;
    bool ok = RunGuarded(entry->name, [&] { again = entry->job(); });
    if (!ok || !again) break;
    // Fixed interval, no overlap: the next boundary after now.
    auto now = clock_->MonotonicNow();
    next += entry->interval;
    if (next <= now) {
      auto behind = (now - next) / entry->interval + 1;
      next += behind * entry->interval;
    }
  }
  std::lock_guard lock(mu_);
  entry->finished = true;
}

void Timer::Cancel(JobId id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second->cancelled = true;
    entry = it->second;
  }
  cv_.notify_all();
  // Finished threads of cancelled jobs are joined by Stop, keeping Cancel
  // non-blocking.
}

void Timer::Stop() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : jobs_) {
      e->cancelled = true;
      entries.push_back(e);
    }
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& e : entries) {
    if (e->thread.joinable() &&
        e->thread.get_id() != std::this_thread::get_id()) {
      e->thread.join();
    } else if (e->thread.joinable()) {
      e->thread.detach();
    }
  }
}

size_t Timer::ActiveJobs() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : jobs_) {
    if (!e->finished && !e->cancelled) ++n;
  }
  return n;
}

Timer& DefaultTimer() {
  static Timer* timer = new Timer();
  return *timer;
}

}  // namespace vek
