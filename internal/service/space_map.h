// The service interface of the buildings and maps. Implementations are
// registered through services.h and are thread-safe: REST handlers call them
// concurrently and the position pipeline calls LoadCacheMapByAreaId for every
// tag position.
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/space_map/model/space_map.h"

namespace vek {

class ISpaceMap {
 public:
  virtual ~ISpaceMap() = default;

  // Adds a map (id 0) or replaces an existing one with its sources, tiles
  // and placement, then announces it on the "space_map" topic.
  // kInvalidParameter for an update of a missing map other than 1, an overlap
  // with another map of the building at the same height, or a source without
  // uid and file; kNotSupported for a source file of another kind than jpg,
  // jpeg, png, geojson; kInternalError for a failed read, upload or
  // transaction.
  virtual Status AddOrUpdate(const Context& ctx,
                             const space_map::AddOrUpdateSpaceMapInput& in) = 0;
  // Inserts a building; the new id is not returned.
  virtual Status AddSpaceBuilding(
      const Context& ctx, const space_map::AddSpaceBuildingInput& in) = 0;
  // Soft-deletes a building and all its maps. kOperationFailed for building 1.
  virtual Status Delete(const Context& ctx,
                        const space_map::DeleteSpaceBuildingInput& in) = 0;
  // Soft-deletes a map; map 1 is reset instead. A missing map is no error.
  virtual Status DeleteMap(const Context& ctx,
                           const space_map::DeleteSpaceMapInput& in) = 0;
  // One building with its maps, by id or by one of its maps. A missing
  // building gives an empty output (id 0) and no error.
  virtual Result<space_map::LoadSpaceBuildingOutput> Load(
      const Context& ctx, const space_map::LoadSpaceBuildingInput& in) = 0;
  // The live map of an area number, through the cache; an empty record
  // (id 0) when no map has it.
  virtual Result<space_map::LoadCacheMapByAreaIdOutput> LoadCacheMapByAreaId(
      const Context& ctx, const space_map::LoadCacheMapByAreaIdInput& in) = 0;
  // One map with its sources. kInvalidParameter for a missing map; a missing
  // map 1 gives no record and no error.
  virtual Result<space_map::LoadSpaceMapOutput> LoadMap(
      const Context& ctx, const space_map::LoadSpaceMapInput& in) = 0;
  // One stored tile; empty data when there is none.
  virtual Result<space_map::LoadSpaceMapSourceTileOutput> LoadSourceTile(
      const Context& ctx, const space_map::LoadSpaceMapSourceTileInput& in) = 0;
  // The served style document of a map; none for a missing map.
  virtual Result<space_map::LoadSpaceMapStyleOutput> LoadStyle(
      const Context& ctx, const space_map::LoadSpaceMapStyleInput& in) = 0;
  // Maps (soft-deleted ones included) with their placement, by ids and uids;
  // all maps when neither is given. kInternalError for a failed read.
  virtual Result<space_map::QuerySpaceMapOutput> QueryMap(
      const Context& ctx, const space_map::QuerySpaceMapInput& in) = 0;
  // Buildings by name prefix with their maps. kInternalError for a failed
  // read of the maps.
  virtual Result<space_map::SearchSpaceBuildingsOutput> Search(
      const Context& ctx, const space_map::SearchSpaceBuildingsInput& in) = 0;
  // Creates map 1 when it is missing.
  virtual Status UpdateDefaultMap(const Context& ctx) = 0;
  // Renames and restores a building; its properties are not stored.
  virtual Status UpdateSpaceBuilding(
      const Context& ctx, const space_map::UpdateSpaceBuildingInput& in) = 0;
};

}  // namespace vek
