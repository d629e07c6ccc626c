/*
 * Turns a link report into an AnchorRange event of the receiving anchor: ProcessMsg decodes the
 * payload, ToPacket converts it, and nothing is kept between calls.
 */
#include "internal/iot/protocol/kx/mqtt/anchor_link_info/anchor_link_info.h"

#include <cmath>
#include <utility>

#include "messages/encode.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::anchor_link_info {

std::optional<Json> ToPacket(const ::location::AnchorLinkInfoMsg& msg) {
  if (std::isnan(msg.dis())) return std::nullopt;
  // Both scaled values are rounded to float before intake::Float sees them; an rx_rate of 0.5
  // becomes 50.
  const float clock_offset = msg.clock_offset() * 1000000.0f;
  const float rx_rate = msg.rx_rate() * 100.0f;
  return intake::DirectPacket(
      DeviceType::kAnchor, utility::BuildUid(msg.rx_id()),
      Json::array({intake::Message(
          "Event", "AnchorRange",
          {{"uid", utility::BuildUid(msg.tx_id())},
           {"dis", intake::Float(msg.dis())},
           {"clockOffset", intake::Float(clock_offset)},
           {"recentCcpNormalRate", intake::Float(msg.recent_ccp_normal_rate())},
           {"abnormalResetCount", msg.abnormal_reset_count()},
           {"rxRate", intake::Float(rx_rate)}})}));
}

Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const intake::HandOver& out) {
  ::location::AnchorLinkInfoMsg msg;
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  // A report without a distance gives no packet and still succeeds; only a decoding failure is
  // returned.
  if (auto packet = ToPacket(msg)) out(ctx, std::move(*packet));
  return OkStatus();
}

}  // namespace vek::iot::kx::anchor_link_info
