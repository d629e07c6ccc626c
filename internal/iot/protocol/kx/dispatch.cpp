/*
 * Routes outbound messages to encoders by name. Both dispatchers walk the packet's "messages",
 * wrap each object in an array of its own and call one encoder for it; the single-device path
 * chooses through a lookup table, the multicast path by one name comparison. InstallDispatchers
 * has to run before the sender can reach either of them.
 */
#include "internal/iot/protocol/kx/dispatch.h"

#include <string_view>
#include <unordered_map>

#include "internal/iot/protocol/kx/mqtt/data_user2tag/data_user2tag.h"
#include "internal/iot/protocol/kx/mqtt/database_param/database_param.h"
#include "internal/iot/protocol/kx/mqtt/device_cmd_request/device_cmd_request.h"
#include "internal/iot/protocol/kx/mqtt/gateway_status_request/gateway_status_request.h"
#include "internal/iot/protocol/sender/sender.h"

namespace vek::iot::kx {

namespace {

using Encoder = Status (*)(const Context&, DeviceType, std::string_view,
                           const Json&);

// Built on first use and never freed, so it stays valid while other statics are destroyed. The
// string_view keys need text that lives as long as the table, which string literals do.
const std::unordered_map<std::string_view, Encoder>& EncoderTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Encoder>();
    (*t)["ReadStatus"] = &gateway_status_request::Publish;
    for (std::string_view n :
         {"Find", "Restart", "ReadNetParam", "WriteNetParam", "ReadDeviceInfo",
          "ReadGatewayAddress", "WriteGatewayAddress", "UpgradeAnchorFirmware",
          "UpgradeTagFirmware"}) {
      (*t)[n] = &device_cmd_request::Publish;
    }
    for (std::string_view n :
         {"WriteTagParam", "WriteDebugParam", "WriteTagFirmware",
          "WriteGatewayParam", "WriteAnchorFirmware", "WriteGatewayAllParam",
          "WriteGatewayGroupTagParam"}) {
      (*t)[n] = &database_param::Publish;
    }
    return t;
  }();
  return *table;
}

// Returns a reference, so a missing or non-array "messages" yields a shared empty array that
// outlives the call, and the callers' loops do nothing.
const Json& Messages(const Json& packet) {
  static const Json* none = new Json(Json::array());
  auto it = packet.find("messages");
  return it != packet.end() && it->is_array() ? *it : *none;
}

// The view points into the entry and must not outlive it. A missing or non-text name gives an
// empty view, which matches no table key and so ends at the tag downlink.
std::string_view NameOf(const Json& entry) {
  auto it = entry.find("name");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

Status SendToEncoders(const Context& ctx, NodeType, DeviceType kind,
                      const std::string&, const std::string& uid,
                      const Json& packet) {
  Status last = OkStatus();
  for (const Json& entry : Messages(packet)) {
    if (!entry.is_object()) continue;
    const Json one = Json::array({entry});
    const auto& table = EncoderTable();
    auto it = table.find(NameOf(entry));
    // An error does not end the loop: if "Find" fails and a following "ReadStatus" succeeds, the
    // caller sees success.
    last = it != table.end() ? it->second(ctx, kind, uid, one)
                             : data_user2tag::Publish(ctx, {uid}, one);
  }
  return last;
}

Status MulticastToEncoders(const Context& ctx,
                           const std::vector<model::Device>& devices,
                           DeviceType group_type, const std::string& group_id,
                           const Json& packet) {
  // Collected once, since every tag downlink message of the packet goes to the same devices.
  std::vector<std::string> uids;
  uids.reserve(devices.size());
  for (const model::Device& d : devices) uids.push_back(d.Uid);
  Status last = OkStatus();
  for (const Json& entry : Messages(packet)) {
    if (!entry.is_object()) continue;
    const Json one = Json::array({entry});
    // The table is not consulted here, so a multicast "Find" goes to the tag downlink.
    last = NameOf(entry) == "UpgradeFirmware"
               ? device_cmd_request::Publish(ctx, group_type, group_id, one)
               : data_user2tag::Publish(ctx, uids, one);
  }
  return last;
}

void InstallDispatchers() {
  sender::SetSendHandler(&SendToEncoders);
  sender::SetMulticastHandler(&MulticastToEncoders);
}

}  // namespace vek::iot::kx
