#include "internal/cmd/run.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/core/var.h"
#include "common/db/node.h"
#include "common/mqtt/broker/start_server.h"
#include "common/timer/timer.h"
#include "common/utils/executor/task_pool.h"
#include "common/web/server.h"
#include "common/ws/hub.h"
#include "internal/cmd/app.h"
#include "internal/cmd/companion/bin_files.h"
#include "internal/cmd/companion/cmd.h"
#include "internal/cmd/companion/plugins.h"
#include "internal/cmd/db_init/db_init.h"
#include "internal/cmd/startup/port.h"
#include "internal/cmd/startup/single_instance.h"
#include "internal/cmd/web_start/jwt_auth.h"
#include "internal/cmd/web_start/web_start.h"
#include "internal/cmd/wiring.h"
#include "internal/fence/controller/controller.h"
#include "internal/fence/logic/module.h"
#include "internal/iot/consts/param_checkers.h"
#include "internal/iot/controller/iot/controller.h"
#include "internal/iot/module.h"
#include "internal/location/controller/controller.h"
#include "internal/location/logic/init.h"
#include "internal/open_api/controller/config.h"
#include "internal/open_api/controller/fence.h"
#include "internal/open_api/controller/iot.h"
#include "internal/open_api/controller/resource.h"
#include "internal/open_api/controller/space_map.h"
#include "internal/open_api/job/module.h"
#include "internal/service/services.h"
#include "internal/space_map/controller/controller.h"
#include "internal/space_map/logic/empty_tile.h"
#include "internal/space_map/logic/image/cost.h"
#include "internal/system/controller/controller.h"
#include "internal/system/software/controller/controller.h"
#include "internal/system/software/logic/module.h"
#include "internal/user/controller/controller.h"
#include "internal/user/logic/user.h"
#include "utility/autostart/autostart.h"
#include "utility/options/options.h"
#include "utility/process/browser.h"

namespace vek::cmd {

namespace {

constexpr int kAborted = 1;
// How long the end waits for tasks still running on the pool.
constexpr std::chrono::seconds kTasksAtStop{10};

int Abort(const Error& e) {
  VLOG_ERROR("start-up aborted: {}", e);
  return kAborted;
}

// A returned error ends the program normally.
int Exit(const Error& e) {
  VLOG_ERROR("exit {} \n", e);
  return 0;
}

// A returned error that a service manager must see: logged as any returned
// error, ending with a failing status.
int ExitFailing(const Error& e) {
  VLOG_ERROR("exit {} \n", e);
  return kAborted;
}

void OpenIndex(int port) {
  (void)process::OpenBrowser(startup::BuildIndexUrl(port, DefaultClock()));
}

// Kills every registered child on every way out once the server is up.
struct KillAllOnExit {
  ~KillAllOnExit() { companion::KillAll(); }
};

Result<int> StoredWebPort(const Context& ctx) {
  system::AddConfigInput add;
  add.configs.push_back(
      {kWebKey, Json{{"port", 8080}}, Json{{"name", "web config"}}});
  RETURN_IF_ERROR(service::Config().Add(ctx, add));
  ASSIGN_OR_RETURN(system::LoadConfigOutput web,
                   service::Config().LoadConfig(ctx, {kWebKey}));
  if (!web.value.is_object()) return 0;
  auto it = web.value.find("port");
  if (it == web.value.end() || !it->is_number_integer()) return 0;
  const int64_t port = it->get<int64_t>();
  return port < 0 || port > 1'000'000 ? 0 : static_cast<int>(port);
}

// The decoding budget of uploaded pictures from the options "image.memory"
// (MiB), "image.parallel" and "image.wait" (seconds); an absent or
// unreadable option keeps its default.
void ConfigureDecodeGate(const Context& ctx) {
  utils::AdmissionGate& gate = space_map::image::DecodeGate();
  utils::AdmissionLimits limits = gate.Limits();
  const auto number = [&](std::string_view key, int64_t low, int64_t high,
                          int64_t fallback) {
    const std::optional<std::string> text = options::Lookup(ctx, key);
    if (!text) return fallback;
    int64_t v = 0;
    const auto [end, ec] =
        std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size() || v < low ||
        v > high) {
      VLOG_WARN("option {} ignored: {} is not a number from {} to {}", key,
                *text, low, high);
      return fallback;
    }
    return v;
  };
  limits.memory_bytes =
      number("image.memory", 64, int64_t{1} << 20, limits.memory_bytes >> 20)
      << 20;
  limits.max_jobs =
      static_cast<int>(number("image.parallel", 1, 64, limits.max_jobs));
  limits.max_wait = std::chrono::seconds(
      number("image.wait", 1, 3600,
             std::chrono::duration_cast<std::chrono::seconds>(limits.max_wait)
                 .count()));
  gate.SetLimits(limits);
  VLOG_INFO("image decoding: {} MiB, {} at once, waits up to {} s",
            limits.memory_bytes >> 20, limits.max_jobs,
            std::chrono::duration_cast<std::chrono::seconds>(limits.max_wait)
                .count());
}

// Migrates the business tables when the stored version is not ours.
// Returns false when told to stop while migrating.
Result<bool> MigrateBusinessIfNew(const Context& ctx) {
  ASSIGN_OR_RETURN(system::LoadConfigOutput stored,
                   service::Config().LoadConfig(ctx, {kMigrateVersionKey}));
  const std::string version = ctx.StringValue("version");
  const std::string have = stored.value.is_string()
                               ? stored.value.get<std::string>()
                               : Var(stored.value).String();
  if (!have.empty() && have == version) return true;
  if (!DoBusinessAutoMigrate(ctx)) return false;
  if (autostart::IsEnableAutoStart(kProcessNamePrefix)) {
    (void)autostart::DisableAutoStart(kProcessNamePrefix);
    (void)autostart::EnableAutoStart(kProcessNamePrefix);
  }
  (void)service::Config().UpsetConfig(ctx, {kMigrateVersionKey, Json(version)});
  VLOG_INFO("business tables migrated for version {}", version);
  return true;
}

// The module starts, in their order, up to the open API (whose failure
// ends the run differently; Run starts it and the users' module). `hub` is
// the websocket hub of the web binding, reached by the modules that send to
// the web clients.
Status StartModules(const Context& ctx, const Services& services,
                    const std::shared_ptr<ws::Hub>& hub) {
  // maps
  RETURN_IF_ERROR(services.space_map->Init(ctx));
  // devices: its protocol engine starts the broker after its clients.
  RETURN_IF_ERROR(iot::InitModule(ctx, hub));
  // fences
  fence::Init(ctx, services.fence);
  // location
  RETURN_IF_ERROR(location::Init(ctx));
  return OkStatus();
}

// The open API's controllers, each forwarding to the handlers of the
// console's own routes: devices, fences, maps, resources, settings.
void AddOpenApiControllers(WebBindings& b) {
  auto iot_v1 = std::make_shared<const iot::controller::ControllerV1>(
      iot::consts::CheckDocument);
  auto fence_v1 = std::make_shared<const fence::ControllerV1>();
  auto map_v1 = std::make_shared<const space_map::ControllerV1>(
      space_map::EmptyRasterTile());
  auto system_v1 = std::make_shared<const system::ControllerV1>();
  namespace oa = open_api::controller;
  b.openapi_controllers.push_back(
      [=](web::Group& g) { oa::iot::ControllerV1(iot_v1).Bind(g); });
  b.openapi_controllers.push_back(
      [=](web::Group& g) { oa::fence::ControllerV1(fence_v1).Bind(g); });
  b.openapi_controllers.push_back(
      [=](web::Group& g) { oa::space_map::ControllerV1(map_v1).Bind(g); });
  b.openapi_controllers.push_back(
      [=](web::Group& g) { oa::resource::ControllerV1(system_v1).Bind(g); });
  b.openapi_controllers.push_back([=](web::Group& g) {
    oa::config::ControllerV1(system_v1, cache::Default()).Bind(g);
  });
}

// The routes of the console and of the open API; the user routes and the
// token check only when the console asks for a login.
WebBindings Bindings(const Context& ctx, bool need_login) {
  WebBindings b;
  b.login_required = need_login;
  if (need_login) {
    b.token_check = JwtAuth;
    b.user_controller = [](web::Group& g) { user::ControllerV1().Bind(g); };
  }
  b.api_controllers.push_back([](web::Group& g) {
    system::ControllerV1().Bind(g);
    system::software::ControllerV1().Bind(g);
    space_map::ControllerV1(space_map::EmptyRasterTile()).Bind(g);
    fence::ControllerV1().Bind(g);
    iot::controller::ControllerV1(iot::consts::CheckDocument).Bind(g);
    location::ControllerV1().Bind(g);
  });
  AddOpenApiControllers(b);
  b.data_dir = options::GetDataPath(ctx);
  b.openapi_key = options::GetOpenApiKey(ctx);
  if (options::DebugCodeMatches(ctx))
    b.profiling_code = options::GetDebugCode(ctx);
  return b;
}

void StopAll(const Services& services) {
  // An orderly end: the children first, then the firmware runs (their tasks
  // use the device module's clients, the broker and the database, and would
  // outlive the program otherwise), then the device module's clients and
  // the broker they use, then the writer of reported shadows, then the
  // database, so its WAL is checkpointed and removed. The modules' timer jobs
  // are cancelled by their stops without waiting; the timer's own stop waits
  // for a run still going (a device check or the backup check), so none
  // reaches the broker or the database as they close.
  companion::KillAll();
  location::StopModule();
  services.device->StopUpgrades();
  iot::StopModule();
  DefaultTimer().Stop();
  mqtt::StopMqttServer();
  services.device->StopReportWriter();
  // Tasks still on the pool (a device's last report, written as the modules
  // stopped) end before the database closes and, after the return, the
  // logger is torn down under them.
  if (!DefaultTaskPool().WaitIdle(kTasksAtStop)) {
    VLOG_WARN("tasks still running after {} s, the database closes under them",
              kTasksAtStop.count());
  }
  db::CloseSharedConnection();
}

}  // namespace

int Run(const Context& ctx) {
  VLOG_INFO("work dir {}", options::WorkPath());
  VLOG_INFO("data dir {}", options::GetDataPath(ctx));

  const bool as_service = std::getenv("INVOCATION_ID") != nullptr;
  if (auto st = DbInit(ctx, as_service); !st) return Abort(st.error());
  if (!DoSystemAutoMigrate(ctx)) return 0;  // told to stop while retrying

  auto hub = std::make_shared<ws::Hub>(DefaultClock());
  auto services = RegisterServices(ctx, hub);
  if (!services) return Abort(services.error());
  auto status = services->system.status;
  system::StartSystemModule(
      ctx, [&] { status->Start(ctx); }, *services->software);

  if (auto st = services->system.resource->Init(ctx); !st) {
    return Abort(st.error());
  }
  ConfigureDecodeGate(ctx);
  auto stored_port = StoredWebPort(ctx);
  if (!stored_port) return Exit(stored_port.error());
  const int preferred =
      startup::PreferredPort(options::GetWebPort(ctx), *stored_port);

  if (!startup::CheckAndRestart(startup::InstancePrefixes(kProcessNamePrefix),
                                preferred, startup::HostInstanceOps())) {
    return 0;
  }
  const int port = startup::FindAvailablePort(preferred, 3);
  if (port == 0) return 0;
  startup::SetChosenWebPort(port);

  auto login = service::Config().LoadConfig(ctx, {system::kNeedLoginKey});
  if (!login) return Abort(login.error());
  const bool need_login = Var(login->value).Bool();

  auto migrated = MigrateBusinessIfNew(ctx);
  if (!migrated) return Abort(migrated.error());
  if (!*migrated) return 0;  // told to stop while retrying

  web::ServerOptions opts;
  opts.port = static_cast<uint16_t>(port);
  if (auto st = StartModules(ctx, *services, hub); !st) {
    return Abort(st.error());
  }
  // From here every way out stops what the modules started: a return that
  // left their timer jobs and pool tasks running met the logger and the
  // database as they were torn down after it (an open API that cannot
  // start, a port taken at the last moment, companions that cannot run).
  struct StopOnReturn {
    const Services& services;
    ~StopOnReturn() { StopAll(services); }
  } stop_on_return{*services};
  if (auto st = open_api::Init(ctx); !st) return ExitFailing(st.error());
  if (need_login) {
    if (auto st = user::InitModule(ctx, service::User()); !st) {
      return Abort(st.error());
    }
  }

  auto router = std::make_shared<web::Router>();
  BindWeb(*router, Bindings(ctx, need_login), *hub, DefaultClock());

  auto server = std::make_shared<web::Server>(opts, router);
  server->AddShutdownHook([hub] { hub->CloseAll(); });
  if (auto st = server->Start(); !st) {
    OpenIndex(port);
    return Abort(st.error());
  }
  KillAllOnExit kill_children;
  // The close route and SIGINT/SIGTERM both end here.
  OnStop([server] { server->RequestShutdown(); });
  VLOG_INFO("http server started listening on [:{}]", port);
  // The one line that a person who started the console by hand needs.
  const std::string address =
      fmt::format("console at http://127.0.0.1:{}/", port);
  VLOG_INFO("{}", address);
  std::fprintf(stdout, "%s\n", address.c_str());
  std::fflush(stdout);

  // A stop asked for while starting (a signal as soon as the port answers)
  // starts no companions only to kill them again.
  if (!StopRequested()) {
    if (auto st = companion::RunBinFiles(ctx); !st) {
      server->Shutdown();
      return Abort(st.error());
    }
    companion::RunPlugins(ctx, port);
    OpenIndex(port);
  }

  server->Wait();
  VLOG_INFO("http server stopped");
  return 0;
}

}  // namespace vek::cmd
