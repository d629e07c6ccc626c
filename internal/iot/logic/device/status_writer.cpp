/*
 * Put merges documents into a map under the lock, and one worker moves the whole map out after the
 * round's delay and writes it with the lock released. A single condition variable carries new
 * documents, stop requests and the end of a write, so notifications go to every waiter and each
 * one checks its own condition again. Close joins the worker before it flushes the rest, so rounds
 * cannot overlap.
 */
#include "internal/iot/logic/device/status_writer.h"

#include <exception>
#include <utility>

#include "common/core/log.h"

namespace vek::iot::device {

namespace {

constexpr int64_t kDropLogEveryMs = 1000;

// The NUL byte keeps pairs apart that would otherwise join to the same text, such as ("ab", "c")
// and ("a", "bc").
std::string PairKey(const model::DeviceStatus& row) {
  std::string key;
  key.reserve(row.Uid.size() + 1 + row.Source.size());
  key.append(row.Uid).append(1, '\0').append(row.Source);
  return key;
}

}  // namespace

StatusWriter::StatusWriter(const Clock& clock, StatusBatchFn write,
                           StatusWriterOptions opts)
    : clock_(clock), write_(std::move(write)), opts_(opts) {}

StatusWriter::~StatusWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void StatusWriter::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stop_) return;
  running_ = true;
  worker_ = std::thread([this] { Run(); });
}

void StatusWriter::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without the lock, because the worker needs it to finish its round. Only after the join
  // may `running_` be cleared, which Flush requires.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  Flush();
}

void StatusWriter::Put(model::DeviceStatus row) {
  int64_t log_drops = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    std::string key = PairKey(row);
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      // Replacing adds no entry, so it works at the cap too, and it leaves the round's deadline
      // where it was.
      it->second = std::move(row);
    } else if (pending_.size() >= opts_.cap) {
      ++dropped_pairs_;
      ++unlogged_drops_;
      const int64_t now = clock_.NowMs();
      if (now - last_drop_log_ms_ >= kDropLogEveryMs) {
        last_drop_log_ms_ = now;
        // Drops within the same second stay in this counter and are included in the next line
        // logged.
        log_drops = std::exchange(unlogged_drops_, 0);
      }
    } else {
      // The worker sleeps until a round's first document; later ones join
      // the round without a wake-up.
      if (pending_.empty()) {
        round_start_ = clock_.MonotonicNow();
        wake = true;
      }
      pending_.emplace(std::move(key), std::move(row));
    }
  }
  if (wake) cv_.notify_all();
  if (log_drops > 0) {
    VLOG_WARN("status documents waiting for the database exceed {}: {} dropped",
              opts_.cap, log_drops);
  }
}

void StatusWriter::Forget(const std::string& uid) {
  std::unique_lock lock(mu_);
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.Uid == uid; });
  // The wait releases the lock, which the worker needs to clear `writing_`.
  cv_.wait(lock, [this] { return !writing_; });
}

void StatusWriter::Flush() {
  std::vector<model::DeviceStatus> rows;
  {
    std::lock_guard lock(mu_);
    if (running_) Panic("StatusWriter::Flush with a running worker");
    rows = TakeLocked();
    writing_ = true;
  }
  Write(rows);
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  cv_.notify_all();
}

bool StatusWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [this] { return pending_.empty() && !writing_; });
}

size_t StatusWriter::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

int64_t StatusWriter::DroppedPairs() const {
  std::lock_guard lock(mu_);
  return dropped_pairs_;
}

int64_t StatusWriter::DroppedRows() const {
  std::lock_guard lock(mu_);
  return dropped_rows_;
}

std::vector<model::DeviceStatus> StatusWriter::TakeLocked() {
  std::vector<model::DeviceStatus> rows;
  rows.reserve(pending_.size());
  for (auto& [key, row] : pending_) rows.push_back(std::move(row));
  // The moved-from rows must go: an empty map is also what makes the next Put start a new round.
  pending_.clear();
  return rows;
}

void StatusWriter::Run() {
  for (;;) {
    std::vector<model::DeviceStatus> rows;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      // Returns without writing what waits; Close flushes it after the join.
      if (stop_) return;
      // Gather the round: the deadline counts from its first document.
      if (WaitUntil(clock_, cv_, lock, round_start_ + opts_.delay,
                    [this] { return stop_; })) {
        return;
      }
      rows = TakeLocked();
      // Set under the same lock as the take. Otherwise WaitIdle could see an empty map and no
      // write while the rows are still on their way.
      writing_ = true;
    }
    Write(rows);
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    cv_.notify_all();
  }
}

void StatusWriter::Write(const std::vector<model::DeviceStatus>& rows) {
  // Forget can empty the map during the delay, so a round may have no rows.
  if (rows.empty()) return;
  Status s = OkStatus();
  try {
    s = write_(Context(), rows);
  } catch (const std::exception& e) {
    s = Error(Code::kInternalError, "", e.what());
  } catch (...) {
    s = Error(Code::kInternalError, "", "unknown exception");
  }
  if (s) return;
  VLOG_WARN("update status expect {}", s.error());
  std::lock_guard lock(mu_);
  dropped_rows_ += static_cast<int64_t>(rows.size());
}

}  // namespace vek::iot::device
