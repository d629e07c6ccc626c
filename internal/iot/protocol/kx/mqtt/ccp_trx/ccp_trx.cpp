/*
 * Turns the frame counts of transmitting anchors into restart and loss statistics, with one record
 * per anchor uid. A payload is decoded, its count compared with the stored one, and a packet
 * handed over only if that gave messages. The free ProcessMsg runs this on the one process-wide
 * instance.
 */
#include "internal/iot/protocol/kx/mqtt/ccp_trx/ccp_trx.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "messages/encode.h"
#include "messages/gateway_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::ccp_trx {

Json AnchorStatistics::ProcessAnchorStatistic(const std::string& uid,
                                              uint32_t a, int64_t now_ms) {
  Json messages = Json::array();
  auto [s, found] = stats_.Load(uid);
  if (!found) {
    stats_.Store(uid, intake::StatisticData{a, 0, 1, 0, 0});
    spdlog::info("anchor {} first rev pos cnt {} at {}", uid, a, now_ms);
    messages.push_back(intake::RestartStatistic(0));
    return messages;
  }
  const uint32_t b = s.Cnt;
  // With b = 100, counts 50 to 100 are ignored, 49 is a restart, and 103 adds two lost frames.
  if (a <= b && 2u * a >= b) return messages;
  if (2u * a < b) {
    s.RestartTimes += 1;
    messages.push_back(intake::RestartStatistic(s.RestartTimes));
  }
  s.RevCount += 1;
  if (a > b + 1u) s.LostCount += a - b - 1u;
  intake::AddStatisticIfDue(s, now_ms, messages);
  s.Cnt = a;
  // The early return for an ignored count skips this Store, so repeats leave the record as it was.
  stats_.Store(uid, s);
  return messages;
}

void AnchorStatistics::ProcessMsg(const Context& ctx, std::string_view payload,
                                  const Clock& clock,
                                  const intake::HandOver& out) {
  ::gateway::CcpTrxMsg msg;
  if (auto st = DecodeInto(payload, &msg); !st) {
    spdlog::error("parse {} failed, err {}", kTopic, st.error());
    return;
  }
  std::string uid = utility::BuildUid(msg.tx_id());
  Json messages = ProcessAnchorStatistic(uid, msg.ccp_cnt(), clock.NowMs());
  if (messages.empty()) return;
  out(ctx, intake::DirectPacket(DeviceType::kAnchor, std::move(uid),
                                std::move(messages)));
}

AnchorStatistics& ProcessStatistics() {
  static auto* stats = new AnchorStatistics();  // never destroyed
  return *stats;
}

Status ProcessMsg(const Context& ctx, std::string_view payload) {
  // Decoding failures end in the log inside this call, so the caller sees success either way.
  ProcessStatistics().ProcessMsg(ctx, payload, DefaultClock(),
                                 intake::ProcessorHandOver());
  return OkStatus();
}

}  // namespace vek::iot::kx::ccp_trx
