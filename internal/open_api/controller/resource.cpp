/*
 * Binds the download request through AddRoute and passes it on together with the web::Ctx, so that
 * the proxy can write the body itself.
 */
#include "internal/open_api/controller/resource.h"

#include "internal/open_api/controller/route.h"

namespace vek::open_api::controller::resource {

namespace v1 = openapi::resource::v1;

void ControllerV1::Bind(web::Group& g) const {
  // The lambda holds a copy of the controller, and with it a share of the proxy, so the route does
  // not depend on this object's lifetime.
  AddRoute<v1::GetResourceReq>(
      g, [self = *this](web::Ctx& c, const v1::GetResourceReq& r) {
        return self.GetResource(c, r);
      });
}

Status ControllerV1::GetResource(web::Ctx& c,
                                 const v1::GetResourceReq& req) const {
  return proxy_->GetResource(c, req);
}

}  // namespace vek::open_api::controller::resource
