/*
 * Builds the device service from its components and passes calls on to them. Control runs both
 * ways: an operation goes down to a component, and the components' background work comes back
 * through callbacks into this object to write rows or look devices up. The components share one
 * memory store, one clock and one persistence layer. Firmware and upgrade operations need a
 * firmware store and otherwise go to DeviceBase. Init prepares the stored data before any other
 * operation, and the destructor ends the background writers while the members they call still
 * exist.
 */
#include "internal/iot/logic/device/device_service.h"

#include "internal/iot/dao/columns.h"
#include "utility/options/options.h"

namespace vek::iot::device {

// The result holds a reference to `clock`, not a copy, so the clock must outlive both the deps and
// the service built from them. The firmware store starts as null; a caller who wants firmware
// operations sets that field before handing the deps to sDevice, because the constructor decides
// once whether upgrades exist.
DeviceDeps NewDeviceDeps(cache::Cache cache, const Clock& clock,
                         std::shared_ptr<rdbms::Rdbms> rdbms, TaskRunner run) {
  // Designated initializers must keep the declaration order of DeviceDeps. `cache`, `rdbms` and
  // `run` are copied rather than moved, since several components take the same ones.
  return DeviceDeps{
      .cache = cache,
      .clock = clock,
      .rdbms = rdbms,
      .status = std::make_shared<StatusReports>(cache, clock, rdbms, run),
      .gateways = std::make_shared<GatewayChoice>(cache, clock),
      .links = std::make_shared<DeviceLinks>(rdbms),
      .log = std::make_shared<DeviceLog>(rdbms, clock),
      .firmware = nullptr,
      .seed = std::random_device{}(),
      .run = run,
      .after = DefaultDelayRunner(),
      .topic = device_online::DefaultTopic(),
      .sid_gen = std::nullopt,
      .callbacks = nullptr,
      .poll_sleep = nullptr,
      .send = &sender::Send,
      .report_writer = {},
      .upgrade_sleep = nullptr,
  };
}

sDevice::sDevice(DeviceDeps deps)
    : cache_(std::move(deps.cache)),
      clock_(deps.clock),
      rdbms_(std::move(deps.rdbms)),
      status_(std::move(deps.status)),
      gateways_(std::move(deps.gateways)),
      links_(std::move(deps.links)),
      log_(std::move(deps.log)),
      firmware_(std::move(deps.firmware)),
      online_(OnlineDeps{
          .cache = cache_,
          .clock = clock_,
          .topic = std::move(deps.topic),
          .update_online =
              [this](const Context& ctx, const model::UpdateOnlineInput& in) {
                return UpdateOnline(ctx, in);
              },
          .update_online_batch =
              [this](const Context& ctx,
                     const std::vector<model::UpdateOnlineInput>& rows) {
                // Answers with one status per row, in contrast to the registrar's callback below,
                // which gives a single status for its whole batch.
                return UpdateOnlineBatch(ctx, rows);
              },
          .load_params =
              [this](const Context& ctx,
                     const model::LoadDeviceSomeParamsInput& in) {
                return LoadSomeParams(ctx, in);
              },
          .run = deps.run,
          .after = deps.after,
      }),
      sids_(cache_, std::make_shared<RdbmsShortIdRows>(rdbms_), deps.run,
            deps.after, deps.sid_gen),
      registrar_(std::make_unique<Registrar>(
          [this](const Context& ctx,
                 const std::vector<model::RegisterDeviceInput>& batch) {
            return RegisterQueued(ctx, batch);
          },
          deps.run, clock_)),
      callbacks_(deps.callbacks ? *deps.callbacks : handler::Default()),
      poll_sleep_(std::move(deps.poll_sleep)),
      rand_(deps.seed),
      send_(std::move(deps.send)),
      reports_(std::make_unique<ReportedWriter>(
          clock_,
          [rdbms = rdbms_](const Context& ctx,
                           const std::vector<model::DeviceShadow>& batch) {
            // Captures its own shared pointer to the persistence layer instead of `this`, so the
            // write does not depend on the state of the service object.
            return rdbms->UpdateDeviceReported(ctx, batch);
          },
          deps.report_writer)) {
  // Built in the body because NewUpgrades reads members set above, among them send_ and
  // callbacks_. Without a firmware store upgrades_ stays null, and that null is what the upgrade
  // operations test before falling back to DeviceBase.
  if (firmware_) upgrades_ = NewUpgrades(std::move(deps.upgrade_sleep));
  // Built whether or not there is a firmware store, so the three rollout operations below use
  // encrypt_ without a null check.
  encrypt_ = std::make_unique<EncryptRollout>(
      EncryptDeps{cache_, clock_, *this, callbacks_});
  // Started last, so the worker thread begins only when the rest of the service is built.
  reports_->Start();
}

Status sDevice::StartEncrypt(const Context& ctx,
                             const StartDeviceEncryptInput& in) {
  return encrypt_->Start(ctx, in);
}

Status sDevice::StopEncrypt(const Context& ctx) { return encrypt_->Stop(ctx); }

// The type is written device::EncryptStatus because inside the class the plain name EncryptStatus
// means this method.
Status sDevice::EncryptStatus(const Context& ctx, device::EncryptStatus& out) {
  return encrypt_->Read(ctx, out);
}

sDevice::~sDevice() {
  // The row writers' batches call this object: none runs from here on (the
  // online rows first: their batches write waiting registrations).
  online_.StopRowWrites();
  registrar_->Close();
  // The upgrade tasks call back into this object for node types, online devices and service calls,
  // so they must end before the members are destroyed. StopUpgrades may have closed them already.
  if (upgrades_) upgrades_->Close();
  reports_->Stop();
}

// Requires a non-null firmware_, since the firmware callbacks use it unchecked; the constructor
// calls this only in that case. The callbacks for firmware and database reads hold their own
// shared pointers, while the others capture `this` and so are valid only as long as the service.
std::unique_ptr<FirmwareUpgrades> sDevice::NewUpgrades(UpgradeSleeper sleep) {
  UpgradeEnv env{
      .cache = cache_,
      .clock = clock_,
      .sleep = std::move(sleep),
      .send = send_,
      .get_firmware =
          [fw = firmware_](const Context& ctx, DeviceType kind,
                           const std::string& series,
                           const std::string& version) {
            return fw->GetFirmware(ctx, kind, series, version);
          },
      .query_upgrade_devices =
          [rdbms = rdbms_](const Context& ctx, DeviceType kind,
                           const std::string& series,
                           const std::string& not_version) {
            return rdbms->QueryUpgradeDevice(ctx, kind, series, not_version);
          },
      .node_type = [this](const Context& ctx,
                          const std::string& uid) -> Result<NodeType> {
        ASSIGN_OR_RETURN(model::LoadDeviceNodeTypeOutput out,
                         LoadDeviceNodeType(ctx, {uid}));
        return out.NodeType;
      },
      .online_uids = [this](const Context& ctx, DeviceType kind)
          -> Result<std::vector<std::string>> {
        // The empty uid list asks for every online device of the kind, not for none.
        ASSIGN_OR_RETURN(std::vector<model::Device> devices,
                         OnlineUids(ctx, {}, kind));
        std::vector<std::string> uids;
        for (const model::Device& d : devices) uids.push_back(d.Uid);
        return uids;
      },
      .expected_firmwares = [fw = firmware_](const Context& ctx)
          -> Result<std::vector<model::FirmwareVersion>> {
        ASSIGN_OR_RETURN(model::QueryExpectFirmwareOutput out,
                         fw->QueryExpectFirmware(ctx, {DeviceType::kNone}));
        // The explicit move is needed to avoid a copy: a member of a local variable is not moved
        // implicitly on return.
        return std::move(out.Versions);
      },
      .expected_firmware =
          [fw = firmware_](const Context& ctx, DeviceType kind,
                           const std::string& series) -> Result<std::string> {
        ASSIGN_OR_RETURN(model::LoadExpectFirmwareOutput out,
                         fw->LoadExpectFirmware(ctx, {kind, series}));
        return std::move(out.Version);
      },
      .test_mode = &options::GetFirmwareTest,
      .send_group = &sender::Multicast,
      .async_invoke =
          [this](const Context& ctx,
                 const model::AsyncInvokeDeviceServiceInput& in) -> Status {
        // The request id in `out` is dropped; the upgrade run learns only the status.
        model::AsyncInvokeDeviceServiceOutput out;
        return AsyncInvokeService(ctx, in, out);
      },
      .invoke =
          [this](const Context& ctx, const model::InvokeDeviceServiceInput& in,
                 std::shared_ptr<StopFlag> wake) {
            // Raising `wake` ends the wait before the time-out, which then reads as
            // kOperationTimeout, the same as a missing acknowledgement.
            return InvokeServiceUntil(ctx, in, std::move(wake));
          },
      .callbacks = &callbacks_,
      .direct = nullptr,
      .direct_auto = nullptr,
      .multicast = nullptr,
      .soft_gateway_anchors = nullptr,
      .soft_gateway_tags = nullptr,
  };
  return std::make_unique<FirmwareUpgrades>(std::move(env));
}

// The qualified DeviceBase::Op call bypasses virtual dispatch; a plain Op call would come back to
// this override and recurse without end. The header declares the Void operations as returning
// Status, so Result<model::Void> has to be that same type for these definitions to match.
#define VEK_FORWARD_UPGRADE(Op, In, Out)                                    \
  Result<model::Out> sDevice::Op(const Context& ctx, const model::In& in) { \
    if (!upgrades_) return DeviceBase::Op(ctx, in);                         \
    return upgrades_->Op(ctx, in);                                          \
  }
VEK_FORWARD_UPGRADE(UpgradeFirmware, UpgradeDeviceFirmwareInput, Void)
VEK_FORWARD_UPGRADE(CheckFirmware, CheckDeviceFirmwareInput, Void)
VEK_FORWARD_UPGRADE(UpdateUpgradeProgress,
                    UpdateDeviceFirmwareUpgradeProgressInput, Void)
VEK_FORWARD_UPGRADE(UpdateWriteProgress, UpdateDeviceFirmwareWriteProgressInput,
                    Void)
VEK_FORWARD_UPGRADE(LoadUpgradeStatus, LoadDeviceFirmwareUpgradeStatusInput,
                    LoadDeviceFirmwareUpgradeStatusOutput)
#undef VEK_FORWARD_UPGRADE

Result<model::LoadDeviceFirmwareProgressOutput> sDevice::LoadProgress(
    const Context& ctx, const model::LoadDeviceFirmwareProgressInput& in) {
  // Written out because the component fills an output parameter and returns a Status, which the
  // macro does not fit. On an error only the status is returned, and anything already put in `out`
  // is lost.
  if (!upgrades_) return DeviceBase::LoadProgress(ctx, in);
  model::LoadDeviceFirmwareProgressOutput out;
  RETURN_IF_ERROR(upgrades_->LoadProgress(ctx, in, out));
  return out;
}

Status sDevice::Init(const Context& ctx, const model::InitInput&) {
  constexpr dao::DeviceColumns kDev;
  constexpr dao::DeviceShadowColumns kShadow;
  const rdbms::Daos& daos = rdbms_->daos();
  // Whole Unix seconds, rounded down: 1999 ms gives 1.
  const int64_t now = clock_.NowMs() / 1000;
  // Besides the rows marked online, this catches offline rows whose online time is not before now,
  // for instance after the clock was set back. With now = 100, an offline row at 130 is brought
  // back to 100, while one at 90 keeps its time.
  RETURN_IF_ERROR(daos.device.Ctx(ctx)
                      .Where(dao::Cond::IsTrue(kDev.Online)
                                 .Or(dao::Cond::Ge(kDev.OnlineTime, now)))
                      .Update({{std::string(kDev.Online), int64_t{0}},
                               {std::string(kDev.OnlineTime), now}}));
  // Matches the four-letter text "null", not an SQL NULL, and stores an empty string in its place.
  RETURN_IF_ERROR(
      daos.shadow.Ctx(ctx)
          .Where(dao::Cond::Eq(kShadow.Desired, std::string("null")))
          .Update({{std::string(kShadow.Desired), std::string()}}));
  // Comes before the registry load, so that the registry is read from rows already migrated. A
  // failure here returns without loading it.
  RETURN_IF_ERROR(InitData(ctx));
  return rdbms_->InitRegisterDevice(ctx);
}

// ---- forwarded to the state components ----

#define VEK_FORWARD(Op, In, Out, component)                                 \
  Result<model::Out> sDevice::Op(const Context& ctx, const model::In& in) { \
    return component->Op(ctx, in);                                          \
  }
// `component` is pasted in front of `->` as it stands. The parentheses around &online_ and &sids_
// are therefore required: `->` binds tighter than `&`, so without them the arrow would apply to
// the object itself. The shared pointers status_, gateways_, links_ and log_ go in directly and
// are not checked, so DeviceDeps must supply all four.
VEK_FORWARD(Heartbeat, HeartbeatInput, Void, (&online_))
VEK_FORWARD(LoadHeartbeat, LoadHeartbeatInput, LoadHeartbeatOutput, (&online_))
VEK_FORWARD(CheckOnline, CheckOnlineInput, Void, (&online_))
VEK_FORWARD(LoadOrAssignDeviceSid, LoadOrAssignDeviceSidInput,
            LoadOrAssignDeviceSidOutput, (&sids_))
VEK_FORWARD(LoadCacheSid, LoadCacheSidInput, LoadCacheSidOutput, (&sids_))
VEK_FORWARD(LoadCacheUidBySid, LoadCacheUidBySidInput, LoadCacheUidBySidOutput,
            (&sids_))
VEK_FORWARD(QueryCacheUidBySid, QueryCacheUidBySidInput,
            QueryCacheUidBySidOutput, (&sids_))
VEK_FORWARD(LoadSidGroup, LoadSidGroupInput, LoadSidGroupOutput, (&sids_))
VEK_FORWARD(QueryBySid, QueryBySidInput, QueryBySidOutput, (&sids_))
VEK_FORWARD(DeleteDeviceByOldSid, DeleteDeviceByOldSidInput, Void, (&sids_))
VEK_FORWARD(UpdateStatus, UpdateStatusInput, Void, status_)
VEK_FORWARD(LoadCacheSomeStatus, LoadCacheSomeStatusInput,
            LoadCacheSomeStatusOutput, status_)
VEK_FORWARD(LoadSomeStatus, LoadSomeStatusInput, LoadSomeStatusOutput, status_)
VEK_FORWARD(SearchSomeStatus, SearchSomeStatusInput, SearchSomeStatusOutput,
            status_)
VEK_FORWARD(QueryProduct, QueryProductInput, QueryProductOutput, status_)
VEK_FORWARD(UpdateGatewayStatus, UpdateGatewayStatusInput, Void, gateways_)
VEK_FORWARD(LoadGatewayStatus, LoadGatewayStatusInput, LoadGatewayStatusOutput,
            gateways_)
VEK_FORWARD(QueryLinks, QueryLinksInput, QueryLinksOutput, links_)
VEK_FORWARD(UpsetLinks, UpsetLinksInput, Void, links_)
VEK_FORWARD(UpdateLinksForDevice, UpdateLinksForDeviceInput, Void, links_)
VEK_FORWARD(DeleteAndAddLinks, DeleteAndAddLinksInput, Void, links_)
VEK_FORWARD(DeleteLinks, DeleteLinksInput, Void, links_)
VEK_FORWARD(AddLog, AddDeviceLogInput, Void, log_)
VEK_FORWARD(SearchLog, SearchDeviceLogInput, SearchDeviceLogOutput, log_)
VEK_FORWARD(DeleteExpiredLog, DeleteExpiredLogInput, Void, log_)
#undef VEK_FORWARD

#define VEK_FORWARD_FIRMWARE(Op, In, Out)                                   \
  Result<model::Out> sDevice::Op(const Context& ctx, const model::In& in) { \
    if (!firmware_) return DeviceBase::Op(ctx, in);                         \
    return firmware_->Op(ctx, in);                                          \
  }
VEK_FORWARD_FIRMWARE(AddFirmware, AddDeviceFirmwareInput, Void)
VEK_FORWARD_FIRMWARE(QueryFirmware, QueryFirmwareInput,
                     QueryDeviceFirmwareOutput)
VEK_FORWARD_FIRMWARE(UpdateFirmware, UpdateDeviceFirmwareInput, Void)
VEK_FORWARD_FIRMWARE(UpdateExpectFirmware, UpdateExpectFirmwareInput, Void)
VEK_FORWARD_FIRMWARE(QueryExpectFirmware, QueryExpectFirmwareInput,
                     QueryExpectFirmwareOutput)
VEK_FORWARD_FIRMWARE(LoadExpectFirmware, LoadExpectFirmwareInput,
                     LoadExpectFirmwareOutput)
#undef VEK_FORWARD_FIRMWARE

}  // namespace vek::iot::device
