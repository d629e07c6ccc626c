/*
 * Binds the parameters of the building, map, style and tile requests into typed records and writes
 * the building and map answers as JSON. A Bind passes its fields through a web::Binder and
 * consults the status before returning, so a caller gets either a complete record or an error.
 * Adding and updating share helpers for the fields they have in common. For maps with uploads the
 * plain fields are bound first, then the sources, and the files are taken last.
 */
#include "api/space_map/v1/space_map.h"

#include <fmt/format.h>

#include <limits>

#include "common/utils/json/record.h"
#include "common/web/bind.h"

namespace vek::api::space_map::v1 {
namespace {

using nlohmann::json;

// Binds through int64_t so that the range is checked before narrowing; 4294967296 would otherwise
// wrap to 0 and -1 to 4294967295. Starting from `out` keeps its default when the parameter is
// absent. `out` is assigned even after a failed check, so callers must test the binder's status
// before using it.
void BindUint32(web::Binder& b, const char* name, uint32_t& out) {
  int64_t v = out;
  b.Int(name, v).Min(0).Max(std::numeric_limits<uint32_t>::max());
  out = static_cast<uint32_t>(v);
}

// A member that must be a JSON object when given.
void BindObject(web::Binder& b, const char* name, json& out) {
  b.Json(name, out);
  // Null passes, so an absent member is accepted; a list, text or number fails the binder, and the
  // error surfaces when the caller reads its status.
  if (!out.is_null() && !out.is_object()) {
    b.Fail(fmt::format("{} must be an object", name));
  }
}

void BindBuildingParam(web::Binder& b, SpaceBuildingParam& p) {
  b.String("name", p.name);
  BindObject(b, "properties", p.properties);
}

void BindMapParam(web::Binder& b, SpaceMapParam& p) {
  b.String("name", p.name);
  BindUint32(b, "areaId", p.area_id);
  BindObject(b, "properties", p.properties);
  BindObject(b, "userData", p.user_data);
}

// "sources": a list of objects, each bound by `bind_one`.
template <typename Source, typename BindOne>
Status BindSources(const json& params, std::vector<Source>& out,
                   BindOne bind_one) {
  json list;
  web::Binder b(params);
  b.Json("sources", list);
  RETURN_IF_ERROR(b.status());
  // No "sources" member means no sources, and `out` is left as it was.
  if (list.is_null()) return OkStatus();
  if (!list.is_array()) {
    return Error(Code::kValidationFailed, "sources must be a list");
  }
  for (const json& item : list) {
    if (!item.is_object()) {
      return Error(Code::kValidationFailed, "a source must be an object");
    }
    // Each item gets its own binder, so its keys are looked up in the item and not in the request
    // parameters.
    web::Binder sb(item);
    Source s;
    // `bind_one` reads the fields that only this kind of source has; the two below are common to
    // all kinds, so Source must have `properties` and `file_index`.
    bind_one(sb, s);
    BindObject(sb, "properties", s.properties);
    sb.Int("fileIndex", s.file_index);
    // A failing item ends the loop with the earlier ones already in `out`; the callers then return
    // the error and drop the whole request.
    RETURN_IF_ERROR(sb.status());
    out.push_back(std::move(s));
  }
  return OkStatus();
}

std::vector<web::UploadedFile> TakeFiles(
    std::vector<web::UploadedFile> uploads) {
  std::vector<web::UploadedFile> files;
  for (auto& f : uploads) {
    // Uploads under other field names are dropped and the rest keep their order. If the second of
    // three files has another field name, the first and third end up at positions 0 and 1.
    if (f.field == kFilesField) files.push_back(std::move(f));
  }
  return files;
}

// A record of one id from the path.
template <typename Req>
Result<Req> BindId(const json& params) {
  // Req must be default constructible and have a uint32_t member `id`, because BindUint32 takes it
  // by reference.
  Req r;
  web::Binder b(params);
  BindUint32(b, "id", r.id);
  RETURN_IF_ERROR(b.status());
  return r;
}

json MapsJson(const std::vector<SpaceMap>& maps) {
  // Starts as an array so that a building without maps answers [] and not null.
  json out = json::array();
  for (const auto& m : maps) {
    out.push_back({{"name", m.name},
                   {"id", m.id},
                   {"url", m.url},
                   {"isDeleted", m.is_deleted}});
  }
  return out;
}

}  // namespace

Result<AddSpaceBuildingReq> AddSpaceBuildingReq::Bind(const json& params) {
  AddSpaceBuildingReq r;
  web::Binder b(params);
  BindBuildingParam(b, r.param);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<SearchSpaceBuildingReq> SearchSpaceBuildingReq::Bind(
    const json& params) {
  SearchSpaceBuildingReq r;
  web::Binder b(params);
  b.String("query", r.query);
  b.Bool("includeDeleted", r.include_deleted);
  RETURN_IF_ERROR(b.status());
  // Paging is read from the same parameters, but only once the fields above have bound without
  // error.
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

Result<LoadSpaceBuildingReq> LoadSpaceBuildingReq::Bind(const json& params) {
  LoadSpaceBuildingReq r;
  web::Binder b(params);
  BindUint32(b, "id", r.id);
  BindUint32(b, "mapId", r.map_id);
  b.Bool("includeDeleted", r.include_deleted);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<UpdateSpaceBuildingReq> UpdateSpaceBuildingReq::Bind(
    const json& params) {
  UpdateSpaceBuildingReq r;
  web::Binder b(params);
  BindUint32(b, "id", r.id);
  BindBuildingParam(b, r.param);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<DeleteSpaceBuildingReq> DeleteSpaceBuildingReq::Bind(
    const json& params) {
  return BindId<DeleteSpaceBuildingReq>(params);
}

Result<AddSpaceMapReq> AddSpaceMapReq::Bind(
    const json& params, std::vector<web::UploadedFile> uploads) {
  AddSpaceMapReq r;
  web::Binder b(params);
  BindMapParam(b, r.param);
  BindUint32(b, "buildingId", r.building_id);
  RETURN_IF_ERROR(b.status());
  // The callback is empty because an added source has no fields beyond the common ones.
  RETURN_IF_ERROR(
      BindSources(params, r.sources, [](web::Binder&, AddSpaceMapSource&) {}));
  r.files = TakeFiles(std::move(uploads));
  return r;
}

Result<LoadSpaceMapReq> LoadSpaceMapReq::Bind(const json& params) {
  return BindId<LoadSpaceMapReq>(params);
}

Result<UpdateSpaceMapReq> UpdateSpaceMapReq::Bind(
    const json& params, std::vector<web::UploadedFile> uploads) {
  UpdateSpaceMapReq r;
  web::Binder b(params);
  BindUint32(b, "id", r.id);
  BindMapParam(b, r.param);
  BindUint32(b, "buildingId", r.building_id);
  RETURN_IF_ERROR(b.status());
  RETURN_IF_ERROR(BindSources(params, r.sources,
                              [](web::Binder& sb, UpdateSpaceMapSource& s) {
                                // An updated source also carries a uid, which an added one does
                                // not.
                                sb.String("uid", s.uid);
                              }));
  r.files = TakeFiles(std::move(uploads));
  return r;
}

Result<DeleteSpaceMapReq> DeleteSpaceMapReq::Bind(const json& params) {
  return BindId<DeleteSpaceMapReq>(params);
}

Result<LoadSpaceMapStyleReq> LoadSpaceMapStyleReq::Bind(const json& params) {
  return BindId<LoadSpaceMapStyleReq>(params);
}

Result<LoadSpaceMapTileReq> LoadSpaceMapTileReq::Bind(const json& params) {
  LoadSpaceMapTileReq r;
  web::Binder b(params);
  b.String("uid", r.uid);
  BindUint32(b, "z", r.z);
  BindUint32(b, "x", r.x);
  // Bound as text, unlike z and x, and not taken apart here.
  b.String("yWithFormat", r.y_with_format);
  RETURN_IF_ERROR(b.status());
  return r;
}

json LoadSpaceBuildingRes::ToJson() const {
  return {{"id", id},
          {"name", name},
          {"isDeleted", is_deleted},
          {"maps", MapsJson(maps)}};
}

json SearchSpaceBuildingRes::ToJson() const {
  json list = json::array();
  for (const auto& b : records) list.push_back(b.ToJson());
  json out = {{"records", std::move(list)}, {"total", total}};
  // The key is present only when there is a token, while "records" and "total" are written even
  // for an empty result.
  if (!next_token.empty()) out["nextToken"] = next_token;
  return out;
}

json LoadSpaceMapRes::ToJson() const {
  // The members of `param` are written at the top level, beside the id, and not as a nested
  // object.
  json out = {{"name", param.name}, {"areaId", param.area_id}};
  utils::PutIfNotEmpty(out, "properties", param.properties);
  utils::PutIfNotEmpty(out, "userData", param.user_data);
  out["id"] = id;
  json list = json::array();
  for (const auto& s : sources) {
    // A source's properties are written as they are, so null stays null here, while the map's own
    // go through PutIfNotEmpty.
    list.push_back(
        {{"uid", s.uid}, {"properties", s.properties}, {"resKey", s.res_key}});
  }
  out["sources"] = std::move(list);
  return out;
}

}  // namespace vek::api::space_map::v1
