// Requests and responses of the building, map, style and tile routes. Every
// route carries the tag "Map".
//
// Binding follows common/web/bind.h: a broken rule is code 51. Ids, zooms,
// columns and area ids are unsigned 32-bit numbers; "properties" and
// "userData" are JSON objects (a JSON text in a form field is parsed); the
// "sources" of a map request are a JSON list of objects.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/page.h"
#include "common/web/ctx.h"
#include "common/web/router.h"

namespace vek::api::space_map::v1 {

inline constexpr char kTag[] = "Map";
// The form field of a map request's uploaded files.
inline constexpr char kFilesField[] = "files";

// "name", "properties".
struct SpaceBuildingParam {
  std::string name;
  nlohmann::json properties;  // an object, or null when absent
};

// "name", "areaId", "properties" (documented as holding "lngLat", "local"
// and "bearing"), "userData".
struct SpaceMapParam {
  std::string name;
  uint32_t area_id = 0;
  nlohmann::json properties;  // an object, or null when absent
  nlohmann::json user_data;   // an object, or null when absent
};

// A source of a new map: "properties" (for images "coordinates" and
// "bearOffset") and "fileIndex" (its file is files[fileIndex - 1]).
struct AddSpaceMapSource {
  nlohmann::json properties;
  int64_t file_index = 0;
};

// A source of an updated map: "uid" (a stored source, may be empty),
// "properties" and "fileIndex" (0: no new file).
struct UpdateSpaceMapSource {
  std::string uid;
  nlohmann::json properties;
  int64_t file_index = 0;
};

struct AddSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings", "POST", "添加建筑", kTag};
  SpaceBuildingParam param;
  static Result<AddSpaceBuildingReq> Bind(const nlohmann::json& params);
};

// "query" (a name prefix), the paging fields, "includeDeleted".
struct SearchSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings", "GET", "根据建筑名搜索",
                                        kTag};
  std::string query;
  db::PageInput page;
  bool include_deleted = false;
  static Result<SearchSpaceBuildingReq> Bind(const nlohmann::json& params);
};

// "id" (path), "mapId" (a map of the building, used when id is 0),
// "includeDeleted".
struct LoadSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings/{id}", "GET",
                                        "获取建筑信息", kTag};
  uint32_t id = 0;
  uint32_t map_id = 0;
  bool include_deleted = false;
  static Result<LoadSpaceBuildingReq> Bind(const nlohmann::json& params);
};

struct UpdateSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings/{id}", "PUT", "更改建筑",
                                        kTag};
  uint32_t id = 0;
  SpaceBuildingParam param;
  static Result<UpdateSpaceBuildingReq> Bind(const nlohmann::json& params);
};

struct DeleteSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings/{id}", "DELETE", "删除建筑",
                                        kTag};
  uint32_t id = 0;
  static Result<DeleteSpaceBuildingReq> Bind(const nlohmann::json& params);
};

// Multipart: the SpaceMapParam fields, "buildingId", "sources" and the files
// of the form field "files" in body order.
struct AddSpaceMapReq {
  static constexpr web::RouteMeta kMeta{"/maps", "POST", "添加地图", kTag};
  SpaceMapParam param;
  uint32_t building_id = 0;
  std::vector<AddSpaceMapSource> sources;
  std::vector<web::UploadedFile> files;
  // Takes the files of the field "files" out of `uploads`.
  static Result<AddSpaceMapReq> Bind(const nlohmann::json& params,
                                     std::vector<web::UploadedFile> uploads);
};

struct LoadSpaceMapReq {
  static constexpr web::RouteMeta kMeta{"/maps/{id}", "GET", "获取地图信息",
                                        kTag};
  uint32_t id = 0;
  static Result<LoadSpaceMapReq> Bind(const nlohmann::json& params);
};

// As AddSpaceMapReq, with the map's "id" in the path.
struct UpdateSpaceMapReq {
  static constexpr web::RouteMeta kMeta{"/maps/{id}", "PUT", "更新地图", kTag};
  uint32_t id = 0;
  SpaceMapParam param;
  uint32_t building_id = 0;
  std::vector<UpdateSpaceMapSource> sources;
  std::vector<web::UploadedFile> files;
  static Result<UpdateSpaceMapReq> Bind(const nlohmann::json& params,
                                        std::vector<web::UploadedFile> uploads);
};

struct DeleteSpaceMapReq {
  static constexpr web::RouteMeta kMeta{"/maps/{id}", "DELETE", "删除地图",
                                        kTag};
  uint32_t id = 0;
  static Result<DeleteSpaceMapReq> Bind(const nlohmann::json& params);
};

struct LoadSpaceMapStyleReq {
  static constexpr web::RouteMeta kMeta{"/maps/{id}/style.json", "GET",
                                        "获取地图样式", kTag};
  uint32_t id = 0;
  static Result<LoadSpaceMapStyleReq> Bind(const nlohmann::json& params);
};

// "uid" (the source), "z" (documented as 0 to 26), "x", "yWithFormat" (the
// row followed by a format suffix: "12.png").
struct LoadSpaceMapTileReq {
  static constexpr web::RouteMeta kMeta{
      "/map_sources/{uid}/tiles/{z}/{x}/{yWithFormat}", "GET", "获取地图分片",
      kTag};
  std::string uid;
  uint32_t z = 0;
  uint32_t x = 0;
  std::string y_with_format;
  static Result<LoadSpaceMapTileReq> Bind(const nlohmann::json& params);
};

// "name", "id", "url" (the style document's URL), "isDeleted".
struct SpaceMap {
  std::string name;
  uint32_t id = 0;
  std::string url;
  bool is_deleted = false;
};

// "id", "name", "isDeleted", "maps".
struct LoadSpaceBuildingRes {
  uint32_t id = 0;
  std::string name;
  bool is_deleted = false;
  std::vector<SpaceMap> maps;
  nlohmann::json ToJson() const;
};
using SpaceBuilding = LoadSpaceBuildingRes;

// "records", "total", "nextToken" (left out when empty).
struct SearchSpaceBuildingRes {
  std::vector<SpaceBuilding> records;
  int64_t total = 0;
  std::string next_token;
  nlohmann::json ToJson() const;
};

// "uid", "properties", "resKey" (served by "/api/v1/resources/{resKey}").
struct LoadSpaceMapSource {
  std::string uid;
  nlohmann::json properties;
  std::string res_key;
};

// The SpaceMapParam keys ("properties" and "userData" left out when empty),
// "id", "sources".
struct LoadSpaceMapRes {
  uint32_t id = 0;
  SpaceMapParam param;
  std::vector<LoadSpaceMapSource> sources;
  nlohmann::json ToJson() const;
};

// The eleven handlers of the routes, free of the route table: the REST
// controller of the maps module implements them, and the open API serves the
// read routes by calling them. Handlers that answer with a raw body take the
// request's web::Ctx and write it there. Implementations are thread-safe.
class ISpaceMapV1 {
 public:
  virtual ~ISpaceMapV1() = default;

  virtual Status AddSpaceBuilding(const Context& ctx,
                                  const AddSpaceBuildingReq& req) const = 0;
  // No data (and no error) when nothing was found.
  virtual Result<std::optional<SearchSpaceBuildingRes>> SearchSpaceBuilding(
      const Context& ctx, const SearchSpaceBuildingReq& req) const = 0;
  // kInvalidParameter for id 0 with mapId 0; a building without row gives
  // id 0, an empty name and no maps.
  virtual Result<LoadSpaceBuildingRes> LoadSpaceBuilding(
      const Context& ctx, const LoadSpaceBuildingReq& req) const = 0;
  // kInvalidParameter for id 0.
  virtual Status UpdateSpaceBuilding(
      const Context& ctx, const UpdateSpaceBuildingReq& req) const = 0;
  virtual Status DeleteSpaceBuilding(
      const Context& ctx, const DeleteSpaceBuildingReq& req) const = 0;

  // kInvalidParameter unless there are as many sources as files and each
  // fileIndex lies in 1..files. The request's files are moved on.
  virtual Status AddSpaceMap(const Context& ctx, AddSpaceMapReq req) const = 0;
  // kInvalidParameter for id 0, a fileIndex below 0 or above the files, or
  // a source with fileIndex 0 and no uid.
  virtual Status UpdateSpaceMap(const Context& ctx,
                                UpdateSpaceMapReq req) const = 0;
  // No data for a missing map 1; kInvalidParameter for another missing map.
  virtual Result<std::optional<LoadSpaceMapRes>> LoadSpaceMap(
      const Context& ctx, const LoadSpaceMapReq& req) const = 0;
  virtual Status DeleteSpaceMap(const Context& ctx,
                                const DeleteSpaceMapReq& req) const = 0;

  // Writes the style document of the map as the bare JSON body; for a
  // missing map it writes nothing (the envelope then carries no data).
  virtual Status LoadSpaceMapStyle(web::Ctx& c,
                                   const LoadSpaceMapStyleReq& req) const = 0;
  // Writes the stored tile (content type sniffed: "image/png",
  // "image/jpeg", else "application/octet-stream"), or for a tile never
  // stored a transparent 512 x 512 PNG, or an empty body typed
  // "application/vnd.mapbox-vector-tile" when the suffix is "mvt". Ranges
  // and If-Modified-Since are honoured against the current time.
  virtual Status LoadSpaceMapTile(web::Ctx& c,
                                  const LoadSpaceMapTileReq& req) const = 0;
};

}  // namespace vek::api::space_map::v1
