/*
 * Holds the shared building blocks of the handlers: JSON messages and packets, the two fixed uids,
 * the conversion of fractions to percentages and the periodic statistics. A handler wraps its
 * messages with DirectPacket and passes the packet to a HandOver, normally the one that feeds the
 * packet processor.
 */
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/text/float_text.h"
#include "internal/iot/protocol/handler/processor.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::intake {

namespace {

// Truncates toward zero after clamping into [0, max].
template <typename U>
U ClampTrunc(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<U>::max();
  // The 32-bit maximum becomes 2^32 as a float, so `>=` catches every value whose cast would be
  // undefined.
  if (v >= static_cast<float>(kMax)) return kMax;
  return static_cast<U>(v);
}

}  // namespace

HandOver ProcessorHandOver() {
  // The processor's result is dropped, so callers cannot learn of a failure.
  return [](const Context& ctx, Json packet) {
    (void)handler::ProcessPacket(ctx, std::move(packet));
  };
}

// Built member by member: an initialiser list would build each member as a
// pair array first and copy it (these run for every position).
Json Message(const char* type, const char* name, Json data) {
  Json m(Json::value_t::object);
  auto& o = m.get_ref<Json::object_t&>();
  // In key order, each placed after the last with one comparison.
  if (!data.is_null()) o.emplace_hint(o.end(), "data", std::move(data));
  o.emplace_hint(o.end(), "name", name);
  o.emplace_hint(o.end(), "type", type);
  return m;
}

Json DirectPacket(DeviceType kind, std::string uid, Json messages) {
  Json p(Json::value_t::object);
  auto& o = p.get_ref<Json::object_t&>();
  // The keys must stay in sorted order for the end hint to be right.
  o.emplace_hint(o.end(), "deviceType", static_cast<int>(kind));
  o.emplace_hint(o.end(), "messages", std::move(messages));
  o.emplace_hint(o.end(), "nodeType", 1);
  o.emplace_hint(o.end(), "uid", std::move(uid));
  return p;
}

std::string GatewayUid() {
  return utility::UidUpperCase() ? "GATEWAY" : "gateway";
}

std::string LocationUid() {
  return utility::UidUpperCase() ? "LOCATION" : "location";
}

double Float(float f) { return text::WidenFloat(f); }

uint32_t ProgressPercent(float fraction) {
  // The small addend makes up for float error without rounding: 0.995 gives 99.51, hence 99.
  const float v = fraction * 100.0f + 0.01f;
  return ClampTrunc<uint32_t>(v);
}

uint8_t PowerPercent(float fraction) {
  // Nearly full counts as full: 0.992 gives 100, where rounding alone would give 99.
  if (fraction + 0.01f > 1.0f) return 100;
  const float v = fraction * 100.0f + 0.5f;
  return ClampTrunc<uint8_t>(v);
}

Json RestartStatistic(uint32_t times) {
  return Message("Status", "RestartStatistic", {{"times", times}});
}

Json Statistic(const StatisticData& s) {
  const uint32_t product = s.LostCount * 100u;
  const uint32_t sum = s.LostCount + s.RevCount;
  // 5 lost and 95 received give 500 / 100 = 5.0; no packets at all give 0 instead of NaN.
  const double rate =
      sum == 0 ? 0.0 : static_cast<double>(product) / static_cast<double>(sum);
  return Message("Status", "Statistic",
                 {{"revCount", s.RevCount},
                  {"lostCount", s.LostCount},
                  {"lostRate", rate}});
}

void AddStatisticIfDue(StatisticData& s, int64_t now_ms, Json& messages) {
  const int64_t now_s = now_ms / 1000;
  // Whole seconds, strictly more than 5 apart: after a send at 100, 105 is too early and 106 is
  // due.
  if (s.StatisticSendTime + 5 < now_s) {
    messages.push_back(Statistic(s));
    s.StatisticSendTime = now_s;
  }
}

}  // namespace vek::iot::kx::intake
