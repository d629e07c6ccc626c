/*
 * Decodes a report, looks up the anchor's next open second in a map and either drops the report or
 * moves that second on and hands the packet over. The free ProcessMsg uses one process-wide
 * instance, so the windows last from call to call.
 */
#include "internal/iot/protocol/kx/mqtt/diag_trx_cnt/diag_trx_cnt.h"

#include "messages/encode.h"
#include "messages/gateway_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::diag_trx_cnt {

Status Interference::ProcessMsg(const Context& ctx, std::string_view payload,
                                const Clock& clock,
                                const intake::HandOver& out) {
  ::gateway::DiagTrxCntMsg msg;
  // A payload that fails here leaves the windows untouched.
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  const int64_t now_s = clock.NowMs() / 1000;
  auto [next, found] = next_.Load(msg.id());
  // A report passed at second 100 stores 110: one at 109 is dropped, one at 110 passes.
  if (found && now_s < next) return OkStatus();
  next_.Store(msg.id(), now_s + kThrottleSeconds);
  out(ctx, intake::DirectPacket(
               DeviceType::kAnchor, utility::BuildUid(msg.id()),
               Json::array({intake::Message(
                   "Status", "Interference",
                   {{"tx", msg.tx()},
                    {"rx", msg.rx()},
                    {"rxErr", msg.rx_err()},
                    {"rxTimeout", msg.rx_timeout()},
                    {"rxFrameRejection", msg.rx_frame_rejection()}})})));
  return OkStatus();
}

Interference& ProcessThrottle() {
  // Left alive so that a delivery thread still running at process exit can use it.
  static auto* throttle = new Interference();  // never destroyed
  return *throttle;
}

Status ProcessMsg(const Context& ctx, std::string_view payload) {
  return ProcessThrottle().ProcessMsg(ctx, payload, DefaultClock(),
                                      intake::ProcessorHandOver());
}

}  // namespace vek::iot::kx::diag_trx_cnt
