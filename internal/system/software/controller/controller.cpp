/*
 * Connects the system HTTP routes to the system service and to the process stop. Bind registers
 * handlers that decode a request, call the matching method and turn the result into JSON, passing
 * errors on unchanged. The methods mostly translate between API types and service types and keep
 * no state of their own. Two routes work without the service: the update log comes from the
 * embedded resources, and closing runs the configured action.
 */
#include "internal/system/software/controller/controller.h"

#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/core/thread.h"
#include "common/resource/resource_tree.h"
#include "common/utils/executor/task_pool.h"
#include "common/utils/json/parse.h"
#include "internal/service/services.h"

namespace vek::system::software {

namespace v1 = api::system::v1;

void ScheduleProcessStop(std::chrono::milliseconds delay) {
  // The delay is an entry of the delay queue; the stop runs the stop
  // callbacks, which may wait for the pool's tasks, so it gets a thread of
  // its own (once per program). A stop that arrived meanwhile leaves
  // nothing to do.
  DefaultTaskPool().RunAfter(delay, [] {
    // Checked when the delay is over, not when it is scheduled, so a stop that came in between is
    // not requested again.
    if (!StopRequested()) GoGuarded("system close", [] { RequestStop(); });
  });
}

ControllerV1::ControllerV1(CloseAction close) : close_(std::move(close)) {
  // An empty function would throw when called, so the default is put in here and Close can call
  // close_ without a check.
  if (!close_) close_ = [] { ScheduleProcessStop(kCloseDelay); };
}

void ControllerV1::Bind(web::Group& g) const {
  g.Add(v1::LoadSoftwareInfoReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::LoadSoftwareInfoRes res,
                           self.LoadSoftwareInfo(c.context));
          return res.ToJson();
        });
  g.Add(v1::UpdateSoftwareConfigReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          // A request that does not bind returns its error here and never reaches the service.
          ASSIGN_OR_RETURN(v1::UpdateSoftwareConfigReq req,
                           v1::UpdateSoftwareConfigReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.UpdateSoftwareConfig(c.context, req));
          return nlohmann::json();
        });
  g.Add(v1::LoadServerMonitorReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::LoadServerMonitorRes res,
                           self.LoadServerMonitor(c.context));
          return res.ToJson();
        });
  g.Add(v1::LoadUpdateLogReq::kMeta,
        [self = *this](web::Ctx&) -> Result<nlohmann::json> {
          return self.LoadUpdateLog();
        });
  // PUT and GET share one handler. The close action runs before the handler returns its null
  // answer, so the default action only schedules the stop and leaves time for the response.
  for (const auto* meta :
       {&v1::CloseServerReq::kMetaPut, &v1::CloseServerReq::kMetaGet}) {
    g.Add(*meta, [self = *this](web::Ctx&) -> Result<nlohmann::json> {
      self.Close();
      return nlohmann::json();
    });
  }
}

Result<v1::LoadSoftwareInfoRes> ControllerV1::LoadSoftwareInfo(
    const Context& ctx) const {
  LoadSoftwareConfigInput in;
  // A request without a user is passed on as user 0 rather than refused.
  in.user_id = ctx.UserId().value_or(0);
  ASSIGN_OR_RETURN(LoadSoftwareConfigOutput out,
                   service::System().LoadSoftwareConfig(ctx, in));
  v1::LoadSoftwareInfoRes res;
  res.debugMode = out.config.debug_mode;
  res.autoStart = out.config.auto_start;
  res.openDhcpServer = out.config.open_dhcp_server;
  res.name = out.name;
  res.needLogin = out.need_login;
  res.workDir = out.work_dir;
  res.dhcpServerIps = out.dhcp_server_ips;
  res.dhcpServerIp = out.dhcp_server_ip;
  return res;
}

Status ControllerV1::UpdateSoftwareConfig(
    const Context& ctx, const v1::UpdateSoftwareConfigReq& req) const {
  UpdateSoftwareConfigInput in;
  in.password = req.password;
  // The switches are handed over as they came, so one the client left out stays unset and is
  // distinct from false.
  in.debug_mode = req.debugMode;
  in.auto_start = req.autoStart;
  in.open_dhcp_server = req.openDhcpServer;
  in.dhcp_server_ip = req.dhcpServerIp;
  in.need_login = req.needLogin;
  return service::System().UpdateSoftwareConfig(ctx, in);
}

Result<v1::LoadServerMonitorRes> ControllerV1::LoadServerMonitor(
    const Context& ctx) const {
  ASSIGN_OR_RETURN(LoadServerMonitorOutput out,
                   service::System().LoadServerMonitor(ctx));
  // Filled by position: the order must match the field order of LoadServerMonitorRes.
  return v1::LoadServerMonitorRes{out.cpu_usage, out.mem_usage, out.disk_usage,
                                  out.cpu_load};
}

nlohmann::json ControllerV1::LoadUpdateLog() const {
  auto text = resource::Get(kUpdateLogPath);
  if (!text) return nullptr;
  Result<nlohmann::json> doc = utils::ParseJson(*text);
  // Valid JSON that is not an object, such as an array, is treated like a missing log.
  if (!doc || !doc->is_object()) return nullptr;
  return std::move(*doc);
}

void ControllerV1::Close() const {
  VLOG_WARN("The server is closed.");
  close_();
}

}  // namespace vek::system::software
