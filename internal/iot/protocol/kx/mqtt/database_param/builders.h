// The builders of the parameter message, one per part of it. Internal to the
// parameter encoder; each reads its document leniently (generic_copy.h) and
// never fails: an element outside what the gateway service accepts (a point
// of fewer than two numbers, a uid that is not one, ...) is left out and
// named in `skips`, the rest is built.
#pragma once

#include <string>
#include <vector>

#include "common/core/var.h"
#include "messages/anchor_tag_common.pb.h"
#include "messages/data_sync_msg.pb.h"

namespace vek::iot::kx::database_param {

// What a builder left out, for one warning per message.
class Skips {
 public:
  void Add(std::string what) { items_.push_back(std::move(what)); }
  bool empty() const { return items_.empty(); }
  std::string Text() const;

 private:
  std::vector<std::string> items_;
};

// Tag parameters: the generic copy, then "maxAcceleration" from a list of at
// least three numbers.
void BuildTag(const Json& data, ::anchor_tag_common::TagParam* out);
// System parameters: the generic copy of data "system", then of data "uwb"
// into the radio part (present only when "uwb" is given).
void BuildSystemParam(const Json& data, ::anchor_tag_common::SystemParam* out);
// Tag groups: one group per entry of "groups" with the ids of its "tags".
void BuildGroupTagParam(const Json& data,
                        ::anchor_tag_common::GroupTagLocationParam* out,
                        Skips& skips);
// Debug selection: every tag of "tagUids" gets all anchors of "anchorUids".
void BuildDebugParam(const Json& data, ::anchor_tag_common::DebugParam* out,
                     Skips& skips);
// One firmware entry keyed by the wire series of data "series".
void BuildFirmware(
    const Json& data,
    google::protobuf::Map<std::string, ::anchor_tag_common::Firmware>* out);
// The maps of a list of map documents, keyed by their "id".
void BuildMaps(
    const Json& maps,
    google::protobuf::Map<uint32_t, ::anchor_tag_common::MapParam>* out,
    Skips& skips);

}  // namespace vek::iot::kx::database_param
