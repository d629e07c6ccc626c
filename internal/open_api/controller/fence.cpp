/*
 * Adapts the open fence routes to the console's fence handlers. Bind ties each request type to a
 * method, which calls the proxy and repacks the reply in the open form, with fences as JSON made
 * by the console record's own ToJson. An error from parsing the fence fields or from the proxy
 * ends the method at once.
 */
#include "internal/open_api/controller/fence.h"

#include <utility>
#include <vector>

#include "internal/open_api/controller/route.h"

namespace vek::open_api::controller::fence {

namespace v1 = openapi::fence::v1;
namespace console = ::vek::api::fence::v1;

namespace {

// Keeps the order in which the handler returned the fences; an empty list gives an empty vector.
std::vector<nlohmann::json> Records(const std::vector<console::Fence>& fences) {
  std::vector<nlohmann::json> out;
  out.reserve(fences.size());
  for (const auto& f : fences) out.push_back(f.ToJson());
  return out;
}

}  // namespace

void ControllerV1::Bind(web::Group& g) const {
  // Each handler owns a copy that shares the proxy, so the routes do not depend on the lifetime of
  // this controller.
  const ControllerV1 self = *this;
  AddRoute<v1::AddFenceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.AddFence(c.context, r);
  });
  AddRoute<v1::DeleteFenceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.DeleteFence(c.context, r);
  });
  AddRoute<v1::LoadFenceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.LoadFence(c.context, r);
  });
  AddRoute<v1::SearchFencesByMapReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.SearchFencesByMap(c.context, r);
  });
  AddRoute<v1::SearchFencesReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.SearchFences(c.context, r);
  });
  AddRoute<v1::UpdateFenceReq>(g, [self](web::Ctx& c, const auto& r) {
    return self.UpdateFence(c.context, r);
  });
}

Result<v1::AddFenceRes> ControllerV1::AddFence(
    const Context& ctx, const v1::AddFenceReq& req) const {
  console::AddFenceReq fwd;
  fwd.map_id = req.map_id;
  // Parsed before the proxy is called, so a fence that does not bind is refused without reaching
  // the console handler.
  ASSIGN_OR_RETURN(fwd.param, console::BindFenceParam(req.fence));
  ASSIGN_OR_RETURN(console::AddFenceRes res, proxy_->AddFence(ctx, fwd));
  return v1::AddFenceRes{res.id};
}

Status ControllerV1::DeleteFence(const Context& ctx,
                                 const v1::DeleteFenceReq& req) const {
  console::DeleteFenceReq fwd;
  fwd.id = req.id;
  RETURN_IF_ERROR(proxy_->DeleteFence(ctx, fwd));
  return OkStatus();
}

Result<v1::LoadFenceRes> ControllerV1::LoadFence(
    const Context& ctx, const v1::LoadFenceReq& req) const {
  console::LoadFenceReq fwd;
  fwd.id = req.id;
  ASSIGN_OR_RETURN(console::LoadFenceRes res, proxy_->LoadFence(ctx, fwd));
  v1::LoadFenceRes out;
  // An unset record is not an error: out.record keeps its default and the call succeeds.
  if (res.record) out.record = res.record->ToJson();
  return out;
}

Result<v1::SearchFencesByMapRes> ControllerV1::SearchFencesByMap(
    const Context& ctx, const v1::SearchFencesByMapReq& req) const {
  console::QueryFencesByMapIdReq fwd;
  fwd.map_id = req.map_id;
  ASSIGN_OR_RETURN(console::QueryFencesByMapIdRes res,
                   proxy_->QueryFencesByMapId(ctx, fwd));
  return v1::SearchFencesByMapRes{Records(res.records)};
}

Result<v1::SearchFencesRes> ControllerV1::SearchFences(
    const Context& ctx, const v1::SearchFencesReq& req) const {
  // The handler takes the open request as it is, so the two request types must stay the same or
  // convertible.
  ASSIGN_OR_RETURN(console::SearchFencesRes res,
                   proxy_->SearchFences(ctx, req));
  // The total is the handler's page figure, not the size of the list, as a page may hold only part
  // of the matches.
  return v1::SearchFencesRes{Records(res.records), res.page.total};
}

Status ControllerV1::UpdateFence(const Context& ctx,
                                 const v1::UpdateFenceReq& req) const {
  console::UpdateFenceReq fwd;
  // The id travels beside the fence fields; param is built from this request alone, and nothing of
  // the stored fence is merged in here.
  fwd.id = req.id;
  ASSIGN_OR_RETURN(fwd.param, console::BindFenceParam(req.fence));
  RETURN_IF_ERROR(proxy_->UpdateFence(ctx, fwd));
  return OkStatus();
}

}  // namespace vek::open_api::controller::fence
