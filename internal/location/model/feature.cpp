/*
 * Converts map features to and from JSON, building the stored feature on top of the plain
 * document.
 */
#include "internal/location/model/feature.h"

#include "common/utils/json/record.h"
#include "internal/location/model/json_read.h"

namespace vek::location {

using json_read::Read;

void to_json(Json& j, const MapFeatureParam& v) {
  j = Json::object();
  j["type"] = v.Type;
  utils::PutIfNotEmpty(j, "properties", v.Properties);
}

void from_json(const Json& j, MapFeatureParam& v) {
  Read(j, "type", v.Type);
  Read(j, "properties", v.Properties);
}

void to_json(Json& j, const MapFeature& v) {
  // Must come first, as it replaces j with a new object and would wipe keys set earlier. Without
  // the cast the function would call itself.
  to_json(j, static_cast<const MapFeatureParam&>(v));
  j["id"] = v.Id;
  if (v.MapId != 0) j["mapId"] = v.MapId;
}

void from_json(const Json& j, MapFeature& v) {
  from_json(j, static_cast<MapFeatureParam&>(v));
  Read(j, "id", v.Id);
  Read(j, "mapId", v.MapId);
}

void to_json(Json& j, const SearchMapFeatureOutput& v) {
  j = Json::object();
  if (!v.Records.empty()) j["records"] = v.Records;
}

}  // namespace vek::location
