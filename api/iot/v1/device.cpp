/*
 * Reads the parameters of the device search, detail, edit, delete, status and log routes into
 * typed requests, and writes the device counts as JSON. A Bind names its keys to a web::Binder and
 * checks the status once after the last of them. Values with rules of their own, such as "online"
 * and the paging fields, are read only after that check passes.
 */
#include "api/iot/v1/device.h"

#include "common/web/bind.h"

namespace vek::api::iot::v1 {

Result<SearchDevicesReq> SearchDevicesReq::Bind(const nlohmann::json& params) {
  SearchDevicesReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  b.String("query", r.query);
  b.String("sid", r.sid);
  b.String("notVersion", r.not_version);
  b.Bool("needRestart", r.need_restart);
  RETURN_IF_ERROR(b.status());
  // Kept apart from the binder's Bool because the filter has three states: no value means both,
  // which a plain false could not express.
  RETURN_IF_ERROR(BindTriState(params, "online", r.online));
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

Result<LoadDeviceReq> LoadDeviceReq::Bind(const nlohmann::json& params) {
  LoadDeviceReq r;
  web::Binder b(params);
  // Required refuses an empty uid as well as a missing one.
  b.String("uid", r.uid).Required(kUidRequired);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<UpdateDeviceReq> UpdateDeviceReq::Bind(const nlohmann::json& params) {
  UpdateDeviceReq r;
  web::Binder b(params);
  b.String("uid", r.uid).Required(kUidRequired);
  b.String("name", r.name);
  RETURN_IF_ERROR(b.status());
  // Gives no status, so an unusable userData leaves the field empty and the update still binds.
  r.user_data = ObjectParam(params, "userData");
  return r;
}

Result<DeleteDeviceReq> DeleteDeviceReq::Bind(const nlohmann::json& params) {
  DeleteDeviceReq r;
  web::Binder b(params);
  // Without Required a missing uid binds as "", so the handler has to expect an empty one.
  b.String("uid", r.uid);
  RETURN_IF_ERROR(b.status());
  return r;
}

// The totals come from their own fields and are not summed from the list, so whoever fills the
// struct must keep the two in agreement.
nlohmann::json StatisticDevicesRes::ToJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : statistics) {
    list.push_back({{"type", s.type},
                    {"totalCount", s.total_count},
                    {"onlineCount", s.online_count}});
  }
  return {{"totalCount", total_count},
          {"onlineCount", online_count},
          {"statistics", std::move(list)},
          {"mustUpgrade", must_upgrade}};
}

Result<SearchDeviceStatusReq> SearchDeviceStatusReq::Bind(
    const nlohmann::json& params) {
  SearchDeviceStatusReq r;
  web::Binder b(params);
  b.Strings("sources", r.sources);
  b.Strings("uids", r.uids);
  b.Int("startTime", r.start_time);
  b.Int("endTime", r.end_time);
  RETURN_IF_ERROR(b.status());
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

Result<SearchDeviceLogReq> SearchDeviceLogReq::Bind(
    const nlohmann::json& params) {
  SearchDeviceLogReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  b.String("uid", r.uid);
  b.String("logType", r.log_type);
  b.Int("startTime", r.start_time);
  b.Int("endTime", r.end_time);
  RETURN_IF_ERROR(b.status());
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

}  // namespace vek::api::iot::v1
