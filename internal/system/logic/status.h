// sStatus: the process start time, kept under "system_start_time" in the
// memory store with a 3-second expiry that a keepalive task renews every
// second. Device modules compare stored online times with it.
//
// Thread safety: LoadStartTime may be called from any thread. Tick is called
// by the one keepalive task only (or by a test that owns the object).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "internal/service/status.h"

namespace vek::system {

inline constexpr std::chrono::seconds kStartTimeExpiry{3};

class sStatus final : public IStatus {  // NOLINT(readability-identifier-naming)
 public:
  // Takes the start time from `clock` once, now.
  sStatus(cache::Cache cache, const Clock& clock = DefaultClock())
      : cache_(std::move(cache)), start_time_(clock.NowSec()) {}

  Result<LoadStartTimeOutput> LoadStartTime(const Context& ctx) override;

  int64_t start_time() const { return start_time_; }

  // One keepalive pass. Until the key has been set once, sets it when absent
  // (an error is returned and the next pass tries again). Afterwards renews
  // its expiry, and sets it again with the same start time when it is gone
  // (a renewal that came too late, after a stall or a suspend).
  Status Tick(const Context& ctx);

  // Waits between passes; returns true when the task should end.
  using Wait = std::function<bool(std::chrono::milliseconds)>;
  // Starts the keepalive task: a pass every second until `wait` says stop
  // (by default the process stop). Anything the task throws is logged as
  // "system keepalive exception: ..." and ends it. The object must outlive
  // the task (the registry keeps it for the whole run).
  void Start(const Context& ctx, Wait wait = {});
  // The task's loop, run on the calling thread (Start runs it on its own).
  void RunKeepAlive(const Context& ctx, const Wait& wait);

 private:
  cache::Cache cache_;
  const int64_t start_time_;
  std::atomic<bool> established_{false};
};

}  // namespace vek::system
