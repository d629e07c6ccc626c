/*
 * Reads the request pieces shared by several device routes and writes the device records as JSON.
 * On the way in, ObjectParam turns bad input into null, while DeviceReqUids::Bind and BindTriState
 * return an error. On the way out, the list and detail records start from BriefJson, and
 * PutDocument and PutTime hold the common rules for leaving out a document or a time.
 */
#include "api/iot/v1/records.h"

#include "common/utils/json/parse.h"
#include "common/web/bind.h"

namespace vek::api::iot::v1 {
namespace {

// Numbers and booleans count as content, so 0 and false are written while {}, [], "" and null are
// left out.
void PutDocument(nlohmann::json& j, const char* key, const nlohmann::json& v) {
  if (!IsEmptyDocument(v)) j[key] = v;
}

void PutTime(nlohmann::json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Leaves out needRestart although DeviceBrief holds it; DeviceItem and Device add it themselves,
// and a new caller has to do the same.
nlohmann::json BriefJson(const DeviceBrief& d) {
  nlohmann::json j = {{"name", d.name},
                      {"type", d.type},
                      {"online", d.online},
                      {"onlineTime", d.online_time},
                      {"uid", d.uid}};
  if (!d.decimal_uid.empty()) j["decimalUid"] = d.decimal_uid;
  j["series"] = d.series;
  j["version"] = d.version;
  // Tests presence, not value, so a level of 0 percent is still written.
  if (d.power) j["power"] = *d.power;
  j["sid"] = d.sid;
  j["product"] = d.product;
  return j;
}

template <typename T>
nlohmann::json List(const std::vector<T>& items) {
  // An explicit array makes an empty list come out as [] instead of null.
  nlohmann::json j = nlohmann::json::array();
  for (const T& i : items) j.push_back(i.ToJson());
  return j;
}

}  // namespace

Result<DeviceReqUids> DeviceReqUids::Bind(const nlohmann::json& params) {
  DeviceReqUids r;
  web::Binder b(params);
  b.Strings("uids", r.uids);
  b.Bool("emptyAsAll", r.empty_as_all);
  b.Int("deviceType", r.device_type);
  b.Bool("onlyOnline", r.only_online);
  RETURN_IF_ERROR(b.status());
  return r;
}

nlohmann::json ObjectParam(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  if (it->is_object()) return *it;
  if (it->is_string()) {
    // Parse errors are dropped here. The text "[1]" parses but is no object, and "{a" does not
    // parse; both end in the null below.
    Result<nlohmann::json> parsed =
        utils::ParseJson(it->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return nullptr;
}

Status BindTriState(const nlohmann::json& params, const char* key,
                    std::optional<bool>& out) {
  // Cleared first, so neither an open filter nor a failed binding leaves an earlier value in
  // place.
  out.reset();
  const nlohmann::json* raw =
      params.is_object() && params.contains(key) ? &params.at(key) : nullptr;
  // An open filter has to be caught before the binder runs, because it must stay distinct from
  // false: null leaves out empty, while JSON false sets it to false.
  if (raw == nullptr || raw->is_null() ||
      (raw->is_string() && raw->get_ref<const std::string&>().empty())) {
    return OkStatus();
  }
  bool v = false;
  web::Binder one(params);
  one.Bool(key, v);
  RETURN_IF_ERROR(one.status());
  out = v;
  return OkStatus();
}

// Looks at the top level only: {"a": null} has a member and is not empty.
bool IsEmptyDocument(const nlohmann::json& j) {
  return j.is_null() ||
         ((j.is_object() || j.is_array() || j.is_string()) && j.empty());
}

nlohmann::json DeviceShadow::ToJson() const {
  nlohmann::json j = {{"name", name}};
  PutDocument(j, "reported", reported);
  PutDocument(j, "desired", desired);
  PutTime(j, "reportedTime", reported_time);
  return j;
}

nlohmann::json DeviceStatus::ToJson() const {
  nlohmann::json j = {{"source", source}};
  PutDocument(j, "reported", reported);
  PutTime(j, "reportedTime", reported_time);
  return j;
}

nlohmann::json DeviceParam::ToJson() const {
  nlohmann::json j = {{"name", name}};
  PutDocument(j, "param", param);
  return j;
}

nlohmann::json DeviceItem::ToJson() const {
  nlohmann::json j = BriefJson(*this);
  j["needRestart"] = need_restart;
  PutDocument(j, "detectData", detect_data);
  return j;
}

nlohmann::json Device::ToJson() const {
  nlohmann::json j = BriefJson(*this);
  // Only shadows disappear when empty; status and params stay as [].
  if (!shadows.empty()) j["shadows"] = List(shadows);
  j["status"] = List(status);
  j["params"] = List(params);
  PutDocument(j, "userData", user_data);
  j["needRestart"] = need_restart;
  return j;
}

nlohmann::json DeviceStatusRecord::ToJson() const {
  nlohmann::json j = {{"uid", uid},
                      {"name", name},
                      {"type", type},
                      {"version", version},
                      {"product", product}};
  // A sid of 0 is left out here, whereas BriefJson writes it.
  if (sid != 0) j["sid"] = sid;
  j["source"] = source;
  PutDocument(j, "reported", reported);
  PutTime(j, "reportedTime", reported_time);
  return j;
}

nlohmann::json DeviceLog::ToJson() const {
  return {{"uid", uid},
          {"logType", log_type},
          {"time", time},
          {"content", content}};
}

}  // namespace vek::api::iot::v1
