// A web server of the tests on 127.0.0.1 and a free port.
#pragma once

#include <functional>
#include <memory>

#include "common/web/router.h"
#include "common/web/server.h"

namespace vek::testing {

// Starts a server for `router` on 127.0.0.1 (any port; `opts.host` and
// `opts.port` are overwritten), calling `before_start` on it first (for
// shutdown hooks). Null, after a test failure is recorded, when it cannot
// listen.
std::unique_ptr<web::Server> StartLocalServer(
    std::shared_ptr<web::Router> router, web::ServerOptions opts = {},
    const std::function<void(web::Server&)>& before_start = {});

}  // namespace vek::testing
