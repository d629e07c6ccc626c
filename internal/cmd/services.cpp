/*
 * Builds the console's services over one shared database connection and registers them for lookup
 * through the service accessors. The returned struct also holds those that start-up and shutdown
 * address directly, such as the device service whose upgrades are stopped at the end. The database
 * must be set up first, and code that reads settings through the accessors must run afterwards.
 */
#include "internal/cmd/services.h"

#include "common/cache/cache.h"
#include "common/config/config.h"
#include "common/db/node.h"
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
  // The lambda holds its own share of the hub, so the hub lives at least as long as the location
  // service that sends frames through it.
  opts.frames = [hub = std::move(hub)](std::string frame) {
    hub->SendTextMessageForAll(std::move(frame));
  };
  // Both callback hooks look up the default packet handler when they are called, so the location
  // service reaches device answers without holding a handler itself.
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

}  // namespace

Result<Services> RegisterServices(const Context& ctx,
                                  std::shared_ptr<ws::Hub> hub) {
  // A failed connection returns here, before any service is registered.
  ASSIGN_OR_RETURN(std::shared_ptr<db::Connection> conn,
                   db::SharedConnection());
  Services s;
  s.system = system::RegisterSystemServices(conn, cache::Default(),
                                            options::GetDataPath(ctx));

  auto monitor =
      std::make_shared<system::ResourceMonitor>(system::NewHostSampler());
  monitor->StartForever();
  s.software = std::make_shared<system::sSystem>(system::HostSystemDeps(
      monitor, options::GetDataPath(ctx),
      config::String(ctx, kDebugPasswordKey, system::kDefaultDebugPassword)));
  service::RegisterSystem(s.software);
  service::RegisterUser(user::NewUserService(ctx, conn));
  // The port is passed as a function because Run chooses it only after this call; a value read
  // here would predate SetChosenWebPort.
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
  // Set before deps is moved into the device service below. Debug mode is likewise asked for
  // through a function, not fixed at this point.
  deps.firmware = std::make_shared<iot::device::FirmwareStore>(
      rdbms, cache::Default(), iot::device::NewHttpsFirmwareClient(),
      [] { return system::DebugMode(); });
  s.device = std::make_shared<iot::device::sDevice>(std::move(deps));
  service::RegisterDevice(s.device);
  iot::RegisterDeviceCnt(cache::Default());
  iot::RegisterDeviceReqId(cache::Default());
  iot::nodes::RegisterNodes();
  s.space_map = space_map::NewSpaceMapService(conn);
  service::RegisterSpaceMap(s.space_map);
  s.fence = fence::NewFenceService(conn);
  service::RegisterFence(s.fence);
  // The last use of hub, so it can be moved; conn is copied because each service keeps a share.
  s.location = NewLocationService(conn, std::move(hub));
  service::RegisterLocation(s.location);
  return s;
}

}  // namespace vek::cmd
