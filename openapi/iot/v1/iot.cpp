/*
 * Binds the parameters of the device, service and map link routes, and writes the device search
 * and map answers as JSON. Plain fields go through one binder whose status is checked before the
 * request is used further; object parameters, the optional online filter and the page are read
 * after that check. Setting and deleting links share one parser, so both accept the same input.
 */
#include "openapi/iot/v1/iot.h"

#include "openapi/bind.h"

namespace vek::openapi::iot::v1 {

namespace {

// Absent, null or "": none; else a boolean as the binder reads it.
Status BindTriState(const nlohmann::json& params, const char* key,
                    std::optional<bool>& out) {
  // Cleared first, so a failed read leaves no value rather than an old one.
  out.reset();
  auto it = params.find(key);
  // The order matters: the iterator is compared with end before it is used, and the string type is
  // tested before get_ref, which throws on another type.
  if (it == params.end() || it->is_null() ||
      (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return OkStatus();
  }
  // Read into a plain bool and copied only on success, so false is a real value, distinct from
  // none.
  bool v = false;
  web::Binder b(params);
  b.Bool(key, v);
  RETURN_IF_ERROR(b.status());
  out = v;
  return OkStatus();
}

// All or nothing: one malformed entry fails the whole list. A null list gives no links and no
// error, the same result as [].
Result<std::vector<Link>> BindLinks(const nlohmann::json& params) {
  nlohmann::json list;
  web::Binder b(params);
  b.Json("links", list);
  RETURN_IF_ERROR(b.status());
  std::vector<Link> out;
  if (list.is_null()) return out;
  const Error bad(Code::kValidationFailed,
                  "links must be a list of {oneUid, twoUid}");
  if (!list.is_array()) return bad;
  for (const auto& l : list) {
    if (!l.is_object()) return bad;
    auto one = l.find("oneUid");
    auto two = l.find("twoUid");
    // Both uids must be present and be strings. Their content is not looked at, and other keys of
    // the entry are ignored.
    if (one == l.end() || two == l.end() || !one->is_string() ||
        !two->is_string()) {
      return bad;
    }
    out.push_back({one->get<std::string>(), two->get<std::string>()});
  }
  return out;
}

}  // namespace

Result<BatchInvokeServiceReq> BatchInvokeServiceReq::Bind(
    const nlohmann::json& params) {
  BatchInvokeServiceReq r;
  web::Binder b(params);
  b.Strings("uids", r.uids);
  b.Bool("emptyAsAll", r.empty_as_all);
  b.Int("deviceType", r.device_type);
  b.Bool("onlyOnline", r.only_online);
  b.String("name", r.name).Required("service name required");
  RETURN_IF_ERROR(b.status());
  // Read outside the binder and after its check, so the shape of "data" adds nothing to the
  // binder's status.
  r.data = ObjectParam(params, "data");
  return r;
}

Result<BroadcastServiceReq> BroadcastServiceReq::Bind(
    const nlohmann::json& params) {
  BroadcastServiceReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  b.String("name", r.name).Required("service name required");
  RETURN_IF_ERROR(b.status());
  r.data = ObjectParam(params, "data");
  return r;
}

Result<InvokeServiceReq> InvokeServiceReq::Bind(const nlohmann::json& params) {
  InvokeServiceReq r;
  web::Binder b(params);
  b.String("uid", r.uid).Required("uid required");
  b.String("name", r.name).Required("service name required");
  RETURN_IF_ERROR(b.status());
  r.data = ObjectParam(params, "data");
  return r;
}

Result<UpdateDeviceReq> UpdateDeviceReq::Bind(const nlohmann::json& params) {
  UpdateDeviceReq r;
  web::Binder b(params);
  b.String("uid", r.uid).Required("uid required");
  // Not marked required, unlike the uid, so a request can set user data without sending a name.
  b.String("name", r.name);
  RETURN_IF_ERROR(b.status());
  r.user_data = ObjectParam(params, "userData");
  return r;
}

Result<SearchDevicesReq> SearchDevicesReq::Bind(const nlohmann::json& params) {
  SearchDevicesReq r;
  web::Binder b(params);
  b.Int("deviceType", r.device_type);
  b.String("query", r.query);
  RETURN_IF_ERROR(b.status());
  // A plain bool could not tell an absent filter from false: "online" false keeps offline devices
  // apart, while "" leaves the filter unset.
  RETURN_IF_ERROR(BindTriState(params, "online", r.online));
  ASSIGN_OR_RETURN(r.page, db::PageInputFromJson(params));
  return r;
}

nlohmann::json SearchDevicesRes::ToJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : records) list.push_back(d);
  return {{"records", std::move(list)}, {"total", total}};
}

// Power is written as null first and replaced when known, so its key is present for each device.
// The coordinate has three forms: no key when the device has none, {} when its coords are empty,
// and {"coords": [1, 2, 0]} when they are filled.
nlohmann::json QueryMapDevicesRes::ToJson() const {
  nlohmann::json ds = nlohmann::json::array();
  for (const auto& d : devices) {
    nlohmann::json j = {{"uid", d.uid},         {"name", d.name},
                        {"online", d.online},   {"power", nullptr},
                        {"disable", d.disable}, {"unSynced", d.un_synced}};
    if (d.power) j["power"] = *d.power;
    if (d.coordinate) {
      j["coordinate"] = nlohmann::json::object();
      if (!d.coordinate->coords.empty())
        j["coordinate"]["coords"] = d.coordinate->coords;
    }
    ds.push_back(std::move(j));
  }
  // As with the devices, an array from the start, so a map without links answers [] and not null.
  nlohmann::json ls = nlohmann::json::array();
  for (const auto& l : links)
    ls.push_back({{"oneUid", l.one_uid}, {"twoUid", l.two_uid}});
  return {{"devices", std::move(ds)}, {"links", std::move(ls)}};
}

Result<RemoveMapDeviceReq> RemoveMapDeviceReq::Bind(
    const nlohmann::json& params) {
  RemoveMapDeviceReq r;
  web::Binder b(params);
  b.String("deviceUid", r.device_uid);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<UpdateCoordinateReq> UpdateCoordinateReq::Bind(
    const nlohmann::json& params) {
  UpdateCoordinateReq r;
  web::Binder b(params);
  // Taken as raw JSON; neither its type nor its entries are checked at this step.
  b.Json("coordinates", r.coordinates);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<UpsetLinksReq> UpsetLinksReq::Bind(const nlohmann::json& params) {
  ASSIGN_OR_RETURN(std::vector<Link> links, BindLinks(params));
  return UpsetLinksReq{std::move(links)};
}

Result<DeleteLinksReq> DeleteLinksReq::Bind(const nlohmann::json& params) {
  ASSIGN_OR_RETURN(std::vector<Link> links, BindLinks(params));
  return DeleteLinksReq{std::move(links)};
}

}  // namespace vek::openapi::iot::v1
