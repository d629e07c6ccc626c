/*
 * Builds the schema descriptions for maps, buildings and source tiles as plain values, touching no
 * database itself. Maps and buildings carry an is_deleted flag that starts false, while tiles have
 * none.
 */
#include "internal/space_map/model/ddl/tables.h"

namespace vek::space_map::ddl {

using db::BoolColumn;
using db::BytesColumn;
using db::IntColumn;
using db::TextColumn;

// JSON fields such as properties are plain text columns, so malformed content is noticed only when
// it is read and parsed.
db::Table SpaceMapModel() {
  return {"space_map",
          {IntColumn("building_id"), TextColumn("uid"), TextColumn("name"),
           IntColumn("area_id"), TextColumn("properties"),
           TextColumn("user_data"), BoolColumn("is_deleted", false)},
          {{"space_map_building_id_KEY", {"building_id"}, false}}};
}

db::Table SpaceBuildingModel() {
  return {"space_building",
          {TextColumn("name"), TextColumn("properties"),
           BoolColumn("is_deleted", false)},
          {}};
}

// The coordinates z, x and y are text, so they compare as strings: "10" sorts before "9".
db::Table SpaceMapSourceTileModel() {
  return {"space_map_source_tile",
          {TextColumn("uid"), TextColumn("z"), TextColumn("x"), TextColumn("y"),
           BytesColumn("data")},
          {{"space_map_source_tile_uid_UK", {"uid", "z", "x", "y"}, true}}};
}

std::vector<db::Table> SpaceMapTables() {
  return {SpaceMapModel(), SpaceBuildingModel(), SpaceMapSourceTileModel()};
}

}  // namespace vek::space_map::ddl
