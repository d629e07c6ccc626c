// Requests and responses of the system routes: software information and
// configuration, the resource monitor, the update log and closing the server.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::system::v1 {

struct LoadSoftwareInfoReq {
  static constexpr web::RouteMeta kMeta{
      "/system", "GET", "Software information and switches", "System"};
};
struct LoadSoftwareInfoRes {
  bool debugMode = false;
  bool autoStart = false;
  bool openDhcpServer = false;
  std::string name;
  bool needLogin = false;
  std::string workDir;
  std::vector<std::string> dhcpServerIps;
  std::string dhcpServerIp;
  nlohmann::json ToJson() const;
};

// The switches are optional: an absent one (or null) is left unchanged. At
// least one of "debugMode", "autoStart", "openDhcpServer" and "needLogin" must
// be present, else kInvalidParameter; a switch that is no truth value is
// kValidationFailed.
struct UpdateSoftwareConfigReq {
  static constexpr web::RouteMeta kMeta{
      "/system", "PUT", "Change the software switches", "System"};
  std::string password;
  std::optional<bool> debugMode;
  std::optional<bool> autoStart;
  std::optional<bool> openDhcpServer;
  std::string dhcpServerIp;
  std::optional<bool> needLogin;
  static Result<UpdateSoftwareConfigReq> Bind(const nlohmann::json& params);
};

struct LoadServerMonitorReq {
  static constexpr web::RouteMeta kMeta{
      "/system/server_monitor", "GET",
      "CPU, memory, disk and load of the server", "System"};
};
struct LoadServerMonitorRes {
  double cpuUsage = 0;
  double memUsage = 0;
  double diskUsage = 0;
  double cpuLoad = 0;
  nlohmann::json ToJson() const;
};

struct LoadUpdateLogReq {
  static constexpr web::RouteMeta kMeta{"/system/update_log", "GET",
                                        "Release notes", "System"};
};

struct CloseServerReq {
  static constexpr web::RouteMeta kMetaPut{"/system/close", "PUT",
                                           "Close the server", "System"};
  static constexpr web::RouteMeta kMetaGet{"/system/close", "GET",
                                           "Close the server", "System"};
};

}  // namespace vek::api::system::v1
