/*
 * Picks the device kind and uid of a heartbeat from its role and hands the resulting packet over
 * on the calling thread. ProcessMsg decodes first, then asks ToPacket, whose empty answer means
 * that there is nothing to hand over.
 */
#include "internal/iot/protocol/kx/mqtt/service_heartbeat/service_heartbeat.h"

#include <utility>

#include "common/log/sampled.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::service_heartbeat {

std::optional<Json> ToPacket(const ::data_sync_msg::ServiceHeartbeatMsg& msg) {
  DeviceType kind;
  std::string uid;
  switch (msg.role()) {
    case ::data_sync_msg::SERVICE_GATEWAY:
      kind = DeviceType::kSoftGateway;
      uid = intake::GatewayUid();
      break;
    case ::data_sync_msg::SERVICE_LOCATION:
      kind = DeviceType::kLocationEngine;
      uid = intake::LocationUid();
      break;
    case ::data_sync_msg::SERVICE_ANCHOR:
      kind = DeviceType::kAnchor;
      uid = utility::BuildUid(msg.anchor_id());
      break;
    default:
      return std::nullopt;
  }
  return intake::DirectPacket(
      kind, std::move(uid),
      Json::array({intake::Message("Event", "Heartbeat")}));
}

Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const intake::HandOver& out) {
  ::data_sync_msg::ServiceHeartbeatMsg msg;
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  auto packet = ToPacket(msg);
  if (!packet) {
    log::PWarningf(ctx, 0.01f, "drop heartbeat of unknown role {}",
                   static_cast<int>(msg.role()));
    // An unknown role answers OK like a handled one, so a decoding failure is the only error a
    // caller gets to see from here.
    return OkStatus();
  }
  out(ctx, std::move(*packet));
  return OkStatus();
}

}  // namespace vek::iot::kx::service_heartbeat
