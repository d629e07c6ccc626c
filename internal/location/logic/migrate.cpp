// The start-up migration: placement rows whose uid no longer has the stored
// uids' letter case, and the parameter documents and shadows of the older
// layout turned into the named documents the rest of the console uses.
#include <algorithm>
#include <cctype>
#include <span>

#include "common/core/log.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"
#include "utility/device/uid.h"

namespace vek::location {

namespace {

namespace im = iot::model;

// "DeviceParam" names both an old parameter document, which is just deleted, and an old shadow,
// which is moved to the new shadow name below.
constexpr char kOldParam[] = "Param";
constexpr char kOldDeviceParam[] = "DeviceParam";
constexpr char kTagDeviceParam[] = "TagDeviceParam";

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The documents an older "Param" of a device of `kind` becomes.
void Convert(const im::DeviceParam& old, DeviceType kind,
             std::vector<im::DeviceParam>& out) {
  // Kinds not listed here add nothing to `out`; migrateData still deletes their old document.
  switch (kind) {
    case DeviceType::kAnchor:
      out.push_back({old.Uid, kAnchorParam, old.Param});
      break;
    case DeviceType::kTag:
      out.push_back({old.Uid, "TagParam", old.Param});
      break;
    case DeviceType::kSoftGateway:
      // The software gateway's one document became one document per part.
      for (const auto& part :
           std::span(detail::kGatewayDocs).first<detail::kSplitGatewayDocs>()) {
        // Starts as an empty object, so every part gets a document even if the old one lacks its
        // key or holds null there.
        Json doc = Json::object();
        if (old.Param.is_object()) {
          auto it = old.Param.find(part.key);
          if (it != old.Param.end() && !it->is_null()) doc = *it;
        }
        out.push_back({old.Uid, part.name, std::move(doc)});
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Failing to read the placements stops the migration. A failed delete is only logged, so one map
// cannot keep the parameter documents from being converted.
Status sLocation::Migrate(const Context& ctx) {
  if (!utility::UidUpperCase()) {
    ASSIGN_OR_RETURN_AS(auto rows, devices_.ByPlace(ctx, 0, 0),
                        Code::kInternalError);
    // Grouped by map because the delete takes one map at a time. An entry is created together with
    // its first uid, so no delete is sent with an empty list.
    std::map<uint32_t, std::vector<std::string>> stale;
    for (const auto& r : rows) {
      if (r.device_uid == Lower(r.device_uid)) continue;
      VLOG_WARN("placement of device {} deleted: its uid is not lower case",
                r.device_uid);
      stale[r.map_id].push_back(r.device_uid);
    }
    for (const auto& [map_id, uids] : stale) {
      if (Status s = devices_.DeleteByMap(ctx, map_id, uids); !s) {
        VLOG_WARN("delete placements of map {} err {}", map_id, s.error());
      }
    }
  }
  return migrateData(ctx);
}

// New documents are written before the old ones are deleted. If a step fails, the old ones are
// still there and the next start repeats the work; once they are gone, there is nothing left to
// convert.
Status sLocation::migrateData(const Context& ctx) {
  im::QueryDeviceSomeParamsInput pq;
  pq.Names = {kOldParam};
  pq.NotSetDefault = true;
  ASSIGN_OR_RETURN(im::QueryDeviceSomeParamsOutput old,
                   service::Device().QuerySomeParams(ctx, pq));
  if (!old.Records.empty()) {
    std::vector<std::string> uids;
    for (const auto& p : old.Records) uids.push_back(p.Uid);
    // A device can appear in several records; lookup and delete need each uid once.
    uids = detail::Distinct(uids);
    ASSIGN_OR_RETURN(std::vector<im::Device> found,
                     detail::SearchByUids(ctx, uids));
    std::map<std::string, DeviceType> kinds;
    for (const auto& d : found) kinds[d.Uid] = d.Model.Type;
    std::vector<im::DeviceParam> converted;
    for (const auto& p : old.Records) {
      if (p.Name != kOldParam) continue;
      // The conversion depends on the device's kind, so a record whose uid the registry does not
      // return is not converted.
      if (auto it = kinds.find(p.Uid); it != kinds.end()) {
        Convert(p, it->second, converted);
      }
    }
    if (!converted.empty()) {
      RETURN_IF_ERROR(
          service::Device().BatchUpdateParams(ctx, {std::move(converted)}));
    }
    // `uids` covers all devices with an old record, including those that gave no new document.
    RETURN_IF_ERROR(service::Device().DeleteSomeParams(
        ctx, {DeviceType::kNone, uids, {kOldParam, kOldDeviceParam}}));
  }

  ASSIGN_OR_RETURN(
      im::QueryDeviceSomeShadowsOutput shadows,
      service::Device().QuerySomeShadows(ctx, {{}, {kOldDeviceParam}}));
  std::vector<im::DeviceShadow> renamed;
  std::vector<std::string> uids;
  for (const auto& s : shadows.Records) {
    if (s.Name != kOldDeviceParam) continue;
    // Both the reported and the desired half are carried over with the report time; only the name
    // changes.
    renamed.push_back(
        {s.Uid, kTagDeviceParam, s.Reported, s.Desired, s.ReportedTime});
    uids.push_back(s.Uid);
  }
  // Returning here also keeps the delete below from being called with an empty uid list.
  if (renamed.empty()) return OkStatus();
  RETURN_IF_ERROR(
      service::Device().BatchUpdateDesires(ctx, {std::move(renamed), false}));
  return service::Device().DeleteSomeShadows(
      ctx, {detail::Distinct(uids), {kOldDeviceParam}});
}

}  // namespace vek::location
