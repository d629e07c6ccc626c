/*
 * Serves the fence HTTP API by translating requests into calls on the registered fence service and
 * its results back into response records. Bind adds one route per request type. For each request
 * the route parses the parameters, calls the matching controller method and turns the result into
 * JSON, and the first error ends that chain and becomes the answer. The methods reject a zero id
 * where one is required before they call the service.
 */
#include "internal/fence/controller/controller.h"

#include <utility>

#include "internal/service/services.h"

namespace vek::fence {

namespace v1 = api::fence::v1;

namespace {

Param ToParam(const v1::FenceParam& p) {
  Param out;
  out.name = p.name;
  // Filled by position, so the values must stay in the order of the fields of Properties.
  out.properties = {p.enable, p.bounds, p.leave_buffer, p.includes, p.excludes};
  out.user_data = p.user_data;
  return out;
}

// Takes the fence by value so that its strings and lists can be moved out; p refers into that
// local copy. The result is also filled by position.
v1::Fence ToRecord(Fence f) {
  Properties& p = f.param.properties;
  return {f.id,
          f.map_id,
          {std::move(f.param.name), p.enable, std::move(p.bounds),
           p.leave_buffer, std::move(p.includes), std::move(p.excludes),
           std::move(f.param.user_data)}};
}

std::vector<v1::Fence> ToRecords(std::vector<Fence> list) {
  std::vector<v1::Fence> out;
  out.reserve(list.size());
  for (Fence& f : list) out.push_back(ToRecord(std::move(f)));
  return out;
}

// Binds `Req` from the request's parameters, runs `method` and answers its
// result's JSON.
template <typename Req, typename Method>
void AddRoute(web::Group& g, const ControllerV1& self, Method method) {
  // Capturing self by value copies the controller into the handler, so the object Bind was called
  // on need not outlive the route.
  g.Add(Req::kMeta, [self, method](web::Ctx& c) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
    ASSIGN_OR_RETURN(auto res, (self.*method)(c.context, req));
    return res.ToJson();
  });
}

}  // namespace

void ControllerV1::Bind(web::Group& g) const {
  AddRoute<v1::AddFenceReq>(g, *this, &ControllerV1::AddFence);
  AddRoute<v1::DeleteFenceReq>(g, *this, &ControllerV1::DeleteFence);
  AddRoute<v1::LoadFenceReq>(g, *this, &ControllerV1::LoadFence);
  AddRoute<v1::QueryFencesByMapIdReq>(g, *this,
                                      &ControllerV1::QueryFencesByMapId);
  AddRoute<v1::SearchFencesReq>(g, *this, &ControllerV1::SearchFences);
  AddRoute<v1::UpdateFenceReq>(g, *this, &ControllerV1::UpdateFence);
}

Result<v1::AddFenceRes> ControllerV1::AddFence(
    const Context& ctx, const v1::AddFenceReq& req) const {
  // Zero counts as no map given, and the service is not called.
  if (req.map_id == 0) return Error(Code::kInvalidParameter);
  ASSIGN_OR_RETURN(
      AddFenceOutput out,
      service::Fence().AddFence(ctx, {req.map_id, ToParam(req.param)}));
  return v1::AddFenceRes{out.id};
}

Result<v1::EmptyRes> ControllerV1::UpdateFence(
    const Context& ctx, const v1::UpdateFenceReq& req) const {
  if (req.id == 0) return Error(Code::kInvalidParameter);
  RETURN_IF_ERROR(
      service::Fence().UpdateFence(ctx, {req.id, ToParam(req.param)}));
  return v1::EmptyRes{};
}

Result<v1::EmptyRes> ControllerV1::DeleteFence(
    const Context& ctx, const v1::DeleteFenceReq& req) const {
  if (req.id == 0) return Error(Code::kInvalidParameter);
  RETURN_IF_ERROR(service::Fence().DeleteFence(ctx, {req.id}));
  return v1::EmptyRes{};
}

Result<v1::LoadFenceRes> ControllerV1::LoadFence(
    const Context& ctx, const v1::LoadFenceReq& req) const {
  if (req.id == 0) return Error(Code::kInvalidParameter);
  ASSIGN_OR_RETURN(LoadFenceOutput out,
                   service::Fence().LoadFence(ctx, {req.id}));
  v1::LoadFenceRes res;
  // A fence that was not found is no error: the answer succeeds with its record left unset.
  if (out.record) res.record = ToRecord(std::move(*out.record));
  return res;
}

Result<v1::QueryFencesByMapIdRes> ControllerV1::QueryFencesByMapId(
    const Context& ctx, const v1::QueryFencesByMapIdReq& req) const {
  // Unlike the id checks of the other methods, this one reports a missing parameter. Without it, a
  // zero would be passed to the search as a map id.
  if (req.map_id == 0) return Error(Code::kMissingParameter);
  SearchFenceInput in;
  in.map_ids = {req.map_id};
  in.page.page_size = 0;  // every fence of the map
  ASSIGN_OR_RETURN(SearchFenceOutput out,
                   service::Fence().SearchFence(ctx, in));
  return v1::QueryFencesByMapIdRes{ToRecords(std::move(out.records))};
}

Result<v1::SearchFencesRes> ControllerV1::SearchFences(
    const Context& ctx, const v1::SearchFencesReq& req) const {
  SearchFenceInput in;
  in.ids = req.ids;
  // Here a zero map id means no filter by map, so map_ids stays empty; with map id 7 it becomes
  // {7}.
  if (req.map_id != 0) in.map_ids.push_back(req.map_id);
  in.query = req.query;
  in.page = req.page;
  ASSIGN_OR_RETURN(SearchFenceOutput out,
                   service::Fence().SearchFence(ctx, in));
  // The page details come from the service's output, not from the request.
  return v1::SearchFencesRes{ToRecords(std::move(out.records)),
                             std::move(out.page)};
}

}  // namespace vek::fence
