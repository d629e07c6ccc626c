/*
 * Limits how many jobs run at once and how many bytes they hold together, by counting under one
 * mutex. Acquire either refuses, admits at once or queues the caller by ticket; the Admission it
 * returns gives its share back through Retain, Release or its destructor. Each give-back wakes the
 * waiters so that the head of the queue can check again. Gate and admissions share one State, and
 * a separate counter per thread tracks retained output.
 */
#include "common/utils/executor/admission.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace vek::utils {

struct Admission::State {
  std::mutex mu;
  std::condition_variable cv;
  AdmissionLimits limits;      // guarded by mu
  AdmissionStats stats;        // guarded by mu
  std::deque<uint64_t> queue;  // guarded by mu: tickets of waiting callers

  uint64_t next_ticket = 0;  // guarded by mu

  // Subtracting from the limit avoids the overflow that adding a huge request to the bytes in use
  // could cause. After the limits are lowered the difference can be negative, and then not even a
  // request for 0 bytes fits.
  bool FitsLocked(int64_t bytes) const {
    return stats.jobs < limits.max_jobs &&
           bytes <= limits.memory_bytes - stats.bytes_in_use;
  }

  void AdmitLocked(int64_t bytes) {
    stats.bytes_in_use += bytes;
    stats.peak_bytes = std::max(stats.peak_bytes, stats.bytes_in_use);
    ++stats.jobs;
    stats.peak_jobs = std::max(stats.peak_jobs, stats.jobs);
    ++stats.admitted;
  }

  // Takes mu itself, so it must not be called with the lock held. It wakes all waiters because
  // only the one at the head can go on, and a single wake-up might reach another.
  void GiveBack(int64_t bytes, bool job) {
    {
      std::lock_guard lock(mu);
      stats.bytes_in_use -= bytes;
      if (job) --stats.jobs;
    }
    cv.notify_all();
  }
};

namespace {

constexpr int64_t kMiB = 1 << 20;

// Rounds up, while the budget in the messages is rounded down: one byte over 100 MiB reads as
// "needs 101 MiB, the budget is 100 MiB".
int64_t CeilMiB(int64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// The output retained by admissions of the calling thread. Shared, so that
// an admission released after its thread ended still finds its count.
const std::shared_ptr<std::atomic<int64_t>>& ThreadRetained() {
  thread_local const auto retained = std::make_shared<std::atomic<int64_t>>(0);
  return retained;
}

}  // namespace

Admission::Admission(Admission&& other) noexcept
    : state_(std::move(other.state_)),
      bytes_(std::exchange(other.bytes_, 0)),
      job_(std::exchange(other.job_, false)),
      retained_by_(std::move(other.retained_by_)) {}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    // Gives back what this object held before taking over the other's share; otherwise those bytes
    // and that slot would stay counted for good.
    Release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
    job_ = std::exchange(other.job_, false);
    retained_by_ = std::move(other.retained_by_);
  }
  return *this;
}

void Admission::Retain(int64_t bytes) {
  if (!state_) return;
  // An admission can only shrink: asking to keep more than it holds keeps what it has, and a
  // negative value keeps nothing. Holding 80, Retain(30) gives back 50 and the slot.
  const int64_t keep = std::clamp<int64_t>(bytes, 0, bytes_);
  state_->GiveBack(bytes_ - keep, job_);
  // On a repeated call, possibly from another thread, the old amount leaves the earlier thread's
  // count before the new one is added to this thread's.
  if (retained_by_) *retained_by_ -= bytes_;
  retained_by_ = ThreadRetained();
  *retained_by_ += keep;
  bytes_ = keep;
  job_ = false;
}

void Admission::Release() {
  // Makes a second call, or one on a moved-from admission, do nothing.
  if (!state_) return;
  state_->GiveBack(bytes_, job_);
  if (retained_by_) *retained_by_ -= bytes_;
  retained_by_.reset();
  state_.reset();
  bytes_ = 0;
  job_ = false;
}

AdmissionGate::AdmissionGate(AdmissionLimits limits, const Clock& clock)
    : state_(std::make_shared<Admission::State>()), clock_(clock) {
  state_->limits = limits;
}

Result<Admission> AdmissionGate::Acquire(int64_t bytes, std::string_view what) {
  bytes = std::max<int64_t>(bytes, 0);
  Admission::State& s = *state_;
  std::unique_lock lock(s.mu);
  if (bytes > s.limits.memory_bytes) {
    ++s.stats.refused;
    return Errorf(Code::kInvalidParameter,
                  "{} too large: needs {} MiB, the budget is {} MiB", what,
                  CeilMiB(bytes), s.limits.memory_bytes / kMiB);
  }
  // With a budget of 100 and 30 retained by this thread, an ask for 71 is refused here, while 70
  // may go on.
  if (const int64_t mine = ThreadRetained()->load();
      bytes > s.limits.memory_bytes - mine) {
    ++s.stats.refused;
    return Errorf(Code::kInvalidParameter,
                  "{} too large: needs {} MiB beside the {} MiB this request "
                  "holds, the budget is {} MiB",
                  what, CeilMiB(bytes), CeilMiB(mine),
                  s.limits.memory_bytes / kMiB);
  }
  // Requiring an empty queue keeps a small newcomer from overtaking a larger caller that already
  // waits.
  if (s.queue.empty() && s.FitsLocked(bytes)) {
    s.AdmitLocked(bytes);
    return Admission(state_, bytes);
  }
  if (static_cast<int>(s.queue.size()) >= s.limits.max_waiting) {
    ++s.stats.refused;
    return Errorf(Code::kServerBusy, "{}: busy, try again later", what);
  }
  const uint64_t ticket = s.next_ticket++;
  s.queue.push_back(ticket);
  s.stats.waiting = static_cast<int>(s.queue.size());
  const Clock::Monotonic deadline = clock_.MonotonicNow() + s.limits.max_wait;
  // A caller too large for the new limits gives up at once rather than
  // holding the head of the queue until its deadline.
  const bool admitted = WaitUntil(clock_, s.cv, lock, deadline, [&] {
    return s.queue.front() == ticket &&
           (bytes > s.limits.memory_bytes || s.FitsLocked(bytes));
  });
  // Searches for the ticket because a caller that timed out may stand anywhere in the queue, not
  // just at its head.
  s.queue.erase(std::find(s.queue.begin(), s.queue.end(), ticket));
  s.stats.waiting = static_cast<int>(s.queue.size());
  // The wait also ends for a caller that lowered limits made too large, so the size is checked
  // again before anything is counted.
  const bool fits = admitted && bytes <= s.limits.memory_bytes;
  if (fits) s.AdmitLocked(bytes);
  if (!fits) ++s.stats.refused;
  lock.unlock();
  // The next in line may fit now (or be the new head of the queue).
  s.cv.notify_all();
  if (!fits) {
    return Errorf(Code::kServerBusy, "{}: busy, try again later", what);
  }
  return Admission(state_, bytes);
}

void AdmissionGate::SetLimits(AdmissionLimits limits) {
  {
    std::lock_guard lock(state_->mu);
    state_->limits = limits;
  }
  state_->cv.notify_all();
}

AdmissionLimits AdmissionGate::Limits() const {
  std::lock_guard lock(state_->mu);
  return state_->limits;
}

AdmissionStats AdmissionGate::Stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

void AdmissionGate::ResetPeaks() {
  std::lock_guard lock(state_->mu);
  // Peaks restart from current use, not zero, so they never read lower than what is held now.
  state_->stats.peak_bytes = state_->stats.bytes_in_use;
  state_->stats.peak_jobs = state_->stats.jobs;
}

}  // namespace vek::utils
