// The parameters the console hands to the companion programs, kept in
// memory: tag parameters ("vek_database_param" type TAG_PARAM or ALL), map
// parameters that place anchors, and calls for tags ("vek_data_user2tag").
// Not thread-safe (one simulation owns it).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "common/core/error.h"
#include "companion/sim/installation.h"
#include "messages/anchor_tag_common.pb.h"

namespace vek::companion::sim {

// Downlink kinds of DeviceUserDataMsg "type" (its low ten bits) that the
// simulation answers.
inline constexpr uint32_t kDownlinkCall = 2;
inline constexpr uint32_t kDownlinkExtent = 6;
// The code of "Call" in the first byte of a downlink extent packet.
inline constexpr uint8_t kExtentCallCode = 5;

class ParamStore {
 public:
  explicit ParamStore(Installation* inst) : inst_(inst) {}

  // A "vek_database_param" payload: tag parameters are kept (replacing the
  // earlier ones of the same tag); anchors of "maps" with a known id are
  // moved to their "pos". Fails with kInvalidParameter when it does not
  // decode; nothing is applied then.
  Status ApplyParam(std::string_view payload);

  // A "vek_data_user2tag" payload: a call (kind 2, or an extent packet whose
  // first byte is the call code) to known tags makes each of them owe a call
  // acknowledgement. Fails with kInvalidParameter when it does not decode.
  Status ApplyUserData(std::string_view payload);

  // Positions per second of `tag_id`: its "frequency" parameter when one
  // above 0 (at most 1000) was given, else `fallback`.
  double RateOf(uint64_t tag_id, double fallback) const;
  // True once for every owed call acknowledgement of `tag_id`.
  bool TakeCallAck(uint64_t tag_id);
  const std::map<uint64_t, anchor_tag_common::TagParam>& tag_params() const {
    return tag_params_;
  }

 private:
  Installation* inst_;
  std::map<uint64_t, anchor_tag_common::TagParam> tag_params_;
  std::set<uint64_t> owed_call_acks_;
};

}  // namespace vek::companion::sim
