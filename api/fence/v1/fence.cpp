/*
 * Turns the JSON parameters of the fence routes into typed requests, and fences back into JSON. A
 * Bind reads its id first, then whatever else the request carries, and returns at the first error,
 * so the caller gets either a complete request or one error. A scalar or string list that the
 * binder cannot convert fails with the binder's status; an id or number out of range, or a
 * malformed outline, answers kInvalidParameter. Going out, empty optional keys are dropped rather
 * than sent empty.
 */
#include "api/fence/v1/fence.h"

#include <cmath>
#include <limits>

#include "common/web/bind.h"

namespace vek::api::fence::v1 {

namespace {

constexpr size_t kMinRingPoints = 3;
constexpr size_t kMinPointNumbers = 2;

// The limit is inclusive on both sides: kMaxMetres and -kMaxMetres pass, while NaN and the
// infinities fail.
bool InRange(double v) {
  return std::isfinite(v) && std::fabs(v) <= kMaxMetres;
}

Error Invalid() { return Error(Code::kInvalidParameter); }

// Checks and copies in one pass and gives up at the first bad ring, point or number. A null j, as
// when the request has no bounds, fails the array test. Extra numbers in a point are kept, so
// [1,1,7] stays three long.
Result<Polygon> ReadBounds(const nlohmann::json& j) {
  if (!j.is_array() || j.empty()) return Invalid();
  Polygon out;
  out.reserve(j.size());
  for (const auto& ring : j) {
    if (!ring.is_array() || ring.size() < kMinRingPoints) return Invalid();
    Ring r;
    r.reserve(ring.size());
    for (const auto& point : ring) {
      if (!point.is_array() || point.size() < kMinPointNumbers) {
        return Invalid();
      }
      Point p;
      p.reserve(point.size());
      for (const auto& n : point) {
        // is_number() has to come first, because get<double>() throws on a string. A quoted "1" is
        // therefore refused here, although the binder accepts quoted ids.
        if (!n.is_number() || !InRange(n.get<double>())) return Invalid();
        p.push_back(n.get<double>());
      }
      r.push_back(std::move(p));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// `v` as a fence or map id: kInvalidParameter outside 32 bits.
Result<uint32_t> ToId(int64_t v) {
  // The test must precede the cast: 4294967295 passes, but 4294967296 would wrap to 0 and name
  // another fence or map.
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return Invalid();
  return static_cast<uint32_t>(v);
}

// Reads into 64 bits so that a value too large for an id still reaches ToId and is refused there.
// A missing key is no error: v keeps its 0 and that becomes the id.
Result<uint32_t> BindId(const nlohmann::json& params, const char* key) {
  int64_t v = 0;
  web::Binder b(params);
  b.Int(key, v);
  RETURN_IF_ERROR(b.status());
  return ToId(v);
}

nlohmann::json Records(const std::vector<Fence>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const Fence& f : records) list.push_back(f.ToJson());
  return list;
}

}  // namespace

nlohmann::json Fence::ToJson() const {
  nlohmann::json j = {{"id", id},
                      {"mapId", map_id},
                      {"name", param.name},
                      {"enable", param.enable},
                      {"bounds", param.bounds},
                      {"leaveBuffer", param.leave_buffer}};
  if (!param.includes.empty()) j["includes"] = param.includes;
  if (!param.excludes.empty()) j["excludes"] = param.excludes;
  const auto& u = param.user_data;
  // Numbers and booleans count as content, so a userData of 0 or false is sent, while null, {}, []
  // and "" are left out.
  if (!u.is_null() &&
      !((u.is_object() || u.is_array() || u.is_string()) && u.empty())) {
    j["userData"] = u;
  }
  return j;
}

Result<FenceParam> BindFenceParam(const nlohmann::json& params) {
  FenceParam p;
  nlohmann::json bounds;
  web::Binder b(params);
  b.String("name", p.name);
  b.Bool("enable", p.enable);
  b.Json("bounds", bounds);
  b.Double("leaveBuffer", p.leave_buffer);
  b.Strings("includes", p.includes);
  b.Strings("excludes", p.excludes);
  b.Json("userData", p.user_data);
  // One status check covers all the reads above and comes before the range and outline checks, so
  // a body that is wrong in both ways reports the binder's error.
  RETURN_IF_ERROR(b.status());
  if (!InRange(p.leave_buffer)) return Invalid();
  ASSIGN_OR_RETURN(p.bounds, ReadBounds(bounds));
  return p;
}

Result<AddFenceReq> AddFenceReq::Bind(const nlohmann::json& params) {
  AddFenceReq r;
  ASSIGN_OR_RETURN(r.map_id, BindId(params, "mapId"));
  ASSIGN_OR_RETURN(r.param, BindFenceParam(params));
  return r;
}

Result<UpdateFenceReq> UpdateFenceReq::Bind(const nlohmann::json& params) {
  UpdateFenceReq r;
  ASSIGN_OR_RETURN(r.id, BindId(params, "id"));
  ASSIGN_OR_RETURN(r.param, BindFenceParam(params));
  return r;
}

Result<DeleteFenceReq> DeleteFenceReq::Bind(const nlohmann::json& params) {
  DeleteFenceReq r;
  ASSIGN_OR_RETURN(r.id, BindId(params, "id"));
  return r;
}

Result<LoadFenceReq> LoadFenceReq::Bind(const nlohmann::json& params) {
  LoadFenceReq r;
  ASSIGN_OR_RETURN(r.id, BindId(params, "id"));
  return r;
}

nlohmann::json LoadFenceRes::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  if (record) j["record"] = record->ToJson();
  return j;
}

Result<QueryFencesByMapIdReq> QueryFencesByMapIdReq::Bind(
    const nlohmann::json& params) {
  QueryFencesByMapIdReq r;
  ASSIGN_OR_RETURN(r.map_id, BindId(params, "mapId"));
  return r;
}

nlohmann::json QueryFencesByMapIdRes::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  if (!records.empty()) j["records"] = Records(records);
  return j;
}

Result<SearchFencesReq> SearchFencesReq::Bind(const nlohmann::json& params) {
  SearchFencesReq r;
  ASSIGN_OR_RETURN(r.map_id, BindId(params, "mapId"));
  // Held in 64 bits until ToId has checked each one; a single id out of range refuses the whole
  // search.
  std::vector<int64_t> ids;
  web::Binder b(params);
  b.String("query", r.query);
  b.Ints("ids", ids);
  RETURN_IF_ERROR(b.status());
  r.ids.reserve(ids.size());
  for (int64_t id : ids) {
    ASSIGN_OR_RETURN(uint32_t v, ToId(id));
    r.ids.push_back(v);
  }
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

nlohmann::json SearchFencesRes::ToJson() const {
  // The page object is the base and the records are added to it, so the paging keys sit beside
  // "records" at the top level.
  nlohmann::json j = db::ToJson(page);
  if (!records.empty()) j["records"] = Records(records);
  return j;
}

}  // namespace vek::api::fence::v1
