// ControllerV1 of the maps module in the "/api/v1" group: buildings, maps
// (multipart saves whose files are paired with their sources), the served
// style document and the tiles of a map source, as declared by ISpaceMapV1.
// The map service is looked up in the registry on every call.
//
// Stateless apart from its injected tile and clock; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/space_map/v1/space_map.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/var.h"
#include "common/web/ctx.h"
#include "common/web/router.h"

namespace vek::space_map {

// The URL of a map's style document: "/api/v1/maps/<id>/style.json".
std::string StyleUrl(uint32_t map_id);

// Places an image named with its local corner points ("plan(x,y,z,...).png",
// see geo::ParseBoundsInFileName) when the map's properties hold no
// non-empty "coordinates": the source's "coordinates" and the map's "lngLat"
// become the corners of a w x h metre rectangle around the built-in reference
// point (w from the first to the second point, h from the second to the
// third), the map's "local" the four points, and the name loses its bracket.
// Any other name leaves everything unchanged. Returns the name to store.
std::string processSourceFileName(const std::string& name, Json& map_properties,
                                  Json& source_properties);

class ControllerV1 final : public api::space_map::v1::ISpaceMapV1 {
 public:
  // `empty_raster_tile` answers a raster tile that was never stored (the
  // map logic makes it); `clock` gives the tiles' modification time.
  explicit ControllerV1(std::shared_ptr<const std::string> empty_raster_tile,
                        const Clock& clock = DefaultClock())
      : empty_raster_tile_(std::move(empty_raster_tile)), clock_(&clock) {}

  // Adds every route of this controller to `g`. The handlers hold copies of
  // the controller.
  void Bind(web::Group& g) const;

  Status AddSpaceBuilding(
      const Context& ctx,
      const api::space_map::v1::AddSpaceBuildingReq& req) const override;
  Result<std::optional<api::space_map::v1::SearchSpaceBuildingRes>>
  SearchSpaceBuilding(
      const Context& ctx,
      const api::space_map::v1::SearchSpaceBuildingReq& req) const override;
  Result<api::space_map::v1::LoadSpaceBuildingRes> LoadSpaceBuilding(
      const Context& ctx,
      const api::space_map::v1::LoadSpaceBuildingReq& req) const override;
  Status UpdateSpaceBuilding(
      const Context& ctx,
      const api::space_map::v1::UpdateSpaceBuildingReq& req) const override;
  Status DeleteSpaceBuilding(
      const Context& ctx,
      const api::space_map::v1::DeleteSpaceBuildingReq& req) const override;

  Status AddSpaceMap(const Context& ctx,
                     api::space_map::v1::AddSpaceMapReq req) const override;
  Status UpdateSpaceMap(
      const Context& ctx,
      api::space_map::v1::UpdateSpaceMapReq req) const override;
  Result<std::optional<api::space_map::v1::LoadSpaceMapRes>> LoadSpaceMap(
      const Context& ctx,
      const api::space_map::v1::LoadSpaceMapReq& req) const override;
  Status DeleteSpaceMap(
      const Context& ctx,
      const api::space_map::v1::DeleteSpaceMapReq& req) const override;

  Status LoadSpaceMapStyle(
      web::Ctx& c,
      const api::space_map::v1::LoadSpaceMapStyleReq& req) const override;
  Status LoadSpaceMapTile(
      web::Ctx& c,
      const api::space_map::v1::LoadSpaceMapTileReq& req) const override;

 private:
  std::shared_ptr<const std::string> empty_raster_tile_;  // never null
  const Clock* clock_;
};

}  // namespace vek::space_map
