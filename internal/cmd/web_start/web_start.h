// Binding of the web server's hooks and route groups at start-up.
//
// The start-up fills WebBindings once the modules have started and calls
// BindWeb before starting the server. Module controllers arrive as binders
// in the order they are bound; a module that does not exist yet is simply
// not in the list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/web/router.h"
#include "common/ws/hub.h"

namespace vek::cmd {

// Adds one controller's routes to a group.
using ControllerBinder = std::function<void(web::Group&)>;

struct WebBindings {
  bool login_required = false;
  // The token check of "/api/v1", bound only when login is required. When
  // it is left empty with login required, every request of the group answers
  // 68 "implement not found for interface IUser, forgot register?".
  web::Middleware token_check;
  // The user controller (bound only when login is required).
  ControllerBinder user_controller;
  // "/api/v1": devices, maps, system, location, fences, in this order.
  std::vector<ControllerBinder> api_controllers;
  // "/openapi/v1": devices, fences, maps, resources, settings.
  std::vector<ControllerBinder> openapi_controllers;
  // When not empty, every request of "/openapi/v1" must carry this value in
  // the header "X-Api-Key"; others answer 61 with HTTP status 403.
  std::string openapi_key;
  // The data directory: "<data_dir>/logo.png" replaces both built-in logos.
  std::string data_dir;
  // Origins besides the request's own host that may read answers with
  // credentials and open the websocket.
  std::vector<std::string> allowed_origins;
  // When not empty, "/debug/vars?code=<profiling_code>" reports threads,
  // memory, open files and uptime of the process, and POST
  // "/debug/openapi/push?code=<profiling_code>" {"uid", "msg", "debug"}
  // hands one message to the open API's push as the position pipeline
  // does (the test hook of the end-to-end tests).
  std::string profiling_code;
};

// Binds, in order: the "/*" hook (cross-origin and cache headers), the two
// logo hooks, "/api/v1" (envelope, token check, user controller, module
// controllers, "/ws" on `hub`), "/openapi/v1" (envelope, controllers), the
// profiling route, and the static files of "resource/public".
void BindWeb(web::Router& router, const WebBindings& b, ws::Hub& hub,
             Clock& clock);

}  // namespace vek::cmd
