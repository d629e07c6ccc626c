#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"

#include "internal/iot/protocol/handler/processor.h"
#include "messages/encode.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::tag_pos {

namespace {

Json Point(bool present, const ::common::Point3D& p) {
  if (!present) return Json();
  return Json::array({p.x(), p.y(), p.z()});
}

}  // namespace

Json ToPacket(const ::location::TagPosDataMsg& msg, int64_t now_ms) {
  Json pos = {{"pos", Point(msg.has_pos(), msg.pos())},
              {"vel", Point(msg.has_vel(), msg.vel())},
              {"time", now_ms},
              {"mapId", msg.map_id()},
              {"cnt", msg.seq()}};
  return {
      {"deviceType", 5},
      {"nodeType", 1},
      {"uid", utility::BuildUid(msg.id())},
      {"messages",
       Json::array(
           {{{"type", "Event"}, {"name", "Pos"}, {"data", std::move(pos)}}})}};
}

Status ProcessMsg(const Context& ctx, std::string_view payload,
                  const Clock& clock) {
  const int64_t now_ms = clock.NowMs();
  ::location::TagPosDataMsg msg;
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  if (msg.id() == 0) return OkStatus();
  (void)handler::ProcessPacket(ctx, ToPacket(msg, now_ms));
  return OkStatus();
}

}  // namespace vek::iot::kx::tag_pos
