/*
 * Reads the requests for listing firmware, starting an upgrade and following its progress, and
 * writes the list and the progress as JSON.
 */
#include "api/iot/v1/firmware.h"

#include "common/web/bind.h"

namespace vek::api::iot::v1 {

Result<QueryDeviceFirmwareReq> QueryDeviceFirmwareReq::Bind(
    const nlohmann::json& params) {
  QueryDeviceFirmwareReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  RETURN_IF_ERROR(b.status());
  return r;
}

nlohmann::json QueryDeviceFirmwareRes::ToJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : records) {
    // Versions and notices go out as two parallel lists. Their lengths are not compared here, so
    // the filler must keep notice i beside version i.
    list.push_back({{"series", s.series},
                    {"versions", s.versions},
                    {"notices", s.notices},
                    {"auto", s.auto_upgrade}});
  }
  return {{"records", std::move(list)}};
}

Result<UpgradeDeviceFirmwareReq> UpgradeDeviceFirmwareReq::Bind(
    const nlohmann::json& params) {
  UpgradeDeviceFirmwareReq r;
  web::Binder b(params);
  b.Int("nodeType", r.node_type);
  b.Int("deviceType", r.device_type);
  b.String("series", r.series);
  b.String("version", r.version);
  // The default applies only to an absent count, which becomes 3. An explicit 0 is below the
  // minimum and fails with kCountInvalid.
  b.Int("count", r.count).Default(3).Min(1, kCountInvalid);
  b.Int("intervalMs", r.interval_ms);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<LoadFirmwareUpgradeProgressReq> LoadFirmwareUpgradeProgressReq::Bind(
    const nlohmann::json& params) {
  LoadFirmwareUpgradeProgressReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  b.String("series", r.series);
  RETURN_IF_ERROR(b.status());
  return r;
}

nlohmann::json LoadFirmwareUpgradeProgressRes::ToJson() const {
  // nlohmann turns a braced list of pairs that each start with a string into an object, so a new
  // entry must keep that form.
  return {{"upgrading", upgrading},
          {"series", series},
          {"version", version},
          {"progress", progress},
          {"writeProgress", write_progress},
          {"totalCount", total_count},
          {"succeedCount", succeed_count},
          {"auto", false}};
}

}  // namespace vek::api::iot::v1
