// The builders of the tag, system, group, debug and firmware parts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/bin_to_json/string_codec.h"
#include "common/utils/json/json.h"
#include "internal/iot/protocol/kx/mqtt/database_param/builders.h"
#include "internal/iot/protocol/kx/mqtt/database_param/generic_copy.h"
#include "internal/iot/protocol/kx/wire_series.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::database_param {
namespace {

using utils::Member;

// The ids of a list of uid texts, in order; a text that is no uid is left
// out and named.
std::vector<uint64_t> Ids(const Json& uids, std::string_view what,
                          Skips& skips) {
  std::vector<uint64_t> out;
  // A value that is no list yields no ids and leaves no note in skips.
  if (!uids.is_array()) return out;
  out.reserve(uids.size());
  for (const Json& u : uids) {
    const std::string text = Var(u).String();
    const uint64_t id = utility::ParseUid(text);
    // Zero stands for a failed parse. The bad text is noted and the loop goes on, so one wrong
    // entry costs neither the ids before it nor those after it.
    if (id == 0) {
      skips.Add(fmt::format("{} uid \"{}\"", what, text));
      continue;
    }
    out.push_back(id);
  }
  return out;
}

}  // namespace

std::string Skips::Text() const {
  return fmt::format("{}", fmt::join(items_, "; "));
}

// The list [x, y, z] has to become a message with three named fields, so it is filled by hand
// after the generic copy.
void BuildTag(const Json& data, ::anchor_tag_common::TagParam* out) {
  GenericCopy(data, out);
  const Json& acc = Member(data, "maxAcceleration");
  if (!acc.is_array() || acc.size() < 3) return;
  // All three entries are checked before the submessage is created, so [1, "2", 3] writes nothing
  // here instead of a half-filled vector. Entries past the third are ignored.
  for (size_t i = 0; i < 3; ++i) {
    if (!acc[i].is_number()) return;
  }
  auto* p = out->mutable_max_acceleration();
  p->set_x(acc[0].get<double>());
  p->set_y(acc[1].get<double>());
  p->set_z(acc[2].get<double>());
}

void BuildSystemParam(const Json& data, ::anchor_tag_common::SystemParam* out) {
  GenericCopy(Member(data, "system"), out);
  const Json& uwb = Member(data, "uwb");
  // Asking for the mutable field would create it, so it is touched only when there is an object to
  // copy.
  if (uwb.is_object()) GenericCopy(uwb, out->mutable_uwb_param());
}

void BuildGroupTagParam(const Json& data,
                        ::anchor_tag_common::GroupTagLocationParam* out,
                        Skips& skips) {
  const Json& groups = Member(data, "groups");
  if (!groups.is_array()) return;
  for (const Json& g : groups) {
    // The group is added before its tags are read, so one without usable tags still keeps its
    // place in the list.
    auto* group = out->add_groups();
    for (uint64_t id : Ids(Member(g, "tags"), "group tag", skips)) {
      group->add_tags(id);
    }
  }
}

void BuildDebugParam(const Json& data, ::anchor_tag_common::DebugParam* out,
                     Skips& skips) {
  const std::vector<uint64_t> tags =
      Ids(Member(data, "tagUids"), "debug tag", skips);
  // The anchor selection is stored per tag. Without tags the anchors are not read, and their bad
  // uids are not noted either.
  if (tags.empty()) return;
  ::anchor_tag_common::DebugParam::Tag selection;
  for (uint64_t id : Ids(Member(data, "anchorUids"), "debug anchor", skips)) {
    selection.add_anchors(id);
  }
  // Each tag gets its own copy of the same selection, even an empty one; a tag listed twice ends
  // up as one entry.
  for (uint64_t id : tags) (*out->mutable_tags())[id] = selection;
}

void BuildFirmware(
    const Json& data,
    google::protobuf::Map<std::string, ::anchor_tag_common::Firmware>* out) {
  const std::string series = WireSeries(Var(Member(data, "series")).String());
  ::anchor_tag_common::Firmware& fw = (*out)[series];
  fw.mutable_version()->set_series(series);
  fw.mutable_version()->set_version(Var(Member(data, "version")).String());
  const Json& image = Member(data, "data");
  if (image.is_binary()) {
    const auto& b = image.get_binary();
    fw.set_data(std::string(b.begin(), b.end()));
  } else if (image.is_string()) {
    fw.set_data(image.get_ref<const std::string&>());
  }
  // The checksum arrives as hex text and is stored as raw bytes, while an image given as text is
  // copied undecoded.
  const bin::Bytes checksum =
      bin::HexDecode(Var(Member(data, "checksum")).String());
  fw.set_checksum(std::string(checksum.begin(), checksum.end()));
}

}  // namespace vek::iot::kx::database_param
