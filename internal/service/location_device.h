// Records of the location service that carry the device service's own
// records (devices, links): the map-device search and the link operations of
// ILocation. They live beside the interface because a module's model holds
// no other module's records. Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"
#include "internal/iot/model/device.h"

namespace vek::location {

// A device of the search with the map it stands on (0: none). JSON: the
// device's keys and "mapId".
struct SearchMapDevice : iot::model::Device {
  uint32_t MapId = 0;
  bool operator==(const SearchMapDevice&) const = default;
};
inline void to_json(Json& j, const SearchMapDevice& v) {
  j = static_cast<const iot::model::Device&>(v);
  j["mapId"] = v.MapId;
}

// "records" and the paging result keys; total counts every match.
struct SearchMapDeviceOutput : db::PageOutput {
  std::vector<SearchMapDevice> Records;
};
inline void to_json(Json& j, const SearchMapDeviceOutput& v) {
  j = db::ToJson(static_cast<const db::PageOutput&>(v));
  j["records"] = Json::array();
  for (const auto& r : v.Records) j["records"].push_back(r);
}

struct UpsetMapDeviceLinksInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::vector<iot::model::Link> Links;
  bool NeedAddToMap = false;  // place the ends on the map, links kept
};

// The building and map ids are not used.
struct DeleteMapDeviceLinksInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::vector<iot::model::Link> Links;
};

// Replaces every link of one anchor; an empty map deletes them all.
struct UpdateLinksForMapDeviceInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::string DeviceUid;
  std::map<std::string, iot::model::LinkParam> Links;  // other uid → link
};

}  // namespace vek::location
