/*
 * Creates the service implementations and registers them for the rest of the process, returning
 * the ones the start-up drives itself. The shared database connection is obtained first, and its
 * failure ends the function before anything is registered. Later services are built from earlier
 * objects: the monitor goes into the system service, and the settings object into both the device
 * service and its firmware store. The helpers connect the location and node services to the hub,
 * the protocol handler and the child process through functions, which run when those services call
 * them, not during registration.
 */
#include "internal/cmd/wiring.h"

#include <filesystem>

#include "common/cache/cache.h"
#include "common/config/config.h"
#include "common/db/node.h"
#include "internal/cmd/companion/cmd.h"
#include "internal/cmd/startup/port.h"
#include "internal/iot/logic/device/firmware_client.h"
#include "internal/iot/logic/device_cnt/device_cnt.h"
#include "internal/iot/logic/device_reqId/device_req_id.h"
#include "internal/iot/logic/nodes/nodes.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/open_api/logic/push.h"
#include "internal/service/services.h"
#include "internal/system/monitor/resource_monitor.h"
#include "internal/user/logic/user.h"
#include "utility/options/options.h"

namespace vek::cmd {

namespace {

std::shared_ptr<location::sLocation> NewLocationService(
    std::shared_ptr<db::Connection> conn, std::shared_ptr<ws::Hub> hub) {
  location::LocationOptions opts;
  // The function keeps its own share of the hub, so the hub lives at least as long as the location
  // service's options.
  opts.frames = [hub = std::move(hub)](std::string frame) {
    hub->SendTextMessageForAll(std::move(frame));
  };
  // Default() is looked up on each call, so the location service holds no reference to the
  // handler.
  opts.register_callback = [](const Context& c, std::string key,
                              location::EventCallback cb) {
    iot::handler::Default().RegisterCallback(c, std::move(key), std::move(cb));
  };
  opts.remove_callback = [](const std::string& key) {
    (void)iot::handler::Default().RemoveCallback(key);
  };
  return std::make_shared<location::sLocation>(
      std::move(conn), std::make_shared<location::AnchorDiagStore>(),
      DefaultClock(), std::move(opts));
}

// The recorder as a registered child of the console.
class CmdRecorder final : public iot::nodes::Recorder {
 public:
  explicit CmdRecorder(companion::CmdPtr cmd) : cmd_(std::move(cmd)) {}
  pid_t Pid() const override { return cmd_->Pid(); }
  // The interface returns nothing, so an error from closing the child process is dropped here.
  void Close() override { (void)cmd_->Close(); }

 private:
  companion::CmdPtr cmd_;
};

// The node service with the bundled recorder of the bin directory.
std::shared_ptr<iot::nodes::sNodes> NewNodesService() {
  iot::nodes::NodesDeps deps{cache::Default(), DefaultClock()};
  // Runs when the node service starts a recorder. If the launch fails, the error goes back to the
  // caller and no CmdRecorder is made.
  deps.start_recorder = [](const Context& c,
                           const std::vector<std::string>& args)
      -> Result<std::shared_ptr<iot::nodes::Recorder>> {
    // For a bin directory /srv/bin and a key K this gives /srv/bin/K.exe; the suffix is the same
    // on every platform.
    const std::string bin = (std::filesystem::path(options::GetBinPath(c)) /
                             (std::string(iot::nodes::kRecorderKey) + ".exe"))
                                .string();
    ASSIGN_OR_RETURN(
        companion::CmdPtr cmd,
        companion::KillAndExec(c, iot::nodes::kRecorderKey, bin, true, args));
    return std::make_shared<CmdRecorder>(std::move(cmd));
  };
  return std::make_shared<iot::nodes::sNodes>(std::move(deps));
}

}  // namespace

Result<Services> RegisterServices(const Context& ctx,
                                  std::shared_ptr<ws::Hub> hub) {
  ASSIGN_OR_RETURN(std::shared_ptr<db::Connection> conn,
                   db::SharedConnection());
  Services s;
  s.system = system::RegisterSystemServices(conn, cache::Default(),
                                            options::GetDataPath(ctx));

  auto monitor =
      std::make_shared<system::ResourceMonitor>(system::NewHostSampler());
  // The system service created next keeps a share of this already started monitor.
  monitor->StartForever();
  s.software = std::make_shared<system::sSystem>(system::HostSystemDeps(
      monitor, options::GetDataPath(ctx),
      config::String(ctx, kDebugPasswordKey, system::kDefaultDebugPassword)));
  service::RegisterSystem(s.software);
  service::RegisterUser(user::NewUserService(ctx, conn));
  // The port is passed as a function, so it is read when needed and may be chosen after this
  // registration.
  open_api::RegisterOpenApi(
      [] { return static_cast<uint16_t>(startup::ChosenWebPort()); },
      config::String(ctx, "openapi.mqtt.caFile", ""));

  // The device service needs the settings and the start-time status.
  auto rdbms = std::make_shared<iot::rdbms::Rdbms>(
      std::make_shared<iot::rdbms::Daos>(conn, DefaultClock()),
      iot::rdbms::RegistryStartTime(), DefaultClock());
  auto deps =
      iot::device::NewDeviceDeps(cache::Default(), DefaultClock(), rdbms);
  iot::device::WarnIfFirmwareServiceDisabled(
      ctx, iot::device::OptionsFirmwareConfig());
  // Uses the same settings object and cache as the device service. It has to be set before deps is
  // moved into sDevice below, and debug mode is queried on each call rather than fixed here.
  deps.firmware = std::make_shared<iot::device::FirmwareStore>(
      rdbms, cache::Default(), iot::device::NewHttpsFirmwareClient(),
      [] { return system::DebugMode(); });
  s.device = std::make_shared<iot::device::sDevice>(std::move(deps));
  service::RegisterDevice(s.device);
  iot::RegisterDeviceCnt(cache::Default());
  iot::RegisterDeviceReqId(cache::Default());
  iot::nodes::RegisterNodes(NewNodesService());
  s.space_map = space_map::NewSpaceMapService(conn);
  service::RegisterSpaceMap(s.space_map);
  s.fence = fence::NewFenceService(conn);
  service::RegisterFence(s.fence);
  // Last use of hub, so it is moved; conn is copied because several services share it.
  s.location = NewLocationService(conn, std::move(hub));
  service::RegisterLocation(s.location);
  // The returned pointers share ownership with the registry, so both refer to the same service
  // objects.
  return s;
}

}  // namespace vek::cmd
