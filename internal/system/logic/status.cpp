#include "internal/system/logic/status.h"

#include <exception>

#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/core/thread.h"

namespace vek::system {

Result<LoadStartTimeOutput> sStatus::LoadStartTime(const Context& ctx) {
  ASSIGN_OR_RETURN(std::optional<Var> v, cache_->Get(ctx, kStartTimeKey));
  return LoadStartTimeOutput{v ? v->Int64() : 0};
}

Status sStatus::Tick(const Context& ctx) {
  if (!established_.load()) {
    ASSIGN_OR_RETURN(bool set,
                     cache_->SetIfNotExist(ctx, kStartTimeKey, Var(start_time_),
                                           kStartTimeExpiry));
    (void)set;  // a key already there is renewed from now on
    established_.store(true);
    return OkStatus();
  }
  ASSIGN_OR_RETURN(cache::Duration left,
                   cache_->UpdateExpire(ctx, kStartTimeKey, kStartTimeExpiry));
  if (left == cache::Duration(-1)) {
    // The key was swept before this renewal: without setting it again every
    // later read would give 0 for the rest of the run.
    return cache_->Set(ctx, kStartTimeKey, Var(start_time_), kStartTimeExpiry);
  }
  return OkStatus();
}

void sStatus::RunKeepAlive(const Context& ctx, const Wait& wait) {
  try {
    do {
      Status s = Tick(ctx);
      if (!s) VLOG_WARN("system keepalive: {}", s.error());
    } while (!wait(std::chrono::seconds(1)));
  } catch (const std::exception& e) {
    VLOG_ERROR("system keepalive exception: {}", e.what());
  } catch (...) {
    VLOG_ERROR("system keepalive exception: {}", "unknown");
  }
}

void sStatus::Start(const Context& ctx, Wait wait) {
  if (!wait) wait = [](std::chrono::milliseconds d) { return WaitForStop(d); };
  GoGuarded("system keepalive",
            [this, ctx, wait = std::move(wait)] { RunKeepAlive(ctx, wait); });
}

}  // namespace vek::system
