#include "internal/iot/logic/device/reported_writer.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek::iot::device {

namespace {

constexpr int64_t kDropLogEveryMs = 1000;

// The write's result; an exception becomes an error.
Status Attempt(const ReportBatchFn& write,
               const std::vector<model::DeviceShadow>& batch) {
  try {
    return write(Context(), batch);
  } catch (const std::exception& e) {
    return Error(Code::kInternalError, "", e.what());
  } catch (...) {
    return Error(Code::kInternalError, "", "unknown exception");
  }
}

}  // namespace

ReportedWriter::ReportedWriter(const Clock& clock, ReportBatchFn write,
                               ReportWriterOptions opts)
    : clock_(clock), write_(std::move(write)), opts_(opts) {}

ReportedWriter::~ReportedWriter() { Stop(); }

void ReportedWriter::Start() {
  std::lock_guard lock(mu_);
  if (worker_.joinable() || stop_) return;
  worker_ = std::thread([this] {
    // The producers are the packet paths: a report must not wait while
    // this thread, just woken by it, takes the producer's core.
    (void)MarkBackgroundThread();
    Run();
  });
}

void ReportedWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
  }
}

void ReportedWriter::Append(model::DeviceShadow record) {
  int64_t log_drops = 0;
  bool wake = false;
  std::list<model::DeviceShadow> node;  // made here, linked in under the lock
  node.push_back(std::move(record));
  std::list<model::DeviceShadow> dropped;  // freed after the lock
  {
    std::lock_guard lock(mu_);
    // The worker waits for records only when the list is empty; while it
    // writes or pauses, a wake-up per report would only cost the producer a
    // system call and the worker a context switch.
    wake = list_.empty();
    if (list_.size() >= opts_.cap && !list_.empty()) {
      dropped.splice(dropped.end(), list_, list_.begin());
      ++dropped_records_;
      ++unlogged_drops_;
      const int64_t now = clock_.NowMs();
      if (now - last_drop_log_ms_ >= kDropLogEveryMs) {
        last_drop_log_ms_ = now;
        log_drops = std::exchange(unlogged_drops_, 0);
      }
    }
    list_.splice(list_.end(), node);
  }
  if (wake) cv_.notify_all();
  if (log_drops > 0) {
    VLOG_WARN(
        "reported shadows waiting for the database exceed {}: {} oldest "
        "dropped",
        opts_.cap, log_drops);
  }
}

bool ReportedWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [this] { return list_.empty() && !writing_; });
}

size_t ReportedWriter::Pending() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

int64_t ReportedWriter::DroppedRecords() const {
  std::lock_guard lock(mu_);
  return dropped_records_;
}

int64_t ReportedWriter::DroppedBatches() const {
  std::lock_guard lock(mu_);
  return dropped_batches_;
}

void ReportedWriter::Run() {
  for (;;) {
    std::list<model::DeviceShadow> taken;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !list_.empty(); });
      if (stop_) return;
      if (list_.size() <= opts_.batch) {
        taken.swap(list_);  // the usual case: the worker keeps up
      } else {
        auto end = list_.begin();
        std::advance(end, static_cast<ptrdiff_t>(opts_.batch));
        taken.splice(taken.end(), list_, list_.begin(), end);
      }
      writing_ = true;
    }
    std::vector<model::DeviceShadow> batch;
    batch.reserve(taken.size());
    std::move(taken.begin(), taken.end(), std::back_inserter(batch));
    taken.clear();
    const bool go_on = WriteBatch(batch);
    // The drop lines are at most one a second: the drops since the last one
    // are counted once the backlog is written (before the writer counts as
    // idle), so none goes uncounted.
    int64_t uncounted = 0;
    {
      std::lock_guard lock(mu_);
      if (list_.empty()) uncounted = std::exchange(unlogged_drops_, 0);
    }
    if (uncounted > 0) {
      VLOG_WARN("reported shadows: {} more dropped before the backlog cleared",
                uncounted);
    }
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    cv_.notify_all();
    if (!go_on || Pause(opts_.pause)) return;
  }
}

bool ReportedWriter::WriteBatch(const std::vector<model::DeviceShadow>& batch) {
  for (int attempt = 1;; ++attempt) {
    Status s = Attempt(write_, batch);
    if (s) return true;
    VLOG_WARN("update shadow reported expect {}", s.error());
    if (attempt >= opts_.attempts) {
      {
        std::lock_guard lock(mu_);
        ++dropped_batches_;
      }
      VLOG_WARN(
          "update shadow reported: a batch of {} records dropped after "
          "{} attempts",
          batch.size(), attempt);
      return true;
    }
    if (Pause(opts_.retry_pause)) return false;
  }
}

bool ReportedWriter::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  if (d.count() <= 0) return stop_;
  const Clock::Monotonic deadline = clock_.MonotonicNow() + d;
  return WaitUntil(clock_, cv_, lock, deadline, [this] { return stop_; });
}

}  // namespace vek::iot::device
