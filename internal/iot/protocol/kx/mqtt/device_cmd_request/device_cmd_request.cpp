/*
 * Turns a list of named JSON commands for one device into at most one protobuf request and
 * publishes it. Publish walks the list and calls Build, which decides by device kind whether a
 * name has a command and leaves the larger anchor set to BuildAnchor. Small helpers translate the
 * JSON texts into wire fields. Encoding and sending wait until the whole list has been read, so a
 * malformed gateway address anywhere in it can still hold back everything.
 */
#include "internal/iot/protocol/kx/mqtt/device_cmd_request/device_cmd_request.h"

#include <google/protobuf/util/json_util.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/core/log.h"
#include "common/net/ipv4/ipv4.h"
#include "common/utils/json/json.h"
#include "internal/iot/protocol/kx/publisher.h"
#include "internal/iot/protocol/kx/wire_series.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "utility/device/uid.h"
#include "utility/options/options.h"

namespace vek::iot::kx::device_cmd_request {
namespace {

using ::data_sync_msg::DeviceCmdRequestMsg;

// A key missing under "data" reads as an empty text, so absent settings reach the request as empty
// fields.
std::string Text(const Json& msg, std::string_view key) {
  return utils::GetVar(msg, {"data", key}).String();
}

// Shared by the anchor and the tag upgrade, so both translate the series in the same way, for
// example "AOA" to "2".
void FillVersion(const Json& msg, ::anchor_tag_common::FirmwareVersion* v) {
  v->set_series(WireSeries(Text(msg, "series")));
  v->set_version(Text(msg, "version"));
}

// Twelve characters become six pairs joined by ":" (case kept); any other
// length is sent as the zero address.
std::string WireMac(const std::string& mac) {
  if (mac.size() != 12) return "00:00:00:00:00:00";
  std::string out;
  // Six pairs of two characters and five colons make 17.
  out.reserve(17);
  for (size_t i = 0; i < mac.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.append(mac, i, 2);
  }
  return out;
}

// The port text as a 16-bit unsigned number; 0 when it is not one (a value
// above 65535 included) or is 0.
uint32_t ParsePort(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing into 16 bits already reports 70000 as out of range. The end check refuses trailing
  // text: "80a" would otherwise pass as 80.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

// "host:port" into the address; false when the text is not exactly one host
// and one port joined by ":".
bool FillHostAddr(std::string_view address, ::common::HostAddr* out) {
  const size_t colon = address.find(':');
  // A second colon is refused as well, so "::1:80" fails here instead of being cut at its first
  // colon. Nothing has been written to the address at this point.
  if (colon == std::string_view::npos ||
      address.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view host = address.substr(0, colon);
  const uint32_t port = ParsePort(address.substr(colon + 1));
  out->set_port(port == 0 ? kDefaultGatewayPort : port);
  const Result<uint32_t> ip = net::IpStr2Int(host);
  const uint32_t ip_value = ip ? *ip : 0;
  out->set_ip(ip_value);
  if (ip_value == 0) out->set_domain(std::string(host));
  return true;
}

void FillLocalAddr(const Json& msg, ::anchor_tag_common::AnchorLocalAddr* a) {
  a->set_ip(Text(msg, "ip"));
  a->set_mac(WireMac(Text(msg, "mac")));
  a->set_subnet(Text(msg, "subnetMask"));
  a->set_gateway(Text(msg, "gateway"));
  a->set_dns(Text(msg, "dns"));
  // The two flags have opposite senses, so a message without "enableStaticIp" asks for DHCP.
  a->set_use_dhcp(!utils::GetVar(msg, {"data", "enableStaticIp"}).Bool());
  a->set_customize_mac(utils::GetVar(msg, {"data", "macValid"}).Bool());
}

// Holds a value at the nearest 32-bit limit instead of letting the cast wrap: 2^40 becomes
// 2147483647, where a plain cast would give 0.
int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

// The outcome of one message: a request built, no command for it, or a
// malformed gateway address that ends the call.
enum class Built { kRequest, kNothing, kStop };

Built BuildAnchor(const std::string& name, const Json& msg, uint64_t id,
                  DeviceCmdRequestMsg& req) {
  // This creates the anchor part before the name is known to have a command, so on kNothing and
  // kStop the request is left partly filled and must not be used.
  auto* anchor = req.mutable_anchor();
  if (name == "Find") {
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED);
    anchor->mutable_control_led()->set_duration(
        static_cast<float>(utils::GetVar(msg, {"data", "duration"}).Float64()));
  } else if (name == "Restart") {
    // A restart travels as the enable command with the flag set to false.
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_ENABLE);
    anchor->mutable_enable()->set_enable(false);
  } else if (name == "ReadNetParam") {
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_READ_LOCAL_ADDR);
  } else if (name == "WriteNetParam") {
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR);
    FillLocalAddr(msg, anchor->mutable_write_local_addr());
  } else if (name == "ReadDeviceInfo" || name == "ReadGatewayAddress") {
    // The device information reply carries the gateway address too.
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_READ_INFO);
  } else if (name == "WriteGatewayAddress") {
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR);
    if (!FillHostAddr(
            Text(msg, "address"),
            anchor->mutable_write_gateway_addr()->mutable_address())) {
      // Unlike kNothing, this also discards what earlier messages of the list have built.
      return Built::kStop;
    }
  } else if (name == "UpgradeAnchorFirmware") {
    req.set_type(::data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE);
    FillVersion(msg, anchor->mutable_write_firmware()->mutable_version());
  } else {
    return Built::kNothing;
  }
  anchor->set_id(id);
  return Built::kRequest;
}

// Builds the request of one message into `req` (cleared first).
Built Build(DeviceType kind, const std::string& name, const Json& msg,
            uint64_t id, DeviceCmdRequestMsg& req) {
  // The caller passes the same message object for each entry, so fields of an earlier command
  // could otherwise travel along with this one.
  req.Clear();
  switch (kind) {
    case DeviceType::kAnchor:
      return BuildAnchor(name, msg, id, req);
    case DeviceType::kTag:
      if (name != "ReadDeviceInfo") return Built::kNothing;
      req.set_type(::data_sync_msg::COMMAND_TAG_READ_INFO);
      req.mutable_tag()->set_id(id);
      return Built::kRequest;
    case DeviceType::kSoftGateway: {
      if (name != "UpgradeTagFirmware") return Built::kNothing;
      req.set_type(::data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE);
      auto* tag = req.mutable_tag();
      // The software gateway's uid is a name such as "gateway", which parses to 0, so the request
      // then carries no tag id.
      tag->set_id(id);
      auto* fw = tag->mutable_write_firmware();
      FillVersion(msg, fw->mutable_version());
      fw->set_loop_count(
          ClampInt32(utils::GetVar(msg, {"data", "count"}).Int64()));
      return Built::kRequest;
    }
    default:
      return Built::kNothing;
  }
}

void LogRequest(const DeviceCmdRequestMsg& req) {
  // Checked first so that the JSON text is not built when the line would be dropped. A failed
  // conversion only costs the log line, not the request.
  if (!spdlog::default_logger_raw()->should_log(spdlog::level::debug)) return;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(req, &json).ok()) return;
  VLOG_DEBUG("Device cmd request {}", json);
}

}  // namespace

Status Publish(const Context& ctx, DeviceType kind, std::string_view uid,
               const Json& messages) {
  if (!messages.is_array()) return OkStatus();
  // A uid that does not parse gives id 0 and does not end the call; the software gateway's request
  // depends on that.
  const uint64_t id = utility::ParseUid(uid);
  // Holds the last finished request. Building straight into it would lose that request as soon as
  // a later message had no command, because Build clears its target.
  std::optional<DeviceCmdRequestMsg> request;
  DeviceCmdRequestMsg scratch;
  for (const Json& msg : messages) {
    const std::string name = utils::GetVar(msg, {"name"}).String();
    switch (Build(kind, name, msg, id, scratch)) {
      case Built::kRequest:
        request = scratch;
        break;
      case Built::kStop:
        return OkStatus();
      case Built::kNothing:
        break;
    }
  }
  if (!request) return OkStatus();
  // Logged ahead of the "env" check, so the debug log shows the request even where it is not sent.
  LogRequest(*request);
  if (options::GetEnv(ctx) == "remote") return OkStatus();
  ASSIGN_OR_RETURN(std::string payload, EncodeChecked(*request));
  return kx::Publish(kTopic, payload);
}

}  // namespace vek::iot::kx::device_cmd_request
