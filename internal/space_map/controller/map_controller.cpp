/*
 * Turns map saves into a single service call, and the service's answers back into API replies. A
 * save first moves the map's parameters into the service input, then pairs its sources with
 * uploaded files by 1-based index. Taking a file may rename it and write its placement into the
 * properties of both source and map, so both must be filled in beforehand. The service is called
 * only after every source has passed its checks, so a refused save changes nothing.
 */
#include <cmath>
#include <memory>
#include <sstream>

#include "common/geo/geometry.h"
#include "common/utils/json/record.h"
#include "internal/service/services.h"
#include "internal/space_map/controller/controller.h"
#include "internal/space_map/model/reference_point.h"

namespace vek::space_map {

namespace v1 = api::space_map::v1;

namespace {

// Straight-line distance over three components. A component that a point lacks counts as 0, so
// (0,10) and (20,10,0) are 20 apart.
double Distance(const geo::Point& a, const geo::Point& b) {
  double sum = 0;
  for (size_t i = 0; i < 3; ++i) {
    const double d = (i < a.size() ? a[i] : 0) - (i < b.size() ? b[i] : 0);
    sum += d * d;
  }
  return std::sqrt(sum);
}

bool HasCoordinates(const Json& properties) {
  if (!properties.is_object()) return false;
  auto it = properties.find("coordinates");
  return it != properties.end() && !utils::IsEmptyJson(*it);
}

// A value that isn't an object, such as the null of absent properties, is replaced by an empty
// object first.
void SetMember(Json& object, const char* key, Json value) {
  if (!object.is_object()) object = Json::object();
  object[key] = std::move(value);
}

SpaceMapParam ToModel(v1::SpaceMapParam p) {
  return {std::move(p.name), p.area_id, std::move(p.properties),
          std::move(p.user_data)};
}

// The uploaded files as the service reads them. A file named by several
// sources gets a stream of its own for each, so each can be read whole.
class Files {
 public:
  // files_ is declared before taken_, so the size is read from the filled member and not from the
  // moved parameter.
  explicit Files(std::vector<web::UploadedFile> files)
      : files_(std::move(files)), taken_(files_.size(), false) {}
  size_t size() const { return files_.size(); }

  // File k (1-based, in range), renamed by the file-name rule.
  UploadFile Take(size_t k, Json& map_properties, Json& source_properties) {
    web::UploadedFile& f = files_[k - 1];
    const auto size = static_cast<int64_t>(f.data.size());
    std::string data = taken_[k - 1] ? f.data : std::move(f.data);
    taken_[k - 1] = true;
    return UploadFile{
        std::make_shared<std::istringstream>(std::move(data)),
        processSourceFileName(f.filename, map_properties, source_properties),
        size};
  }

 private:
  std::vector<web::UploadedFile> files_;
  std::vector<bool> taken_;
};

Error BadFileIndex(int64_t k) {
  return Error(Code::kInvalidParameter,
               fmt::format("invalid fileIndex {} of a map source", k));
}

}  // namespace

std::string processSourceFileName(const std::string& name, Json& map_properties,
                                  Json& source_properties) {
  // The checks come before any write, so a name that doesn't qualify leaves both objects
  // untouched. Only "coordinates" is looked at, and the rule never sets it on the map: a later
  // image in the same save is placed too and overwrites "local" and "lngLat".
  if (HasCoordinates(map_properties)) return name;
  auto [renamed, q] = geo::ParseBoundsInFileName(name);
  if (q.size() != 4) return name;
  // For corners (0,10,0), (20,10,0), (20,0,0), (0,0,0) w is 20 and h is 10.
  const double w = Distance(q[0], q[1]), h = Distance(q[1], q[2]);
  const auto c = geo::CalImageCoordinates(kReferenceLng, kReferenceLat, w, h);
  Json corners = Json::array();
  for (const auto& p : c) corners.push_back({p[0], p[1]});
  SetMember(source_properties, "coordinates", corners);
  SetMember(map_properties, "local", q);
  SetMember(map_properties, "lngLat", std::move(corners));
  return renamed;
}

Status ControllerV1::AddSpaceMap(const Context& ctx,
                                 v1::AddSpaceMapReq req) const {
  // A new map has no stored files to fall back on, so the numbers must match.
  if (req.sources.size() != req.files.size()) {
    return Error(Code::kInvalidParameter,
                 "the number of map sources differs from the number of files");
  }
  AddOrUpdateSpaceMapInput in;
  in.building_id = req.building_id;
  in.param = ToModel(std::move(req.param));
  Files files(std::move(req.files));
  for (auto& s : req.sources) {
    // The lower bound is tested first, because a negative index would become huge in the cast.
    if (s.file_index < 1 || static_cast<size_t>(s.file_index) > files.size()) {
      return BadFileIndex(s.file_index);
    }
    SpaceMapSourceWithFile source;
    source.source.properties = std::move(s.properties);
    // Take may add to both property objects, so the source's properties are moved in before this
    // call.
    source.file = files.Take(static_cast<size_t>(s.file_index),
                             in.param.properties, source.source.properties);
    in.sources.push_back(std::move(source));
  }
  return service::SpaceMap().AddOrUpdate(ctx, in);
}

Status ControllerV1::UpdateSpaceMap(const Context& ctx,
                                    v1::UpdateSpaceMapReq req) const {
  // AddSpaceMap makes the same service call without setting an id, so an update has to carry one.
  if (req.id == 0) return Error(Code::kInvalidParameter, "map id is required");
  AddOrUpdateSpaceMapInput in;
  in.building_id = req.building_id;
  in.id = req.id;
  in.param = ToModel(std::move(req.param));
  Files files(std::move(req.files));
  for (auto& s : req.sources) {
    // Unlike in AddSpaceMap, 0 is allowed: it means that no new file was sent for this source.
    if (s.file_index < 0 || static_cast<size_t>(s.file_index) > files.size()) {
      return BadFileIndex(s.file_index);
    }
    // Without a file, only the uid can tell which stored source is meant.
    if (s.file_index == 0 && s.uid.empty()) {
      return Error(Code::kInvalidParameter,
                   "a map source needs a uid or a fileIndex");
    }
    SpaceMapSourceWithFile source;
    source.source.uid = std::move(s.uid);
    source.source.properties = std::move(s.properties);
    // For index 0 the file stays unset and the file-name rule isn't applied.
    if (s.file_index > 0) {
      source.file = files.Take(static_cast<size_t>(s.file_index),
                               in.param.properties, source.source.properties);
    }
    in.sources.push_back(std::move(source));
  }
  return service::SpaceMap().AddOrUpdate(ctx, in);
}

Result<std::optional<v1::LoadSpaceMapRes>> ControllerV1::LoadSpaceMap(
    const Context& ctx, const v1::LoadSpaceMapReq& req) const {
  ASSIGN_OR_RETURN(LoadSpaceMapOutput out,
                   service::SpaceMap().LoadMap(ctx, {req.id}));
  // An absent record is a success without data, which the client sees as "data": null.
  if (!out.record) return std::nullopt;
  // A reference into out, whose fields are moved into the reply below instead of being copied.
  SpaceMapDetail& d = *out.record;
  v1::LoadSpaceMapRes res;
  res.id = d.id;
  res.param = {std::move(d.param.name), d.param.area_id,
               std::move(d.param.properties), std::move(d.param.user_data)};
  for (auto& s : d.sources) {
    res.sources.push_back(
        {std::move(s.uid), std::move(s.properties), std::move(s.res_key)});
  }
  return res;
}

Status ControllerV1::DeleteSpaceMap(const Context& ctx,
                                    const v1::DeleteSpaceMapReq& req) const {
  return service::SpaceMap().DeleteMap(ctx, {req.id});
}

}  // namespace vek::space_map
