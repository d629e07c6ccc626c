/*
 * Builds the table definition afresh on each call; the list form wraps the same definition, so a
 * column added here reaches both.
 */
#include "internal/fence/model/ddl/tables.h"

namespace vek::fence::ddl {

using db::IntColumn;
using db::TextColumn;

db::Table ModelFence() {
  return {"fence",
          {TextColumn("name"), IntColumn("map_id"), TextColumn("properties"),
           TextColumn("user_data")},
          {{"fence_name_KEY", {"name"}, false},
           {"fence_map_id_KEY", {"map_id"}, false}}};
}

std::vector<db::Table> FenceTables() { return {ModelFence()}; }

}  // namespace vek::fence::ddl
