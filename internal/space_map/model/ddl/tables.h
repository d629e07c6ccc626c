// The table definitions of the maps, the buildings and the tiles of map
// sources, for the business migration that the composition root runs.
#pragma once

#include <vector>

#include "common/db/schema.h"

namespace vek::space_map::ddl {

// The table "space_map".
db::Table SpaceMapModel();
// The table "space_building".
db::Table SpaceBuildingModel();
// The table "space_map_source_tile".
db::Table SpaceMapSourceTileModel();

// All of them in migration order: map, building, source tile.
std::vector<db::Table> SpaceMapTables();

}  // namespace vek::space_map::ddl
