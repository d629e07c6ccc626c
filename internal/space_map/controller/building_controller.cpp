/*
 * Serves the requests on buildings by checking ids, passing the fields on to the space map service
 * and reshaping its answers into API types. Errors of the service go back to the caller unchanged.
 * The maps listed with a building get a style URL here, since the service records carry only the
 * map's id, name and deleted flag into the answer.
 */
#include "internal/service/services.h"
#include "internal/space_map/controller/controller.h"

namespace vek::space_map {

namespace v1 = api::space_map::v1;

namespace {

std::vector<v1::SpaceMap> WithUrls(const std::vector<SearchSpaceMap>& maps) {
  std::vector<v1::SpaceMap> out;
  out.reserve(maps.size());
  for (const auto& m : maps) {
    out.push_back({m.name, m.id, StyleUrl(m.id), m.is_deleted});
  }
  return out;
}

}  // namespace

Status ControllerV1::AddSpaceBuilding(
    const Context& ctx, const v1::AddSpaceBuildingReq& req) const {
  return service::SpaceMap().AddSpaceBuilding(
      ctx, {req.param.name, req.param.properties});
}

Result<std::optional<v1::SearchSpaceBuildingRes>>
ControllerV1::SearchSpaceBuilding(const Context& ctx,
                                  const v1::SearchSpaceBuildingReq& req) const {
  ASSIGN_OR_RETURN(SearchSpaceBuildingsOutput out,
                   service::SpaceMap().Search(
                       ctx, {req.query, req.include_deleted, req.page}));
  // No records means no data at all: the total and the next token are dropped too, and the route
  // handler answers null.
  if (out.records.empty()) return std::nullopt;
  v1::SearchSpaceBuildingRes res;
  res.total = out.page.total;
  res.next_token = out.page.next_token;
  res.records.reserve(out.records.size());
  for (const auto& b : out.records) {
    res.records.push_back({b.id, b.name, b.is_deleted, WithUrls(b.maps)});
  }
  return res;
}

Result<v1::LoadSpaceBuildingRes> ControllerV1::LoadSpaceBuilding(
    const Context& ctx, const v1::LoadSpaceBuildingReq& req) const {
  // Zero stands for "not given". Either id is enough, and both are passed on when both are set.
  if (req.id == 0 && req.map_id == 0) {
    return Error(Code::kInvalidParameter, "building id or map id is required");
  }
  ASSIGN_OR_RETURN(
      LoadSpaceBuildingOutput out,
      service::SpaceMap().Load(ctx, {req.id, req.map_id, req.include_deleted}));
  return v1::LoadSpaceBuildingRes{out.id, out.building.name,
                                  out.building.is_deleted, WithUrls(out.maps)};
}

Status ControllerV1::UpdateSpaceBuilding(
    const Context& ctx, const v1::UpdateSpaceBuildingReq& req) const {
  // Refused here, before the service is called, because 0 names no building.
  if (req.id == 0) {
    return Error(Code::kInvalidParameter, "building id is required");
  }
  return service::SpaceMap().UpdateSpaceBuilding(
      ctx, {req.id, req.param.name, req.param.properties});
}

Status ControllerV1::DeleteSpaceBuilding(
    const Context& ctx, const v1::DeleteSpaceBuildingReq& req) const {
  return service::SpaceMap().Delete(ctx, {req.id});
}

}  // namespace vek::space_map
