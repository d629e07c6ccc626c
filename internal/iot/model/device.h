// The service records of the device registry: how devices, their
// parameters, shadows, status reports, links and log entries travel between
// the registry, the device operations and the REST layer.
//
// JSON: keys as named beside each field; "(omit)" fields are left out when
// empty (a document counts as empty when null or without members). The
// filled-on-request lists of Device keep their field names as keys
// ("Shadows", "Status", "Params") and are null when not filled. Reading is
// lenient: missing members keep their zero values and a member of another
// type is read as its zero value (numbers from numeric texts), so a stored
// record never fails to load. Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"
#include "common/enum/device_type.h"

namespace vek::iot::model {

struct DeviceParam {
  std::string Uid;   // "uid" (omit)
  std::string Name;  // "name"
  Json Param;        // "param" (omit)
  bool operator==(const DeviceParam&) const = default;
};

struct DeviceShadow {
  std::string Uid;           // "uid" (omit)
  std::string Name;          // "name"
  Json Reported;             // "reported" (omit)
  Json Desired;              // "desired", never left out
  int64_t ReportedTime = 0;  // "reportedTime" (omit)
  bool operator==(const DeviceShadow&) const = default;
};

struct DeviceStatus {
  std::string Uid;           // "uid" (omit)
  std::string Source;        // "source"
  Json Reported;             // "reported"
  int64_t ReportedTime = 0;  // "reportedTime"
  bool operator==(const DeviceStatus&) const = default;
};

struct Device {
  std::string Uid;               // "uid"
  std::string DecimalUid;        // "decimalUid"
  std::string Name;              // "name"
  DeviceModel Model;             // "type", "protocol" (both omit)
  bool Online = false;           // "online"
  int64_t OnlineTime = 0;        // "onlineTime", Unix seconds
  int64_t Sid = 0;               // "sid"
  std::string SidGroup;          // "sidGroup"
  std::string ManufactureDate;   // "manufactureDate"
  int64_t Number = 0;            // "number"
  std::string NumberGroup;       // "numberGroup"
  std::string Series;            // "series"
  std::string Version;           // "version"
  std::optional<int64_t> Power;  // "power", null when unknown
  std::string Product;           // "product"
  std::string ExtentProduct;     // "extentProduct"
  std::optional<std::vector<DeviceShadow>> Shadows;  // "Shadows"
  std::optional<std::vector<DeviceStatus>> Status;   // "Status"
  std::optional<std::vector<DeviceParam>> Params;    // "Params"
  bool NeedRestart = false;                          // "needRestart"
  Json DetectData;  // "detectData" (omit); never filled here
  Json UserData;    // "userData" (omit)
  bool operator==(const Device&) const = default;
};

struct LinkParam {
  Json Param;       // "param" (omit)
  Json Properties;  // "properties" (omit)
  bool operator==(const LinkParam&) const = default;
};

// An undirected link. Read back from storage, OneUid is the lesser uid;
// passed in, the two may come in either order.
struct Link : LinkParam {
  std::string OneUid;  // "oneUid"
  std::string TwoUid;  // "twoUid"
  bool operator==(const Link&) const = default;
};

struct DeviceLog {
  std::string Uid;      // "uid"
  std::string LogType;  // "logType": "online" or "offline"
  int64_t Time = 0;     // "time", Unix seconds
  std::string Content;  // "content"
  bool operator==(const DeviceLog&) const = default;
};

struct AddDeviceLogInput : DeviceLog {
  int64_t DeviceType = 0;  // "deviceType"
  bool operator==(const AddDeviceLogInput&) const = default;
};

// No JSON form.
struct DeviceProduct {
  std::string Product;
  std::string ExtentProduct;
  bool operator==(const DeviceProduct&) const = default;
};

struct DeviceNameAndUserData {
  std::string Name;  // "name"
  Json UserData;     // "userData" (omit)
  bool operator==(const DeviceNameAndUserData&) const = default;
};

// The device search (no JSON form).
struct SearchDevicesInput : db::PageInput {
  std::vector<std::string> Uids;
  DeviceType Kind = DeviceType::kNone;  // 0: any
  std::string Query;
  std::string NumberGroup;
  int64_t Number = 0;          // 0: any
  std::optional<bool> Online;  // absent: any
  std::string NotVersion;      // empty: any
  std::string DetectGateway;   // not used by the search
  bool NeedRestart = false;    // true: only devices that need a restart
};

struct SearchDevicesOutput : db::PageOutput {
  std::vector<Device> Records;
};

struct SearchDeviceLogInput : db::PageInput {
  int64_t DeviceType = 0;  // 0: any
  std::string Uid;
  std::string LogType;
  int64_t StartTime = 0;  // Unix seconds, 0: open
  int64_t EndTime = 0;
};

// "records" and the paging result keys.
struct SearchDeviceLogOutput : db::PageOutput {
  std::vector<DeviceLog> Records;
};

struct SearchDeviceSomeStatusInput : db::PageInput {
  std::vector<std::string> Uids;
  std::vector<std::string> Sources;
  int64_t StartTime = 0;  // Unix seconds, 0: open
  int64_t EndTime = 0;
};

// "records" and the paging result keys.
struct SearchDeviceSomeStatusOutput : db::PageOutput {
  std::vector<DeviceStatus> Records;
};

void to_json(Json& j, const DeviceParam& v);
void from_json(const Json& j, DeviceParam& v);
void to_json(Json& j, const DeviceShadow& v);
void from_json(const Json& j, DeviceShadow& v);
void to_json(Json& j, const DeviceStatus& v);
void from_json(const Json& j, DeviceStatus& v);
void to_json(Json& j, const Device& v);
void from_json(const Json& j, Device& v);
void to_json(Json& j, const LinkParam& v);
void from_json(const Json& j, LinkParam& v);
void to_json(Json& j, const Link& v);
void from_json(const Json& j, Link& v);
void to_json(Json& j, const DeviceLog& v);
void from_json(const Json& j, DeviceLog& v);
void to_json(Json& j, const AddDeviceLogInput& v);
void from_json(const Json& j, AddDeviceLogInput& v);
void to_json(Json& j, const DeviceNameAndUserData& v);
void from_json(const Json& j, DeviceNameAndUserData& v);
// As from_json, moving the members out of `j` instead of copying them.
DeviceNameAndUserData TakeDeviceNameAndUserData(Json&& j);
void to_json(Json& j, const SearchDeviceLogOutput& v);
void to_json(Json& j, const SearchDeviceSomeStatusOutput& v);

// True for null and for an object, list or text without members.
bool IsEmptyDocument(const Json& j);

}  // namespace vek::iot::model
