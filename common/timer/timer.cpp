#include "common/timer/timer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/core/error.h"
#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek {

namespace {

// The longest the timekeeper waits without looking at the jobs again.
constexpr std::chrono::hours kIdleLook{1};

}  // namespace

struct Timer::Entry {
  JobId id = 0;
  std::string name;
  std::chrono::milliseconds interval{0};
  Job job;
  Clock::Monotonic next;   // guarded by State::mu
  bool cancelled = false;  // guarded by State::mu
  bool queued = false;     // guarded by State::mu: handed to the pool
};

struct Timer::State {
  const Clock* clock = nullptr;
  TaskPool* pool = nullptr;
  std::mutex mu;
  std::condition_variable keeper_cv;             // a job changed, or the stop
  std::condition_variable idle_cv;               // a run ended
  std::map<JobId, std::shared_ptr<Entry>> jobs;  // guarded by mu
  JobId next_id = 1;                             // guarded by mu
  int running = 0;           // guarded by mu: runs inside their job
  bool wake = false;         // guarded by mu: the keeper looks again
  bool stop_keeper = false;  // guarded by mu
};

namespace {

// The timer whose job the calling thread is running, if any: Stop from
// inside a job does not wait for that run.
thread_local const void* running_timer = nullptr;

}  // namespace

Timer::Timer(const Clock& clock, TaskPool& pool)
    : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->pool = &pool;
}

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
  JobId id = 0;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    entry->id = id;
    entry->next = state_->clock->MonotonicNow() + interval;
    state_->jobs.emplace(id, entry);
    state_->wake = true;
  }
  state_->keeper_cv.notify_all();
  std::lock_guard keeper(keeper_mu_);
  if (!keeper_.joinable()) {
    keeper_ = std::thread(
        [state = state_] { RunGuarded("timer", [&] { Keep(state); }); });
  }
  return id;
}

void Timer::Keep(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  while (!st->stop_keeper) {
    const Clock::Monotonic now = st->clock->MonotonicNow();
    Clock::Monotonic earliest = now + kIdleLook;
    std::vector<std::shared_ptr<Entry>> due;
    for (auto& [id, e] : st->jobs) {
      if (e->queued) continue;
      if (e->next <= now) {
        e->queued = true;
        due.push_back(e);
      } else {
        earliest = std::min(earliest, e->next);
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& e : due) st->pool->Submit([st, e] { RunOnce(st, e); });
      lock.lock();
      continue;
    }
    st->wake = false;
    WaitUntil(*st->clock, st->keeper_cv, lock, earliest,
              [&] { return st->wake || st->stop_keeper; });
  }
}

void Timer::RunOnce(const std::shared_ptr<State>& st,
                    const std::shared_ptr<Entry>& e) {
  {
    std::lock_guard lock(st->mu);
    if (e->cancelled) return;
    ++st->running;
  }
  const void* outer = std::exchange(running_timer, st.get());
  bool again = false;
  const bool ok = RunGuarded(e->name, [&] { again = e->job(); });
  running_timer = outer;
  {
    std::lock_guard lock(st->mu);
    if (--st->running == 0) st->idle_cv.notify_all();
    e->queued = false;
    if (!ok || !again || e->cancelled) {
      st->jobs.erase(e->id);
      return;
    }
    // Fixed interval, no overlap: the next boundary after now.
    const Clock::Monotonic now = st->clock->MonotonicNow();
    e->next += e->interval;
    if (e->next <= now) {
      auto behind = (now - e->next) / e->interval + 1;
      e->next += behind * e->interval;
    }
    st->wake = true;
  }
  st->keeper_cv.notify_all();
}

void Timer::Cancel(JobId id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return;
  it->second->cancelled = true;
  state_->jobs.erase(it);
  // A run in progress ends by itself; the keeper finds nothing to do for
  // the job, so it need not be woken.
}

void Timer::Stop() {
  const int own = running_timer == state_.get() ? 1 : 0;
  {
    std::unique_lock lock(state_->mu);
    for (auto& [id, e] : state_->jobs) e->cancelled = true;
    state_->jobs.clear();
    state_->idle_cv.wait(lock, [&] { return state_->running <= own; });
  }
  std::lock_guard keeper(keeper_mu_);
  if (!keeper_.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop_keeper = true;
  }
  state_->keeper_cv.notify_all();
  keeper_.join();
  std::lock_guard lock(state_->mu);
  state_->stop_keeper = false;
}

size_t Timer::ActiveJobs() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

Timer& DefaultTimer() {
  static Timer* timer = new Timer();
  return *timer;
}

}  // namespace vek
