// An in-memory ISpaceMap for tests of the modules that read maps. QueryMap,
// LoadCacheMapByAreaId and LoadMap answer from the maps put in; every other
// operation answers kNotImplemented. Every call is recorded by name.
//
// Thread-safe: mu_ guards every member.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/service/space_map.h"

namespace vek::testing {

class FakeSpaceMap : public ISpaceMap {
 public:
  // Adds or replaces (by id) a map and the sources LoadMap shows for it.
  void PutMap(space_map::SpaceMapWithParam map,
              std::vector<space_map::LoadSpaceMapSource> sources = {});
  // The names of the operations called, in order.
  std::vector<std::string> Calls() const;

  Status AddOrUpdate(const Context& ctx,
                     const space_map::AddOrUpdateSpaceMapInput& in) override;
  Status AddSpaceBuilding(const Context& ctx,
                          const space_map::AddSpaceBuildingInput& in) override;
  Status Delete(const Context& ctx,
                const space_map::DeleteSpaceBuildingInput& in) override;
  Status DeleteMap(const Context& ctx,
                   const space_map::DeleteSpaceMapInput& in) override;
  Result<space_map::LoadSpaceBuildingOutput> Load(
      const Context& ctx, const space_map::LoadSpaceBuildingInput& in) override;
  // The first map put in with the area id; an empty record when none.
  Result<space_map::LoadCacheMapByAreaIdOutput> LoadCacheMapByAreaId(
      const Context& ctx,
      const space_map::LoadCacheMapByAreaIdInput& in) override;
  // kInvalidParameter for a missing map; a missing map 1 gives no record.
  Result<space_map::LoadSpaceMapOutput> LoadMap(
      const Context& ctx, const space_map::LoadSpaceMapInput& in) override;
  Result<space_map::LoadSpaceMapSourceTileOutput> LoadSourceTile(
      const Context& ctx,
      const space_map::LoadSpaceMapSourceTileInput& in) override;
  Result<space_map::LoadSpaceMapStyleOutput> LoadStyle(
      const Context& ctx, const space_map::LoadSpaceMapStyleInput& in) override;
  // The maps put in, in order, filtered by ids and uids when given.
  Result<space_map::QuerySpaceMapOutput> QueryMap(
      const Context& ctx, const space_map::QuerySpaceMapInput& in) override;
  Result<space_map::SearchSpaceBuildingsOutput> Search(
      const Context& ctx,
      const space_map::SearchSpaceBuildingsInput& in) override;
  Status UpdateDefaultMap(const Context& ctx) override;
  Status UpdateSpaceBuilding(
      const Context& ctx,
      const space_map::UpdateSpaceBuildingInput& in) override;

 private:
  struct Entry {
    space_map::SpaceMapWithParam map;
    std::vector<space_map::LoadSpaceMapSource> sources;
  };
  Error Unimplemented(const char* op);

  mutable std::mutex mu_;
  std::vector<Entry> maps_;
  std::vector<std::string> calls_;
};

}  // namespace vek::testing
