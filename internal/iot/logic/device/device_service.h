// sDevice: the device service. It overrides the operations that are built
// and leaves the others to DeviceBase (58).
//
// The registry front: registration on a device's first packet (afterwards
// one memory-store read per packet), display numbers, the model, product,
// name and record caches that keep the per-packet paths off the database,
// node type, device detail, search, query, statistics, rename, delete, the
// start-up data migration, and the parameter and shadow reads completed with
// the defaults of the device's kind. Online tracking, short ids, status
// reports, gateway choice, links and the device log are forwarded to their
// components.
//
// Parameter and shadow synchronisation (param_sync.cpp, shadow_sync.cpp):
// every write queues "<uid>_<name>" in a due-time set one second ahead
// (iot_device_param_sync, iot_device_shadow_sync; scores in Unix ms) before
// it touches the database, so a store failure stores nothing. The 1-s sweep
// CheckParamSync sends each due parameter once, as "Write" + name, to its
// device if online, and forgets it. CheckShadowSync sends each due, out of
// step shadow of an online device ("Write" + name with the desired
// document) and queues it again: 10 s for a relayed device, 5 s for a
// direct tag, 3 s for another direct device, 1 s after a send error, not
// again when the node type is unknown. Reported shadows reach the database
// through the write-behind worker (ReportedWriter), a thread started with
// the service and stopped by StopReportWriter or the destructor.
//
// Memory-store keys (%s the uid unless said):
//   iot_device_register_%s   1 = registration under way (1 s), 2 = registered
//   iot_device_name_%s       {"name", "userData"}: no expiry for a numbered
//                            device, else 1 to 10 s (random whole seconds)
//   iot_device_data-%s       the device record, 10 s
//   iot_number_group_%d_max_number-%s   the last number given in (kind,
//                            number group); no expiry
//
// "get lock failed" (kInternalError with that message) means another caller
// is registering the uid right now; the packet processor drops the packet.
//
// Thread-safe: the registration key is the only lock of a registration; the
// model and product caches are concurrent maps; the random source has its
// own mutex. No lock is held while calling the store or the database.
// Background tasks call back into the service: it must outlive them (the
// program's instance lives until the process ends).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/utils/map/sync_map.h"
#include "common/utils/wait/wait.h"
#include "internal/iot/consts/setting_keys.h"
#include "internal/iot/logic/device/device_base.h"
#include "internal/iot/logic/device/device_links.h"
#include "internal/iot/logic/device/device_log.h"
#include "internal/iot/logic/device/encrypt.h"
#include "internal/iot/logic/device/firmware.h"
#include "internal/iot/logic/device/gateway_choice.h"
#include "internal/iot/logic/device/online.h"
#include "internal/iot/logic/device/registrar.h"
#include "internal/iot/logic/device/reported_writer.h"
#include "internal/iot/logic/device/short_ids.h"
#include "internal/iot/logic/device/status_reports.h"
#include "internal/iot/logic/device/upgrade.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/iot/protocol/sender/sender.h"

namespace vek::iot::device {

inline constexpr char kGetLockFailed[] = "get lock failed";
inline constexpr char kDeleteOnlineDevice[] = "Unable to delete online device";
inline constexpr char kUpdateOnlineFailed[] = "update device online failed";
using consts::kTagDefaultParamKey;

// The built-in UWB radio configuration: the default of "GatewayUwbParam" and
// "TagUwbParam". Built once.
const Json& DefaultUwbParam();

// The stored document completed by the default: exactly the default's keys;
// a stored value that is missing or null takes the default, two objects
// merge recursively, two non-objects keep the stored value, and an object
// against a non-object takes the default.
Json CombineParams(const Json& stored, const Json& def);

using consts::kM6ZTagDefaultDeviceParamKey;
using consts::kTagDefaultDeviceParamKey;

// Hands messages for one device to the sender.
using SendFn =
    std::function<Status(const Context&, NodeType, const std::string&,
                         std::vector<sender::Message>)>;

// The desired document a shadow's report is measured against: for every key
// of `reported`, desired's value when desired has the key, else reported's
// (changed). Keys only desired has are left out (changed) when the report
// came after the server start, else kept. A desired that is not an object
// counts as empty. {merged, changed}.
struct CompatibleResult {
  Json merged;
  bool changed = false;
};
CompatibleResult CompatibleProps(const Json& desired, const Json& reported,
                                 bool reported_after_start);

// The collaborators of sDevice.
struct DeviceDeps {
  cache::Cache cache;
  const Clock& clock;
  std::shared_ptr<rdbms::Rdbms> rdbms;
  std::shared_ptr<StatusReports> status;
  std::shared_ptr<GatewayChoice> gateways;
  std::shared_ptr<DeviceLinks> links;
  std::shared_ptr<DeviceLog> log;
  // The firmware operations; null: they answer 58 as the base does.
  std::shared_ptr<FirmwareStore> firmware;
  uint32_t seed = std::random_device{}();  // of the name-cache expiry
  // Background row writes and period recomputations, and their waits.
  TaskRunner run = DefaultTaskRunner();
  DelayRunner after = DefaultDelayRunner();
  device_online::Topic topic = device_online::DefaultTopic();
  // Draws the random short-id slots; seeded from std::random_device when
  // none is given.
  std::optional<std::mt19937> sid_gen;
  // Where service invocation registers its per-request callbacks and the
  // retrying tasks their "task" acknowledgement callback, and whose
  // deleted-device callbacks a delete calls; must outlive the service. Null:
  // the process-wide registries (handler::Default()).
  handler::Callbacks* callbacks = nullptr;
  // The 1-second polls of BatchInvokeService; null sleeps the calling
  // thread.
  utils::Sleeper poll_sleep;
  // Parameter and shadow writes to the devices.
  SendFn send = &sender::Send;
  // The write-behind worker of reported shadows.
  ReportWriterOptions report_writer;
  // The pacing of firmware upgrades; null waits on `clock`.
  UpgradeSleeper upgrade_sleep;
};

// The deps with the state components built on the same store, clock and
// persistence, tasks on `run`.
DeviceDeps NewDeviceDeps(cache::Cache cache, const Clock& clock,
                         std::shared_ptr<rdbms::Rdbms> rdbms,
                         TaskRunner run = DefaultTaskRunner());

class sDevice : public DeviceBase {
 public:
  explicit sDevice(DeviceDeps deps);
  // Ends the firmware runs and stops the write-behind worker.
  ~sDevice() override;

  // Ends the write-behind worker after its write in progress; reported
  // shadows still waiting are not written. Then writes the status documents
  // still waiting for the status table. The orderly exit calls it before
  // the database closes. Idempotent.
  void StopReportWriter() {
    reports_->Stop();
    if (status_) status_->Close();
  }
  // Ends the firmware runs and waits for their tasks (a wait for an
  // acknowledgement ends at once); later runs are refused. The orderly exit
  // calls it while the sender, the broker and the database are still up.
  // Idempotent.
  void StopUpgrades() {
    if (upgrades_) upgrades_->Close();
  }
  // The write-behind queue of reported shadows (for tests and benchmarks).
  ReportedWriter& report_writer() { return *reports_; }
  // The firmware runs; null without a firmware store.
  FirmwareUpgrades* upgrades() { return upgrades_.get(); }

  // The start-up data migration, before the registry is loaded: links stored
  // with from_uid >= to_uid are deleted (a delete error is dropped, a
  // selection error returned); each device's last short id becomes its
  // number unless another device of its kind and number group holds that
  // number (then it keeps its number, logged at WARN), and every short id
  // returns to 0, in one transaction; product "Q51" becomes "Q52".
  Status InitData(const Context& ctx);

  // The device start-up, once before any other operation: every stored
  // device offline at now, stored desired shadows "null" made empty, the
  // data migration, then the registry of stored devices and the uid case
  // mode. Returns the first error.
  Status Init(const Context& ctx, const model::InitInput& in) override;

  // ---- online tracking (OnlineTracker) ----

  Status Heartbeat(const Context& ctx,
                   const model::HeartbeatInput& in) override;
  Result<model::LoadHeartbeatOutput> LoadHeartbeat(
      const Context& ctx, const model::LoadHeartbeatInput& in) override;
  Status CheckOnline(const Context& ctx,
                     const model::CheckOnlineInput& in) override;

  // ---- short ids (ShortIds) ----

  Result<model::LoadOrAssignDeviceSidOutput> LoadOrAssignDeviceSid(
      const Context& ctx, const model::LoadOrAssignDeviceSidInput& in) override;
  Result<model::LoadCacheSidOutput> LoadCacheSid(
      const Context& ctx, const model::LoadCacheSidInput& in) override;
  Result<model::LoadCacheUidBySidOutput> LoadCacheUidBySid(
      const Context& ctx, const model::LoadCacheUidBySidInput& in) override;
  Result<model::QueryCacheUidBySidOutput> QueryCacheUidBySid(
      const Context& ctx, const model::QueryCacheUidBySidInput& in) override;
  Result<model::LoadSidGroupOutput> LoadSidGroup(
      const Context& ctx, const model::LoadSidGroupInput& in) override;
  Result<model::QueryBySidOutput> QueryBySid(
      const Context& ctx, const model::QueryBySidInput& in) override;
  Status DeleteDeviceByOldSid(
      const Context& ctx, const model::DeleteDeviceByOldSidInput& in) override;

  // ---- registry ----

  // Errors: the store's, kGetLockFailed, the persistence's (not for a
  // queued registration: its row is written by the registrar, a failure
  // logged there, the lock left to expire).
  Status RegisterDevice(const Context& ctx,
                        const model::RegisterDeviceInput& in) override;
  // The registrar's batch: the rows, then their numbers, in one
  // transaction; then the registration keys. Errors: the persistence's.
  Status RegisterQueued(const Context& ctx,
                        const std::vector<model::RegisterDeviceInput>& batch);
  // The first uid whose key is taken ends the batch with success and writes
  // nothing.
  Status BatchRegisterDevice(
      const Context& ctx, const model::BatchRegisterDeviceInput& in) override;
  // A stored number is returned unchanged; a device not stored gets 0.
  Result<model::AssignNumberOutput> AssignNumber(
      const Context& ctx, const model::AssignNumberInput& in) override;
  Status Update(const Context& ctx, const model::UpdateInput& in) override;
  // kInternalError wrapping a persistence error; kUnknown (64) when going
  // online changed no row.
  Status UpdateOnline(const Context& ctx,
                      const model::UpdateOnlineInput& in) override;
  // UpdateOnline for many rows in one transaction (the online tracker's
  // batches): one status per row; a failed transaction fails every row.
  std::vector<Status> UpdateOnlineBatch(
      const Context& ctx, const std::vector<model::UpdateOnlineInput>& rows);
  // The detail with the online rule, built name and power, status, shadows
  // and parameters. No record and no error for a device not stored; no
  // record with the error when the row or the start time cannot be read.
  // When the status, shadows or parameters cannot be read, the error comes
  // with the record holding the parts read before (status before shadows
  // before parameters).
  Status Load(const Context& ctx, const model::LoadInput& in,
              model::LoadOutput& out) override;
  Result<model::LoadCacheDataOutput> LoadCacheData(
      const Context& ctx, const model::LoadCacheDataInput& in) override;
  Result<model::LoadDeviceModelOutput> LoadDeviceModel(
      const Context& ctx, const model::LoadDeviceModelInput& in) override;
  Result<model::LoadDeviceProductOutput> LoadDeviceProduct(
      const Context& ctx, const model::LoadDeviceProductInput& in) override;
  Result<model::LoadDeviceNodeTypeOutput> LoadDeviceNodeType(
      const Context& ctx, const model::LoadDeviceNodeTypeInput& in) override;
  Result<model::LoadDeviceNameAndUserDataOutput> LoadDeviceNameAndUserData(
      const Context& ctx,
      const model::LoadDeviceNameAndUserDataInput& in) override;
  // kInvalidOperation (55) for an online device; kInternalError wrapping a
  // store or persistence error. An unknown uid succeeds. Once the row is
  // gone the deleted-device callbacks run with the uid.
  Status DeleteDevice(const Context& ctx,
                      const model::DeleteDeviceInput& in) override;
  Result<model::SearchDevicesOutput> Search(
      const Context& ctx, const model::SearchDevicesInput& in) override;
  Result<model::QueryOutput> Query(const Context& ctx,
                                   const model::QueryInput& in) override;
  // kInternalError wrapping a read error.
  Result<model::StatisticDevicesOutput> Statistic(
      const Context& ctx, const model::StatisticInput& in) override;

  // ---- parameter and shadow reads ----

  Result<model::LoadDeviceSomeParamsOutput> LoadSomeParams(
      const Context& ctx, const model::LoadDeviceSomeParamsInput& in) override;
  Result<model::QueryDeviceSomeParamsOutput> QuerySomeParams(
      const Context& ctx, const model::QueryDeviceSomeParamsInput& in) override;
  Result<model::LoadDeviceSomeShadowsOutput> LoadSomeShadows(
      const Context& ctx, const model::LoadDeviceSomeShadowsInput& in) override;
  Result<model::QueryDeviceSomeShadowsOutput> QuerySomeShadows(
      const Context& ctx,
      const model::QueryDeviceSomeShadowsInput& in) override;

  // ---- parameter writes and synchronisation ----

  // Every writer queues its members (GT, now + 1 s) first and returns the
  // store's error without writing; then the persistence's error. Fields
  // that are neither an object nor null: kInvalidParameter.
  Status UpdateParam(const Context& ctx,
                     const model::UpdateDeviceParamInput& in) override;
  Status BatchUpdateParams(
      const Context& ctx,
      const model::BatchUpdateDeviceParamsInput& in) override;
  Status BatchUpdateSameParam(
      const Context& ctx,
      const model::BatchUpdateDeviceSameParamInput& in) override;
  // The loaded (default-completed) document with the top-level fields set.
  // A load error: kInternalError wrapping it.
  Status UpdateParamFields(
      const Context& ctx,
      const model::UpdateDeviceParamFieldsInput& in) override;
  // Defaults follow the kind of the first uid looked up, for all of them.
  Status BatchUpdateParamFields(
      const Context& ctx,
      const model::BatchUpdateDeviceParamFieldsInput& in) override;
  Status BatchUpdateSameParamFields(
      const Context& ctx,
      const model::BatchUpdateDeviceSameParamFieldsInput& in) override;
  // Queues the names at now + 1 s whatever their due time; stores nothing.
  Status SyncParam(const Context& ctx,
                   const model::SyncDeviceParamInput& in) override;
  Status DeleteSomeParams(
      const Context& ctx,
      const model::DeleteDeviceSomeParamsInput& in) override;
  // One sweep. Errors: the store's, the online search's (queue untouched),
  // and the last device's parameter load when that one failed.
  Status CheckParamSync(const Context& ctx,
                        const model::CheckParamSyncInput& in) override;

  // ---- shadows and synchronisation ----

  // Queues the shadow unless already queued (not "GatewayAddress") and
  // hands a report with members to the write-behind worker. A tag's
  // "TagDeviceParam" needs its product: kOperationFailed "device <uid> has
  // no product" (nothing queued or kept) without one.
  Status UpdateReported(const Context& ctx,
                        const model::UpdateDeviceReportedInput& in) override;
  Status UpdateDesired(const Context& ctx,
                       const model::UpdateDeviceDesiredInput& in) override;
  Status UpdateDesiredFields(
      const Context& ctx,
      const model::UpdateDeviceDesiredFieldsInput& in) override;
  Status BatchUpdateDesiredFields(
      const Context& ctx,
      const model::BatchUpdateDeviceDesiredFieldsInput& in) override;
  Status BatchUpdateSameDesiredFields(
      const Context& ctx,
      const model::BatchUpdateDeviceSameDesiredFieldsInput& in) override;
  Status BatchUpdateSameDesired(
      const Context& ctx,
      const model::BatchUpdateDeviceSameDesiredInput& in) override;
  Status BatchUpdateDesires(
      const Context& ctx,
      const model::BatchUpdateDeviceDesiresInput& in) override;
  Status DeleteSomeShadows(
      const Context& ctx,
      const model::DeleteDeviceSomeShadowsInput& in) override;
  // Makes every out-of-step shadow of the uid (but "GatewayAddress") due now.
  Status FireShadowSync(const Context& ctx,
                        const model::FireShadowSyncInput& in) override;
  // One sweep. Errors: the store's (a re-queue failure ends the sweep at
  // once), the search's, the dirty query's; failed sends are retried after
  // 1 s and reported together as kInternalError "uid <u>, name <n>, err =
  // <e>|...".
  Status CheckShadowSync(const Context& ctx,
                         const model::CheckShadowSyncInput& in) override;
  Result<model::QuerySyncProgressOutput> QuerySyncProgress(
      const Context& ctx, const model::QuerySyncProgressInput& in) override;

  // ---- forwarded to the state components ----

  Status UpdateStatus(const Context& ctx,
                      const model::UpdateStatusInput& in) override;
  Result<model::LoadCacheSomeStatusOutput> LoadCacheSomeStatus(
      const Context& ctx, const model::LoadCacheSomeStatusInput& in) override;
  Result<model::LoadSomeStatusOutput> LoadSomeStatus(
      const Context& ctx, const model::LoadSomeStatusInput& in) override;
  Result<model::SearchSomeStatusOutput> SearchSomeStatus(
      const Context& ctx, const model::SearchSomeStatusInput& in) override;
  Result<model::QueryProductOutput> QueryProduct(
      const Context& ctx, const model::QueryProductInput& in) override;
  Status UpdateGatewayStatus(
      const Context& ctx, const model::UpdateGatewayStatusInput& in) override;
  Result<model::LoadGatewayStatusOutput> LoadGatewayStatus(
      const Context& ctx, const model::LoadGatewayStatusInput& in) override;
  Result<model::QueryLinksOutput> QueryLinks(
      const Context& ctx, const model::QueryLinksInput& in) override;
  Status UpsetLinks(const Context& ctx,
                    const model::UpsetLinksInput& in) override;
  Status UpdateLinksForDevice(
      const Context& ctx, const model::UpdateLinksForDeviceInput& in) override;
  Status DeleteAndAddLinks(const Context& ctx,
                           const model::DeleteAndAddLinksInput& in) override;
  Status DeleteLinks(const Context& ctx,
                     const model::DeleteLinksInput& in) override;
  Status AddLog(const Context& ctx,
                const model::AddDeviceLogInput& in) override;
  Result<model::SearchDeviceLogOutput> SearchLog(
      const Context& ctx, const model::SearchDeviceLogInput& in) override;
  Status DeleteExpiredLog(const Context& ctx,
                          const model::DeleteExpiredLogInput& in) override;
  Status AddFirmware(const Context& ctx,
                     const model::AddDeviceFirmwareInput& in) override;
  Result<model::QueryDeviceFirmwareOutput> QueryFirmware(
      const Context& ctx, const model::QueryFirmwareInput& in) override;
  Status UpdateFirmware(const Context& ctx,
                        const model::UpdateDeviceFirmwareInput& in) override;
  Status UpdateExpectFirmware(
      const Context& ctx, const model::UpdateExpectFirmwareInput& in) override;
  Result<model::QueryExpectFirmwareOutput> QueryExpectFirmware(
      const Context& ctx, const model::QueryExpectFirmwareInput& in) override;
  Result<model::LoadExpectFirmwareOutput> LoadExpectFirmware(
      const Context& ctx, const model::LoadExpectFirmwareInput& in) override;

  // ---- service invocation (invoke.cpp) ----
  //
  // A service X is answered by the acknowledgement X + "Ack", which is also
  // the request id; a synchronous call waits under the per-request key uid +
  // X + "Ack". The sender gets node type 0 (it looks the node type up).

  // Errors: kInvalidParameter "reqId is empty" for an "Ack" (main or in
  // OtherNames) without "reqId" (nothing sent); kOperationFailed wrapping
  // the sender's refusal of the service messages (no request id); of the
  // acknowledgements, kOperationFailed with the request id of the service
  // messages, which went out, in `out`. The request id is empty when only
  // acknowledgements were sent.
  Status AsyncInvokeService(
      const Context& ctx, const model::AsyncInvokeDeviceServiceInput& in,
      model::AsyncInvokeDeviceServiceOutput& out) override;
  // Sends the service (and OtherNames, an "Ack" among them as an ordinary
  // message) and waits up to Timeout seconds on the steady clock for the
  // acknowledgement. Errors: kInternalError wrapping the sender's refusal;
  // kOperationTimeout without an acknowledgement in time, at once after the
  // send for a time-out of 0 or less. Two overlapping calls of one service
  // on one device share the key (the later registration wins, so the
  // earlier call can only time out): intended.
  Status InvokeService(const Context& ctx,
                       const model::InvokeDeviceServiceInput& in) override;
  // InvokeService waiting on this service's clock until the acknowledgement
  // or `wake` (a flag of this one call, which the acknowledgement raises
  // too). Errors: as InvokeService; kOperationTimeout also when `wake` was
  // raised without an acknowledgement.
  Status InvokeServiceUntil(const Context& ctx,
                            const model::InvokeDeviceServiceInput& in,
                            std::shared_ptr<StopFlag> wake);
  // Every uid gets the request id also when its send failed; "Ack" sends
  // acknowledgements only and returns no request ids. Errors:
  // kInvalidParameter "reqId is empty"; kInternalError with the failures
  // "uid <u>, err = <error>" joined by "|".
  Status AsyncBatchInvokeService(
      const Context& ctx, const model::AsyncBatchInvokeDeviceServiceInput& in,
      model::AsyncBatchInvokeDeviceServiceOutput& out) override;
  // Per-device services waited for as one: TryCount resend passes, each
  // followed by up to clamp(Timeout, 1, 60) one-second polls, then a wait of
  // Timeout seconds. Any acknowledgement counts (one device answering twice
  // counts twice, and a pass resends to devices that already answered):
  // intended. TryInterval is not used. Errors: kInternalError with the send
  // failures joined; kOperationTimeout.
  Status BatchInvokeService(
      const Context& ctx,
      const model::BatchInvokeDeviceServiceInput& in) override;
  // One message through every online gateway of GatewayDeviceType (only
  // those of GatewayUids when it is not empty). Errors: kNotSupported for
  // "Ack"; kInternalError wrapping a search error; kInvalidOperation
  // "gateway not exist"; else the sender's result.
  Status MulticastDeviceService(
      const Context& ctx,
      const model::MulticastDeviceServiceInput& in) override;

  // ---- retrying tasks (task.cpp) ----
  //
  // Memory-store keys:
  //   iot_device_task                  sorted set: task key -> due Unix second
  //   iot_device_task_data_<task key>  TaskData, RetryInterval x 5 s
  // Task key: uid + "-" + service name + "Ack"; one task per (uid, service).

  // Queues the task (the first call registers the "task" acknowledgement
  // callback); a pending task of the same key is left as it is. Errors: the
  // store's, of the first insertion.
  Status AddTask(const Context& ctx,
                 const model::AddDeviceTaskInput& in) override;
  // One sweep: sends the due tasks of online devices, re-queues those below
  // their limit, removes the rest of the due range. A device is online when
  // its row says so or the online tracker holds it online (its row may lag
  // behind the announcement). When no device with due tasks is online every
  // due task stays for the next sweep; when one is, the due tasks of the
  // offline ones are dropped: intended. Errors: the
  // store's range read, the device search, else the last send's result.
  Status CheckTasks(const Context& ctx,
                    const model::CheckTasksInput& in) override;

  // ---- firmware upgrades (FirmwareUpgrades; 58 without a firmware store) ----

  Status UpgradeFirmware(const Context& ctx,
                         const model::UpgradeDeviceFirmwareInput& in) override;
  Status CheckFirmware(const Context& ctx,
                       const model::CheckDeviceFirmwareInput& in) override;
  Status UpdateUpgradeProgress(
      const Context& ctx,
      const model::UpdateDeviceFirmwareUpgradeProgressInput& in) override;
  Status UpdateWriteProgress(
      const Context& ctx,
      const model::UpdateDeviceFirmwareWriteProgressInput& in) override;
  Result<model::LoadDeviceFirmwareUpgradeStatusOutput> LoadUpgradeStatus(
      const Context& ctx,
      const model::LoadDeviceFirmwareUpgradeStatusInput& in) override;
  Result<model::LoadDeviceFirmwareProgressOutput> LoadProgress(
      const Context& ctx,
      const model::LoadDeviceFirmwareProgressInput& in) override;

  // ---- the radio key rollout (EncryptRollout; not operations of IDevice,
  // and no route reaches them) ----

  Status StartEncrypt(const Context& ctx, const StartDeviceEncryptInput& in);
  Status StopEncrypt(const Context& ctx);
  Status EncryptStatus(const Context& ctx, device::EncryptStatus& out);

  // The firmware store of the upgrade runs (images, the service client);
  // null when none was given.
  const std::shared_ptr<FirmwareStore>& firmware() const { return firmware_; }

 private:
  // The defaults of a device model: parameter name → document. Names given:
  // only those. Errors: the settings' or the table's read error.
  Result<std::map<std::string, Json>> DefaultParams(
      const Context& ctx, const DeviceModel& model,
      const std::vector<std::string>& names);
  // The rows completed with the defaults for every uid asked or holding a
  // row.
  Result<std::vector<model::DeviceParam>> WithDefaults(
      const Context& ctx, const DeviceModel& model,
      const std::vector<std::string>& uids,
      const std::vector<std::string>& names,
      std::vector<model::DeviceParam> rows);
  // The tag's default "TagParam": the setting's value when it is an object;
  // none otherwise (logged at WARN once).
  Result<std::optional<Json>> TagDefaultParam(const Context& ctx);
  // The pseudo-device's stored "GatewayUwbParam", when a row with an object
  // document exists.
  Result<std::optional<Json>> StoredGatewayUwbParam(const Context& ctx);
  // Applies the display name and power to a record read from the table.
  void Present(model::Device& d) const;
  // The default desired document of a reported shadow, if any (a tag's
  // "TagDeviceParam" only).
  Result<std::optional<Json>> DefaultDesired(const Context& ctx,
                                             const std::string& uid,
                                             DeviceType kind,
                                             const std::string& name);
  // Every device matching uids (when given) and kind (when not 0), online
  // or not, without paging.
  Result<std::vector<model::Device>> SearchAll(
      const Context& ctx, const std::vector<std::string>& uids, DeviceType kind,
      std::optional<bool> online = std::nullopt);
  // The uids among `uids` that name no stored device; none when the
  // look-up fails (logged at WARN naming `sweep`).
  std::optional<std::unordered_set<std::string>> UnstoredUids(
      const Context& ctx, const std::vector<std::string>& uids,
      std::string_view sweep);
  // Logs at WARN, in one line, the due members of the parameter sweep
  // (`due`, naming `uids`) whose device is not stored; `online` the online
  // devices found among `uids`.
  void WarnUnstored(const Context& ctx, const std::vector<std::string>& due,
                    const std::vector<std::string>& uids,
                    const std::vector<model::Device>& online);
  // Logs at WARN, in one line, the due members of the shadow sweep that
  // name a device or a shadow that is not stored (the sweep drops them with
  // the rest of the due range): `due` the due (uid, name) pairs, `online`
  // the online devices among them, `dirty` the out-of-step rows found. A
  // failing look-up is logged instead.
  void WarnOrphans(const Context& ctx,
                   const std::set<std::pair<std::string, std::string>>& due,
                   const std::map<std::string, DeviceType>& online,
                   const std::vector<ddl::DeviceShadow>& dirty);
  // Queues the members (GT, now + 1 s).
  Status QueueParams(const Context& ctx,
                     const std::vector<std::string>& members);
  Status QueueShadows(const Context& ctx,
                      const std::vector<std::string>& members);
  // Records of `name` for the uids: the found record with `fields` set (or
  // made of them when empty), else {uid, name, fields}.
  static std::vector<model::DeviceParam> MergeFields(
      const std::vector<model::DeviceParam>& found,
      const std::map<std::string, Json>& fields_by_uid,
      const std::vector<std::string>& order, const std::string& name);
  std::chrono::seconds RandomNameExpiry();
  std::unique_ptr<FirmwareUpgrades> NewUpgrades(UpgradeSleeper sleep);
  // The online devices among `uids` (every one when empty) of `kind` (any
  // when kNone), uid only.
  Result<std::vector<model::Device>> OnlineUids(
      const Context& ctx, const std::vector<std::string>& uids,
      DeviceType kind);

  cache::Cache cache_;
  const Clock& clock_;
  std::shared_ptr<rdbms::Rdbms> rdbms_;
  std::shared_ptr<StatusReports> status_;
  std::shared_ptr<GatewayChoice> gateways_;
  std::shared_ptr<DeviceLinks> links_;
  std::shared_ptr<DeviceLog> log_;
  std::shared_ptr<FirmwareStore> firmware_;
  OnlineTracker online_;
  ShortIds sids_;
  // The batches of new devices handed in on the packet road.
  std::unique_ptr<Registrar> registrar_;

  Map<std::string, DeviceModel> model_cache_;
  Map<std::string, std::string> product_cache_;

  handler::Callbacks& callbacks_;
  utils::Sleeper poll_sleep_;
  std::once_flag task_callback_registered_;

  std::mutex rand_mu_;
  std::mt19937 rand_;  // guarded by rand_mu_
  std::once_flag tag_default_warned_;

  SendFn send_;
  // Built when a firmware store is given; its tasks call the members above.
  std::unique_ptr<FirmwareUpgrades> upgrades_;
  // Its task calls the members above through IDevice.
  std::unique_ptr<EncryptRollout> encrypt_;
  // Last member: its worker writes through rdbms_ and stops first.
  std::unique_ptr<ReportedWriter> reports_;
};

}  // namespace vek::iot::device
