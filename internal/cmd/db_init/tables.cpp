#include "internal/cmd/db_init/tables.h"

#include <mutex>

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
  return {
      {"iot_device",
       {T("uid"), T("decimal_uid"), T("name"), I("type"), T("protocol"),
        BoolColumn("online", true), I("online_time"), T("series"), T("version"),
        T("product"), T("extent_product"), IntColumn("power"),
        TextColumn("manufacture_date"), I("number"), T("number_group"),
        T("sid_group"), I("sid"), BoolColumn("need_restart"),
        TextColumn("user_data")},
       {UK("device_uid_UK", {"uid"}), K("device_name_KEY", {"name"}),
        K("device_number_KEY", {"number"}), K("device_sid_KEY", {"sid"})}},
      {"iot_device_shadow",
       {T("uid"), T("name"), T("reported"), T("desired"), I("reported_time")},
       {UK("device_shadow_uid_name_UK", {"uid", "name"})}},
      {"iot_device_param",
       {T("uid"), T("name"), T("param")},
       {UK("device_param_uid_name_UK", {"uid", "name"})}},
      {"iot_device_status",
       {T("uid"), T("source"), T("reported"), I("reported_time")},
       {UK("device_status_uid_source_UK", {"uid", "source"}),
        K("device_status_reported_time_KEY", {"reported_time"})}},
      {"iot_device_group",
       {TextColumn("uid"), I("sid"), T("sid_group")},
       {UK("device_group_uid_UK", {"uid"}), K("device_group_sid_KEY", {"sid"}),
        K("device_group_sid_group_KEY", {"sid_group"})}},
      {"iot_device_log",
       {I("type"), T("uid"), T("log_type"), T("content"), I("time")},
       {K("device_log_uid_KEY", {"uid"}), K("device_log_time_KEY", {"time"})}},
      {"iot_device_link",
       {T("from_uid"), T("to_uid"), T("param"), TextColumn("properties")},
       {UK("device_link_from_to_uid_UK", {"from_uid", "to_uid"}),
        K("device_link_to_uid_KEY", {"to_uid"})}},
      {"iot_device_firmware",
       {I("device_type"), TextColumn("series"), TextColumn("version"),
        BytesColumn("data"), TextColumn("checksum")},
       {UK("device_firmware_series_version_UK", {"series", "version"})}},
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
