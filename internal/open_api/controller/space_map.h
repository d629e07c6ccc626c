// ControllerV1 of the open API's read-only building, map, style and tile
// routes in the "/openapi/v1" group, served by the console's map handlers
// (ISpaceMapV1) with the requests copied into their records; their errors
// pass through unchanged.
//
// Stateless apart from its injected handlers; thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "api/space_map/v1/space_map.h"
#include "common/web/ctx.h"
#include "common/web/router.h"
#include "openapi/space_map/v1/space_map.h"

namespace vek::open_api::controller::space_map {

class ControllerV1 {
 public:
  explicit ControllerV1(
      std::shared_ptr<const api::space_map::v1::ISpaceMapV1> proxy)
      : proxy_(std::move(proxy)) {}

  // Adds the five routes to `g`.
  void Bind(web::Group& g) const;

  // No data when nothing was found.
  Result<std::optional<openapi::space_map::v1::RecordRes>> SearchSpaceBuilding(
      const Context& ctx,
      const openapi::space_map::v1::SearchSpaceBuildingReq& req) const;
  Result<openapi::space_map::v1::RecordRes> LoadSpaceBuilding(
      const Context& ctx,
      const openapi::space_map::v1::LoadSpaceBuildingReq& req) const;
  // No data for a missing map 1.
  Result<std::optional<openapi::space_map::v1::RecordRes>> LoadSpaceMap(
      const Context& ctx,
      const openapi::space_map::v1::LoadSpaceMapReq& req) const;
  // Write the document or the tile as the body of `c`.
  Status LoadSpaceMapStyle(
      web::Ctx& c,
      const openapi::space_map::v1::LoadSpaceMapStyleReq& req) const;
  Status LoadSpaceMapTile(
      web::Ctx& c,
      const openapi::space_map::v1::LoadSpaceMapTileReq& req) const;

 private:
  std::shared_ptr<const api::space_map::v1::ISpaceMapV1> proxy_;  // never null
};

}  // namespace vek::open_api::controller::space_map
