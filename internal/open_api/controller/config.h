// ControllerV1 of the open API's settings routes in the "/openapi/v1" group.
// Reads, writes and lists go to the handlers of the console's own settings
// routes (ISystemV1); registration goes to the settings service.
//
// Stateless apart from its injected handlers and memory store; thread-safe.
#pragma once

#include <memory>

#include "api/system/v1/system.h"
#include "common/cache/cache.h"
#include "common/core/context.h"
#include "common/web/router.h"
#include "openapi/config/v1/config.h"

namespace vek::open_api::controller::config {

class ControllerV1 {
 public:
  // `cache` is the memory store that caches the settings.
  ControllerV1(std::shared_ptr<const api::system::v1::ISystemV1> proxy,
               cache::Cache cache)
      : proxy_(std::move(proxy)), cache_(std::move(cache)) {}

  // Adds the four routes to `g`. The handlers hold copies of the controller.
  void Bind(web::Group& g) const;

  Result<openapi::config::v1::GetConfigRes> GetConfig(
      const Context& ctx, const openapi::config::v1::GetConfigReq& req) const;
  // kInvalidParameter for an empty list or any key not beginning with
  // "open." (nothing is written then). Otherwise `Add` of the settings
  // service, after which the cached copies of the keys (placeholders of
  // absent keys included) are dropped, so cached readers see the table.
  Status AddConfigs(const Context& ctx,
                    const openapi::config::v1::AddConfigsReq& req) const;
  Status PutConfig(const Context& ctx,
                   const openapi::config::v1::PutConfigReq& req) const;
  Result<openapi::config::v1::GetConfigsRes> GetConfigs(
      const Context& ctx, const openapi::config::v1::GetConfigsReq& req) const;

 private:
  std::shared_ptr<const api::system::v1::ISystemV1> proxy_;  // never null
  cache::Cache cache_;
};

}  // namespace vek::open_api::controller::config
