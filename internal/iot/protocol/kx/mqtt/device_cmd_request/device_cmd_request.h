// The command request encoder: turns the anchor commands (find, restart,
// read or write the network settings, read the device information, write
// the gateway address, upgrade the firmware), a tag's device-information
// request and the tag firmware upgrade run by the software gateway into one
// DeviceCmdRequestMsg on "vek_device_cmd_request". The gateway service
// answers on "vek_device_cmd_resp".
//
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"

namespace vek::iot::kx::device_cmd_request {

inline constexpr char kTopic[] = "vek_device_cmd_request";
// The port written for a gateway address whose port is 0 or not a number.
inline constexpr uint32_t kDefaultGatewayPort = 31006;

// Builds the request for the messages (a list of {"name", "data"}; data read
// leniently by key) addressed to the receiving device of `kind` and `uid`,
// the last matching message winning, and publishes it. Names this kind has
// no command for build nothing; that, a "WriteGatewayAddress" whose address
// is not one host and one port joined by ":", and the configuration value
// "env" being "remote" all end with success and publish nothing. Otherwise
// returns the encoding error (kInvalidParameter for a text that is not
// UTF-8) or the publish result.
Status Publish(const Context& ctx, DeviceType kind, std::string_view uid,
               const Json& messages);

}  // namespace vek::iot::kx::device_cmd_request
