// The handler of "vek_service_heartbeat", on which the gateway service, the
// location engine and every anchor (through the gateway service) report that
// they are alive. Each heartbeat becomes a direct packet with one Event
// "Heartbeat" (no data):
//   SERVICE_GATEWAY   kind 6, uid "gateway"   (the gateway service)
//   SERVICE_LOCATION  kind 7, uid "location"  (the location engine)
//   SERVICE_ANCHOR    kind 4, the uid of "anchor_id" (of 0 when absent)
// The two pseudo-device uids are upper case once uids are. A heartbeat of
// any other role is dropped with a sampled warning.
//
// Stateless and thread-safe; runs on the delivery thread of its own client.
#pragma once

#include <optional>
#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"

namespace data_sync_msg {
class ServiceHeartbeatMsg;
}

namespace vek::iot::kx::service_heartbeat {

inline constexpr char kTopic[] = "vek_service_heartbeat";

// The packet of one heartbeat; none for an unknown role.
std::optional<Json> ToPacket(const ::data_sync_msg::ServiceHeartbeatMsg& msg);

// Decodes the payload and hands its packet over. A payload that is not a
// ServiceHeartbeatMsg answers kInvalidParameter.
Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const intake::HandOver& out = intake::ProcessorHandOver());

}  // namespace vek::iot::kx::service_heartbeat
