/*
 * Converts the map service's records to JSON through to_json overloads that nlohmann::json finds
 * by argument-dependent lookup, which is why a vector of records can be assigned to a key
 * directly. Only SpaceMapParam and SpaceMapWithParam are read back as well. Records that hold a
 * SpaceMapParam put its keys flat beside their own instead of nesting them.
 */
#include "internal/space_map/model/space_map.h"

#include "common/utils/json/record.h"

namespace vek::space_map {

void to_json(Json& j, const SpaceMapParam& v) {
  j = Json::object();
  j["name"] = v.name;
  j["areaId"] = v.area_id;
  utils::PutIfNotEmpty(j, "properties", v.properties);
  utils::PutIfNotEmpty(j, "userData", v.user_data);
}

void from_json(const Json& j, SpaceMapParam& v) {
  utils::ReadField(j, "name", v.name);
  utils::ReadField(j, "areaId", v.area_id);
  utils::ReadField(j, "properties", v.properties);
  utils::ReadField(j, "userData", v.user_data);
}

void to_json(Json& j, const SpaceMapWithParam& v) {
  // This call must come first: it resets j to an empty object, so keys set before it would be
  // lost.
  to_json(j, v.param);
  j["id"] = v.id;
  j["uid"] = v.uid;
  j["local"] = v.lng_lat_to_local;
  j["lngLat"] = v.local_to_lng_lat;
}

void from_json(const Json& j, SpaceMapWithParam& v) {
  // Reads from the same object as the lines below, matching the flat layout that to_json writes.
  from_json(j, v.param);
  utils::ReadField(j, "id", v.id);
  utils::ReadField(j, "uid", v.uid);
  utils::ReadField(j, "local", v.lng_lat_to_local);
  utils::ReadField(j, "lngLat", v.local_to_lng_lat);
}

void to_json(Json& j, const LoadSpaceMapSource& v) {
  j = {{"uid", v.uid}, {"properties", v.properties}, {"resKey", v.res_key}};
}

void to_json(Json& j, const SpaceMapDetail& v) {
  to_json(j, v.param);
  j["id"] = v.id;
  j["sources"] = v.sources;
}

void to_json(Json& j, const SearchSpaceMap& v) {
  j = {{"id", v.id}, {"name", v.name}, {"isDeleted", v.is_deleted}};
}

void to_json(Json& j, const SpaceBuilding& v) {
  j = {{"id", v.id},
       {"name", v.name},
       {"isDeleted", v.is_deleted},
       {"maps", v.maps}};
}

void to_json(Json& j, const LoadSpaceBuildingOutput& v) {
  j = {{"id", v.id},
       {"name", v.building.name},
       {"properties", v.building.properties},
       {"isDeleted", v.building.is_deleted},
       {"maps", v.maps}};
}

void to_json(Json& j, const SearchSpaceBuildingsOutput& v) {
  // The page supplies the object itself; "records" is then added beside its keys.
  j = db::ToJson(v.page);
  j["records"] = v.records;
}

}  // namespace vek::space_map
