// Requests and responses of the fence routes (tag "Fence"). The records
// carry the fence parameters as the client sends them: "name", "enable",
// "bounds", "leaveBuffer", "includes", "excludes", "userData".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/page.h"
#include "common/geo/outline_limits.h"
#include "common/web/router.h"

namespace vek::api::fence::v1 {

inline constexpr char kTag[] = "Fence";
// The largest magnitude of a coordinate or leave buffer, in metres.
inline constexpr double kMaxMetres = geo::kMaxCoordinate;

using Point = std::vector<double>;
using Ring = std::vector<Point>;
using Polygon = std::vector<Ring>;

struct FenceParam {
  std::string name;
  bool enable = false;
  Polygon bounds;
  double leave_buffer = 0;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  nlohmann::json user_data;
};

// A fence as the routes answer it: "id", "mapId", the parameter keys;
// "includes", "excludes" and "userData" left out when empty.
struct Fence {
  uint32_t id = 0;
  uint32_t map_id = 0;
  FenceParam param;
  nlohmann::json ToJson() const;
};

// Binds the parameter keys. "bounds" must hold at least one ring, every ring
// at least 3 points, every point at least 2 numbers, every number and the
// leave buffer finite and at most kMaxMetres in magnitude: otherwise
// kInvalidParameter with the code's text. Other type mismatches are
// kValidationFailed. The fence service checks the outline further
// (common/geo/outline.h) before it stores anything.
Result<FenceParam> BindFenceParam(const nlohmann::json& params);

struct AddFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences", "POST", "Add a fence", kTag};
  uint32_t map_id = 0;
  FenceParam param;
  static Result<AddFenceReq> Bind(const nlohmann::json& params);
};
struct AddFenceRes {
  uint32_t id = 0;
  nlohmann::json ToJson() const { return {{"id", id}}; }
};

// "id" from the path; a "mapId" of the body is not read (a fence never
// moves to another map).
struct UpdateFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences/{id}", "PUT", "Update a fence",
                                        kTag};
  uint32_t id = 0;
  FenceParam param;
  static Result<UpdateFenceReq> Bind(const nlohmann::json& params);
};

struct DeleteFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences/{id}", "DELETE",
                                        "Delete a fence", kTag};
  uint32_t id = 0;
  static Result<DeleteFenceReq> Bind(const nlohmann::json& params);
};

// UpdateFenceRes and DeleteFenceRes: no fields.
struct EmptyRes {
  nlohmann::json ToJson() const { return nlohmann::json::object(); }
};

struct LoadFenceReq {
  static constexpr web::RouteMeta kMeta{"/fences/{id}", "GET", "Load a fence",
                                        kTag};
  uint32_t id = 0;
  static Result<LoadFenceReq> Bind(const nlohmann::json& params);
};
// {"record"}, left out when there is none.
struct LoadFenceRes {
  std::optional<Fence> record;
  nlohmann::json ToJson() const;
};

struct QueryFencesByMapIdReq {
  static constexpr web::RouteMeta kMeta{"/maps/{mapId}/fences", "GET",
                                        "All fences of a map", kTag};
  uint32_t map_id = 0;
  static Result<QueryFencesByMapIdReq> Bind(const nlohmann::json& params);
};
// {"records"}, left out when empty.
struct QueryFencesByMapIdRes {
  std::vector<Fence> records;
  nlohmann::json ToJson() const;
};

// "mapId", "query" (a name prefix), "ids" ("ids[]" in a query) and the page
// input ("pageSize" 20 by default, at most 100; "page" from 1).
struct SearchFencesReq {
  static constexpr web::RouteMeta kMeta{"/fences", "GET", "Search fences",
                                        kTag};
  uint32_t map_id = 0;
  std::string query;
  std::vector<uint32_t> ids;
  db::PageInput page;
  static Result<SearchFencesReq> Bind(const nlohmann::json& params);
};
// {"records" (left out when empty), "total", "nextToken" (left out when
// empty)}.
struct SearchFencesRes {
  std::vector<Fence> records;
  db::PageOutput page;
  nlohmann::json ToJson() const;
};

// The six handlers of the routes, free of the route table: the REST
// controller of the fence module implements them, and the open API serves
// the same routes by calling them. Implementations are thread-safe.
class IFenceV1 {
 public:
  virtual ~IFenceV1() = default;

  virtual Result<AddFenceRes> AddFence(const Context& ctx,
                                       const AddFenceReq& req) const = 0;
  virtual Result<EmptyRes> UpdateFence(const Context& ctx,
                                       const UpdateFenceReq& req) const = 0;
  virtual Result<EmptyRes> DeleteFence(const Context& ctx,
                                       const DeleteFenceReq& req) const = 0;
  virtual Result<LoadFenceRes> LoadFence(const Context& ctx,
                                         const LoadFenceReq& req) const = 0;
  virtual Result<QueryFencesByMapIdRes> QueryFencesByMapId(
      const Context& ctx, const QueryFencesByMapIdReq& req) const = 0;
  virtual Result<SearchFencesRes> SearchFences(
      const Context& ctx, const SearchFencesReq& req) const = 0;
};

}  // namespace vek::api::fence::v1
