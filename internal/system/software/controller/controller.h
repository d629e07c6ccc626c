// ControllerV1 of the system routes in the "/api/v1" group: software
// information and configuration, the resource monitor, the update log and
// closing the server. The system service is looked up in the registry on
// every call.
//
// Thread-safe; the close action must be too.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/system/v1/software/software.h"
#include "common/core/context.h"
#include "common/web/router.h"

namespace vek::system::software {

inline constexpr char kUpdateLogPath[] = "manifest/metas/update_log.json";
inline constexpr std::chrono::seconds kCloseDelay{3};

// What the close route does after it has answered: by default
// ScheduleProcessStop(kCloseDelay).
using CloseAction = std::function<void()>;

// Requests the process stop (which shuts every web server down) `delay`
// from now, an entry of the default pool's delay queue; returns at once.
void ScheduleProcessStop(std::chrono::milliseconds delay);

class ControllerV1 {
 public:
  explicit ControllerV1(CloseAction close = {});

  // Adds every route of this controller to `g`. The handlers hold copies of
  // the controller.
  void Bind(web::Group& g) const;

  // The user id of the request (0 without one) decides "workDir".
  Result<api::system::v1::LoadSoftwareInfoRes> LoadSoftwareInfo(
      const Context& ctx) const;
  Status UpdateSoftwareConfig(
      const Context& ctx,
      const api::system::v1::UpdateSoftwareConfigReq& req) const;
  Result<api::system::v1::LoadServerMonitorRes> LoadServerMonitor(
      const Context& ctx) const;
  // The embedded update log as a JSON object; null (and no error) when it is
  // missing or does not decode.
  nlohmann::json LoadUpdateLog() const;
  // Logs "The server is closed." and runs the close action.
  void Close() const;

 private:
  CloseAction close_;
};

}  // namespace vek::system::software
