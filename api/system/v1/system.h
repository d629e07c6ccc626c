// The handlers of the settings and resource routes, free of the route table:
// the REST controller of the system module implements them, and the open API
// serves its settings and resource routes by calling them. Implementations
// are thread-safe.
#pragma once

#include "api/system/v1/config.h"
#include "api/system/v1/resource.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/web/ctx.h"

namespace vek::api::system::v1 {

class ISystemV1 {
 public:
  virtual ~ISystemV1() = default;

  // kInvalidParameter unless every key begins with "open." or "h5.", or,
  // without keys, the prefix is non-empty and does.
  virtual Result<GetConfigsRes> GetConfigs(const Context& ctx,
                                           const GetConfigsReq& req) const = 0;
  // kInvalidParameter for a key not beginning with "open." or "h5.".
  virtual Result<GetConfigRes> GetConfig(const Context& ctx,
                                         const GetConfigReq& req) const = 0;
  // kInvalidParameter for a key not beginning with "open." or "h5.".
  virtual Status PutConfig(const Context& ctx,
                           const PutConfigReq& req) const = 0;
  // Writes the resource's file as the response body of `c`.
  virtual Status GetResource(web::Ctx& c, const GetResourceReq& req) const = 0;
};

}  // namespace vek::api::system::v1
