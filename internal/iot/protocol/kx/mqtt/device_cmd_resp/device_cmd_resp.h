// The handler of "vek_device_cmd_resp", on which the gateway service answers
// the commands of "vek_device_cmd_request". Each reply becomes at most one
// packet of a directly reached device ("nodeType" 1, no "protocol") for the
// packet processor, carrying the acknowledgement of the service that sent
// the command (named by the service; the processor appends "Ack") with the
// status reports, shadows, firmware facts or progress the reply holds:
//   0 WRITE_GATEWAY_ADDR  no packet: "ReadDeviceInfo" is invoked on the
//                         anchor, whose read-back arrives as a type 3
//   1 anchor WRITE_FIRMWARE  anchor: Ack "UpgradeAnchorFirmware"
//   2 CONTROL_LED         anchor: Ack "Find"
//   3 READ_INFO           anchor: Status "Product"; with a target address
//                         Shadow "GatewayAddress", Ack "ReadGatewayAddress";
//                         Status "DeviceInfo"; Ack "ReadDeviceInfo"; with a
//                         version Firmware "Firmware"
//   5 ENABLE              anchor: Ack "Restart"
//   7 WRITE_LOCAL_ADDR    anchor: Shadow "NetParam", Ack "ReadNetParam"
//   30 TAG_READ_INFO      tag: Ack "ReadDeviceInfo", Status "Product", with a
//                         version Firmware "Firmware"
//   31 TAG_WRITE_FIRMWARE a successful step on an anchor: its Event
//                         "TagUpgradeProgress"; the successful BEGIN without
//                         anchor: the software gateway's Ack
//                         "UpgradeTagFirmware"; anything else nothing
// Every other type (4, 6, 8..29, 32 and above) gives nothing.
//
// Stateless and thread-safe; runs on the delivery thread of
// "vek-kx-console-default".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace data_sync_msg {
class DeviceCmdRespMsg;
}
namespace common {
class HostAddr;
}

namespace vek::iot::kx::device_cmd_resp {

inline constexpr char kTopic[] = "vek_device_cmd_resp";

// The product of an anchor's "hardware_series" read as a decimal number:
// 1, 2 "Q52"; 3, 5 "Q52S"; 4 "Q51B"; else the text itself, "Q51" becoming
// "Q52".
std::string AnchorProduct(std::string_view hardware_series);
// The product of a tag's "hardware_series": 1..7 "M4" + the text; 16 "M61",
// 17 "M62R", 18 "M62F", 19 "M61R", 20 "M61W", 21 "M62Y", 22 "M60", 23 "M63";
// else the text itself.
std::string TagProduct(std::string_view hardware_series);
// Firmware series codes: an anchor's 1 "TDOA", 2 "AOA"; a tag's 3
// "ZX_SERIES"; any other text unchanged.
std::string AnchorSeries(std::string_view series);
std::string TagSeries(std::string_view series);
// "<dotted ip>:<port>", the domain in place of an ip of 0.
std::string HostAddress(const ::common::HostAddr& addr);
// A progress fraction as a whole percentage: fraction x 100 + 0.5 in single
// precision, truncated; NaN and negative values give 0, values past the
// unsigned 32-bit range its maximum.
uint32_t ProgressPercent(float fraction);

// The packet of one reply; none for a type without one (type 0 included).
// A reply without the part or member its type reads answers
// kInvalidParameter "<command type>: missing <part>".
Result<std::optional<Json>> ToPacket(
    const ::data_sync_msg::DeviceCmdRespMsg& msg);

// Where the packets go: the packet processor; tests record them.
using PacketSink = std::function<void(const Context&, Json)>;

// Converts one decoded reply: a type 0 invokes "ReadDeviceInfo" on the
// anchor through the device service (its result is not acted on; no
// registered device service is a PanicError), every other packet goes to
// `sink`. Errors: as ToPacket; nothing is handed on then.
Status Handle(const Context& ctx, const ::data_sync_msg::DeviceCmdRespMsg& msg,
              const PacketSink& sink);

// Decodes the payload and handles it with the packet processor as the sink
// (its result is not acted on). Errors: kInvalidParameter for a payload that
// is not a DeviceCmdRespMsg, and as ToPacket.
Status ProcessMsg(const Context& ctx, std::string_view payload);

}  // namespace vek::iot::kx::device_cmd_resp
