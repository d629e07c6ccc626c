// The parameter message encoder: turns the parameter-writing services into
// one ParamMsg on "vek_database_param", the configuration the gateway
// service keeps for the whole installation or hands on to tags.
//
//   kind 5 tag, "WriteTagParam"               type 4, "tags" {the tag's id}
//   kind 6 software gateway:
//     "WriteGatewayParam"                     type 1, "system"
//     "WriteGatewayAllParam"                  type 0, from data "gateway":
//                                             system, signal, location and
//                                             group tags; "maps" from data
//     "WriteGatewayGroupTagParam"             type 7, "group_tags"
//     "WriteDebugParam"                       type 6, "debug"
//     "WriteAnchorFirmware"/"WriteTagFirmware" type 2, firmware images
//
// Documents are read leniently onto the message fields of the same name
// (generic_copy.h); out-of-shape elements (a point of fewer than two
// numbers, a uid that is not one, a segment line of fewer than two points,
// an empty first ring of the bounds) are left out with one warning per
// message, the rest is sent. Firmware images arrive in data "data" as a JSON
// binary value (a text is taken as its bytes) and are never logged.
//
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"

namespace vek::iot::kx::database_param {

inline constexpr char kTopic[] = "vek_database_param";

// Builds the message of `messages` (a list of {"name", "data"}) for the
// receiving device of `kind` and `uid`, the last matching message winning,
// and publishes it. Names this kind has none for build nothing; that and the
// configuration value "env" being "remote" end with success and publish
// nothing. Otherwise returns the encoding error (kInvalidParameter for a
// text that is not UTF-8) or the publish result.
Status Publish(const Context& ctx, DeviceType kind, std::string_view uid,
               const Json& messages);

}  // namespace vek::iot::kx::database_param
