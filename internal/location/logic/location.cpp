#include "internal/location/logic/location.h"

#include <set>

#include "common/utils/json/parse.h"
#include "internal/location/logic/helpers.h"
#include "internal/service/services.h"

namespace vek::location {

namespace detail {

Error InternalError(const Error& cause) {
  return Error(Code::kInternalError, "", cause.ToString());
}

Status AsInternal(Status s) {
  if (!s) return InternalError(s.error());
  return s;
}

std::string DocumentText(const Json& doc, const std::string& empty_text) {
  if (doc.is_null() || ((doc.is_object() || doc.is_array()) && doc.empty())) {
    return empty_text;
  }
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json DocumentOf(const std::string& text) {
  if (text.empty()) return Json();
  auto parsed = utils::ParseJson(text);
  return parsed ? std::move(*parsed) : Json();
}

Result<std::vector<iot::model::Device>> SearchByUids(
    const Context& ctx, const std::vector<std::string>& uids) {
  if (uids.empty()) return std::vector<iot::model::Device>();
  iot::model::SearchDevicesInput in;
  in.Uids = uids;
  in.page_size = 0;
  ASSIGN_OR_RETURN(iot::model::SearchDevicesOutput out,
                   service::Device().Search(ctx, in));
  return std::move(out.Records);
}

std::vector<std::string> Distinct(const std::vector<std::string>& uids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& u : uids) {
    if (seen.insert(u).second) out.push_back(u);
  }
  return out;
}

Status CheckLinkable(const std::vector<std::string>& uids,
                     const std::vector<iot::model::Device>& found) {
  if (found.size() < uids.size()) {
    return Error(Code::kInvalidParameter, "part device not found");
  }
  for (const auto& d : found) {
    if (d.Model.Type != DeviceType::kAnchor) {
      return Errorf(Code::kInvalidParameter, "device {} not support add link",
                    d.Uid);
    }
  }
  return OkStatus();
}

}  // namespace detail

sLocation::sLocation(std::shared_ptr<db::Connection> conn,
                     std::shared_ptr<AnchorDiagStore> diag, const Clock& clock)
    : conn_(conn),
      diag_(std::move(diag)),
      clock_(clock),
      devices_(conn, clock),
      features_(std::move(conn), clock) {}

Result<ProcessDeviceOfflineOutput> sLocation::ProcessDeviceOffline(
    const Context&, const ProcessDeviceOfflineInput&) {
  return Error(Code::kNotImplemented);
}

void sLocation::ProcessPosEvent(const Context&, const Json&) {}

}  // namespace vek::location
