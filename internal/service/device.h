// The service interface of the device registry and device operations: how
// every other part of the console reaches devices. One implementation is
// registered through services.h; it is thread-safe (the packet processor
// calls it from every MQTT task while REST handlers and periodic jobs call
// it too).
//
// Every operation X takes the caller's context and its input record and
// returns its output record or a coded error (Status where the operation has
// no result). An operation that is not built yet answers kNotImplemented
// (58). The records live in internal/iot/model (device_ops.h, status.h,
// link.h, device.h).
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/model/device.h"
#include "internal/iot/model/device_ops.h"
#include "internal/iot/model/link.h"
#include "internal/iot/model/status.h"

// X(name, input record, output record) for every operation of IDevice except
// those of VEK_IDEVICE_OUT_OPERATIONS, in the order of the interface; records
// are of vek::iot::model, and an output of Void makes the result a Status.
#define VEK_IDEVICE_OPERATIONS(X)                                             \
  X(AddFirmware, AddDeviceFirmwareInput, Void)                                \
  X(AddLog, AddDeviceLogInput, Void)                                          \
  X(AddTask, AddDeviceTaskInput, Void)                                        \
  X(AssignNumber, AssignNumberInput, AssignNumberOutput)                      \
  X(BatchInvokeService, BatchInvokeDeviceServiceInput, Void)                  \
  X(BatchRegisterDevice, BatchRegisterDeviceInput, Void)                      \
  X(BatchUpdateDesiredFields, BatchUpdateDeviceDesiredFieldsInput, Void)      \
  X(BatchUpdateDesires, BatchUpdateDeviceDesiresInput, Void)                  \
  X(BatchUpdateParamFields, BatchUpdateDeviceParamFieldsInput, Void)          \
  X(BatchUpdateParams, BatchUpdateDeviceParamsInput, Void)                    \
  X(BatchUpdateSameDesired, BatchUpdateDeviceSameDesiredInput, Void)          \
  X(BatchUpdateSameDesiredFields, BatchUpdateDeviceSameDesiredFieldsInput,    \
    Void)                                                                     \
  X(BatchUpdateSameParam, BatchUpdateDeviceSameParamInput, Void)              \
  X(BatchUpdateSameParamFields, BatchUpdateDeviceSameParamFieldsInput, Void)  \
  X(CheckFirmware, CheckDeviceFirmwareInput, Void)                            \
  X(CheckOnline, CheckOnlineInput, Void)                                      \
  X(CheckParamSync, CheckParamSyncInput, Void)                                \
  X(CheckShadowSync, CheckShadowSyncInput, Void)                              \
  X(CheckTasks, CheckTasksInput, Void)                                        \
  X(DeleteAndAddLinks, DeleteAndAddLinksInput, Void)                          \
  X(DeleteDevice, DeleteDeviceInput, Void)                                    \
  X(DeleteDeviceByOldSid, DeleteDeviceByOldSidInput, Void)                    \
  X(DeleteExpiredLog, DeleteExpiredLogInput, Void)                            \
  X(DeleteLinks, DeleteLinksInput, Void)                                      \
  X(DeleteSomeParams, DeleteDeviceSomeParamsInput, Void)                      \
  X(DeleteSomeShadows, DeleteDeviceSomeShadowsInput, Void)                    \
  X(FireShadowSync, FireShadowSyncInput, Void)                                \
  X(Heartbeat, HeartbeatInput, Void)                                          \
  X(Init, InitInput, Void)                                                    \
  X(InvokeService, InvokeDeviceServiceInput, Void)                            \
  X(LoadCacheData, LoadCacheDataInput, LoadCacheDataOutput)                   \
  X(LoadCacheSid, LoadCacheSidInput, LoadCacheSidOutput)                      \
  X(LoadCacheSomeStatus, LoadCacheSomeStatusInput, LoadCacheSomeStatusOutput) \
  X(LoadCacheUidBySid, LoadCacheUidBySidInput, LoadCacheUidBySidOutput)       \
  X(LoadDeviceModel, LoadDeviceModelInput, LoadDeviceModelOutput)             \
  X(LoadDeviceNameAndUserData, LoadDeviceNameAndUserDataInput,                \
    LoadDeviceNameAndUserDataOutput)                                          \
  X(LoadDeviceNodeType, LoadDeviceNodeTypeInput, LoadDeviceNodeTypeOutput)    \
  X(LoadDeviceProduct, LoadDeviceProductInput, LoadDeviceProductOutput)       \
  X(LoadExpectFirmware, LoadExpectFirmwareInput, LoadExpectFirmwareOutput)    \
  X(LoadGatewayStatus, LoadGatewayStatusInput, LoadGatewayStatusOutput)       \
  X(LoadHeartbeat, LoadHeartbeatInput, LoadHeartbeatOutput)                   \
  X(LoadOrAssignDeviceSid, LoadOrAssignDeviceSidInput,                        \
    LoadOrAssignDeviceSidOutput)                                              \
  X(LoadProgress, LoadDeviceFirmwareProgressInput,                            \
    LoadDeviceFirmwareProgressOutput)                                         \
  X(LoadSidGroup, LoadSidGroupInput, LoadSidGroupOutput)                      \
  X(LoadSomeParams, LoadDeviceSomeParamsInput, LoadDeviceSomeParamsOutput)    \
  X(LoadSomeShadows, LoadDeviceSomeShadowsInput, LoadDeviceSomeShadowsOutput) \
  X(LoadSomeStatus, LoadSomeStatusInput, LoadSomeStatusOutput)                \
  X(LoadUpgradeStatus, LoadDeviceFirmwareUpgradeStatusInput,                  \
    LoadDeviceFirmwareUpgradeStatusOutput)                                    \
  X(MulticastDeviceService, MulticastDeviceServiceInput, Void)                \
  X(Query, QueryInput, QueryOutput)                                           \
  X(QueryBySid, QueryBySidInput, QueryBySidOutput)                            \
  X(QueryCacheUidBySid, QueryCacheUidBySidInput, QueryCacheUidBySidOutput)    \
  X(QueryExpectFirmware, QueryExpectFirmwareInput, QueryExpectFirmwareOutput) \
  X(QueryFirmware, QueryFirmwareInput, QueryDeviceFirmwareOutput)             \
  X(QueryLinks, QueryLinksInput, QueryLinksOutput)                            \
  X(QueryProduct, QueryProductInput, QueryProductOutput)                      \
  X(QuerySomeParams, QueryDeviceSomeParamsInput, QueryDeviceSomeParamsOutput) \
  X(QuerySomeShadows, QueryDeviceSomeShadowsInput,                            \
    QueryDeviceSomeShadowsOutput)                                             \
  X(QuerySyncProgress, QuerySyncProgressInput, QuerySyncProgressOutput)       \
  X(RegisterDevice, RegisterDeviceInput, Void)                                \
  X(Search, SearchDevicesInput, SearchDevicesOutput)                          \
  X(SearchLog, SearchDeviceLogInput, SearchDeviceLogOutput)                   \
  X(SearchSomeStatus, SearchSomeStatusInput, SearchSomeStatusOutput)          \
  X(Statistic, StatisticInput, StatisticDevicesOutput)                        \
  X(SyncParam, SyncDeviceParamInput, Void)                                    \
  X(Update, UpdateInput, Void)                                                \
  X(UpdateDesired, UpdateDeviceDesiredInput, Void)                            \
  X(UpdateDesiredFields, UpdateDeviceDesiredFieldsInput, Void)                \
  X(UpdateExpectFirmware, UpdateExpectFirmwareInput, Void)                    \
  X(UpdateFirmware, UpdateDeviceFirmwareInput, Void)                          \
  X(UpdateGatewayStatus, UpdateGatewayStatusInput, Void)                      \
  X(UpdateLinksForDevice, UpdateLinksForDeviceInput, Void)                    \
  X(UpdateOnline, UpdateOnlineInput, Void)                                    \
  X(UpdateParam, UpdateDeviceParamInput, Void)                                \
  X(UpdateParamFields, UpdateDeviceParamFieldsInput, Void)                    \
  X(UpdateReported, UpdateDeviceReportedInput, Void)                          \
  X(UpdateStatus, UpdateStatusInput, Void)                                    \
  X(UpdateUpgradeProgress, UpdateDeviceFirmwareUpgradeProgressInput, Void)    \
  X(UpdateWriteProgress, UpdateDeviceFirmwareWriteProgressInput, Void)        \
  X(UpgradeFirmware, UpgradeDeviceFirmwareInput, Void)                        \
  X(UpsetLinks, UpsetLinksInput, Void)

// X(name, input record, output record) for the operations that fill an output
// record passed by reference and return a Status, so that what they filled
// reaches the caller also when they return an error:
// - AsyncBatchInvokeService: the same service for a list of devices, without
//   waiting for replies; the output receives the request id of every device
//   the service was handed on for.
// - AsyncInvokeService: one device, without waiting; the output receives the
//   request id once the service messages went out, also when the
//   acknowledgements sent with them then fail.
// - Load: the device detail; when reading a part of it fails, the output
//   holds the record read so far.
#define VEK_IDEVICE_OUT_OPERATIONS(X)                            \
  X(AsyncBatchInvokeService, AsyncBatchInvokeDeviceServiceInput, \
    AsyncBatchInvokeDeviceServiceOutput)                         \
  X(AsyncInvokeService, AsyncInvokeDeviceServiceInput,           \
    AsyncInvokeDeviceServiceOutput)                              \
  X(Load, LoadInput, LoadOutput)

namespace vek {

class IDevice {
 public:
  virtual ~IDevice() = default;

#define VEK_IDEVICE_DECLARE(Op, In, Out)                 \
  virtual Result<iot::model::Out> Op(const Context& ctx, \
                                     const iot::model::In& in) = 0;
  VEK_IDEVICE_OPERATIONS(VEK_IDEVICE_DECLARE)
#undef VEK_IDEVICE_DECLARE

  // `out` is cleared first and holds what was filled also when an error is
  // returned.
#define VEK_IDEVICE_DECLARE_OUT(Op, In, Out)                      \
  virtual Status Op(const Context& ctx, const iot::model::In& in, \
                    iot::model::Out& out) = 0;
  VEK_IDEVICE_OUT_OPERATIONS(VEK_IDEVICE_DECLARE_OUT)
#undef VEK_IDEVICE_DECLARE_OUT
};

}  // namespace vek
