// Requests and responses of the open API's fence routes (tag "OpenApi").
// The fence fields ("name", "enable", "bounds", "leaveBuffer", "includes",
// "excludes", "userData") are kept as sent; the controller checks them with
// the rules of the console's fence routes. Fences are answered as the
// console's routes answer them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/fence/v1/fence.h"
#include "common/core/error.h"
#include "common/db/page.h"
#include "common/web/router.h"

namespace vek::openapi::fence::v1 {

inline constexpr char kTag[] = "OpenApi";

// "mapId" and the fence fields.
struct AddFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences", "POST", "Add a fence", kTag};
  uint32_t map_id = 0;
  nlohmann::json fence;  // the request's parameters
  static Result<AddFenceReq> Bind(const nlohmann::json& params);
};
struct AddFenceRes {
  uint32_t id = 0;
  nlohmann::json ToJson() const { return {{"id", id}}; }
};

struct DeleteFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences/{id}", "DELETE",
                                        "Delete a fence", kTag};
  uint32_t id = 0;
  static Result<DeleteFenceReq> Bind(const nlohmann::json& params);
};

struct LoadFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences/{id}", "GET", "Load a fence",
                                        kTag};
  uint32_t id = 0;
  static Result<LoadFenceReq> Bind(const nlohmann::json& params);
};
// {"record"}, left out when there is none.
struct LoadFenceRes {
  nlohmann::json record;
  nlohmann::json ToJson() const;
};

struct SearchFencesByMapReq {
  static constexpr web::RouteMeta kMeta{"/maps/{mapId}/fences", "GET",
                                        "All fences of a map", kTag};
  uint32_t map_id = 0;
  static Result<SearchFencesByMapReq> Bind(const nlohmann::json& params);
};
// {"records"}: every fence of the map.
struct SearchFencesByMapRes {
  std::vector<nlohmann::json> records;
  nlohmann::json ToJson() const;
};

// The console's search fields: "mapId" (0: every map), "query" (a name
// prefix), "ids" ("ids[]" in a query), the page fields. Bound by the open
// API's own rules (kValidationFailed for an id beyond 32 bits).
struct SearchFencesReq : api::fence::v1::SearchFencesReq {
  static constexpr web::RouteMeta kMeta{"/fences", "GET", "Search fences",
                                        kTag};
  static Result<SearchFencesReq> Bind(const nlohmann::json& params);
};
// {"records", "total"}.
struct SearchFencesRes {
  std::vector<nlohmann::json> records;
  int64_t total = 0;
  nlohmann::json ToJson() const;
};

// "id" from the path and the fence fields.
struct UpdateFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences/{id}", "PUT", "Update a fence",
                                        kTag};
  uint32_t id = 0;
  nlohmann::json fence;  // the request's parameters
  static Result<UpdateFenceReq> Bind(const nlohmann::json& params);
};

}  // namespace vek::openapi::fence::v1
