/*
 * Decodes parameter and call messages and keeps what later positions need from them. Rates and
 * owed acknowledgements are stored here until the engine asks for them, while anchor positions go
 * straight into the shared installation. A payload that does not decode returns before anything is
 * changed.
 */
#include "companion/sim/params.h"

#include <cmath>

#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"

namespace vek::companion::sim {

Status ParamStore::ApplyParam(std::string_view payload) {
  ASSIGN_OR_RETURN(auto msg, Decode<data_sync_msg::ParamMsg>(payload));
  for (const auto& [id, param] : msg.tags()) tag_params_[id] = param;
  for (const auto& [map_id, map] : msg.maps()) {
    for (const auto& [id, anchor] : map.anchors()) {
      if (!anchor.has_pos()) continue;
      const auto& p = anchor.pos();
      if (!std::isfinite(p.x()) || !std::isfinite(p.y()) ||
          !std::isfinite(p.z()))
        continue;
      (void)inst_->MoveAnchor(id, {p.x(), p.y(), p.z()});
    }
  }
  return OkStatus();
}

Status ParamStore::ApplyUserData(std::string_view payload) {
  ASSIGN_OR_RETURN(auto msg, Decode<data_sync_msg::DeviceUserDataMsg>(payload));
  // Bits above the low ten are left out of the kind: 0x402 masks to 2, a plain call.
  const uint32_t kind = msg.type() & 0x3FF;
  const bool call = kind == kDownlinkCall ||
                    (kind == kDownlinkExtent && !msg.data().empty() &&
                     static_cast<uint8_t>(msg.data()[0]) == kExtentCallCode);
  if (!call) return OkStatus();
  auto owe = [&](uint64_t id) {
    // The set holds an id once, so several calls before the next position are answered by a single
    // acknowledgement.
    if (inst_->FindTag(id)) owed_call_acks_.insert(id);
  };
  if (msg.id() != 0) owe(msg.id());
  for (uint64_t id : msg.ids()) owe(id);
  return OkStatus();
}

double ParamStore::RateOf(uint64_t tag_id, double fallback) const {
  auto it = tag_params_.find(tag_id);
  if (it == tag_params_.end()) return fallback;
  const double f = it->second.frequency();
  if (!std::isfinite(f) || f <= 0) return fallback;
  return std::min(f, 1000.0);
}

bool ParamStore::TakeCallAck(uint64_t tag_id) {
  return owed_call_acks_.erase(tag_id) > 0;
}

}  // namespace vek::companion::sim
