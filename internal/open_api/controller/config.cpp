/*
 * Serves the settings routes. Three of them hand the request unchanged to the console handlers,
 * while registration builds its own input, writes it through the settings service and then clears
 * the matching cache entries.
 */
#include "internal/open_api/controller/config.h"

#include <string>
#include <vector>

#include "internal/open_api/controller/route.h"
#include "internal/service/services.h"

namespace vek::open_api::controller::config {

namespace v1 = openapi::config::v1;

void ControllerV1::Bind(web::Group& g) const {
  // The handlers outlive this call, so they capture a copy, which shares the proxy, and not
  // `this`.
  const ControllerV1 self = *this;
  AddRoute<v1::GetConfigReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.GetConfig(c.context, r);
  });
  AddRoute<v1::AddConfigsReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.AddConfigs(c.context, r);
  });
  AddRoute<v1::PutConfigReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.PutConfig(c.context, r);
  });
  AddRoute<v1::GetConfigsReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.GetConfigs(c.context, r);
  });
}

Result<v1::GetConfigRes> ControllerV1::GetConfig(
    const Context& ctx, const v1::GetConfigReq& req) const {
  return proxy_->GetConfig(ctx, req);
}

Status ControllerV1::AddConfigs(const Context& ctx,
                                const v1::AddConfigsReq& req) const {
  if (req.configs.empty()) return Error(Code::kInvalidParameter);
  system::AddConfigInput in;
  std::vector<std::string> cached;
  for (const auto& c : req.configs) {
    // The loop fills only local lists, so a bad key late in the request still stops everything:
    // with "open.a" then "h5.b", neither is stored.
    if (!c.key.starts_with("open.")) return Error(Code::kInvalidParameter);
    in.configs.push_back({c.key, c.value, c.properties});
    cached.push_back(system::ConfigCacheKey(c.key));
  }
  RETURN_IF_ERROR(service::Config().Add(ctx, in));
  // Must follow the write: if the entries were dropped first, a reader could cache the old value
  // again before the table changes. An error here reaches the caller after Add has already
  // succeeded.
  RETURN_IF_ERROR(cache_->Remove(ctx, cached));
  return OkStatus();
}

Status ControllerV1::PutConfig(const Context& ctx,
                               const v1::PutConfigReq& req) const {
  return proxy_->PutConfig(ctx, req);
}

Result<v1::GetConfigsRes> ControllerV1::GetConfigs(
    const Context& ctx, const v1::GetConfigsReq& req) const {
  return proxy_->GetConfigs(ctx, req);
}

}  // namespace vek::open_api::controller::config
