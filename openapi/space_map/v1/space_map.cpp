/*
 * Binds the parameters of the building, map, style and tile requests into the fields they take
 * from the console's records. Each binder's status is checked once, after its last field, and the
 * building search reads its page only when that check has passed.
 */
#include "openapi/space_map/v1/space_map.h"

#include "openapi/bind.h"

namespace vek::openapi::space_map::v1 {

namespace {

// Req must have a 32-bit "id" field. It appears only in the result type, so callers have to name
// it.
template <typename Req>
Result<Req> BindId(const nlohmann::json& params) {
  Req r;
  web::Binder b(params);
  BindUint32(b, "id", r.id);
  RETURN_IF_ERROR(b.status());
  return r;
}

}  // namespace

Result<SearchSpaceBuildingReq> SearchSpaceBuildingReq::Bind(
    const nlohmann::json& params) {
  SearchSpaceBuildingReq r;
  web::Binder b(params);
  b.String("query", r.query);
  b.Bool("includeDeleted", r.include_deleted);
  RETURN_IF_ERROR(b.status());
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

Result<LoadSpaceBuildingReq> LoadSpaceBuildingReq::Bind(
    const nlohmann::json& params) {
  LoadSpaceBuildingReq r;
  web::Binder b(params);
  BindUint32(b, "id", r.id);
  BindUint32(b, "mapId", r.map_id);
  b.Bool("includeDeleted", r.include_deleted);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<LoadSpaceMapReq> LoadSpaceMapReq::Bind(const nlohmann::json& params) {
  return BindId<LoadSpaceMapReq>(params);
}

Result<LoadSpaceMapStyleReq> LoadSpaceMapStyleReq::Bind(
    const nlohmann::json& params) {
  return BindId<LoadSpaceMapStyleReq>(params);
}

Result<LoadSpaceMapTileReq> LoadSpaceMapTileReq::Bind(
    const nlohmann::json& params) {
  LoadSpaceMapTileReq r;
  web::Binder b(params);
  b.String("uid", r.uid);
  // Zoom and column are bound as numbers, but the row stays text because it carries its format:
  // "12.png" is not split here.
  BindUint32(b, "z", r.z);
  BindUint32(b, "x", r.x);
  b.String("yWithFormat", r.y_with_format);
  RETURN_IF_ERROR(b.status());
  return r;
}

}  // namespace vek::openapi::space_map::v1
