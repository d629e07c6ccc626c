// Records of the map features of the location configuration: the typed
// documents "map" (a map's boundary and walls) and "area" (one location
// area), and the inputs and outputs of the feature operations of ILocation.
//
// JSON: keys as named beside each field; "(omit)" members are left out when
// empty (0, an empty text, a null or empty document). Reading is lenient:
// missing members keep their zero values; a member of another type reads as
// its zero value, so a stored or backed-up feature never fails to load.
// Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"

namespace vek::location {

inline constexpr char kFeatureTypeMap[] = "map";
inline constexpr char kFeatureTypeArea[] = "area";

// A typed document. Any type text is stored; only "map" and "area" are used.
struct MapFeatureParam {
  std::string Type;  // "type"
  Json Properties;   // "properties" (omit)
  bool operator==(const MapFeatureParam&) const = default;
};

// A stored feature: its row id and map, then the document.
struct MapFeature : MapFeatureParam {
  uint32_t Id = 0;     // "id"
  uint32_t MapId = 0;  // "mapId" (omit)
  bool operator==(const MapFeature&) const = default;
};

void to_json(Json& j, const MapFeatureParam& v);
void from_json(const Json& j, MapFeatureParam& v);
void to_json(Json& j, const MapFeature& v);
void from_json(const Json& j, MapFeature& v);

// No map ids: every map. An empty type: every type.
struct SearchMapFeatureInput {
  std::vector<uint32_t> MapIds;  // "mapIds"
  std::string Type;              // "type"
};
struct SearchMapFeatureOutput {
  std::vector<MapFeature> Records;  // "records" (omit)
};
void to_json(Json& j, const SearchMapFeatureOutput& v);

// The id as text, as the route carries it: a text that names no row (also
// one that is not a number) finds nothing.
struct LoadMapFeatureInput {
  std::string Id;  // "id"
};
struct LoadMapFeatureOutput {
  std::optional<MapFeatureParam> Record;  // none when no row has the id
};

struct AddMapFeatureInput : MapFeatureParam {
  uint32_t MapId = 0;  // "mapId"
};
// Id 0 when a "map" feature was refused because the map has one.
struct AddMapFeatureOutput {
  uint32_t Id = 0;  // "id"
};

// MapId is not used: a feature never moves to another map.
struct UpdateMapFeatureInput : MapFeature {};
struct UpdateMapFeatureOutput {};

struct DeleteMapFeatureInput {
  uint32_t Id = 0;  // "id"
};
struct DeleteMapFeatureOutput {};

struct BatchAddMapFeatureInput {
  uint32_t MapId = 0;                     // "mapId"
  std::vector<MapFeatureParam> Features;  // "features"
};
struct BatchAddMapFeatureOutput {};

struct BatchUpdateMapFeatureInput {
  uint32_t MapId = 0;                // "mapId"
  std::vector<MapFeature> Features;  // "features"
};
struct BatchUpdateMapFeatureOutput {};

// At least one of the two filters must be given.
struct BatchDeleteMapFeatureInput {
  std::string Type;    // "type"
  uint32_t MapId = 0;  // "mapId"
};
struct BatchDeleteMapFeatureOutput {};

}  // namespace vek::location
