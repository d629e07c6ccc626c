/*
 * Picks the gateway to use for a device from the sightings reported within a time window.
 * UpdateGatewayStatus stores each sighting in a sorted set per device, scored by the time in
 * seconds. LoadGatewayStatus counts the sightings per gateway and remembers its choice under a
 * second key, so that a slightly better rival does not cause a switch. Both share the cache and
 * its keys, and should be given the same timeout, since each trims the set by its own.
 */
#include "internal/iot/logic/device/gateway_choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/log.h"
#include "common/text/float_text.h"
#include "common/utils/json/encode.h"

namespace vek::iot::device {

namespace {

constexpr float kKeepRatio = 0.8f;

std::string StatusKey(const std::string& uid) {
  return "iot_gateway_status_" + uid;
}
std::string UsedKey(const std::string& uid) {
  return "iot_gateway_used_" + uid;
}

// The gateway part of a member "<gatewayUid>-<cnt>" (all of it without "-").
std::string_view GatewayOf(std::string_view member) {
  return member.substr(0, member.find('-'));
}

// Holds a view, not a copy, so the string behind it must outlive the count.
struct Count {
  std::string_view gateway;
  float count = 0;
};

// {"G1":10,"G2":12}: the counts with sorted keys, numbers as shortest floats.
std::string CountsText(std::vector<Count> counts) {
  // Sorting gives the same counts the same log text, whatever order the gateways were found in.
  std::sort(counts.begin(), counts.end(), [](const Count& a, const Count& b) {
    return a.gateway < b.gateway;
  });
  std::string out = "{";
  for (const Count& c : counts) {
    if (out.size() > 1) out += ',';
    Result<std::string> key =
        utils::EncodeStandard(Json(std::string(c.gateway)));
    out += key ? *key : std::string("\"\"");
    out += ':';
    text::AppendFloatText(out, c.count, text::kJsonRange);
  }
  out += '}';
  return out;
}

}  // namespace

Status GatewayChoice::UpdateGatewayStatus(
    const Context& ctx, const model::UpdateGatewayStatusInput& in) {
  const int64_t now = clock_.NowSec();
  const std::string key = StatusKey(in.Uid);
  // The member is gateway plus count, for example "G1-7". Reporting the same pair again only
  // renews its time and adds no second vote.
  RETURN_IF_ERROR(cache_->ZAdd(ctx, key, nullptr,
                               fmt::format("{}-{}", in.GatewayUid, in.Cnt),
                               static_cast<double>(now)));
  // The upper bound is included: at 1000 with a timeout of 30, scores up to 970 go.
  RETURN_IF_ERROR(cache_->ZRemRangeByScore(
      ctx, key, "0", std::to_string(now - in.Timeout.count())));
  (void)cache_->UpdateExpire(ctx, key, in.Timeout);
  return OkStatus();
}

Result<model::LoadGatewayStatusOutput> GatewayChoice::LoadGatewayStatus(
    const Context& ctx, const model::LoadGatewayStatusInput& in) {
  const std::string used_key = UsedKey(in.Uid);
  ASSIGN_OR_RETURN(std::optional<Var> used_var, cache_->Get(ctx, used_key));
  const std::string used = used_var ? used_var->String() : std::string();

  const int64_t now = clock_.NowSec();
  const std::string key = StatusKey(in.Uid);
  const std::string oldest = std::to_string(now - in.Timeout.count());
  ASSIGN_OR_RETURN(std::vector<Var> members,
                   cache_->ZRange(ctx, key, oldest, std::to_string(now),
                                  {cache::ZRangeOptions{.by_score = true}}));
  // Without sightings the result is blank and the remembered choice is left as it is.
  if (members.empty()) return model::LoadGatewayStatusOutput{};

  // Newest first; the best is the first gateway whose count passes the best
  // so far, so of equal counts the one that got there first wins.
  std::vector<Count> counts;
  std::string_view best;
  float best_count = 0;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const Json& j = it->json();
    if (!j.is_string()) continue;
    std::string_view gateway = GatewayOf(j.get_ref<const std::string&>());
    auto c = std::find_if(counts.begin(), counts.end(),
                          [&](const Count& x) { return x.gateway == gateway; });
    if (c == counts.end()) c = counts.insert(counts.end(), Count{gateway, 0});
    c->count += 1;
    // Strictly greater, so a tie changes nothing. Going from newest to oldest through G2, G1, G1,
    // G2, G1 reaches 2 first and wins.
    if (c->count > best_count) {
      best_count = c->count;
      best = c->gateway;
    }
  }
  VLOG_INFO("uid {} used {} gateway {}, max counts {:2f}", in.Uid, used,
            CountsText(counts), best_count);

  // Stays 0 if the remembered gateway has no sighting in the window, which forces a new choice.
  float used_count = 0;
  for (const Count& c : counts) {
    if (c.gateway == used) used_count = c.count;
  }
  // The remembered gateway stays while it has more than 0.8 of the best count: 9 against 10 keeps
  // it, 8 against 10 does not. The check for a positive best count prevents a division by zero
  // when no member was a string.
  if (!used.empty() && best_count > 0 && used_count / best_count > kKeepRatio) {
    (void)cache_->ZRemRangeByScore(ctx, key, "0", oldest);
    (void)cache_->UpdateExpire(ctx, used_key, in.Timeout);
    return model::LoadGatewayStatusOutput{used};
  }
  std::string chosen(best);
  (void)cache_->ZRemRangeByScore(ctx, key, "0", oldest);
  (void)cache_->Set(ctx, used_key, chosen, in.Timeout);
  return model::LoadGatewayStatusOutput{std::move(chosen)};
}

}  // namespace vek::iot::device
