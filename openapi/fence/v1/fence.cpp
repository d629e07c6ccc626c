/*
 * Turns request parameters into typed fence requests and fence results into JSON. Routes that need
 * one number share BindId, and the add and update requests then attach the raw parameters to what
 * it returns. The search request binds field by field, narrows its ids and reads the page last. A
 * failure at any of these steps is returned at once, so no half-filled request gets out.
 */
#include "openapi/fence/v1/fence.h"

#include "openapi/bind.h"

namespace vek::openapi::fence::v1 {

namespace {

// The member pointer picks both the request type and the field to fill: &AddFenceReq::map_id makes
// Req AddFenceReq and puts "mapId" into map_id.
template <typename Req>
Result<Req> BindId(const nlohmann::json& params, const char* name,
                   uint32_t Req::*field) {
  Req r;
  web::Binder b(params);
  BindUint32(b, name, r.*field);
  RETURN_IF_ERROR(b.status());
  return r;
}

nlohmann::json List(const std::vector<nlohmann::json>& records) {
  // Starts as an array, not null, so an empty result is sent as [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) list.push_back(r);
  return list;
}

}  // namespace

Result<AddFenceReq> AddFenceReq::Bind(const nlohmann::json& params) {
  ASSIGN_OR_RETURN(AddFenceReq r,
                   BindId(params, "mapId", &AddFenceReq::map_id));
  // The whole parameter object is copied, so "mapId" is in it too.
  r.fence = params;
  return r;
}

Result<DeleteFenceReq> DeleteFenceReq::Bind(const nlohmann::json& params) {
  return BindId(params, "id", &DeleteFenceReq::id);
}

Result<LoadFenceReq> LoadFenceReq::Bind(const nlohmann::json& params) {
  return BindId(params, "id", &LoadFenceReq::id);
}

nlohmann::json LoadFenceRes::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  if (!record.is_null()) j["record"] = record;
  return j;
}

Result<SearchFencesByMapReq> SearchFencesByMapReq::Bind(
    const nlohmann::json& params) {
  return BindId(params, "mapId", &SearchFencesByMapReq::map_id);
}

nlohmann::json SearchFencesByMapRes::ToJson() const {
  return {{"records", List(records)}};
}

Result<SearchFencesReq> SearchFencesReq::Bind(const nlohmann::json& params) {
  SearchFencesReq r;
  std::vector<int64_t> ids;
  web::Binder b(params);
  BindUint32(b, "mapId", r.map_id);
  b.String("query", r.query);
  b.Ints("ids", ids);
  RETURN_IF_ERROR(b.status());
  for (int64_t id : ids) {
    // Tested before the cast, which would wrap: 4294967296 would become id 0 and -1 would become
    // 4294967295. One bad id fails the whole request.
    if (id < 0 || id > std::numeric_limits<uint32_t>::max())
      return Error(Code::kValidationFailed, "ids must be 32-bit ids");
    r.ids.push_back(static_cast<uint32_t>(id));
  }
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

nlohmann::json SearchFencesRes::ToJson() const {
  return {{"records", List(records)}, {"total", total}};
}

Result<UpdateFenceReq> UpdateFenceReq::Bind(const nlohmann::json& params) {
  ASSIGN_OR_RETURN(UpdateFenceReq r, BindId(params, "id", &UpdateFenceReq::id));
  r.fence = params;
  return r;
}

}  // namespace vek::openapi::fence::v1
