// Helpers shared by the operation files of sLocation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/utils/json/json.h"
#include "internal/iot/model/device.h"
#include "internal/location/model/map_device.h"
#include "internal/space_map/model/space_map.h"

namespace vek::location::detail {

// A JSON document as stored in a text column: compact JSON, or `empty_text`
// for a null or empty document.
std::string DocumentText(const Json& doc, const std::string& empty_text);
// The stored text decoded; null when it is empty or does not decode.
Json DocumentOf(const std::string& text);

// The devices of `uids` from the device search (every match, no paging).
// No uids: no devices, without a search (an empty uid list would match every
// device).
Result<std::vector<iot::model::Device>> SearchByUids(
    const Context& ctx, const std::vector<std::string>& uids);

// `uids` without repeats, in first-seen order.
std::vector<std::string> Distinct(const std::vector<std::string>& uids);

// The member `key` of an object; null for a missing member or a value that
// is not an object (the module's files read documents through it).
using utils::Member;
// The member `key` when it is a list; an empty list otherwise.
const Json& ListMember(const Json& j, const char* key);

// The map of `id` from the map service; 53 "map not exist" when there is
// none, the service's error as it comes.
Result<space_map::SpaceMapWithParam> QueryOneMap(const Context& ctx,
                                                 uint32_t id);

// The uid of the gateway pseudo-device, whose parameters are those of the
// whole installation: in the letter case of the stored uids.
std::string GatewayUid();

// A parameter document of the gateway and its key in the gateway's block of
// the map write.
struct GatewayDoc {
  const char* name;
  const char* key;
};
inline constexpr char kGroupTagParam[] = "GatewayGroupTagParam";
// Every document of the gateway's block. The first kSplitGatewayDocs are the
// parts of the older layout's one "Param" document; the tag groups came
// later on their own.
inline constexpr GatewayDoc kGatewayDocs[] = {
    {"GatewayParam", "system"},       {"GatewayUwbParam", "uwb"},
    {"GatewaySignalParam", "signal"}, {"GatewayLocationParam", "location"},
    {kGroupTagParam, "groupTags"},
};
inline constexpr size_t kSplitGatewayDocs = 4;

// The coordinate in local metres of its map: as it is, or for "WGS84"
// [longitude, latitude, z] turned with the map's longitude/latitude-to-local
// rows. None for fewer than three numbers, or for "WGS84" when the rows are
// not two rows of three finite numbers.
std::optional<std::array<double, 3>> ToLocal(const DeviceCoordinate& c,
                                             const space_map::Affine& to_local);

// Code 53 with "part device not found" when fewer devices than uids were
// found; "device <uid> not support add link" for the first device found
// (in the search's order) that is not an anchor.
Status CheckLinkable(const std::vector<std::string>& uids,
                     const std::vector<iot::model::Device>& found);

}  // namespace vek::location::detail
