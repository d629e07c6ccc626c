/*
 * Turns the stored DHCP setting into a running server at start-up: the JSON is parsed into a
 * switch, and an "on" result is passed to UpdateSoftwareConfig, the same call that changes the
 * setting later.
 */
#include "internal/system/software/logic/module.h"

#include "common/core/log.h"
#include "internal/service/services.h"
#include "internal/system/software/logic/system.h"

namespace vek::system {

DhcpSwitch ParseDhcpSwitch(const Json& value) {
  DhcpSwitch s;
  if (value.is_string()) {
    s.on = ParseLenientBool(value.get_ref<const std::string&>());
    return s;
  }
  // Null, numbers, bare booleans and arrays leave the switch off with no address.
  if (!value.is_object()) return s;
  if (auto it = value.find("on"); it != value.end()) s.on = Var(*it).Bool();
  if (auto it = value.find("ip"); it != value.end()) s.ip = Var(*it).String();
  return s;
}

void StartSystemModule(const Context& ctx,
                       const std::function<void()>& start_keepalive,
                       ISystem& sys) {
  if (start_keepalive) start_keepalive();
  auto stored = service::Config().LoadConfig(ctx, {kDhcpServerKey});
  if (!stored) return;
  const DhcpSwitch sw = ParseDhcpSwitch(stored->value);
  if (!sw.on) return;
  // The other optional parts stay unset, so debug mode, autostart and the login setting are not
  // touched.
  UpdateSoftwareConfigInput in;
  in.open_dhcp_server = true;
  in.dhcp_server_ip = sw.ip;
  if (auto st = sys.UpdateSoftwareConfig(ctx, in); !st) {
    VLOG_WARN("Failed to update Open DHCP Server: {}", st.error());
  }
}

}  // namespace vek::system
