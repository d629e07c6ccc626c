// ControllerV1 of the open API's fence routes in the "/openapi/v1" group:
// each request is copied into the console's fence record and handed to the
// console's fence handlers (IFenceV1), whose errors pass through unchanged.
//
// Stateless apart from its injected handlers; thread-safe.
#pragma once

#include <memory>

#include "api/fence/v1/fence.h"
#include "common/core/context.h"
#include "common/web/router.h"
#include "openapi/fence/v1/fence.h"

namespace vek::open_api::controller::fence {

class ControllerV1 {
 public:
  explicit ControllerV1(std::shared_ptr<const api::fence::v1::IFenceV1> proxy)
      : proxy_(std::move(proxy)) {}

  // Adds the six routes to `g`.
  void Bind(web::Group& g) const;

  // The fence fields are checked as the console's routes check them
  // (kInvalidParameter for bad bounds, kValidationFailed for other types).
  Result<openapi::fence::v1::AddFenceRes> AddFence(
      const Context& ctx, const openapi::fence::v1::AddFenceReq& req) const;
  Status DeleteFence(const Context& ctx,
                     const openapi::fence::v1::DeleteFenceReq& req) const;
  Result<openapi::fence::v1::LoadFenceRes> LoadFence(
      const Context& ctx, const openapi::fence::v1::LoadFenceReq& req) const;
  // kMissingParameter for map id 0.
  Result<openapi::fence::v1::SearchFencesByMapRes> SearchFencesByMap(
      const Context& ctx,
      const openapi::fence::v1::SearchFencesByMapReq& req) const;
  Result<openapi::fence::v1::SearchFencesRes> SearchFences(
      const Context& ctx, const openapi::fence::v1::SearchFencesReq& req) const;
  Status UpdateFence(const Context& ctx,
                     const openapi::fence::v1::UpdateFenceReq& req) const;

 private:
  std::shared_ptr<const api::fence::v1::IFenceV1> proxy_;  // never null
};

}  // namespace vek::open_api::controller::fence
