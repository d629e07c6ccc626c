// sLocation: location debugging, anchor diagnostics and the proximity
// loader.
#include <unordered_map>

#include "common/core/log.h"
#include "common/utils/json/json.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"

namespace vek::location {

namespace {

using utils::Member;

// Name of the device service that Debug invokes on the gateway; the gateway has to know it under
// exactly this spelling.
constexpr char kWriteDebugParam[] = "WriteDebugParam";

std::vector<std::string> NonEmpty(const std::vector<std::string>& uids) {
  std::vector<std::string> out;
  for (const auto& u : uids) {
    if (!u.empty()) out.push_back(u);
  }
  return out;
}

}  // namespace

// Resolves tags and anchors in one search, replaces the choice in debug_, then sends the same uids
// to the gateway. The choice changes before the write, so a failed write returns its error with
// the new choice already in force. Without tags the locals keep their empty defaults: the old
// choice is cleared, any anchors given are ignored, and the gateway gets two empty arrays.
Status sLocation::Debug(const Context& ctx, const DebugLocationInput& in) {
  std::vector<std::string> tag_uids;
  DeviceList anchors;
  int64_t area_id = 0;
  int64_t map_id = 0;
  if (!in.TagUids.empty()) {
    // Blank uids go first so that they do not count in the size check below: anchors {"a2", "",
    // "a1"} ask for two devices, not three.
    tag_uids = NonEmpty(in.TagUids);
    const std::vector<std::string> anchor_uids = NonEmpty(in.AnchorUids);
    std::vector<std::string> uids = tag_uids;
    uids.insert(uids.end(), anchor_uids.begin(), anchor_uids.end());
    ASSIGN_OR_RETURN(std::vector<iot::model::Device> found,
                     detail::SearchByUids(ctx, uids));
    // An unknown uid finds no device and a repeated one is not found twice, so either makes the
    // counts differ: tags {"t1", "t1"} ask for two and find one.
    if (found.size() != uids.size()) {
      return Error(Code::kInvalidParameter, "part device not exist or repeat");
    }
    std::unordered_map<std::string, const iot::model::Device*> by_uid;
    // The map points into `found`, which must stay alive and unchanged until the anchors are
    // copied out.
    for (const auto& d : found) by_uid.emplace(d.Uid, &d);
    // Anchors are collected in the order asked for, not in that of the search result; DebugStatus
    // later reports them in this order.
    for (const auto& u : anchor_uids) {
      auto it = by_uid.find(u);
      if (it == by_uid.end()) {
        return Error(Code::kInvalidParameter,
                     "part device not exist or repeat");
      }
      anchors.push_back(*it->second);
    }
    area_id = in.AreaId;
    // Without OnlyMap the map id is stored as 0, meaning no limit to one map: MapId 9 with OnlyMap
    // false gives 0.
    map_id = in.OnlyMap ? in.MapId : 0;
  }
  Json anchor_json = Json::array();
  // The uids are copied out before the anchor list is moved into Update.
  for (const auto& a : anchors) anchor_json.push_back(a.Uid);
  debug_.Update(map_id, area_id, tag_uids, std::move(anchors));

  iot::model::AsyncInvokeDeviceServiceInput write;
  write.Uid = detail::GatewayUid();
  write.Name = kWriteDebugParam;
  write.Data = {{"anchorUids", std::move(anchor_json)}, {"tagUids", tag_uids}};
  iot::model::AsyncInvokeDeviceServiceOutput sent;
  return service::Device().AsyncInvokeService(ctx, write, sent);
}

Result<DebugLocationStatusOutput> sLocation::DebugStatus(
    const Context&, const DebugLocationStatusInput&) {
  DebugManager::Choice c = debug_.Status();
  DebugLocationStatusOutput out;
  out.AnchorUids = std::move(c.anchor_uids);
  out.TagUids = std::move(c.tag_uids);
  out.AreaId = c.area_id;
  out.MapId = c.map_id;
  return out;
}

Status sLocation::DebugMultiMap(const Context&, const DebugMultiMapInput&) {
  return Error(Code::kNotSupported);
}

Result<DebugMultiMapStatusOutput> sLocation::DebugMultiMapStatus(
    const Context&) {
  return Error(Code::kNotSupported);
}

Result<LoadLocationAreaOutput> sLocation::LoadLocationArea(
    const Context&, const LoadLocationAreaInput&) {
  return Error(Code::kNotImplemented);
}

Status sLocation::UpdateLocationAreaFrequency(
    const Context&, const UpdateLocationAreaFrequencyInput&) {
  return Error(Code::kNotImplemented);
}

// Does nothing when no register function was given. The callback is stored under a fixed key, so a
// second call replaces the first instead of adding to it. It captures `this`, so the service must
// outlive the registration.
void sLocation::ShowAnchorDiag(const Context& ctx) {
  if (!register_callback_) return;
  register_callback_(
      ctx, "anchor_diag",
      [this](const Context& c, const Json& event) { OnAnchorDiag(c, event); });
}

void sLocation::ShowTagDiag(const Context&) {}

void sLocation::OnAnchorDiag(const Context&, const Json& event) {
  if (!event.is_object() || event.empty()) return;
  const Json& name = Member(event, "name");
  // The type test has to come first, because get_ref throws when the value is not a string.
  if (!name.is_string() || name.get_ref<const std::string&>() != "AnchorRange")
    return;
  const Json& data = Member(event, "data");
  AnchorRange range;
  range.dis = Var(Member(data, "dis")).Float64();
  range.rate = Var(Member(data, "rxRate")).Float64();
  range.clock_offset = Var(Member(data, "clockOffset")).Float64();
  // The pair is ordered: the reporting anchor first, the anchor it measured second. A report of a1
  // about a2 is not found under a2, a1.
  diag_->Put(Var(Member(event, "uid")).String(),
             Var(Member(data, "uid")).String(), range);
}

// Rebuilds zero_dim_ from the stored features and the area id of each one's map. Both reads come
// before Load, so an error in either returns with the loaded parameters untouched.
Status sLocation::updateZeroDimParam(const Context& ctx) {
  // MapIds stays empty, which searches every map; SearchFeature also deletes surplus rows only for
  // a single map, so this reload never changes the table.
  SearchMapFeatureInput in;
  in.Type = kFeatureTypeZeroDim;
  SearchMapFeatureOutput found;
  RETURN_IF_ERROR(SearchFeature(ctx, in, found));
  std::vector<uint32_t> map_ids;
  for (const auto& f : found.Records) map_ids.push_back(f.MapId);
  std::unordered_map<uint32_t, uint32_t> area_of_map;
  // With no features the map query is skipped, but Load still runs and receives an empty list.
  if (!map_ids.empty()) {
    space_map::QuerySpaceMapInput q;
    q.ids = map_ids;
    ASSIGN_OR_RETURN(space_map::QuerySpaceMapOutput maps,
                     service::SpaceMap().QueryMap(ctx, q));
    for (const auto& m : maps.records) {
      area_of_map[m.id] = m.param.area_id;
    }
  }
  zero_dim_.Load(ReadZeroDimFeatures(found.Records, area_of_map));
  return OkStatus();
}

}  // namespace vek::location
