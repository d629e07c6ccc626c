// sSpaceMap: the buildings and maps. It keeps them in "space_building" and
// "space_map" (soft-deleted, never removed), assembles each map's properties
// document from the client's parameters and the processed sources, places
// the map on the earth, stores the sources' tiles in "space_map_source_tile",
// keeps the map of every area number for the position pipeline, and
// announces every committed change on "space_map".
//
// Map 1 "Default" in building 1 always exists: building 1 cannot be deleted
// and deleting map 1 resets it.
//
// Every write of an add, update or delete is one database transaction; all
// source processing (uploads, decoding, tiling) happens before it begins. The
// overlap check of an update and the write that follows are not one atomic
// step: two concurrent updates can both pass it. Tiles of deleted maps and of
// a reset map 1 stay stored; the files a refused save uploaded are removed.
//
// Picture sources are decoded and tiled within the process-wide decoding
// budget (image/cost.h); their tiles stay counted in it until written.
//
// Other modules are reached through the registry: IResource for the source
// files, IConfig for the setting "open..map".
//
// Thread-safe: the module holds no lock of its own beyond the area cache's.
#pragma once

#include <functional>
#include <memory>

#include "common/db/connection.h"
#include "internal/eventbus/map_operate/map_operate.h"
#include "internal/service/space_map.h"
#include "internal/space_map/dao/space_building_dao.h"
#include "internal/space_map/dao/space_map_dao.h"
#include "internal/space_map/dao/space_map_source_tile_dao.h"
#include "internal/space_map/logic/area_cache.h"
#include "internal/space_map/logic/placement.h"
#include "internal/space_map/logic/source.h"

namespace vek::space_map {

// The setting naming the map listed first in its building.
inline constexpr char kMapConfigKey[] = "open..map";
inline constexpr char kFirstMapKey[] = "firstMapIdInDefaultBuilding";
inline constexpr char kDefaultMapName[] = "Default";
inline constexpr char kDefaultBuildingNotDeletable[] = "默认建筑不支持删除";
// The side of the square map 1 starts with, in metres.
inline constexpr double kDefaultMapSide = 100;

struct SpaceMapDeps {
  std::shared_ptr<db::Connection> conn;
  std::shared_ptr<dao::SpaceBuildingDao> buildings;
  std::shared_ptr<dao::SpaceMapDao> maps;
  std::shared_ptr<dao::SpaceMapSourceTileDao> tiles;
  SourceHandlers handlers = DefaultSourceHandlers();
  // Announces a committed change; the "space_map" topic unless replaced.
  std::function<void(map_operate::EventMsg)> publish = map_operate::Publish;
};

class sSpaceMap final
    : public ISpaceMap {  // NOLINT(readability-identifier-naming)
 public:
  explicit sSpaceMap(SpaceMapDeps deps);

  // The module start: gives stored maps without area id their own id,
  // registers "open..map" (either failure is returned), then ensures map 1
  // (its failure is logged and ignored).
  Status Init(const Context& ctx);

  Status AddOrUpdate(const Context& ctx,
                     const AddOrUpdateSpaceMapInput& in) override;
  Status AddSpaceBuilding(const Context& ctx,
                          const AddSpaceBuildingInput& in) override;
  Status Delete(const Context& ctx,
                const DeleteSpaceBuildingInput& in) override;
  Status DeleteMap(const Context& ctx, const DeleteSpaceMapInput& in) override;
  Result<LoadSpaceBuildingOutput> Load(
      const Context& ctx, const LoadSpaceBuildingInput& in) override;
  Result<LoadCacheMapByAreaIdOutput> LoadCacheMapByAreaId(
      const Context& ctx, const LoadCacheMapByAreaIdInput& in) override;
  Result<LoadSpaceMapOutput> LoadMap(const Context& ctx,
                                     const LoadSpaceMapInput& in) override;
  Result<LoadSpaceMapSourceTileOutput> LoadSourceTile(
      const Context& ctx, const LoadSpaceMapSourceTileInput& in) override;
  Result<LoadSpaceMapStyleOutput> LoadStyle(
      const Context& ctx, const LoadSpaceMapStyleInput& in) override;
  Result<QuerySpaceMapOutput> QueryMap(const Context& ctx,
                                       const QuerySpaceMapInput& in) override;
  Result<SearchSpaceBuildingsOutput> Search(
      const Context& ctx, const SearchSpaceBuildingsInput& in) override;
  Status UpdateDefaultMap(const Context& ctx) override;
  Status UpdateSpaceBuilding(const Context& ctx,
                             const UpdateSpaceBuildingInput& in) override;

 private:
  struct Assembly;
  // `uploaded` receives the key of every file stored, also on failure.
  Result<Assembly> Assemble(const Context& ctx,
                            const AddOrUpdateSpaceMapInput& in,
                            std::vector<std::string>& uploaded);
  Status Write(const Context& ctx, const AddOrUpdateSpaceMapInput& in,
               Assembly& a);
  // After the commit: the area cache and the event.
  Status Publish(const AddOrUpdateSpaceMapInput& in, Assembly& a);
  // The id of the map listed first, 0 when the setting names none.
  Result<uint32_t> FirstMapId(const Context& ctx);

  SpaceMapDeps deps_;
  AreaCache cache_;
};

// The service over the shared connection, with the built-in source handlers.
std::shared_ptr<sSpaceMap> NewSpaceMapService(
    std::shared_ptr<db::Connection> conn);

// The lngLat corners of a square of `side` metres centred on the built-in
// reference point, and the matching local corners (the centre is local
// (0, 0)).
Points DefaultSquareLngLat(double side = kDefaultMapSide);
Points DefaultSquareLocal(double side = kDefaultMapSide);

}  // namespace vek::space_map
