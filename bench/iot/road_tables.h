// The tables the position benches migrate: the device module's, and the map
// and fence services' (which the position pipeline queries; the benches
// leave them empty).
#pragma once

#include <vector>

#include "common/db/schema.h"
#include "internal/fence/model/ddl/tables.h"
#include "internal/iot/model/ddl/tables.h"
#include "internal/space_map/model/ddl/tables.h"

namespace vek::bench {

inline std::vector<db::Table> PositionRoadTables() {
  std::vector<db::Table> t = iot::ddl::DeviceTables();
  for (auto& more :
       {space_map::ddl::SpaceMapTables(), fence::ddl::FenceTables()}) {
    t.insert(t.end(), more.begin(), more.end());
  }
  return t;
}

}  // namespace vek::bench
