// ControllerV1 of the fence module in the "/api/v1" group: the six fence
// routes. Each handler checks its request, then calls the fence service,
// looked up in the registry on every call. The handlers are plain functions
// of (context, request), so the open API serves the same routes through
// them.
//
// Stateless and thread-safe.
#pragma once

#include "api/fence/v1/fence.h"
#include "common/core/context.h"
#include "common/web/router.h"

namespace vek::fence {

class ControllerV1 final : public api::fence::v1::IFenceV1 {
 public:
  // Adds the six routes to `g`.
  void Bind(web::Group& g) const;

  // kInvalidParameter for map id 0 (the bounds are checked when bound).
  Result<api::fence::v1::AddFenceRes> AddFence(
      const Context& ctx,
      const api::fence::v1::AddFenceReq& req) const override;
  // kInvalidParameter for id 0; kNotFound for a missing fence.
  Result<api::fence::v1::EmptyRes> UpdateFence(
      const Context& ctx,
      const api::fence::v1::UpdateFenceReq& req) const override;
  Result<api::fence::v1::EmptyRes> DeleteFence(
      const Context& ctx,
      const api::fence::v1::DeleteFenceReq& req) const override;
  // kInvalidParameter for id 0; a missing fence answers without record.
  Result<api::fence::v1::LoadFenceRes> LoadFence(
      const Context& ctx,
      const api::fence::v1::LoadFenceReq& req) const override;
  // kMissingParameter for map id 0; every fence of the map, unpaged.
  Result<api::fence::v1::QueryFencesByMapIdRes> QueryFencesByMapId(
      const Context& ctx,
      const api::fence::v1::QueryFencesByMapIdReq& req) const override;
  // A page of fences by ids, map id (when not 0) and name prefix.
  Result<api::fence::v1::SearchFencesRes> SearchFences(
      const Context& ctx,
      const api::fence::v1::SearchFencesReq& req) const override;
};

}  // namespace vek::fence
