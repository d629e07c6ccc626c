/*
 * Converts the parameters of the location and map routes into typed requests and their results
 * into JSON. Building, map and feature ids go through Ids, which wraps one web::Binder and adds a
 * 32-bit range check. Lists and nested settings are first bound as raw JSON, and readers such as
 * ReadLinkParams turn them into typed values once the status has been checked. That order matters,
 * because U32 stores a value even when it is out of range. Uploaded files are taken last, so a
 * request rejected during binding leaves them in the caller's vector.
 */
#include "api/location/v1/location.h"

#include <limits>

#include "common/web/bind.h"

namespace vek::api::location::v1 {

namespace {

// Binds the map and building ids and the ids named by the route; ids
// outside 32 bits are kInvalidParameter.
class Ids {
 public:
  explicit Ids(const Json& params) : b_(params) {}
  // A range failure is only remembered, not returned, so calls can be chained and status() reports
  // the result once. Reading out before that check may give a wrapped number.
  Ids& U32(const char* key, uint32_t& out) {
    int64_t v = 0;
    b_.Int(key, v);
    // Tested on the 64-bit value, because the cast below wraps: 4294967296 would become 0 and -1
    // would become 4294967295, both looking like valid ids.
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) out_of_range_ = true;
    out = static_cast<uint32_t>(v);
    return *this;
  }
  // Fields that are not ids are bound through this same binder, so that the one call to status()
  // covers them too.
  web::Binder& binder() { return b_; }
  Status status() const {
    // Binder errors win: a request with both a badly typed field and an id that is too large gets
    // the binder's error, not kInvalidParameter.
    RETURN_IF_ERROR(b_.status());
    if (out_of_range_) return Error(Code::kInvalidParameter);
    return OkStatus();
  }

 private:
  web::Binder b_;
  // Set by a bad id and not reset by a later good one, so a single bad id fails the request.
  bool out_of_range_ = false;
};

// The first uploaded file of the field "file", moved out of `files`.
std::optional<web::UploadedFile> TakeFile(
    std::vector<web::UploadedFile>& files) {
  for (auto& f : files) {
    // The moved-from entry stays in the vector, so its size does not change. A second file under
    // the same field is ignored.
    if (f.field == kFileField) return std::move(f);
  }
  // A missing file is not an error at this point; the request carries an empty optional for its
  // user to check.
  return std::nullopt;
}

Json Records(const auto& list) {
  // Starts as an array so that an empty list gives [] and not null.
  Json out = Json::array();
  for (const auto& r : list) out.push_back(r.ToJson());
  return out;
}

}  // namespace

Json LoadLocationGroupTagsRes::ToJson() const {
  return {{"groups", Records(groups)}};
}

Result<LoadLocationGroupTagsReq> LoadLocationGroupTagsReq::Bind(const Json&) {
  return LoadLocationGroupTagsReq{};
}

Result<UpdateLocationGroupTagsReq> UpdateLocationGroupTagsReq::Bind(
    const Json& params) {
  UpdateLocationGroupTagsReq r;
  Json groups;
  web::Binder b(params);
  b.Json("groups", groups);
  RETURN_IF_ERROR(b.status());
  // Runs only after the raw value has been bound, and can fail with an error of its own.
  ASSIGN_OR_RETURN(r.groups, ReadGroups(groups));
  return r;
}

Result<SearchMapDevicesReq> SearchMapDevicesReq::Bind(const Json& params) {
  SearchMapDevicesReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().String("query", r.query);
  // Bound with Int and not U32, so the 32-bit range check does not apply to sid.
  ids.binder().Int("sid", r.sid);
  RETURN_IF_ERROR(ids.status());
  // The paging keys are read straight from params, outside the binder, so their error has to be
  // returned separately and comes after the id errors.
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

Json SearchMapDevicesRes::ToJson() const {
  Json j = db::ToJson(page);
  j["records"] = Records(records);
  return j;
}

Result<QueryMapDevicesReq> QueryMapDevicesReq::Bind(const Json& params) {
  QueryMapDevicesReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Json QueryMapDevicesRes::ToJson() const {
  return {{"devices", Records(devices)}, {"links", Records(links)}};
}

Result<RemoveMapDevicesReq> RemoveMapDevicesReq::Bind(const Json& params) {
  RemoveMapDevicesReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().Strings("deviceUids", r.device_uids);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<RemoveMapDeviceReq> RemoveMapDeviceReq::Bind(const Json& params) {
  RemoveMapDeviceReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().String("deviceUid", r.device_uid);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<UpdateMapDeviceReq> UpdateMapDeviceReq::Bind(const Json& params) {
  UpdateMapDeviceReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().String("deviceUid", r.device_uid);
  ids.binder().Json("properties", r.properties);
  RETURN_IF_ERROR(ids.status());
  // Null passes and stands for no properties, while an array such as [1] is answered with
  // kValidationFailed.
  if (!r.properties.is_null() && !r.properties.is_object()) {
    return Error(Code::kValidationFailed, "properties must be an object");
  }
  return r;
}

Result<UpdateLinksForMapDeviceReq> UpdateLinksForMapDeviceReq::Bind(
    const Json& params) {
  UpdateLinksForMapDeviceReq r;
  Json links;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().String("deviceUid", r.device_uid);
  ids.binder().Json("links", links);
  RETURN_IF_ERROR(ids.status());
  // Three routes use the key "links", but each has its own reader: ReadLinkParams here, ReadLinks
  // for deleting and ReadDeviceLinks for the upset request. They are not interchangeable.
  ASSIGN_OR_RETURN(r.links, ReadLinkParams(links));
  return r;
}

Result<DeleteMapDeviceLinksReq> DeleteMapDeviceLinksReq::Bind(
    const Json& params) {
  DeleteMapDeviceLinksReq r;
  Json links;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().Json("links", links);
  RETURN_IF_ERROR(ids.status());
  ASSIGN_OR_RETURN(r.links, ReadLinks(links));
  return r;
}

Result<UpsetMapDeviceLinksReq> UpsetMapDeviceLinksReq::Bind(
    const Json& params) {
  UpsetMapDeviceLinksReq r;
  Json links;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().Json("links", links);
  RETURN_IF_ERROR(ids.status());
  ASSIGN_OR_RETURN(r.links, ReadDeviceLinks(links));
  return r;
}

Result<ValidMapDeviceParamReq> ValidMapDeviceParamReq::Bind(
    const Json& params) {
  ValidMapDeviceParamReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().Bool("needRefresh", r.need_refresh);
  RETURN_IF_ERROR(ids.status());
  return r;
}

// The form fields come in params and the uploads in files, which is not const because the chosen
// file is moved out of it.
Result<ImportDeviceParamReq> ImportDeviceParamReq::Bind(
    const Json& params, std::vector<web::UploadedFile>& files) {
  ImportDeviceParamReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  RETURN_IF_ERROR(ids.status());
  r.file = TakeFile(files);
  return r;
}

Result<ExportDeviceCoordinateReq> ExportDeviceCoordinateReq::Bind(
    const Json& params) {
  ExportDeviceCoordinateReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<UpdateMapDeviceCoordinateReq> UpdateMapDeviceCoordinateReq::Bind(
    const Json& params, std::vector<web::UploadedFile>& files) {
  UpdateMapDeviceCoordinateReq r;
  Json devices;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().Json("devices", devices);
  RETURN_IF_ERROR(ids.status());
  ASSIGN_OR_RETURN(r.devices, ReadCoordinates(devices));
  // The list and the file are bound independently. Both, one or neither may be present, and no
  // precedence between them is set here.
  r.file = TakeFile(files);
  return r;
}

Result<DebugLocationStatusReq> DebugLocationStatusReq::Bind(
    const Json& params) {
  DebugLocationStatusReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Json DebugLocationStatusRes::ToJson() const {
  // The four keys are written whatever their values, unlike in RecordDeviceStatusRes, which drops
  // zeros.
  return {{"tagUids", tag_uids},
          {"anchorUids", anchor_uids},
          {"areaId", area_id},
          {"mapId", map_id}};
}

Result<DebugLocationReq> DebugLocationReq::Bind(const Json& params) {
  DebugLocationReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().Strings("tagUids", r.tag_uids);
  ids.binder().Strings("anchorUids", r.anchor_uids);
  ids.binder().Int("areaId", r.area_id);
  ids.binder().Bool("onlyMap", r.only_map);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<DebugMultiMapStatusReq> DebugMultiMapStatusReq::Bind(const Json&) {
  return DebugMultiMapStatusReq{};
}

Result<DebugMultiMapReq> DebugMultiMapReq::Bind(const Json& params) {
  DebugMultiMapReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  // Has to be a reference: errors recorded in a copy of the binder would not show up in
  // ids.status() below.
  web::Binder& b = ids.binder();
  b.String("tagUid", r.tag_uid);
  b.Bool("enable", r.enable);
  b.Double("z", r.z);
  b.Double("zStd", r.z_std);
  b.Int("timeout", r.timeout);
  b.Bool("enableFollow", r.enable_follow);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<LoadLocationAreaReq> LoadLocationAreaReq::Bind(const Json& params) {
  LoadLocationAreaReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().String("uid", r.uid);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<UpdateLocationAreaFrequencyReq> UpdateLocationAreaFrequencyReq::Bind(
    const Json& params) {
  UpdateLocationAreaFrequencyReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().Strings("uids", r.uids);
  // The area id goes through Int, so unlike mapId it is not limited to 32 bits by Ids.
  ids.binder().Int("areaId", r.area_id);
  ids.binder().Double("frequency", r.frequency);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<DownloadDeviceRecordReq> DownloadDeviceRecordReq::Bind(const Json&) {
  return DownloadDeviceRecordReq{};
}

Result<RecordDeviceStatusReq> RecordDeviceStatusReq::Bind(const Json&) {
  return RecordDeviceStatusReq{};
}

Json RecordDeviceStatusRes::ToJson() const {
  // Values at rest are left out, so an idle state without devices gives just {"deviceUids": []}.
  Json j = Json::object();
  if (recording) j["recording"] = true;
  if (start_time != 0) j["startTime"] = start_time;
  if (duration != 0) j["duration"] = duration;
  if (total_duration != 0) j["totalDuration"] = total_duration;
  j["deviceUids"] = device_uids;
  return j;
}

Result<StartDeviceRecordReq> StartDeviceRecordReq::Bind(const Json& params) {
  StartDeviceRecordReq r;
  // Bound as 64 bits first because the request keeps 32. A duration of 2147483648 is answered with
  // kInvalidParameter instead of wrapping to -2147483648; a negative number within range passes
  // this check.
  int64_t duration = 0;
  web::Binder b(params);
  b.Int("duration", duration).Default(60);
  b.Strings("deviceUids", r.device_uids);
  RETURN_IF_ERROR(b.status());
  if (duration < std::numeric_limits<int32_t>::min() ||
      duration > std::numeric_limits<int32_t>::max()) {
    return Error(Code::kInvalidParameter);
  }
  r.duration = static_cast<int32_t>(duration);
  return r;
}

Result<StopDeviceRecordReq> StopDeviceRecordReq::Bind(const Json&) {
  return StopDeviceRecordReq{};
}

Result<SearchBackupReq> SearchBackupReq::Bind(const Json& params) {
  SearchBackupReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().String("query", r.query);
  RETURN_IF_ERROR(ids.status());
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

Json SearchBackupRes::ToJson() const {
  Json j = db::ToJson(page);
  // The key is missing when nothing was found, whereas SearchMapDevicesRes writes [].
  if (!records.empty()) j["records"] = Records(records);
  return j;
}

Result<DeleteBackupReq> DeleteBackupReq::Bind(const Json& params) {
  DeleteBackupReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  // The backup id is read with Int and skips the 32-bit check, while the feature ids further down
  // use U32.
  ids.binder().Int("id", r.id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<UpdateBackupReq> UpdateBackupReq::Bind(const Json& params) {
  UpdateBackupReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().Int("id", r.id);
  ids.binder().String("name", r.name);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<ValidBackupReq> ValidBackupReq::Bind(const Json& params) {
  ValidBackupReq r;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().Int("id", r.id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<AutoDeployDeviceReq> AutoDeployDeviceReq::Bind(const Json& params) {
  AutoDeployDeviceReq r;
  Json optimize;
  Ids ids(params);
  ids.U32("buildingId", r.building_id).U32("mapId", r.map_id);
  ids.binder().Strings("deviceUids", r.device_uids);
  ids.binder().Json("optimize", optimize);
  ids.binder().Double("z", r.z);
  RETURN_IF_ERROR(ids.status());
  // Unpacked last, so a bad id or coordinate is reported ahead of a malformed "optimize".
  ASSIGN_OR_RETURN(r.optimize, ReadOptimize(optimize));
  return r;
}

Result<AutoDeployDeviceProgressReq> AutoDeployDeviceProgressReq::Bind(
    const Json& params) {
  AutoDeployDeviceProgressReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Json AutoDeployDeviceProgressRes::ToJson() const {
  return {{"doing", doing}, {"stage", stage}, {"failMsg", fail_msg}};
}

namespace {

// Shared by adding and updating a feature. It takes the caller's binder, already used for the ids,
// and binds the two feature fields on it.
Status BindFeature(web::Binder& b, MapFeatureParam& f) {
  b.String("type", f.type);
  b.Json("properties", f.properties);
  // Needed although the callers have checked their status, because that happened before these two
  // fields were bound.
  RETURN_IF_ERROR(b.status());
  if (!f.properties.is_null() && !f.properties.is_object()) {
    return Error(Code::kValidationFailed, "properties must be an object");
  }
  return OkStatus();
}

}  // namespace

Result<SearchFeaturesReq> SearchFeaturesReq::Bind(const Json& params) {
  SearchFeaturesReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  ids.binder().String("type", r.type);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Json SearchFeaturesRes::ToJson() const {
  // Starts as an object so that a search without hits gives {} and not null.
  Json j = Json::object();
  if (!records.empty()) j["records"] = Records(records);
  return j;
}

Result<AddFeatureReq> AddFeatureReq::Bind(const Json& params) {
  AddFeatureReq r;
  Ids ids(params);
  ids.U32("mapId", r.map_id);
  // Cannot be left to BindFeature, which sees only the binder: an id out of range is recorded in
  // Ids, and without this check a mapId of 4294967296 would pass as 0.
  RETURN_IF_ERROR(ids.status());
  RETURN_IF_ERROR(BindFeature(ids.binder(), r.feature));
  return r;
}

Result<DeleteFeatureReq> DeleteFeatureReq::Bind(const Json& params) {
  DeleteFeatureReq r;
  Ids ids(params);
  ids.U32("id", r.id);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Result<LoadFeatureReq> LoadFeatureReq::Bind(const Json& params) {
  LoadFeatureReq r;
  Ids ids(params);
  ids.U32("id", r.id);
  ids.binder().String("type", r.type);
  RETURN_IF_ERROR(ids.status());
  return r;
}

Json LoadFeatureRes::ToJson() const {
  Json j = Json::object();
  // Without a record the answer is {}, so a reader has to test for the key.
  if (record) j["record"] = record->ToJson();
  return j;
}

Result<UpdateFeatureReq> UpdateFeatureReq::Bind(const Json& params) {
  UpdateFeatureReq r;
  Ids ids(params);
  // Both the feature's own id and its map id are range-checked, and the check below must come
  // before BindFeature for the same reason as in AddFeatureReq.
  ids.U32("id", r.id).U32("mapId", r.map_id);
  RETURN_IF_ERROR(ids.status());
  RETURN_IF_ERROR(BindFeature(ids.binder(), r.feature));
  return r;
}

}  // namespace vek::api::location::v1
