// Records of the map service: buildings, maps with their placement, map
// sources and tiles. JSON keys as the REST API and the cache show them;
// members marked "left out when empty" are omitted from JSON when empty.
// from_json reads what to_json writes: a missing member keeps its default; a
// member of the wrong type throws nlohmann::json::exception (callers that read
// outside input catch it at their adapter).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"

namespace vek::space_map {

inline constexpr char kBuildingTable[] = "space_building";
inline constexpr char kMapTable[] = "space_map";
inline constexpr char kSourceTileTable[] = "space_map_source_tile";

// The default building and map: they always exist; the map can only be reset.
inline constexpr uint32_t kDefaultBuildingId = 1;
inline constexpr uint32_t kDefaultMapId = 1;

// An affine transform of two rows of three numbers: (a, b) -> (r0 · (a, b, 1),
// r1 · (a, b, 1)). Empty when the map has none.
using Affine = std::vector<std::vector<double>>;

// The client's parameters of a map.
struct SpaceMapParam {
  std::string name;
  uint32_t area_id = 0;
  // "properties", left out when empty: "param"."map" of the map's document.
  Json properties;
  // "userData", left out when empty.
  Json user_data;
};

// A map with its placement: "id", "uid", the SpaceMapParam keys, "local"
// (longitude/latitude to local metres) and "lngLat" (local metres to
// longitude/latitude).
struct SpaceMapWithParam {
  uint32_t id = 0;
  std::string uid;
  SpaceMapParam param;
  Affine lng_lat_to_local;
  Affine local_to_lng_lat;
};

// One source of a map as stored: "uid", "properties" (its parameter
// document), "resKey" (the resource key of its file).
struct LoadSpaceMapSource {
  std::string uid;
  Json properties;
  std::string res_key;
};

// A map with its sources: "id", the SpaceMapParam keys, "sources".
struct SpaceMapDetail {
  uint32_t id = 0;
  SpaceMapParam param;
  std::vector<LoadSpaceMapSource> sources;
};

// "id", "name", "isDeleted".
struct SearchSpaceMap {
  uint32_t id = 0;
  std::string name;
  bool is_deleted = false;
};

// "id", "name", "isDeleted", "maps".
struct SpaceBuilding {
  uint32_t id = 0;
  std::string name;
  bool is_deleted = false;
  std::vector<SearchSpaceMap> maps;
};

// "name", "properties", "isDeleted".
struct LoadSpaceBuilding {
  std::string name;
  Json properties;
  bool is_deleted = false;
};

// A source named by a request: "uid" (empty for a new source) and its
// "properties".
struct SpaceMapSource {
  std::string uid;
  Json properties;
};

// An uploaded file: a readable, seekable stream, the file name with its
// extension, and its size in bytes.
struct UploadFile {
  std::shared_ptr<std::istream> file;
  std::string name;
  int64_t size = 0;
};

// A source with the file uploaded for it, if any.
struct SpaceMapSourceWithFile {
  SpaceMapSource source;
  std::optional<UploadFile> file;
};

struct AddOrUpdateSpaceMapInput {
  uint32_t building_id = 0;  // 0: none
  uint32_t id = 0;           // 0: a new map
  SpaceMapParam param;
  std::vector<SpaceMapSourceWithFile> sources;
};

struct AddSpaceBuildingInput {
  std::string name;
  Json properties;
};

struct DeleteSpaceBuildingInput {
  uint32_t id = 0;
};

struct DeleteSpaceMapInput {
  uint32_t id = 0;
};

struct LoadSpaceBuildingInput {
  uint32_t id = 0;
  uint32_t map_id = 0;
  bool include_deleted = false;
};

// "id", the LoadSpaceBuilding keys, "maps".
struct LoadSpaceBuildingOutput {
  uint32_t id = 0;
  LoadSpaceBuilding building;
  std::vector<SearchSpaceMap> maps;
};

struct LoadCacheMapByAreaIdInput {
  uint32_t area_id = 0;
};
// The cached record, shared and never changed, so that a lookup copies no
// map; never null: an empty record (id 0, no transforms) when no map has the
// area id.
struct LoadCacheMapByAreaIdOutput {
  std::shared_ptr<const SpaceMapWithParam> record;
};

struct LoadSpaceMapInput {
  uint32_t id = 0;
};
struct LoadSpaceMapOutput {
  std::optional<SpaceMapDetail> record;
};

// One tile of a source as stored: zoom, column and row (XYZ Web-Mercator
// scheme) as decimal text, and its bytes (PNG or Mapbox Vector Tile).
struct SpaceMapSourceTile {
  std::string Zoom;
  std::string X;
  std::string Y;
  std::string Data;
  bool operator==(const SpaceMapSourceTile&) const = default;
};

// A tile by its four decimal texts.
struct LoadSpaceMapSourceTileInput {
  std::string uid;
  std::string z;
  std::string x;
  std::string y;
};
// Empty when there is no such tile.
struct LoadSpaceMapSourceTileOutput {
  std::string data;
};

struct LoadSpaceMapStyleInput {
  uint32_t id = 0;
};
// The served style document; none when the map does not exist.
struct LoadSpaceMapStyleOutput {
  std::optional<Json> style;
};

struct QuerySpaceMapInput {
  std::vector<uint32_t> ids;
  std::vector<std::string> uids;
};
struct QuerySpaceMapOutput {
  std::vector<SpaceMapWithParam> records;
};

struct SearchSpaceBuildingsInput {
  std::string query;
  bool include_deleted = false;
  db::PageInput page;
};
// "total", "nextToken" and "records".
struct SearchSpaceBuildingsOutput {
  db::PageOutput page;
  std::vector<SpaceBuilding> records;
};

struct UpdateSpaceBuildingInput {
  uint32_t id = 0;
  std::string name;
  Json properties;
};

void to_json(Json& j, const SpaceMapParam& v);
void from_json(const Json& j, SpaceMapParam& v);
void to_json(Json& j, const SpaceMapWithParam& v);
void from_json(const Json& j, SpaceMapWithParam& v);
void to_json(Json& j, const LoadSpaceMapSource& v);
void to_json(Json& j, const SpaceMapDetail& v);
void to_json(Json& j, const SearchSpaceMap& v);
void to_json(Json& j, const SpaceBuilding& v);
void to_json(Json& j, const LoadSpaceBuildingOutput& v);
void to_json(Json& j, const SearchSpaceBuildingsOutput& v);

}  // namespace vek::space_map
