// The table definitions of the devices placed on maps, the map features, the
// legacy device-map links and the location backups, for the business migration
// that the composition root runs.
#pragma once

#include <vector>

#include "common/db/schema.h"

namespace vek::location::ddl {

// The table "map_device".
db::Table ModelMapDevice();
// The table "map_feature".
db::Table ModelMapFeature();
// The table "device_map" (legacy: created, never read nor written).
db::Table ModelDeviceMap();
// The table "map_location_backup".
db::Table ModelMapLocationBackup();

// All of them in migration order: map device, map feature, device map, location
// backup.
std::vector<db::Table> LocationTables();

}  // namespace vek::location::ddl
