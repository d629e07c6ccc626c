/*
 * Builds the device registry's table definitions as plain values, each holding a table name, its
 * columns and its indexes. DeviceTables gathers them into one list for whoever creates the schema,
 * as the test fixture does. The unique indexes decide what counts as one row, so code that writes
 * these tables depends on them as much as on the columns.
 */
#include "internal/iot/model/ddl/tables.h"

namespace vek::iot::ddl {

namespace {

using db::BoolColumn;
using db::BytesColumn;
using db::IntColumn;
using db::TextColumn;

// Texts default to '' and integers to 0 unless a column says otherwise.
db::Column T(const char* name) { return TextColumn(name, ""); }
db::Column I(const char* name) { return IntColumn(name, 0); }

constexpr auto UK = db::UniqueIndex;
constexpr auto K = db::KeyIndex;

}  // namespace

db::Table DeviceModel() {
  return {std::string(kDeviceTable),
          {T("uid"), T("decimal_uid"), T("name"), I("type"), T("protocol"),
           BoolColumn("online", true), I("online_time"), T("series"),
           T("version"), T("product"), T("extent_product"), IntColumn("power"),
           TextColumn("manufacture_date"), I("number"), T("number_group"),
           T("sid_group"), I("sid"), BoolColumn("need_restart"),
           TextColumn("user_data")},
          {UK("device_uid_UK", {"uid"}), K("device_name_KEY", {"name"}),
           K("device_number_KEY", {"number"}), K("device_sid_KEY", {"sid"})}};
}

db::Table DeviceShadowModel() {
  return {
      std::string(kDeviceShadowTable),
      {T("uid"), T("name"), T("reported"), T("desired"), I("reported_time")},
      {UK("device_shadow_uid_name_UK", {"uid", "name"})}};
}

db::Table DeviceParamModel() {
  return {std::string(kDeviceParamTable),
          {T("uid"), T("name"), T("param")},
          {UK("device_param_uid_name_UK", {"uid", "name"})}};
}

db::Table DeviceStatusModel() {
  return {std::string(kDeviceStatusTable),
          {T("uid"), T("source"), T("reported"), I("reported_time")},
          {UK("device_status_uid_source_UK", {"uid", "source"}),
           K("device_status_reported_time_KEY", {"reported_time"})}};
}

db::Table DeviceGroupModel() {
  return {
      std::string(kDeviceGroupTable),
      {TextColumn("uid"), I("sid"), T("sid_group")},
      {UK("device_group_uid_UK", {"uid"}), K("device_group_sid_KEY", {"sid"}),
       K("device_group_sid_group_KEY", {"sid_group"})}};
}

// Has no unique index, so repeated entries for one uid, even within the same second, stay separate
// rows.
db::Table DeviceLogModel() {
  return {
      std::string(kDeviceLogTable),
      {I("type"), T("uid"), T("log_type"), T("content"), I("time")},
      {K("device_log_uid_KEY", {"uid"}), K("device_log_time_KEY", {"time"})}};
}

// The index treats (a, b) and (b, a) as different pairs, so writers must put the lesser uid first
// to keep one row per link. Lookups by to_uid need their own key because the pair index leads with
// from_uid.
db::Table DeviceLinkModel() {
  return {std::string(kDeviceLinkTable),
          {T("from_uid"), T("to_uid"), T("param"), TextColumn("properties")},
          {UK("device_link_from_to_uid_UK", {"from_uid", "to_uid"}),
           K("device_link_to_uid_KEY", {"to_uid"})}};
}

// device_type is not part of the unique index, so two device types cannot both store series S1
// with version 1.0.
db::Table DeviceFirmwareModel() {
  return {std::string(kDeviceFirmwareTable),
          {I("device_type"), TextColumn("series"), TextColumn("version"),
           BytesColumn("data"), TextColumn("checksum")},
          {UK("device_firmware_series_version_UK", {"series", "version"})}};
}

std::vector<db::Table> DeviceTables() {
  return {DeviceModel(),       DeviceShadowModel(),  DeviceParamModel(),
          DeviceStatusModel(), DeviceGroupModel(),   DeviceLogModel(),
          DeviceLinkModel(),   DeviceFirmwareModel()};
}

}  // namespace vek::iot::ddl
