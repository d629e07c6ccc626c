// The handler of "vek_anchor_link_info", on which the location engine reports
// the link between two anchors: each report becomes Event "AnchorRange"
// {"uid" (the transmitter), "dis", "clockOffset" (x 1e6),
// "recentCcpNormalRate", "abnormalResetCount", "rxRate" (x 100)} of the
// receiving anchor (kind 4, uid of "rx_id"). A report whose "dis" is NaN is
// dropped; infinities pass.
//
// Stateless and thread-safe; runs on the delivery thread of its own client.
#pragma once

#include <optional>
#include <string_view>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"

namespace location {
class AnchorLinkInfoMsg;
}

namespace vek::iot::kx::anchor_link_info {

inline constexpr char kTopic[] = "vek_anchor_link_info";

// The packet of one report; none when "dis" is NaN.
std::optional<Json> ToPacket(const ::location::AnchorLinkInfoMsg& msg);

// Decodes the payload (kInvalidParameter when it is not an
// AnchorLinkInfoMsg) and hands its packet over.
Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const intake::HandOver& out = intake::ProcessorHandOver());

}  // namespace vek::iot::kx::anchor_link_info
