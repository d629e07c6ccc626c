// Requests and responses of the open API's read-only building, map, style
// and tile routes (tag "Map"). Buildings and maps are answered as the
// console's routes answer them; styles and tiles are bodies of their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/core/error.h"
#include "common/db/page.h"
#include "common/web/router.h"

namespace vek::openapi::space_map::v1 {

inline constexpr char kTag[] = "Map";

// "query" (a name prefix), the page fields, "includeDeleted".
struct SearchSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings", "GET",
                                        "Search buildings by name", kTag};
  std::string query;
  db::PageInput page;
  bool include_deleted = false;
  static Result<SearchSpaceBuildingReq> Bind(const nlohmann::json& params);
};

// "id" (path), "mapId" (a map of the building, used when id is 0),
// "includeDeleted".
struct LoadSpaceBuildingReq {
  static constexpr web::RouteMeta kMeta{"/buildings/{id}", "GET",
                                        "One building with its maps", kTag};
  uint32_t id = 0;
  uint32_t map_id = 0;
  bool include_deleted = false;
  static Result<LoadSpaceBuildingReq> Bind(const nlohmann::json& params);
};

struct LoadSpaceMapReq {
  static constexpr web::RouteMeta kMeta{"/maps/{id}", "GET", "One map", kTag};
  uint32_t id = 0;
  static Result<LoadSpaceMapReq> Bind(const nlohmann::json& params);
};

struct LoadSpaceMapStyleReq {
  static constexpr web::RouteMeta kMeta{"/maps/{id}/style.json", "GET",
                                        "The style document of a map", kTag};
  uint32_t id = 0;
  static Result<LoadSpaceMapStyleReq> Bind(const nlohmann::json& params);
};

// "uid" (the map source), "z", "x", "yWithFormat" (the row and a format
// suffix: "12.png").
struct LoadSpaceMapTileReq {
  static constexpr web::RouteMeta kMeta{
      "/map_sources/{uid}/tiles/{z}/{x}/{yWithFormat}", "GET",
      "One tile of a map source", kTag};
  std::string uid;
  uint32_t z = 0;
  uint32_t x = 0;
  std::string y_with_format;
  static Result<LoadSpaceMapTileReq> Bind(const nlohmann::json& params);
};

// A building, a map or a page of buildings as the console answers it.
struct RecordRes {
  nlohmann::json record;
  nlohmann::json ToJson() const { return record; }
};

}  // namespace vek::openapi::space_map::v1
