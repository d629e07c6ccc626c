/*
 * Stores request-id pairs and message marks as cache entries with a timeout. Saving a pair writes
 * one entry for each direction; loading from either side reads one entry, derives the other key
 * from the text found, and removes both, so a pair is normally handed out once. The repeat check
 * works apart from the pairs and rests on whether its mark could be newly set.
 */
#include "internal/iot/logic/device_reqId/device_req_id.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/service/services.h"

namespace vek::iot {
namespace {

// The uid is part of the key, so two devices can use the same short id at the same time.
std::string ShortIdKey(const std::string& uid, const std::string& short_id) {
  return fmt::format("iot_device_short_reqid_{}-{}", uid, short_id);
}

std::string LongIdKey(const std::string& long_id) {
  return fmt::format("iot_device_reqid_{}", long_id);
}

std::string GuardKey(const std::string& id, const std::string& msg_id) {
  return fmt::format("iot_device_msg_key_{}-{}", id, msg_id);
}

// Whole seconds; 0 (never expires) stays 0.
cache::Duration Seconds(int64_t timeout) {
  return std::chrono::seconds(timeout);
}

// The text stored under `key`; empty when the key is absent or empty.
Result<std::string> ReadText(cache::Cache& cache, const Context& ctx,
                             const std::string& key) {
  // Absent and empty become the same result, which lets the callers test for empty() alone; a
  // store error is still passed on.
  ASSIGN_OR_RETURN(std::optional<Var> v, cache->Get(ctx, key));
  return v ? v->String() : std::string();
}

// Removes both keys of a pair. Errors are ignored: the id has been read, and
// keys left behind expire with their timeout.
void RemovePair(cache::Cache& cache, const Context& ctx, std::string a,
                std::string b) {
  (void)cache.Removes(ctx, {std::move(a), std::move(b)});
}

}  // namespace

Status sDeviceReqId::SaveReqId(const Context& ctx,
                               const SaveDeviceReqIdInput& in) {
  const cache::Duration d = Seconds(in.timeout);
  // If this write fails, the second is not tried. If only the second fails, the caller gets the
  // error while this key stays until its timeout.
  RETURN_IF_ERROR(
      cache_->Set(ctx, ShortIdKey(in.uid, in.short_req_id), Var(in.req_id), d));
  return cache_->Set(ctx, LongIdKey(in.req_id), Var(in.short_req_id), d);
}

Result<LoadDeviceReqIdAndDelOutput> sDeviceReqId::LoadReqIdAndDel(
    const Context& ctx, const LoadDeviceReqIdAndDelInput& in) {
  std::string key = ShortIdKey(in.uid, in.short_req_id);
  ASSIGN_OR_RETURN(std::string long_id, ReadText(cache_, ctx, key));
  // An unknown or expired id is not an error: the output is empty and nothing is removed.
  if (long_id.empty()) return LoadDeviceReqIdAndDelOutput{};
  RemovePair(cache_, ctx, std::move(key), LongIdKey(long_id));
  return LoadDeviceReqIdAndDelOutput{std::move(long_id)};
}

Result<LoadDeviceShortReqIdAndDelOutput> sDeviceReqId::LoadShortReqIdAndDel(
    const Context& ctx, const LoadDeviceShortReqIdAndDelInput& in) {
  std::string key = LongIdKey(in.req_id);
  ASSIGN_OR_RETURN(std::string short_id, ReadText(cache_, ctx, key));
  if (short_id.empty()) return LoadDeviceShortReqIdAndDelOutput{};
  // The long-id entry does not record a uid, so the short-id key to remove is built from the
  // caller's. With another uid, the real owner's short-id entry stays.
  RemovePair(cache_, ctx, std::move(key), ShortIdKey(in.uid, short_id));
  return LoadDeviceShortReqIdAndDelOutput{std::move(short_id)};
}

Result<RepeatDeviceMsgOutput> sDeviceReqId::Repeat(
    const Context& ctx, const RepeatDeviceMsgInput& in) {
  // The store sets the mark and its expiry only when the key is absent. The first call gets stored
  // = true and so repeated = false; later calls change nothing, so the window runs from the first
  // message. The value 1 is only a marker.
  ASSIGN_OR_RETURN(bool stored,
                   cache_->SetIfNotExist(ctx, GuardKey(in.id, in.msg_id),
                                         Var(1), Seconds(in.timeout)));
  return RepeatDeviceMsgOutput{!stored};
}

std::shared_ptr<sDeviceReqId> RegisterDeviceReqId(cache::Cache cache) {
  auto s = std::make_shared<sDeviceReqId>(std::move(cache));
  service::RegisterDeviceReqId(s);
  return s;
}

}  // namespace vek::iot
