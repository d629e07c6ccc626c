// ControllerV1 of the open API's resource download in the "/openapi/v1"
// group: served by the console's own resource handler (ISystemV1).
//
// Stateless apart from its injected handlers; thread-safe.
#pragma once

#include <memory>

#include "api/system/v1/system.h"
#include "common/web/ctx.h"
#include "common/web/router.h"
#include "openapi/resource/v1/resource.h"

namespace vek::open_api::controller::resource {

class ControllerV1 {
 public:
  explicit ControllerV1(std::shared_ptr<const api::system::v1::ISystemV1> proxy)
      : proxy_(std::move(proxy)) {}

  void Bind(web::Group& g) const;

  // Writes the resource's file as the body of `c`; the errors of the
  // console's handler unchanged.
  Status GetResource(web::Ctx& c,
                     const openapi::resource::v1::GetResourceReq& req) const;

 private:
  std::shared_ptr<const api::system::v1::ISystemV1> proxy_;  // never null
};

}  // namespace vek::open_api::controller::resource
