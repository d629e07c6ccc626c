/*
 * Turns a device's answer to a command into a packet holding a uid, a device type and a list of
 * typed messages. ProcessMsg decodes the payload, Handle passes the packet from ToPacket to a
 * sink, and ToPacket picks the anchor or tag builder by the command type. The builders have three
 * outcomes to keep apart: an error when the answer lacks a needed part, an empty optional when
 * there is nothing to report, and a packet. The answer to a gateway address write yields no packet
 * and triggers a fresh read of the device information.
 */
#include "internal/iot/protocol/kx/mqtt/device_cmd_resp/device_cmd_resp.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "common/net/ipv4/ipv4.h"
#include "internal/iot/protocol/handler/processor.h"
#include "internal/service/services.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::device_cmd_resp {

namespace {

using ::data_sync_msg::CommandType;
using ::data_sync_msg::DeviceCmdRespMsg;

// The whole text as a decimal number ("01" is 1); none for anything else.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Parsing stops at the first foreign character, so the end must have been reached: "3a" gives
  // none and not 3.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

Json Message(const char* type, const char* name, Json data = Json()) {
  Json m = {{"type", type}, {"name", name}};
  // A null is left out altogether, so an Ack carries only its type and name.
  if (!data.is_null()) m["data"] = std::move(data);
  return m;
}
Json AckMessage(const char* service) { return Message("Ack", service); }

Json Packet(DeviceType kind, std::string uid, Json messages) {
  return Json{{"nodeType", 1},
              {"deviceType", static_cast<int>(kind)},
              {"uid", std::move(uid)},
              {"messages", std::move(messages)}};
}

// Gives a text such as "COMMAND_TAG_READ_INFO: missing info".
Error Missing(CommandType type, const char* part) {
  return Errorf(Code::kInvalidParameter, "{}: missing {}",
                ::data_sync_msg::CommandType_Name(type), part);
}

// The caller translates the series, because the numbers mean different things for anchors and
// tags: "3" is "ZX_SERIES" for a tag but stays "3" for an anchor.
Json Firmware(const ::anchor_tag_common::FirmwareVersion& v,
              std::string series) {
  return Message("Firmware", "Firmware",
                 {{"series", std::move(series)}, {"version", v.version()}});
}

// Needs the info part, which the caller has checked. One answer can serve two commands, since
// reading the gateway address is sent as a device information request as well.
Result<Json> ReadInfo(const DeviceCmdRespMsg& msg) {
  const auto& info = msg.anchor().info();
  Json messages = Json::array(
      {Message("Status", "Product",
               {{"product", AnchorProduct(info.hardware_series())}})});
  // Without a target address there is nothing to report for "ReadGatewayAddress", so its Ack is
  // left out too; the device information is still acknowledged.
  if (info.has_target_addr()) {
    messages.push_back(Message("Shadow", "GatewayAddress",
                               {{"address", HostAddress(info.target_addr())}}));
    messages.push_back(AckMessage("ReadGatewayAddress"));
  }
  messages.push_back(Message("Status", "DeviceInfo",
                             {{"ip", info.ip()}, {"mac", info.mac()}}));
  messages.push_back(AckMessage("ReadDeviceInfo"));
  if (info.has_version()) {
    messages.push_back(
        Firmware(info.version(), AnchorSeries(info.version().series())));
  }
  return messages;
}

// The reverse of what the request encoder writes: the DHCP flag is negated and the colons are
// taken out, so "a1:B2:c3:D4:e5:F6" becomes "a1B2c3D4e5F6" with its case kept.
Json NetParam(const ::anchor_tag_common::AnchorLocalAddr& a) {
  std::string mac = a.mac();
  std::erase(mac, ':');
  return Json{{"enableStaticIp", !a.use_dhcp()},
              {"macValid", a.customize_mac()},
              {"mac", std::move(mac)},
              {"ip", a.ip()},
              {"subnetMask", a.subnet()},
              {"gateway", a.gateway()},
              {"dns", a.dns()}};
}

Result<std::optional<Json>> AnchorPacket(const DeviceCmdRespMsg& msg) {
  const CommandType type = msg.type();
  // Even a bare Ack needs this part, because its id supplies the uid of the packet.
  if (!msg.has_anchor()) return Missing(type, "anchor");
  const auto& anchor = msg.anchor();
  Json messages;
  switch (type) {
    case ::data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE:
      messages = Json::array({AckMessage("UpgradeAnchorFirmware")});
      break;
    case ::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED:
      messages = Json::array({AckMessage("Find")});
      break;
    // A restart is sent as the enable command, so the answer to that command acknowledges
    // "Restart".
    case ::data_sync_msg::COMMAND_ANCHOR_ENABLE:
      messages = Json::array({AckMessage("Restart")});
      break;
    case ::data_sync_msg::COMMAND_ANCHOR_READ_INFO: {
      if (!anchor.has_info()) return Missing(type, "info");
      ASSIGN_OR_RETURN(messages, ReadInfo(msg));
      break;
    }
    case ::data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR:
      if (!anchor.has_local_addr()) return Missing(type, "local_addr");
      messages = Json::array(
          {Message("Shadow", "NetParam", NetParam(anchor.local_addr())),
           AckMessage("ReadNetParam")});
      break;
    // ToPacket passes on just the types handled above. A type added there needs a case here too,
    // or its answers give no packet.
    default:
      return std::optional<Json>();
  }
  return std::optional<Json>(Packet(DeviceType::kAnchor,
                                    utility::BuildUid(anchor.id()),
                                    std::move(messages)));
}

Result<std::optional<Json>> TagReadInfo(const DeviceCmdRespMsg& msg) {
  const CommandType type = msg.type();
  if (!msg.has_tag()) return Missing(type, "tag");
  if (!msg.tag().has_info()) return Missing(type, "info");
  const auto& info = msg.tag().info();
  Json messages =
      Json::array({AckMessage("ReadDeviceInfo"),
                   Message("Status", "Product",
                           {{"product", TagProduct(info.hardware_series())}})});
  // The version is optional in the answer; without it the packet still carries the Ack and the
  // product.
  if (info.has_version()) {
    messages.push_back(
        Firmware(info.version(), TagSeries(info.version().series())));
  }
  return std::optional<Json>(Packet(DeviceType::kTag,
                                    utility::BuildUid(msg.tag().id()),
                                    std::move(messages)));
}

// One command type brings several kinds of report. A failed one gives nothing, one with an anchor
// id becomes a progress event of that anchor, and of the rest only the BEGIN step gives the Ack.
Result<std::optional<Json>> TagWriteFirmware(const DeviceCmdRespMsg& msg) {
  const CommandType type = msg.type();
  if (!msg.has_tag()) return Missing(type, "tag");
  if (!msg.tag().has_write_firmware()) return Missing(type, "write_firmware");
  const auto& w = msg.tag().write_firmware();
  if (!w.success()) return std::optional<Json>();  // err_info is not used
  // The packet is addressed to the reporting anchor and not to the tag, so this has to be settled
  // before the step is looked at.
  if (w.anchor_id() != 0) {
    return std::optional<Json>(Packet(
        DeviceType::kAnchor, utility::BuildUid(w.anchor_id()),
        Json::array({Message("Event", "TagUpgradeProgress",
                             {{"series", "ZX_SERIES"},
                              {"progress", ProgressPercent(w.progress())}})})));
  }
  if (w.step() != ::anchor_tag_common::TagCmdResp::WriteFirmware::BEGIN) {
    return std::optional<Json>();
  }
  // The software gateway goes by a fixed name instead of a numeric id, so the name is written here
  // in the letter case that is set for uids.
  return std::optional<Json>(Packet(
      DeviceType::kSoftGateway, utility::UidUpperCase() ? "GATEWAY" : "gateway",
      Json::array({AckMessage("UpgradeTagFirmware")})));
}

}  // namespace

std::string AnchorProduct(std::string_view hardware_series) {
  std::string product;
  // Text that is no number counts as 0 and reaches the default, which returns it unchanged; "02"
  // is read as 2 and gives "Q52".
  switch (Decimal(hardware_series).value_or(0)) {
    case 1:
    case 2:
      product = "Q52";
      break;
    case 3:
    case 5:
      product = "Q52S";
      break;
    case 4:
      product = "Q51B";
      break;
    default:
      product = std::string(hardware_series);
  }
  // None of the numbered cases gives "Q51", so this applies to a device that sends that name as
  // text.
  return product == "Q51" ? "Q52" : product;
}

std::string TagProduct(std::string_view hardware_series) {
  const int64_t n = Decimal(hardware_series).value_or(0);
  // One to seven share a pattern: the received text is appended to "M4", so "3" gives "M43".
  // Numbers without a case, such as 8 to 15, come back as received.
  if (n >= 1 && n <= 7) return fmt::format("M4{}", hardware_series);
  switch (n) {
    case 16:
      return "M61";
    case 17:
      return "M62R";
    case 18:
      return "M62F";
    case 19:
      return "M61R";
    case 20:
      return "M61W";
    case 21:
      return "M62Y";
    case 22:
      return "M60";
    case 23:
      return "M63";
    default:
      return std::string(hardware_series);
  }
}

std::string AnchorSeries(std::string_view series) {
  // Turns the wire number back into the series name; a text without a case, such as "M6Z", passes
  // through.
  switch (Decimal(series).value_or(0)) {
    case 1:
      return "TDOA";
    case 2:
      return "AOA";
    default:
      return std::string(series);
  }
}

std::string TagSeries(std::string_view series) {
  // An empty optional is never equal to 3, so text that is no number needs no check of its own.
  return Decimal(series) == 3 ? "ZX_SERIES" : std::string(series);
}

std::string HostAddress(const ::common::HostAddr& addr) {
  // An ip of 0 means that the host is held in the domain: ip 0 with domain "console.local" and
  // port 1883 gives "console.local:1883".
  return fmt::format("{}:{}",
                     addr.ip() != 0 ? net::IntIp2Str(addr.ip()) : addr.domain(),
                     addr.port());
}

uint32_t ProgressPercent(float fraction) {
  // Adding a half before the cast cuts off the fraction rounds to the nearest percent: 0.256 gives
  // 26.1 and then 26. The result is not capped at 100, so 1.5 gives 150.
  const float p = fraction * 100.0f + 0.5f;
  // A float-to-unsigned conversion outside the range is undefined; 2^32 is
  // the first float past it (4294967295 itself is not a float).
  if (std::isnan(p) || p < 0.0f) return 0;
  if (p >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(p);
}

// A type without a case gives an empty optional and no error, so Handle ends with success for it.
Result<std::optional<Json>> ToPacket(const DeviceCmdRespMsg& msg) {
  switch (msg.type()) {
    case ::data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE:
    case ::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED:
    case ::data_sync_msg::COMMAND_ANCHOR_READ_INFO:
    case ::data_sync_msg::COMMAND_ANCHOR_ENABLE:
    case ::data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR:
      return AnchorPacket(msg);
    case ::data_sync_msg::COMMAND_TAG_READ_INFO:
      return TagReadInfo(msg);
    case ::data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE:
      return TagWriteFirmware(msg);
    default:
      return std::optional<Json>();
  }
}

// The sink is called at most once, before the return, and not at all when the answer lacks a
// needed part.
Status Handle(const Context& ctx, const DeviceCmdRespMsg& msg,
              const PacketSink& sink) {
  // Handled ahead of ToPacket, which has no case for this type and would give no packet.
  if (msg.type() == ::data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR) {
    if (!msg.has_anchor()) return Missing(msg.type(), "anchor");
    // The read-back brings the new address as the "GatewayAddress" shadow.
    iot::model::AsyncInvokeDeviceServiceOutput sent;
    (void)service::Device().AsyncInvokeService(
        ctx,
        {utility::BuildUid(msg.anchor().id()), "ReadDeviceInfo", Json(), {}},
        sent);
    // The outcome of sending the read-back is discarded, so it does not change the result of
    // handling this answer.
    return OkStatus();
  }
  ASSIGN_OR_RETURN(std::optional<Json> packet, ToPacket(msg));
  if (packet) sink(ctx, std::move(*packet));
  return OkStatus();
}

Status ProcessMsg(const Context& ctx, std::string_view payload) {
  DeviceCmdRespMsg msg;
  // A payload that cannot be decoded ends the call here, before anything reaches the packet
  // handler.
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  // The status returned covers decoding and conversion; the result of ProcessPacket is not part of
  // it.
  return Handle(ctx, msg, [](const Context& c, Json packet) {
    (void)handler::ProcessPacket(c, std::move(packet));
  });
}

}  // namespace vek::iot::kx::device_cmd_resp
