// The input and output records of the device service's operations, beside
// the shared records of device.h and the status and link records of
// status.h and link.h. Each operation X takes an XInput (or the named record
// of its group) and returns an XOutput, or only an error where it has no
// result. Durations are whole seconds unless a field says otherwise. Fields
// named after a device kind use ::vek::DeviceType, node types
// ::vek::NodeType. No JSON form unless declared below. Plain values,
// thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/enum/device_type.h"
#include "internal/iot/model/device.h"

namespace vek::iot::model {

// The result type of an operation that returns only an error:
// Result<Void> is Status.
using Void = void;

// ---- registration, numbering, caches and reads ----

struct RegisterDeviceInput {
  ::vek::DeviceModel DeviceModel;
  std::string Uid;
  // True on the packet road: a new device's row is written in a batch after
  // the call returned (its lock taken), so a burst of new uids never waits
  // for the database; false: written before the call returns.
  bool Queued = false;
};

// Uid → kind; taken in the map's order.
struct BatchRegisterDeviceInput {
  std::map<std::string, ::vek::DeviceType> Devices;
};

struct AssignNumberInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Uid;
  int64_t Number = 0;  // not used
};

struct AssignNumberOutput {
  int64_t Number = 0;
};

struct UpdateInput {
  std::string Uid;
  std::string Name;
  Json UserData;  // a JSON object; null stores "null"
};

struct UpdateOnlineInput {
  std::string Uid;
  bool Online = false;
  int64_t OnlineTime = 0;  // Unix seconds
};

struct LoadInput {
  std::string Uid;
};

struct LoadOutput {
  std::optional<Device> Record;  // none for a device not stored
};

struct LoadCacheDataInput {
  std::string Uid;
};

struct LoadCacheDataOutput {
  std::optional<Device> Record;
};

struct LoadDeviceModelInput {
  std::string Uid;
};

struct LoadDeviceModelOutput {
  ::vek::DeviceModel DeviceModel;  // zero for a device not stored
};

struct LoadDeviceProductInput {
  std::string Uid;
};

struct LoadDeviceProductOutput {
  std::string Product;
};

struct LoadDeviceNodeTypeInput {
  std::string Uid;
};

struct LoadDeviceNodeTypeOutput {
  ::vek::NodeType NodeType = ::vek::NodeType::kNone;
};

struct LoadDeviceNameAndUserDataInput {
  std::string Uid;
};

using LoadDeviceNameAndUserDataOutput = DeviceNameAndUserData;

struct DeleteDeviceInput {
  std::string Uid;
};

struct QueryInput {
  std::vector<std::string> Uids;  // empty: every device
};

struct QueryOutput {
  std::vector<Device> Records;
};

struct StatisticInput {};

struct DeviceTypeStatistic {
  ::vek::DeviceType Type = ::vek::DeviceType::kNone;  // "type"
  int64_t TotalCount = 0;                             // "totalCount"
  int64_t OnlineCount = 0;                            // "onlineCount"
  bool operator==(const DeviceTypeStatistic&) const = default;
};

struct StatisticDevicesOutput {
  int64_t TotalCount = 0;                       // "totalCount"
  int64_t OnlineCount = 0;                      // "onlineCount"
  std::vector<DeviceTypeStatistic> Statistics;  // "statistics", by kind
  bool MustUpgrade = false;                     // "mustUpgrade"
};

void to_json(Json& j, const DeviceTypeStatistic& v);
void to_json(Json& j, const StatisticDevicesOutput& v);

// ---- online tracking ----

struct HeartbeatInput {
  std::string Uid;
  ::vek::DeviceModel DeviceModel;
  ::vek::NodeType NodeType = ::vek::NodeType::kNone;
};

using LoadHeartbeatInput = HeartbeatInput;

struct LoadHeartbeatOutput {
  int64_t Period = 0;  // seconds
};

struct CheckOnlineInput {};
struct InitInput {};

// ---- short ids ----

struct LoadOrAssignDeviceSidInput {
  std::string SidGroup;
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Uid;
  int64_t Sid = 0;  // the sid the device uses now
};

struct LoadOrAssignDeviceSidOutput {
  int64_t Sid = 0;  // the sid to use; 0 when none could be given
  std::string ConfictUid;
  int64_t ConfictSid = 0;
};

struct LoadCacheSidInput {
  std::string SidGroup;
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Uid;
};

struct LoadCacheSidOutput {
  int64_t Sid = 0;  // 0 when none
};

struct LoadCacheUidBySidInput {
  std::string SidGroup;
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;  // 0: from the sid
  int64_t Sid = 0;
};

struct LoadCacheUidBySidOutput {
  std::string Uid;  // empty when none
};

struct QueryCacheUidBySidInput {
  std::string SidGroup;
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::vector<int64_t> Sids;
};

struct QueryCacheUidBySidOutput {
  std::map<int64_t, std::string> Sid2Uid;
};

struct LoadSidGroupInput {
  std::string Uid;
};

struct LoadSidGroupOutput {
  std::string SidGroup;
};

using QueryBySidInput = QueryCacheUidBySidInput;

struct QueryBySidOutput {
  std::map<int64_t, Device> Records;  // Uid and Name filled
};

struct DeleteDeviceByOldSidInput {};

// ---- service invocation ----

struct AsyncInvokeDeviceServiceInput {
  std::string Uid;
  std::string Name;
  Json Data;  // a JSON object or null
  // Further service messages sent in the same packet: name → data.
  std::map<std::string, Json> OtherNames;
};

struct AsyncInvokeDeviceServiceOutput {
  std::string ReqId;
};

struct InvokeDeviceServiceInput {
  std::string Uid;
  std::string Name;
  int64_t Timeout = 0;  // seconds
  Json Data;
  std::map<std::string, Json> OtherNames;
};

struct AsyncBatchInvokeDeviceServiceInput {
  std::vector<std::string> Uids;
  std::string Name;
  Json Data;
};

struct AsyncBatchInvokeDeviceServiceOutput {
  std::map<std::string, std::string> ReqIds;  // uid → request id
};

struct ServiceData {
  std::string Name;
  Json Data;
};

struct BatchInvokeDeviceServiceInput {
  int64_t Timeout = 0;  // seconds
  int64_t TryCount = 0;
  int64_t TryInterval = 0;
  std::map<std::string, ServiceData> Data;  // uid → service
};

struct MulticastDeviceServiceInput {
  ::vek::DeviceType GatewayDeviceType = ::vek::DeviceType::kNone;
  std::vector<std::string> GatewayUids;  // empty: every online gateway
  ::vek::DeviceType GroupType = ::vek::DeviceType::kNone;
  std::string GroupId;
  std::string Name;
  Json Data;
};

// ---- retrying tasks ----

struct AddDeviceTaskInput {
  std::string Uid;
  std::string ServiceName;
  Json ServiceData;           // a JSON object or null
  int64_t RetryInterval = 0;  // seconds
  int64_t MaxTryTimes = 0;    // 0: no limit
  int64_t DelayStart = 0;     // seconds before the first send
};

struct CheckTasksInput {};

// One retrying task as the memory store keeps it. JSON keys "uid",
// "retryInterval", "maxRetryTimes", "serviceName", "serviceData", "taskKey",
// "tryTimes"; reading a document of another shape throws
// nlohmann::json::exception.
struct TaskData {
  std::string Uid;
  int64_t RetryInterval = 0;  // seconds
  int64_t MaxRetryTimes = 0;  // 0: no limit
  std::string ServiceName;
  Json ServiceData;
  std::string TaskKey;
  int64_t TryTimes = 0;  // sends made so far
};
void to_json(Json& j, const TaskData& v);
void from_json(const Json& j, TaskData& v);

// ---- parameters ----

struct UpdateDeviceParamInput {
  std::string Uid;
  std::string Name;
  Json Param;
};

struct UpdateDeviceParamFieldsInput {
  std::string Uid;
  std::string Name;
  Json Fields;
};

struct BatchUpdateDeviceParamsInput {
  std::vector<DeviceParam> Params;
};

struct BatchUpdateDeviceSameParamInput {
  std::vector<std::string> Uids;
  std::string Name;
  Json Param;
};

struct BatchUpdateDeviceParamFieldsInput {
  std::string Name;
  std::map<std::string, Json> DeviceFields;  // uid → fields
};

struct BatchUpdateDeviceSameParamFieldsInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::vector<std::string> Uids;
  std::string Name;
  Json Fields;
};

struct SyncDeviceParamInput {
  std::string Uid;
  std::vector<std::string> Names;
};

struct LoadDeviceSomeParamsInput {
  std::string Uid;
  std::vector<std::string> Names;  // empty: every name
};

struct LoadDeviceSomeParamsOutput {
  std::vector<DeviceParam> Records;
};

struct QueryDeviceSomeParamsInput {
  ::vek::DeviceModel DeviceType;  // the model whose defaults apply
  std::vector<std::string> Uids;
  std::vector<std::string> Names;  // empty: every name
  bool NotSetDefault = false;
};

struct QueryDeviceSomeParamsOutput {
  std::vector<DeviceParam> Records;
};

struct DeleteDeviceSomeParamsInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::vector<std::string> Uids;
  std::vector<std::string> Names;
};

struct CheckParamSyncInput {};

// ---- shadows ----

struct UpdateDeviceReportedInput {
  std::string Uid;
  ::vek::DeviceModel DeviceModel;
  std::string Name;
  Json Reported;
};

struct UpdateDeviceDesiredInput {
  std::string Uid;
  std::string Name;
  Json Desired;
};

struct UpdateDeviceDesiredFieldsInput {
  std::string Uid;
  std::string Name;
  Json Fields;
};

struct BatchUpdateDeviceDesiredFieldsInput {
  std::string Name;
  std::map<std::string, Json> DeviceFields;  // uid → fields
};

struct BatchUpdateDeviceSameDesiredFieldsInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::vector<std::string> Uids;
  std::string Name;
  Json Fields;
};

struct BatchUpdateDeviceSameDesiredInput {
  std::vector<std::string> Uids;
  std::string Name;
  Json Desired;
};

struct BatchUpdateDeviceDesiresInput {
  std::vector<DeviceShadow> Desires;
  bool ForceWrite = false;
};

struct LoadDeviceSomeShadowsInput {
  std::string Uid;
  std::vector<std::string> Names;  // empty: every name
};

struct LoadDeviceSomeShadowsOutput {
  std::vector<DeviceShadow> Records;
};

struct QueryDeviceSomeShadowsInput {
  std::vector<std::string> Uids;
  std::vector<std::string> Names;
};

struct QueryDeviceSomeShadowsOutput {
  std::vector<DeviceShadow> Records;
};

struct DeleteDeviceSomeShadowsInput {
  std::vector<std::string> Uids;
  std::vector<std::string> Names;
};

struct FireShadowSyncInput {
  std::string Uid;
};

struct CheckShadowSyncInput {};

struct QuerySyncProgressInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::vector<std::string> Uids;
  std::string Name;
};

struct QuerySyncProgressOutput {
  std::vector<std::string> UnSyncedUids;  // "unSyncedUids"
  int64_t TotalCount = 0;                 // "totalCount"
};

// ---- firmware store ----

struct AddDeviceFirmwareInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Series;
  std::string Version;
  std::string CheckSum;
  std::string Data;  // the image bytes
};

struct QueryFirmwareInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
};

struct FirmwareSeries {
  std::string Series;                 // "series"
  std::vector<std::string> Versions;  // "versions"
  std::vector<std::string> Notices;   // "notices", one per version
  bool Auto = false;                  // "auto"
};

struct QueryDeviceFirmwareOutput {
  std::vector<FirmwareSeries> Records;  // "records"
};

struct UpdateDeviceFirmwareInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Uid;
  std::string Series;
  std::string Version;
};

struct FirmwareVersion {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;  // "deviceType"
  std::string Series;                                       // "series"
  std::string Version;                                      // "version"
};

using UpdateExpectFirmwareInput = FirmwareVersion;

struct QueryExpectFirmwareInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
};

struct QueryExpectFirmwareOutput {
  std::vector<FirmwareVersion> Versions;
};

struct LoadExpectFirmwareInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Series;
};

struct LoadExpectFirmwareOutput {
  std::string Version;
};

// ---- firmware upgrades ----

struct UpgradeFirmwareParam {
  ::vek::NodeType NodeType = ::vek::NodeType::kNone;
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Series;      // "series"
  std::string Version;     // "version"
  int64_t Count = 0;       // "count": rounds over every frame
  int64_t IntervalMs = 0;  // "intervalMs": gap between frames
};

struct UpgradeDeviceFirmwareInput : UpgradeFirmwareParam {
  bool Auto = false;  // an automatic run
};

struct CheckDeviceFirmwareInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
};

struct UpdateDeviceFirmwareUpgradeProgressInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Series;
  std::string UidOrGatewayUid;
  int64_t Progress = 0;  // "progress", percent
};

struct UpdateDeviceFirmwareWriteProgressInput {
  std::string Uid;
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Series;     // "series"
  int64_t Progress = 0;   // "progress", percent
  bool CanCheck = false;  // "canCheck"
  bool CanWrite = false;  // "canWrite"
  bool CheckOk = false;   // "checkOk"
  bool Entered = false;   // "entered"
};

struct LoadDeviceFirmwareUpgradeStatusInput {
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;
  std::string Series;
};

struct LoadDeviceFirmwareUpgradeStatusOutput {
  bool Upgrading = false;
  std::string Series;
  std::string Version;
};

using LoadDeviceFirmwareProgressInput = LoadDeviceFirmwareUpgradeStatusInput;

struct LoadDeviceFirmwareProgressOutput {
  bool Upgrading = false;                                   // "upgrading"
  ::vek::DeviceType DeviceType = ::vek::DeviceType::kNone;  // "deviceType"
  std::string Series;                                       // "series"
  std::string Version;                                      // "version"
  int64_t Progress = 0;                                     // "progress"
  int64_t WriteProgress = 0;                                // "writeProgress"
  int64_t TotalCount = 0;                                   // "totalCount"
  int64_t SucceedCount = 0;                                 // "succeedCount"
};

}  // namespace vek::iot::model
