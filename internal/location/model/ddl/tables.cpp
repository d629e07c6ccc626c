/*
 * Describes each table by name, columns and indexes, and lists the tables in the order they are
 * migrated.
 */
#include "internal/location/model/ddl/tables.h"

namespace vek::location::ddl {

using db::IntColumn;
using db::TextColumn;

// The unique device_uid lets a device have one row, so it stands on one map at a time.
db::Table ModelMapDevice() {
  return {"map_device",
          {IntColumn("map_id"), IntColumn("building_id"),
           TextColumn("device_uid"), TextColumn("properties")},
          {{"map_device_map_id_KEY", {"map_id"}, false},
           {"map_device_building_id_KEY", {"building_id"}, false},
           {"map_device_uid_UK", {"device_uid"}, true}}};
}

// The map_id index is not unique, so the table itself does not hold a map to a single "map"
// feature.
db::Table ModelMapFeature() {
  return {"map_feature",
          {IntColumn("map_id"), TextColumn("type"), TextColumn("properties")},
          {{"map_feature_map_id_KEY", {"map_id"}, false}}};
}

db::Table ModelDeviceMap() {
  return {"device_map",
          {TextColumn("map_uid"), TextColumn("device_uid")},
          {{"device_map_uid_KEY", {"map_uid"}, false},
           {"device_map_device_uid_UK", {"device_uid"}, true}}};
}

// Unique as a pair: two maps may share a backup name, one map may not repeat it.
db::Table ModelMapLocationBackup() {
  return {"map_location_backup",
          {IntColumn("map_id", 0), TextColumn("name", ""), TextColumn("data"),
           TextColumn("properties")},
          {{"map_location_backup_map_id_name_UK", {"map_id", "name"}, true}}};
}

std::vector<db::Table> LocationTables() {
  return {ModelMapDevice(), ModelMapFeature(), ModelDeviceMap(),
          ModelMapLocationBackup()};
}

}  // namespace vek::location::ddl
