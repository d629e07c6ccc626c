// ControllerV1 of the system module in the "/api/v1" group: the settings
// routes (only keys beginning with "open." or "h5." are reachable) and the
// uploaded resources. Services are looked up in the registry on every call.
//
// Stateless and thread-safe.
#pragma once

#include "api/system/v1/config.h"
#include "api/system/v1/resource.h"
#include "api/system/v1/system.h"
#include "common/core/context.h"
#include "common/web/ctx.h"
#include "common/web/router.h"

namespace vek::system {

// True when `key` begins with "open." or "h5." (case-sensitive).
bool IsPublicConfigKey(std::string_view key);

class ControllerV1 final : public api::system::v1::ISystemV1 {
 public:
  // Adds every route of this controller to `g`. The handlers hold copies of
  // the controller, so a temporary may bind itself.
  void Bind(web::Group& g) const;

  // kInvalidParameter unless every key is public, or, without keys, the
  // prefix is non-empty and public. Reads the table, not the cache.
  Result<api::system::v1::GetConfigsRes> GetConfigs(
      const Context& ctx,
      const api::system::v1::GetConfigsReq& req) const override;
  // kInvalidParameter for a key that is not public; a missing key reads null.
  Result<api::system::v1::GetConfigRes> GetConfig(
      const Context& ctx,
      const api::system::v1::GetConfigReq& req) const override;
  // kInvalidParameter for a key that is not public; creates missing settings.
  Status PutConfig(const Context& ctx,
                   const api::system::v1::PutConfigReq& req) const override;

  // Stores the form's "file"; kMissingParameter when there is none.
  Result<api::system::v1::UploadResourceRes> UploadResource(web::Ctx& c) const;
  // Writes the file of the key as the response body. kNotFound for an
  // unknown key, kInternalError for a row that names no file, and the
  // errors of IResource::Load.
  Status GetResource(web::Ctx& c,
                     const api::system::v1::GetResourceReq& req) const override;
};

}  // namespace vek::system
