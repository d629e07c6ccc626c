#include "internal/iot/protocol/kx/mqtt/device_cmd_resp/device_cmd_resp.h"

#include "internal/iot/protocol/handler/processor.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::device_cmd_resp {

namespace {

const char* AckName(::data_sync_msg::CommandType type) {
  switch (type) {
    case ::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED:
      return "Find";
    case ::data_sync_msg::COMMAND_ANCHOR_ENABLE:
      return "Restart";
    case ::data_sync_msg::COMMAND_ANCHOR_READ_INFO:
      return "ReadDeviceInfo";
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::optional<Json>> ToPacket(
    const ::data_sync_msg::DeviceCmdRespMsg& msg) {
  const char* ack = AckName(msg.type());
  if (!ack) return std::optional<Json>();
  if (!msg.has_anchor()) {
    return Errorf(Code::kInvalidParameter, "reply of command {} without anchor",
                  static_cast<int>(msg.type()));
  }
  return std::optional<Json>(
      Json{{"nodeType", 1},
           {"deviceType", 4},
           {"uid", utility::BuildUid(msg.anchor().id())},
           {"messages", Json::array({{{"type", "Ack"}, {"name", ack}}})}});
}

Status ProcessMsg(const Context& ctx, std::string_view payload) {
  ::data_sync_msg::DeviceCmdRespMsg msg;
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  ASSIGN_OR_RETURN(std::optional<Json> packet, ToPacket(msg));
  if (packet) (void)handler::ProcessPacket(ctx, std::move(*packet));
  return OkStatus();
}

}  // namespace vek::iot::kx::device_cmd_resp
