// The handler of "vek_device_cmd_resp", on which the gateway service answers
// the commands of "vek_device_cmd_request": each reply becomes a packet of
// the directly reached anchor carrying the acknowledgement of the service
// that sent the command, handed to the packet processor:
//   2 COMMAND_ANCHOR_CONTROL_LED   Ack "Find"
//   5 COMMAND_ANCHOR_ENABLE        Ack "Restart"
//   3 COMMAND_ANCHOR_READ_INFO     Ack "ReadDeviceInfo"
// Other command types give no packet.
//
// This is the minimal form of the reply converter: the status reports,
// shadows and firmware facts of the replies are not converted yet.
//
// Stateless and thread-safe; runs on the delivery thread of
// "vek-kx-console-default".
#pragma once

#include <optional>
#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace data_sync_msg {
class DeviceCmdRespMsg;
}

namespace vek::iot::kx::device_cmd_resp {

inline constexpr char kTopic[] = "vek_device_cmd_resp";

// The packet of one reply; none for a type without one. A reply of a listed
// type without its "anchor" part answers kInvalidParameter.
Result<std::optional<Json>> ToPacket(
    const ::data_sync_msg::DeviceCmdRespMsg& msg);

// Decodes the payload and hands its packet to the packet processor (its
// result is not acted on). Errors: kInvalidParameter for a payload that is
// not a DeviceCmdRespMsg and as ToPacket.
Status ProcessMsg(const Context& ctx, std::string_view payload);

}  // namespace vek::iot::kx::device_cmd_resp
