/*
 * Binds the change of the software switches and turns the software information and monitor figures
 * into JSON. The switches are tri-state, so that a request can tell "set to false" from "not
 * mentioned".
 */
#include "api/system/v1/software/software.h"

#include "common/web/bind.h"

namespace vek::api::system::v1 {

namespace {

// Binds an optional truth value: absent and null stay nullopt.
void OptionalBool(web::Binder& b, const nlohmann::json& params,
                  const char* name, std::optional<bool>& out) {
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return;
  bool v = false;
  b.Bool(name, v);
  // Set even when the binder refused the value, so the caller must check the binder's status
  // before using any switch.
  out = v;
}

}  // namespace

nlohmann::json LoadSoftwareInfoRes::ToJson() const {
  return {{"debugMode", debugMode},           {"autoStart", autoStart},
          {"openDhcpServer", openDhcpServer}, {"name", name},
          {"needLogin", needLogin},           {"workDir", workDir},
          {"dhcpServerIps", dhcpServerIps},   {"dhcpServerIp", dhcpServerIp}};
}

Result<UpdateSoftwareConfigReq> UpdateSoftwareConfigReq::Bind(
    const nlohmann::json& params) {
  UpdateSoftwareConfigReq r;
  web::Binder b(params);
  b.String("password", r.password);
  b.String("dhcpServerIp", r.dhcpServerIp);
  OptionalBool(b, params, "debugMode", r.debugMode);
  OptionalBool(b, params, "autoStart", r.autoStart);
  OptionalBool(b, params, "openDhcpServer", r.openDhcpServer);
  OptionalBool(b, params, "needLogin", r.needLogin);
  RETURN_IF_ERROR(b.status());
  // Tests presence, not the value: {"debugMode": false} passes, while a password or dhcpServerIp
  // alone is refused.
  if (!r.debugMode && !r.autoStart && !r.openDhcpServer && !r.needLogin) {
    return Error(Code::kInvalidParameter);
  }
  return r;
}

nlohmann::json LoadServerMonitorRes::ToJson() const {
  return {{"cpuUsage", cpuUsage},
          {"memUsage", memUsage},
          {"diskUsage", diskUsage},
          {"cpuLoad", cpuLoad}};
}

}  // namespace vek::api::system::v1
