// Requests and responses of the location routes of "/api/v1" (tag
// "Location"): map features, devices placed on maps with their links and
// coordinates, the map parameters written to the gateway, debugging,
// backups, position recording and the anchor self-calibration.
//
// Every request binds from the merged parameters (path > body > query) by
// the JSON names beside its fields; a value of the wrong type is
// kValidationFailed (51); paging follows db::PageInputFromJson. Which fields
// a route requires is checked by the controller (kInvalidParameter, 53).
// Responses: each Res's ToJson is the envelope's "data"; routes without a
// Res answer data null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/location/v1/records.h"
#include "common/db/page.h"
#include "common/web/ctx.h"
#include "common/web/router.h"

namespace vek::api::location::v1 {

// The multipart field of an uploaded file.
inline constexpr char kFileField[] = "file";

#define VEK_LOCATION_REQ(Name, path, method, summary)                 \
  static constexpr web::RouteMeta kMeta{path, method, summary, kTag}; \
  static Result<Name> Bind(const Json& params)

// --- tag groups --------------------------------------------------------
struct LoadLocationGroupTagsReq {
  VEK_LOCATION_REQ(LoadLocationGroupTagsReq, "/location/group_tags", "GET",
                   "获取定位组标签");
};
struct LoadLocationGroupTagsRes {
  std::vector<LoadGroupTags> groups;  // "groups"
  Json ToJson() const;
};
struct UpdateLocationGroupTagsReq {
  VEK_LOCATION_REQ(UpdateLocationGroupTagsReq, "/location/group_tags", "PUT",
                   "更新定位组标签");
  std::vector<GroupTags> groups;  // "groups"
};

// --- devices on maps -----------------------------------------------------
// "sid" is accepted and reaches no operation.
struct SearchMapDevicesReq {
  VEK_LOCATION_REQ(SearchMapDevicesReq, "/map_devices", "GET",
                   "搜索地图上设备");
  uint32_t building_id = 0;  // "buildingId"
  uint32_t map_id = 0;       // "mapId"
  std::string query;         // "query"
  int64_t sid = 0;           // "sid"
  db::PageInput page;
};
struct SearchMapDevicesRes {
  std::vector<MapDevice> records;  // "records"
  db::PageOutput page;
  Json ToJson() const;
};

struct QueryMapDevicesReq {
  VEK_LOCATION_REQ(QueryMapDevicesReq, "/map_devices/{mapId}", "GET",
                   "查询地图上设备");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
};
struct QueryMapDevicesRes {
  std::vector<MapDeviceDetail> devices;   // "devices"
  std::vector<DeviceLinkWithName> links;  // "links"
  Json ToJson() const;
};

struct RemoveMapDevicesReq {
  VEK_LOCATION_REQ(RemoveMapDevicesReq, "/map_devices/{mapId}/devices",
                   "DELETE", "删除地图上设备");
  uint32_t map_id = 0;
  std::vector<std::string> device_uids;  // "deviceUids"
};
struct RemoveMapDeviceReq {
  VEK_LOCATION_REQ(RemoveMapDeviceReq,
                   "/map_devices/{mapId}/devices/{deviceUid}", "DELETE",
                   "删除地图上某个设备");
  uint32_t map_id = 0;
  std::string device_uid;  // "deviceUid"
};
struct UpdateMapDeviceReq {
  VEK_LOCATION_REQ(UpdateMapDeviceReq,
                   "/map_devices/{mapId}/devices/{deviceUid}", "PUT",
                   "更新地图上设备");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::string device_uid;
  Json properties;  // "properties"
};
struct UpdateLinksForMapDeviceReq {
  VEK_LOCATION_REQ(UpdateLinksForMapDeviceReq,
                   "/map_devices/{mapId}/devices/{deviceUid}/update_links",
                   "PUT", "更新地图上某个设备链路");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::string device_uid;
  std::map<std::string, DeviceLinkParam> links;  // other uid -> link
};
struct DeleteMapDeviceLinksReq {
  VEK_LOCATION_REQ(DeleteMapDeviceLinksReq, "/map_devices/{mapId}/delete_links",
                   "PUT", "删除地图上链路");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::vector<Link> links;
};
struct UpsetMapDeviceLinksReq {
  VEK_LOCATION_REQ(UpsetMapDeviceLinksReq, "/map_devices/{mapId}/upset_links",
                   "PUT", "添加或更新地图上链路");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::vector<DeviceLink> links;
};
struct ValidMapDeviceParamReq {
  VEK_LOCATION_REQ(ValidMapDeviceParamReq, "/map_devices/{mapId}/valid_param",
                   "PUT", "生效地图参数");
  uint32_t map_id = 0;
  bool need_refresh = false;  // "needRefresh"
};
// The uploaded parameter file: the first file of the field "file".
struct ImportDeviceParamReq {
  static constexpr web::RouteMeta kMeta{"/map_devices/{mapId}/import_param",
                                        "POST", "批量导入设备参数", kTag};
  static Result<ImportDeviceParamReq> Bind(
      const Json& params, std::vector<web::UploadedFile>& files);
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::optional<web::UploadedFile> file;
};

// --- coordinates as files ----------------------------------------------
struct ExportDeviceCoordinateReq {
  VEK_LOCATION_REQ(ExportDeviceCoordinateReq,
                   "/map_devices/{mapId}/export_Coordinate", "GET",
                   "批量导出设备坐标");
  uint32_t map_id = 0;
};
// "devices" (uid -> coordinate) or an uploaded CSV file (field "file").
struct UpdateMapDeviceCoordinateReq {
  static constexpr web::RouteMeta kMeta{
      "/map_devices/{mapId}/update_coordinate", "PUT", "更新地图上设备位置",
      kTag};
  static Result<UpdateMapDeviceCoordinateReq> Bind(
      const Json& params, std::vector<web::UploadedFile>& files);
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::map<std::string, DeviceCoordinate> devices;
  std::optional<web::UploadedFile> file;
};

// --- debugging -------------------------------------------------------------
struct DebugLocationStatusReq {
  VEK_LOCATION_REQ(DebugLocationStatusReq, "/map_devices/{mapId}/debug", "GET",
                   "获取调试地图定位状态");
  uint32_t map_id = 0;  // not passed on
};
struct DebugLocationStatusRes {
  std::vector<std::string> tag_uids, anchor_uids;  // "tagUids", "anchorUids"
  int64_t area_id = 0, map_id = 0;                 // "areaId", "mapId"
  Json ToJson() const;
};
struct DebugLocationReq {
  VEK_LOCATION_REQ(DebugLocationReq, "/map_devices/{mapId}/debug", "PUT",
                   "调试地图定位");
  uint32_t map_id = 0;
  std::vector<std::string> tag_uids, anchor_uids;
  int64_t area_id = 0;
  bool only_map = false;  // "onlyMap"
};
struct DebugMultiMapStatusReq {
  VEK_LOCATION_REQ(DebugMultiMapStatusReq, "/map_devices/debug_input_height",
                   "GET", "获取调试标签输入高度配置信息");
};
struct DebugMultiMapReq {
  VEK_LOCATION_REQ(DebugMultiMapReq, "/map_devices/debug_input_height", "PUT",
                   "调试标签输入高度信息");
  std::string tag_uid;  // "tagUid"
  bool enable = false;  // "enable"
  uint32_t building_id = 0, map_id = 0;
  double z = 0, z_std = 0;     // "z", "zStd"
  int64_t timeout = 0;         // "timeout"
  bool enable_follow = false;  // "enableFollow"
};
struct LoadLocationAreaReq {
  VEK_LOCATION_REQ(LoadLocationAreaReq, "/map_devices/{mapId}/debug_area",
                   "GET", "获取设备所在调试区域");
  uint32_t map_id = 0;
  std::string uid;  // "uid"
};
struct UpdateLocationAreaFrequencyReq {
  VEK_LOCATION_REQ(UpdateLocationAreaFrequencyReq,
                   "/map_devices/{mapId}/update_area_frequency", "GET",
                   "更新设备区域频率");
  uint32_t map_id = 0;
  std::vector<std::string> uids;  // "uids"
  int64_t area_id = 0;            // "areaId"
  double frequency = 0;           // "frequency"
};

// --- position recording ------------------------------------------------------
struct DownloadDeviceRecordReq {
  VEK_LOCATION_REQ(DownloadDeviceRecordReq, "/map_devices/download_record",
                   "GET", "下载录制文件，csv文件");
};
struct RecordDeviceStatusReq {
  VEK_LOCATION_REQ(RecordDeviceStatusReq, "/map_devices/record_status", "GET",
                   "获取录制状态");
};
struct RecordDeviceStatusRes {
  bool recording = false;                // "recording" (omit)
  int64_t start_time = 0;                // "startTime" (omit)
  int64_t duration = 0;                  // "duration" (omit)
  int64_t total_duration = 0;            // "totalDuration" (omit)
  std::vector<std::string> device_uids;  // "deviceUids"
  Json ToJson() const;
};
struct StartDeviceRecordReq {
  VEK_LOCATION_REQ(StartDeviceRecordReq, "/map_devices/start_record", "PUT",
                   "开始录制设备位置");
  int32_t duration = 60;                 // "duration", seconds
  std::vector<std::string> device_uids;  // "deviceUids"
};
struct StopDeviceRecordReq {
  VEK_LOCATION_REQ(StopDeviceRecordReq, "/map_devices/stop_record", "PUT",
                   "停止录制设备位置");
};

// --- backups -----------------------------------------------------------------
struct SearchBackupReq {
  VEK_LOCATION_REQ(SearchBackupReq, "/map_devices/{mapId}/backups", "GET",
                   "搜索地图参数备份");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::string query;
  db::PageInput page;
};
struct SearchBackupRes {
  std::vector<SearchBackup> records;  // "records" (omit)
  db::PageOutput page;
  Json ToJson() const;
};
struct DeleteBackupReq {
  VEK_LOCATION_REQ(DeleteBackupReq, "/map_devices/{mapId}/backups/{id}",
                   "DELETE", "删除地图参数备份");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  int64_t id = 0;  // "id"
};
struct UpdateBackupReq {
  VEK_LOCATION_REQ(UpdateBackupReq, "/map_devices/{mapId}/backups/{id}", "PUT",
                   "更新地图参数备份名");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  int64_t id = 0;
  std::string name;  // "name"
};
struct ValidBackupReq {
  VEK_LOCATION_REQ(ValidBackupReq, "/map_devices/{mapId}/backups/{id}/valid",
                   "PUT", "生效地图参数备份");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  int64_t id = 0;
};

// --- anchor self-calibration -------------------------------------------------
struct AutoDeployDeviceReq {
  VEK_LOCATION_REQ(AutoDeployDeviceReq, "/map_devices/{mapId}/auto_deploy",
                   "PUT", "自动部署设备");
  uint32_t building_id = 0;
  uint32_t map_id = 0;
  std::vector<std::string> device_uids;  // "deviceUids"
  Optimize optimize;                     // "optimize"
  double z = 0;                          // "z"
};
struct AutoDeployDeviceProgressReq {
  VEK_LOCATION_REQ(AutoDeployDeviceProgressReq,
                   "/map_devices/{mapId}/auto_deploy_progress", "GET",
                   "获取自动部署设备进度");
  uint32_t map_id = 0;  // not passed on
};
struct AutoDeployDeviceProgressRes {
  bool doing = false;    // "doing"
  int stage = 0;         // "stage"
  std::string fail_msg;  // "failMsg"
  Json ToJson() const;
};

// --- map features ----------------------------------------------------------
struct SearchFeaturesReq {
  VEK_LOCATION_REQ(SearchFeaturesReq, "/map_features", "GET",
                   "搜索地图features");
  uint32_t map_id = 0;
  std::string type;  // "type": "", "map" or "area"
};
struct SearchFeaturesRes {
  std::vector<MapFeature> records;  // "records" (omit)
  Json ToJson() const;
};
struct AddFeatureReq {
  VEK_LOCATION_REQ(AddFeatureReq, "/map_features", "POST", "添加feature");
  uint32_t map_id = 0;
  MapFeatureParam feature;  // "type", "properties"
};
struct AddFeatureRes {
  uint32_t id = 0;
  Json ToJson() const { return {{"id", id}}; }
};
struct DeleteFeatureReq {
  VEK_LOCATION_REQ(DeleteFeatureReq, "/map_features/{id}", "DELETE",
                   "删除feature");
  uint32_t id = 0;
};
// "type" is accepted and reaches no operation.
struct LoadFeatureReq {
  VEK_LOCATION_REQ(LoadFeatureReq, "/map_features/{id}", "GET", "加载feature");
  uint32_t id = 0;
  std::string type;
};
struct LoadFeatureRes {
  std::optional<MapFeatureParam> record;  // "record" (omit)
  Json ToJson() const;
};
struct UpdateFeatureReq {
  VEK_LOCATION_REQ(UpdateFeatureReq, "/map_features/{id}", "PUT",
                   "更新feature");
  uint32_t id = 0;
  uint32_t map_id = 0;
  MapFeatureParam feature;
};

#undef VEK_LOCATION_REQ

}  // namespace vek::api::location::v1
