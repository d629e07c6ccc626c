/*
 * Stores and searches device log entries through the rdbms functions, and deletes those that have
 * outlived a configured duration. DeleteExpiredLog asks the settings service for the duration on
 * each call, converts it to seconds and subtracts that from the clock's time to get the cutoff. A
 * setting that gives no positive number of hours ends the call before any delete.
 */
#include "internal/iot/logic/device/device_log.h"

#include "internal/iot/logic/rdbms/links.h"
#include "internal/service/services.h"

namespace vek::iot::device {

namespace {

// A member of the duration document: lenient integer, 0 when missing.
int64_t Member(const Json& doc, const char* name) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(name);
  return it == doc.end() ? 0 : Var(*it).Int64();
}

}  // namespace

Status DeviceLog::AddLog(const Context& ctx,
                         const model::AddDeviceLogInput& in) {
  return rdbms::AddLog(rdbms_->daos(), ctx, in);
}

Result<model::SearchDeviceLogOutput> DeviceLog::SearchLog(
    const Context& ctx, const model::SearchDeviceLogInput& in) {
  return rdbms::SearchLog(rdbms_->daos(), ctx, in);
}

Status DeviceLog::DeleteExpiredLog(const Context& ctx,
                                   const model::DeleteExpiredLogInput&) {
  system::QueryConfigInput query;
  query.keys = {kDeviceLogLiveDurationKey};
  system::QueryConfigOutput cfg;
  RETURN_IF_ERROR(service::Config().QueryCacheConfig(ctx, query, cfg));
  // Stays null when the key is absent, and Member then yields 0 for both fields.
  Json doc;
  for (const system::Config& c : cfg.records) {
    if (c.key == kDeviceLogLiveDurationKey) doc = c.value;
  }
  // A duration too long to count keeps every entry, like one of zero.
  int64_t hours = 0;
  int64_t seconds = 0;
  // The conditions run left to right, each using the result before it: {"days": 1, "hours": 2}
  // gives 24, then 26 hours, then 93600 seconds. Days of -1 with 1 hour give -23, which keeps
  // every entry.
  if (__builtin_mul_overflow(Member(doc, "days"), 24, &hours) ||
      __builtin_add_overflow(hours, Member(doc, "hours"), &hours) ||
      hours <= 0 || __builtin_mul_overflow(hours, 3600, &seconds)) {
    return OkStatus();
  }
  // With the clock at 1700000000 and a duration of one hour the cutoff is 1699996400; an entry of
  // exactly that second is deleted too.
  return rdbms::DeleteLogBefore(rdbms_->daos(), ctx, clock_.NowSec() - seconds);
}

}  // namespace vek::iot::device
