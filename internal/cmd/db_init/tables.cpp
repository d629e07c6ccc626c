#include "internal/cmd/db_init/tables.h"

#include <iterator>
#include <mutex>

#include "internal/iot/model/ddl/tables.h"

namespace vek::cmd {

namespace {

using db::BoolColumn;
using db::BytesColumn;
using db::Index;
using db::IntColumn;
using db::Table;
using db::TextColumn;

// Device and system tables default texts to '' and integers to 0.
db::Column T(const char* name) { return TextColumn(name, ""); }
db::Column I(const char* name) { return IntColumn(name, 0); }

Index UK(const char* name, std::vector<std::string> cols) {
  return {name, std::move(cols), true};
}
Index K(const char* name, std::vector<std::string> cols) {
  return {name, std::move(cols), false};
}

std::vector<Table> BuiltIn() {
  std::vector<Table> all = iot::ddl::DeviceTables();
  std::vector<Table> rest = {
      {"space_map",
       {IntColumn("building_id"), TextColumn("uid"), TextColumn("name"),
        IntColumn("area_id"), TextColumn("properties"), TextColumn("user_data"),
        BoolColumn("is_deleted", false)},
       {K("space_map_building_id_KEY", {"building_id"})}},
      {"space_building",
       {TextColumn("name"), TextColumn("properties"),
        BoolColumn("is_deleted", false)},
       {}},
      {"space_map_source_tile",
       {TextColumn("uid"), TextColumn("z"), TextColumn("x"), TextColumn("y"),
        BytesColumn("data")},
       {UK("space_map_source_tile_uid_UK", {"uid", "z", "x", "y"})}},
      SystemConfigTable(),
      {"system_dict",
       {T("code"), T("name"), T("describe")},
       {UK("system_dict_code_UK", {"code"})}},
      {"system_dict_item",
       {T("code"), T("value"), T("label"), I("order")},
       {UK("system_dict_item_code_value_UK", {"code", "value"})}},
      {"system_resource",
       {T("key"), T("src")},
       {UK("resource_file_key_UK", {"key"})}},
      {"map_device",
       {IntColumn("map_id"), IntColumn("building_id"), TextColumn("device_uid"),
        TextColumn("properties")},
       {K("map_device_map_id_KEY", {"map_id"}),
        K("map_device_building_id_KEY", {"building_id"}),
        UK("map_device_uid_UK", {"device_uid"})}},
      {"map_feature",
       {IntColumn("map_id"), TextColumn("type"), TextColumn("properties")},
       {K("map_feature_map_id_KEY", {"map_id"})}},
      {"device_map",
       {TextColumn("map_uid"), TextColumn("device_uid")},
       {K("device_map_uid_KEY", {"map_uid"}),
        UK("device_map_device_uid_UK", {"device_uid"})}},
      {"map_location_backup",
       {IntColumn("map_id", 0), TextColumn("name", ""), TextColumn("data"),
        TextColumn("properties")},
       {UK("map_location_backup_map_id_name_UK", {"map_id", "name"})}},
      {"fence",
       {TextColumn("name"), IntColumn("map_id"), TextColumn("properties"),
        TextColumn("user_data")},
       {K("fence_name_KEY", {"name"}), K("fence_map_id_KEY", {"map_id"})}},
      {"user",
       {TextColumn("name"), TextColumn("password"), TextColumn("nickname"),
        IntColumn("status", 1)},
       {UK("user_name_UK", {"name"}), K("user_password_K", {"password"})}},
      {"user_logout_token",
       {TextColumn("token"), IntColumn("expired_at")},
       {UK("user_logout_token_UK", {"token"}),
        K("user_logout_token_expired_at_K", {"expired_at"})}},
  };
  all.insert(all.end(), std::make_move_iterator(rest.begin()),
             std::make_move_iterator(rest.end()));
  return all;
}

struct Extra {
  std::mutex mu;  // guards tables
  std::vector<Table> tables;
};

Extra& Extras() {
  static Extra* e = new Extra();
  return *e;
}

}  // namespace

Table SystemConfigTable() {
  return {"system_config",
          {T("key"), T("value"), T("properties")},
          {UK("system_config_key_UK", {"key"})}};
}

std::vector<Table> BusinessTables() {
  std::vector<Table> all = BuiltIn();
  std::lock_guard lock(Extras().mu);
  all.insert(all.end(), Extras().tables.begin(), Extras().tables.end());
  return all;
}

void AddBusinessTables(std::vector<Table> tables) {
  std::lock_guard lock(Extras().mu);
  for (auto& t : tables) Extras().tables.push_back(std::move(t));
}

}  // namespace vek::cmd
