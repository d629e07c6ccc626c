// Requests and responses of the open API's read-only building, map, style
// and tile routes (tag "Map"). The requests bind as the console's do;
// buildings and maps are answered as the console's routes answer them;
// styles and tiles are bodies of their own.
#pragma once

#include <nlohmann/json.hpp>

#include "api/space_map/v1/space_map.h"
#include "common/web/router.h"
#include "openapi/bind.h"

namespace vek::openapi::space_map::v1 {

inline constexpr char kTag[] = "Map";

namespace console = api::space_map::v1;

// "query" (a name prefix), the page fields, "includeDeleted".
struct SearchSpaceBuildingReq
    : ConsoleRecord<SearchSpaceBuildingReq, console::SearchSpaceBuildingReq> {
  static constexpr web::RouteMeta kMeta{"/buildings", "GET",
                                        "Search buildings by name", kTag};
};

// "id" (path), "mapId" (a map of the building, used when id is 0),
// "includeDeleted".
struct LoadSpaceBuildingReq
    : ConsoleRecord<LoadSpaceBuildingReq, console::LoadSpaceBuildingReq> {
  static constexpr web::RouteMeta kMeta{"/buildings/{id}", "GET",
                                        "One building with its maps", kTag};
};

struct LoadSpaceMapReq
    : ConsoleRecord<LoadSpaceMapReq, console::LoadSpaceMapReq> {
  static constexpr web::RouteMeta kMeta{"/maps/{id}", "GET", "One map", kTag};
};

struct LoadSpaceMapStyleReq
    : ConsoleRecord<LoadSpaceMapStyleReq, console::LoadSpaceMapStyleReq> {
  static constexpr web::RouteMeta kMeta{"/maps/{id}/style.json", "GET",
                                        "The style document of a map", kTag};
};

// "uid" (the map source), "z", "x", "yWithFormat" (the row and a format
// suffix: "12.png").
struct LoadSpaceMapTileReq
    : ConsoleRecord<LoadSpaceMapTileReq, console::LoadSpaceMapTileReq> {
  static constexpr web::RouteMeta kMeta{
      "/map_sources/{uid}/tiles/{z}/{x}/{yWithFormat}", "GET",
      "One tile of a map source", kTag};
};

// A building, a map or a page of buildings as the console answers it.
struct RecordRes {
  nlohmann::json record;
  nlohmann::json ToJson() const { return record; }
};

}  // namespace vek::openapi::space_map::v1
