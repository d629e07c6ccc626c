/*
 * Binds a resource download's key and cuts it at the first dot.
 */
#include "openapi/resource/v1/resource.h"

#include "common/web/bind.h"

namespace vek::openapi::resource::v1 {

Result<GetResourceReq> GetResourceReq::Bind(const nlohmann::json& params) {
  GetResourceReq r;
  web::Binder b(params);
  b.String("key", r.key);
  RETURN_IF_ERROR(b.status());
  // Without a dot find gives npos, and substr keeps the whole key.
  r.key = r.key.substr(0, r.key.find('.'));
  return r;
}

}  // namespace vek::openapi::resource::v1
