// The eight tables of the device registry, their definitions for the
// business migration and their row records.
//
// A row record holds one row as stored; a query that reads only some columns
// leaves the others at their zero values. Null reads as "" / 0 / false,
// except `power`, whose null means unknown. Plain values, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/schema.h"

namespace vek::iot::ddl {

inline constexpr std::string_view kDeviceTable = "iot_device";
inline constexpr std::string_view kDeviceShadowTable = "iot_device_shadow";
inline constexpr std::string_view kDeviceParamTable = "iot_device_param";
inline constexpr std::string_view kDeviceStatusTable = "iot_device_status";
inline constexpr std::string_view kDeviceGroupTable = "iot_device_group";
inline constexpr std::string_view kDeviceLogTable = "iot_device_log";
inline constexpr std::string_view kDeviceLinkTable = "iot_device_link";
inline constexpr std::string_view kDeviceFirmwareTable = "iot_device_firmware";

// The definitions, each named by its table.
db::Table DeviceModel();
db::Table DeviceShadowModel();
db::Table DeviceParamModel();
db::Table DeviceStatusModel();
db::Table DeviceGroupModel();
db::Table DeviceLogModel();
db::Table DeviceLinkModel();
db::Table DeviceFirmwareModel();

// All eight in migration order: device, shadow, param, status, group, log,
// link, firmware.
std::vector<db::Table> DeviceTables();

// The shared columns of every row.
struct RowMeta {
  int64_t id = 0;
  std::string create_at;
  std::string update_at;
};

struct Device : RowMeta {
  std::string uid;
  std::string decimal_uid;
  std::string name;
  int64_t type = 0;
  std::string protocol;
  bool online = false;
  int64_t online_time = 0;
  std::string series;
  std::string version;
  std::string product;
  std::string extent_product;
  std::optional<int64_t> power;  // null: unknown
  std::string manufacture_date;
  int64_t number = 0;
  std::string number_group;
  std::string sid_group;
  int64_t sid = 0;
  bool need_restart = false;
  std::string user_data;
};

struct DeviceShadow : RowMeta {
  std::string uid;
  std::string name;
  std::string reported;
  std::string desired;
  int64_t reported_time = 0;
};

struct DeviceParam : RowMeta {
  std::string uid;
  std::string name;
  std::string param;
};

struct DeviceStatus : RowMeta {
  std::string uid;
  std::string source;
  std::string reported;
  int64_t reported_time = 0;
};

struct DeviceGroup : RowMeta {
  std::string uid;
  int64_t sid = 0;
  std::string sid_group;
};

struct DeviceLog : RowMeta {
  int64_t type = 0;
  std::string uid;
  std::string log_type;
  std::string content;
  int64_t time = 0;
};

struct DeviceLink : RowMeta {
  std::string from_uid;  // the lesser uid of the pair (byte order)
  std::string to_uid;
  std::string param;
  std::string properties;
};

struct DeviceFirmware : RowMeta {
  int64_t device_type = 0;
  std::string series;
  std::string version;
  std::vector<uint8_t> data;
  std::string checksum;
};

}  // namespace vek::iot::ddl
