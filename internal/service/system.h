// The service interface of the system settings and monitoring: the software
// configuration users change from the browser, and the machine's resource
// use. Implementations are registered through services.h and are
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek {

namespace system {

// The switches of the software configuration.
struct SoftwareConfig {
  bool debug_mode = false;        // JSON "debugMode"
  bool auto_start = false;        // JSON "autoStart"
  bool open_dhcp_server = false;  // JSON "openDhcpServer"
};

struct LoadServerMonitorOutput {
  double cpu_usage = 0;   // percent
  double mem_usage = 0;   // percent
  double disk_usage = 0;  // percent of the volume of "/"
  double cpu_load = 0;    // one-minute load average
};

struct LoadSoftwareConfigInput {
  int64_t user_id = 0;  // 0 when the request carries none
};

struct LoadSoftwareConfigOutput {
  SoftwareConfig config;
  std::string name;
  bool need_login = false;
  std::string work_dir;  // empty unless login is off or the user is 1
  std::vector<std::string> dhcp_server_ips;
  std::string dhcp_server_ip;
};

// Absent switches are left unchanged.
struct UpdateSoftwareConfigInput {
  std::string password;
  std::optional<bool> debug_mode;
  std::optional<bool> auto_start;
  std::optional<bool> open_dhcp_server;
  std::string dhcp_server_ip;
  std::optional<bool> need_login;
};

}  // namespace system

class ISystem {
 public:
  virtual ~ISystem() = default;

  // The four published averages of the resource monitor; never fails.
  virtual Result<system::LoadServerMonitorOutput> LoadServerMonitor(
      const Context& ctx) = 0;
  // The switches, the stored "system." settings and the machine's DHCP
  // addresses. A failed settings read is returned.
  virtual Result<system::LoadSoftwareConfigOutput> LoadSoftwareConfig(
      const Context& ctx, const system::LoadSoftwareConfigInput& in) = 0;
  // Applies the present switches in the order debug mode, autostart, DHCP
  // server, login; the first failure ends the call and earlier changes stay.
  // kNotAuthorized for debug mode without the right password (nothing
  // changed); kNotSupported for autostart when the option forbids it;
  // kInternalError "open auto start failed" / "close auto start failed";
  // kInvalidConfiguration when the DHCP server cannot be created; settings
  // write failures as they come.
  virtual Status UpdateSoftwareConfig(
      const Context& ctx, const system::UpdateSoftwareConfigInput& in) = 0;
};

}  // namespace vek
