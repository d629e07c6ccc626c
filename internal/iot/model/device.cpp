/*
 * Converts the registry's service records to and from JSON through the to_json and from_json
 * functions that nlohmann::json finds by argument type. Writers build a new object and leave out
 * some empty members; readers first reset the target, then copy over the members that are present
 * and not null. Both sides rest on the small helpers at the top, so a change there alters every
 * record that uses them. Derived records convert their base part first and then add their own
 * members.
 */
#include "internal/iot/model/device.h"

namespace vek::iot::model {

namespace {

// Lenient member readers: absent or null keep the zero value.
const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // An explicit null counts as absent, so {"sid": null} leaves Sid at 0. The pointer refers into j
  // and is valid only while j lives unchanged.
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
// The field's type picks the overload. A non-const reference accepts no converted value, so a
// field of another type, such as int, fails to compile instead of being read wrongly.
void Read(const Json& j, const char* key, std::string& out) {
  if (const Json* m = Member(j, key)) out = Var(*m).String();
}
void Read(const Json& j, const char* key, int64_t& out) {
  if (const Json* m = Member(j, key)) out = Var(*m).Int64();
}
void Read(const Json& j, const char* key, bool& out) {
  if (const Json* m = Member(j, key)) out = Var(*m).Bool();
}
void Read(const Json& j, const char* key, Json& out) {
  if (const Json* m = Member(j, key)) out = *m;
}
template <typename T>
void ReadList(const Json& j, const char* key,
              std::optional<std::vector<T>>& out) {
  const Json* m = Member(j, key);
  // A member that is not an array leaves the list unset, while [] gives a list that is set but
  // empty.
  if (!m || !m->is_array()) return;
  std::vector<T> list;
  // Elements go through their own from_json, so [5] yields one record with zero values.
  for (const Json& e : *m) list.push_back(e.get<T>());
  out = std::move(list);
}
void PutIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Leaves out null, {}, [] and "", but writes 0 and false, which count as content.
void PutIfNotEmpty(Json& j, const char* key, const Json& v) {
  if (!IsEmptyDocument(v)) j[key] = v;
}
template <typename T>
Json ListOrNull(const std::optional<std::vector<T>>& v) {
  // Keeps "not filled" (null) apart from "filled, none found" ([]), the same distinction ReadList
  // makes when reading.
  if (!v) return Json();
  Json out = Json::array();
  for (const T& e : *v) out.push_back(e);
  return out;
}

}  // namespace

bool IsEmptyDocument(const Json& j) {
  if (j.is_null()) return true;
  if (j.is_object() || j.is_array()) return j.empty();
  // Needs its own branch because nlohmann's empty() returns false for any string, even "".
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  return false;
}

void to_json(Json& j, const DeviceParam& v) {
  j = Json::object();
  PutIfNotEmpty(j, "uid", v.Uid);
  j["name"] = v.Name;
  PutIfNotEmpty(j, "param", v.Param);
}
void from_json(const Json& j, DeviceParam& v) {
  // Clears values left from an earlier use of v, since Read does not touch a field whose member is
  // absent.
  v = {};
  Read(j, "uid", v.Uid);
  Read(j, "name", v.Name);
  Read(j, "param", v.Param);
}

void to_json(Json& j, const DeviceShadow& v) {
  j = Json::object();
  PutIfNotEmpty(j, "uid", v.Uid);
  j["name"] = v.Name;
  PutIfNotEmpty(j, "reported", v.Reported);
  // Written even when null, so a reader always finds the key; a ReportedTime of 0 is dropped and
  // reads back as 0.
  j["desired"] = v.Desired;
  if (v.ReportedTime != 0) j["reportedTime"] = v.ReportedTime;
}
void from_json(const Json& j, DeviceShadow& v) {
  v = {};
  Read(j, "uid", v.Uid);
  Read(j, "name", v.Name);
  Read(j, "reported", v.Reported);
  Read(j, "desired", v.Desired);
  Read(j, "reportedTime", v.ReportedTime);
}

void to_json(Json& j, const DeviceStatus& v) {
  j = Json::object();
  PutIfNotEmpty(j, "uid", v.Uid);
  j["source"] = v.Source;
  j["reported"] = v.Reported;
  j["reportedTime"] = v.ReportedTime;
}
void from_json(const Json& j, DeviceStatus& v) {
  v = {};
  Read(j, "uid", v.Uid);
  Read(j, "source", v.Source);
  Read(j, "reported", v.Reported);
  Read(j, "reportedTime", v.ReportedTime);
}

void to_json(Json& j, const Device& v) {
  // Must come first: the assignment replaces all of j, and the lines below add to the object it
  // makes.
  j = Json(v.Model);  // "type" and "protocol", each left out when empty
  j["uid"] = v.Uid;
  j["decimalUid"] = v.DecimalUid;
  j["name"] = v.Name;
  j["online"] = v.Online;
  j["onlineTime"] = v.OnlineTime;
  j["sid"] = v.Sid;
  j["sidGroup"] = v.SidGroup;
  j["manufactureDate"] = v.ManufactureDate;
  j["number"] = v.Number;
  j["numberGroup"] = v.NumberGroup;
  j["series"] = v.Series;
  j["version"] = v.Version;
  j["power"] = v.Power ? Json(*v.Power) : Json();
  j["product"] = v.Product;
  j["extentProduct"] = v.ExtentProduct;
  j["Shadows"] = ListOrNull(v.Shadows);
  j["Status"] = ListOrNull(v.Status);
  j["Params"] = ListOrNull(v.Params);
  j["needRestart"] = v.NeedRestart;
  PutIfNotEmpty(j, "detectData", v.DetectData);
  PutIfNotEmpty(j, "userData", v.UserData);
}
void from_json(const Json& j, Device& v) {
  v = {};
  // Without this check the DeviceModel conversion below would be handed a value that is not an
  // object.
  if (!j.is_object()) return;
  v.Model = j.get<DeviceModel>();
  Read(j, "uid", v.Uid);
  Read(j, "decimalUid", v.DecimalUid);
  Read(j, "name", v.Name);
  Read(j, "online", v.Online);
  Read(j, "onlineTime", v.OnlineTime);
  Read(j, "sid", v.Sid);
  Read(j, "sidGroup", v.SidGroup);
  Read(j, "manufactureDate", v.ManufactureDate);
  Read(j, "number", v.Number);
  Read(j, "numberGroup", v.NumberGroup);
  Read(j, "series", v.Series);
  Read(j, "version", v.Version);
  // Read has no overload for an optional. An absent or null power stays unset, while 0 is stored
  // as a known 0.
  if (const Json* p = Member(j, "power")) v.Power = Var(*p).Int64();
  Read(j, "product", v.Product);
  Read(j, "extentProduct", v.ExtentProduct);
  ReadList(j, "Shadows", v.Shadows);
  ReadList(j, "Status", v.Status);
  ReadList(j, "Params", v.Params);
  Read(j, "needRestart", v.NeedRestart);
  Read(j, "detectData", v.DetectData);
  Read(j, "userData", v.UserData);
}

void to_json(Json& j, const LinkParam& v) {
  j = Json::object();
  PutIfNotEmpty(j, "param", v.Param);
  PutIfNotEmpty(j, "properties", v.Properties);
}
void from_json(const Json& j, LinkParam& v) {
  v = {};
  Read(j, "param", v.Param);
  Read(j, "properties", v.Properties);
}

void to_json(Json& j, const Link& v) {
  // Must run before the uids are set, because the base writer starts j afresh and would erase
  // them.
  to_json(j, static_cast<const LinkParam&>(v));
  j["oneUid"] = v.OneUid;
  j["twoUid"] = v.TwoUid;
}
void from_json(const Json& j, Link& v) {
  v = {};
  // The reset inside this call clears just the LinkParam part of v.
  from_json(j, static_cast<LinkParam&>(v));
  Read(j, "oneUid", v.OneUid);
  Read(j, "twoUid", v.TwoUid);
}

void to_json(Json& j, const DeviceLog& v) {
  j = Json{{"uid", v.Uid},
           {"logType", v.LogType},
           {"time", v.Time},
           {"content", v.Content}};
}
void from_json(const Json& j, DeviceLog& v) {
  v = {};
  Read(j, "uid", v.Uid);
  Read(j, "logType", v.LogType);
  Read(j, "time", v.Time);
  Read(j, "content", v.Content);
}

void to_json(Json& j, const AddDeviceLogInput& v) {
  to_json(j, static_cast<const DeviceLog&>(v));
  j["deviceType"] = v.DeviceType;
}
void from_json(const Json& j, AddDeviceLogInput& v) {
  v = {};
  from_json(j, static_cast<DeviceLog&>(v));
  Read(j, "deviceType", v.DeviceType);
}

void to_json(Json& j, const DeviceNameAndUserData& v) {
  j = Json{{"name", v.Name}};
  PutIfNotEmpty(j, "userData", v.UserData);
}
void from_json(const Json& j, DeviceNameAndUserData& v) {
  v = {};
  Read(j, "name", v.Name);
  Read(j, "userData", v.UserData);
}
// Gives the same result as from_json but empties the source: the keys remain in j while their
// values may have been moved away, so the caller should not read them afterwards.
DeviceNameAndUserData TakeDeviceNameAndUserData(Json&& j) {
  DeviceNameAndUserData v;
  if (!j.is_object()) return v;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    // Only a real string can be moved out; another type is converted through Var, as Read does.
    v.Name = it->is_string() ? std::move(it->get_ref<std::string&>())
                             : Var(*it).String();
  }
  if (auto it = j.find("userData"); it != j.end() && !it->is_null()) {
    v.UserData = std::move(*it);
  }
  return v;
}

void to_json(Json& j, const SearchDeviceLogOutput& v) {
  j = db::ToJson(static_cast<const db::PageOutput&>(v));
  // Added after the paging keys, since the assignment above replaces j. No hits give [], not null.
  j["records"] = v.Records;
}

void to_json(Json& j, const SearchDeviceSomeStatusOutput& v) {
  j = db::ToJson(static_cast<const db::PageOutput&>(v));
  j["records"] = v.Records;
}

}  // namespace vek::iot::model
