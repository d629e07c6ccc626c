/*
 * Describes the system tables as data: each function returns a table name, its columns with
 * defaults, and one index. SystemTables gathers them into the list from which a database can be
 * built, as the resource tests do.
 */
#include "internal/system/model/ddl/tables.h"

namespace vek::system::ddl {

using db::IntColumn;
using db::TextColumn;

db::Table ConfigTable() {
  return {"system_config",
          {TextColumn("key", ""), TextColumn("value", ""),
           TextColumn("properties", "")},
          {{"system_config_key_UK", {"key"}, true}}};
}

db::Table DictTable() {
  return {"system_dict",
          {TextColumn("code", ""), TextColumn("name", ""),
           TextColumn("describe", "")},
          {{"system_dict_code_UK", {"code"}, true}}};
}

// The index spans code and value together, whereas DictTable's covers code alone.
db::Table DictItemTable() {
  return {"system_dict_item",
          {TextColumn("code", ""), TextColumn("value", ""),
           TextColumn("label", ""), IntColumn("order", 0)},
          {{"system_dict_item_code_value_UK", {"code", "value"}, true}}};
}

db::Table ResourceTable() {
  return {"system_resource",
          {TextColumn("key", ""), TextColumn("src", "")},
          {{"resource_file_key_UK", {"key"}, true}}};
}

// A new table function has to be added here too, or databases built from this list will lack its
// table.
std::vector<db::Table> SystemTables() {
  return {ConfigTable(), DictTable(), DictItemTable(), ResourceTable()};
}

}  // namespace vek::system::ddl
