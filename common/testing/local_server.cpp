/*
 * Starts a test web server on loopback; port 0 lets the kernel choose a free one, and the hook
 * runs before Start so that it precedes any request.
 */
#include "common/testing/local_server.h"

#include <gtest/gtest.h>

namespace vek::testing {

std::unique_ptr<web::Server> StartLocalServer(
    std::shared_ptr<web::Router> router, web::ServerOptions opts,
    const std::function<void(web::Server&)>& before_start) {
  opts.host = "127.0.0.1";
  opts.port = 0;
  auto server = std::make_unique<web::Server>(opts, std::move(router));
  if (before_start) before_start(*server);
  if (auto st = server->Start(); !st) {
    ADD_FAILURE() << "local web server: " << st.error().ToString();
    return nullptr;
  }
  return server;
}

}  // namespace vek::testing
