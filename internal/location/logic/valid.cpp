// The map parameters written to the gateway, the wall rebuilds that follow
// them and the gateway's tag groups: Valid, ValidAllMapWall, LoadGroupTags
// and UpdateGroupTags of sLocation.
#include <algorithm>
#include <cmath>
#include <set>

#include "common/core/log.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"

namespace vek::location {

namespace {

namespace im = iot::model;

constexpr char kZeroDimSetting[] = "open.enable.zero.dim.location";
constexpr char kWriteGatewayAllParam[] = "WriteGatewayAllParam";
using detail::kGatewayDocs;
using detail::kGroupTagParam;
using detail::Member;

// Whether the proximity setting is on; a setting that cannot be read is off.
bool ZeroDimEnabled(const Context& ctx) {
  auto cfg = service::Config().LoadConfig(ctx, {kZeroDimSetting});
  if (!cfg) return false;
  const Json& enable = Member(cfg->value, "enable");
  return enable.is_boolean() && enable.get<bool>();
}

double HeightOf(const space_map::SpaceMapWithParam& m) {
  const Json& h = Member(m.param.properties, "height");
  return h.is_number() ? h.get<double>() : 0.0;
}

// The features grouped by map id, each map's in row order.
template <typename Features>
std::map<uint32_t, std::vector<MapFeature>> GroupByMap(Features&& records) {
  std::map<uint32_t, std::vector<MapFeature>> out;
  for (auto& f : records) out[f.MapId].push_back(std::move(f));
  return out;
}

// The entry of each map in the gateway's document: its area id, "enable",
// its height, and what its features add ("map" features replace the entry's
// fields, "area" features are its "areas").
std::map<uint32_t, Json> MapEntries(
    const std::vector<space_map::SpaceMapWithParam>& maps,
    const std::map<uint32_t, std::vector<MapFeature>>& features) {
  std::map<uint32_t, Json> entries;
  for (const auto& m : maps) {
    entries[m.id] =
        Json{{"id", m.param.area_id}, {"enable", true}, {"z", HeightOf(m)}};
  }
  for (const auto& [map_id, list] : features) {
    auto it = entries.find(map_id);
    if (it == entries.end()) continue;
    Json& entry = it->second;
    Json areas = Json::array();
    for (const auto& f : list) {
      if (f.Type == kFeatureTypeMap) {
        Json next = f.Properties.is_object() ? f.Properties : Json::object();
        next["id"] = entry["id"];
        // The current entry's "z": the map height, or after an earlier "map"
        // feature of the map whatever that one held.
        const Json& zj = Member(entry, "z");
        const double z = zj.is_number() ? zj.get<double>() : 0.0;
        if (std::fabs(z) > 1e-6) next["z"] = z;
        entry = std::move(next);
      } else if (f.Type == kFeatureTypeArea) {
        areas.push_back(f.Properties);
      }
    }
    entry["areas"] = std::move(areas);
  }
  return entries;
}

// The entry of anchor `uid` of map `map_id`: its stored parameter document
// `doc` (none when null), its registry name (none when null), the other ends
// of its links; a WGS84 position turned into the map's local metres.
Json AnchorEntry(const std::string& uid, const Json* doc,
                 const std::string* name,
                 const std::map<std::string, im::LinkParam>& links,
                 const space_map::Affine& to_local, uint32_t map_id) {
  // The stored parameters first, so that none of them can stand in for
  // the keys set from the registry and the tables below.
  Json a = Json::object();
  if (doc && doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (k != "csr") a[k] = v;
    }
  }
  a["uid"] = uid;
  if (name) {
    a["name"] = *name;
  } else {
    a.erase("name");
  }
  if (doc && Var(Member(*doc, "csr")).String() == kCsrWgs84) {
    std::optional<std::array<double, 3>> local;
    if (auto c = sLocation::ParseCoordinate(*doc))
      local = detail::ToLocal(*c, to_local);
    if (local) {
      a["pos"] = *local;
    } else {
      a.erase("pos");
      VLOG_WARN(
          "map {} device {}: its WGS84 position cannot be turned into "
          "local metres and is left out",
          map_id, uid);
    }
  }
  Json ends = Json::array();
  for (const auto& [other, link] : links) ends.push_back(Json{{"uid", other}});
  a["links"] = std::move(ends);
  return a;
}

}  // namespace

Result<ValidParamOutput> sLocation::Valid(const Context& ctx,
                                          const ValidParamInput& in) {
  // Every map is written whatever map the request names; the request's map
  // only decides whether the walls are rebuilt afterwards.
  ASSIGN_OR_RETURN_AS(auto rows, devices_.ByPlace(ctx, 0, 0),
                      Code::kInternalError);
  std::set<uint32_t> ids;
  for (const auto& r : rows) ids.insert(r.map_id);

  std::vector<space_map::SpaceMapWithParam> maps;
  FeaturesByMap features;
  if (!ids.empty()) {
    space_map::QuerySpaceMapInput mq;
    mq.ids.assign(ids.begin(), ids.end());
    ASSIGN_OR_RETURN(space_map::QuerySpaceMapOutput found,
                     service::SpaceMap().QueryMap(ctx, mq));
    maps = std::move(found.records);
    SearchMapFeatureOutput fs;
    RETURN_IF_ERROR(SearchFeature(ctx, {mq.ids, ""}, fs));
    features = GroupByMap(fs.Records);
  }
  RETURN_IF_ERROR(valid(ctx, rows, maps, features));
  if (in.MapId != 0) RETURN_IF_ERROR(validMapWall(features));
  return ValidParamOutput{};
}

Status sLocation::valid(const Context& ctx,
                        const std::vector<dao::MapDeviceRow>& rows,
                        const std::vector<space_map::SpaceMapWithParam>& maps,
                        const FeaturesByMap& features) {
  if (ZeroDimEnabled(ctx)) {
    // Proximity positioning is a refinement of the positions: a failed
    // refresh must not keep the map parameters from the gateway.
    if (Status s = proximity_refresh_(ctx); !s) {
      VLOG_WARN("update zero dim param err {}", s.error());
    }
  }
  ASSIGN_OR_RETURN(Json entries, buildMaps(ctx, rows, maps, features));

  const std::string gateway = detail::GatewayUid();
  im::QueryDeviceSomeParamsInput pq;
  pq.Uids = {gateway};
  for (const auto& d : kGatewayDocs) pq.Names.emplace_back(d.name);
  ASSIGN_OR_RETURN(im::QueryDeviceSomeParamsOutput docs,
                   service::Device().QuerySomeParams(ctx, pq));
  Json block = Json::object();
  for (const auto& p : docs.Records) {
    if (p.Uid != gateway) continue;
    for (const auto& d : kGatewayDocs) {
      if (p.Name == d.name) block[d.key] = p.Param;
    }
  }

  im::AsyncInvokeDeviceServiceInput write;
  write.Uid = gateway;
  write.Name = kWriteGatewayAllParam;
  write.Data =
      Json{{"maps", std::move(entries)}, {"gateway", std::move(block)}};
  // The answer is not waited for (an unanswered write is made good by the
  // next one), but a message that never reached the sender is reported.
  iot::model::AsyncInvokeDeviceServiceOutput sent;
  return service::Device().AsyncInvokeService(ctx, write, sent);
}

Result<Json> sLocation::buildMaps(
    const Context& ctx, const std::vector<dao::MapDeviceRow>& rows,
    const std::vector<space_map::SpaceMapWithParam>& maps,
    const FeaturesByMap& features) {
  Json out = Json::array();
  if (maps.empty()) return out;
  std::map<uint32_t, Json> entries = MapEntries(maps, features);
  std::map<uint32_t, const space_map::SpaceMapWithParam*> map_of;
  for (const auto& m : maps) map_of[m.id] = &m;

  std::map<uint32_t, std::vector<std::string>> placed;
  std::vector<std::string> uids;
  for (const auto& r : rows) {
    if (!entries.count(r.map_id)) continue;
    placed[r.map_id].push_back(r.device_uid);
    uids.push_back(r.device_uid);
  }
  if (uids.empty()) return out;

  ASSIGN_OR_RETURN(im::QueryOutput devices,
                   service::Device().Query(ctx, im::QueryInput{uids}));
  std::map<std::string, std::string> names;
  for (const auto& d : devices.Records) names[d.Uid] = d.Name;
  im::QueryDeviceSomeParamsInput pq;
  pq.Uids = uids;
  pq.Names = {kAnchorParam};
  ASSIGN_OR_RETURN(im::QueryDeviceSomeParamsOutput docs,
                   service::Device().QuerySomeParams(ctx, pq));
  std::map<std::string, const Json*> params;
  for (const auto& p : docs.Records) {
    if (p.Name == kAnchorParam) params.emplace(p.Uid, &p.Param);
  }
  ASSIGN_OR_RETURN(LinksByUid links, queryLinks(ctx, uids));

  for (const auto& [map_id, list] : placed) {
    const space_map::Affine& to_local = map_of[map_id]->lng_lat_to_local;
    Json anchors = Json::array();
    for (const auto& uid : list) {
      auto p = params.find(uid);
      auto n = names.find(uid);
      anchors.push_back(AnchorEntry(uid,
                                    p == params.end() ? nullptr : p->second,
                                    n == names.end() ? nullptr : &n->second,
                                    links[uid], to_local, map_id));
    }
    Json entry = std::move(entries[map_id]);
    entry["anchors"] = std::move(anchors);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<sLocation::LinksByUid> sLocation::queryLinks(
    const Context& ctx, const std::vector<std::string>& uids) {
  LinksByUid out;
  for (const auto& uid : uids) out[uid];
  ASSIGN_OR_RETURN(
      im::QueryLinksOutput links,
      service::Device().QueryLinks(ctx, im::QueryLinksInput{uids}));
  for (const auto& l : links.Records) {
    const im::LinkParam& p = l;
    if (auto it = out.find(l.OneUid); it != out.end()) it->second[l.TwoUid] = p;
    if (auto it = out.find(l.TwoUid); it != out.end()) it->second[l.OneUid] = p;
  }
  return out;
}

Status sLocation::validMapWall(const FeaturesByMap& features) {
  for (const auto& [map_id, list] : features) {
    for (const auto& f : list) {
      if (f.Type != kFeatureTypeMap) continue;
      RETURN_IF_ERROR(wall_rebuild_(map_id, f.Properties));
    }
  }
  return OkStatus();
}

Status sLocation::ValidAllMapWall(const Context& ctx) {
  SearchMapFeatureOutput fs;
  RETURN_IF_ERROR(SearchFeature(ctx, {{}, kFeatureTypeMap}, fs));
  return validMapWall(GroupByMap(fs.Records));
}

Status sLocation::LoadGroupTags(const Context& ctx,
                                const LoadLocationGroupTagsInput&,
                                LoadLocationGroupTagsOutput& out) {
  out = {};
  ASSIGN_OR_RETURN(im::LoadDeviceSomeParamsOutput docs,
                   service::Device().LoadSomeParams(
                       ctx, {detail::GatewayUid(), {kGroupTagParam}}));
  auto doc =
      std::find_if(docs.Records.begin(), docs.Records.end(),
                   [](const auto& p) { return p.Name == kGroupTagParam; });
  if (doc == docs.Records.end()) return OkStatus();
  UpdateLocationGroupTagsInput read;
  from_json(doc->Param, read);
  std::vector<std::string> tags;
  for (auto& g : read.Groups) {
    tags.insert(tags.end(), g.Tags.begin(), g.Tags.end());
    location::LoadGroupTags group;
    static_cast<GroupTags&>(group) = std::move(g);
    out.Groups.push_back(std::move(group));
  }
  tags = detail::Distinct(tags);
  if (tags.empty()) return OkStatus();
  ASSIGN_OR_RETURN(im::QueryOutput devices,
                   service::Device().Query(ctx, im::QueryInput{tags}));
  std::map<std::string, std::string> names;
  for (const auto& d : devices.Records) names[d.Uid] = d.Name;
  for (auto& g : out.Groups) {
    for (const auto& t : g.Tags) {
      auto it = names.find(t);
      g.Names.push_back(it == names.end() ? t : it->second);
    }
  }
  return OkStatus();
}

Result<UpdateLocationGroupTagsOutput> sLocation::UpdateGroupTags(
    const Context& ctx, const UpdateLocationGroupTagsInput& in) {
  Json groups = Json::array();
  for (const auto& g : in.Groups) groups.push_back(g);
  im::UpdateDeviceParamInput write;
  write.Uid = detail::GatewayUid();
  write.Name = kGroupTagParam;
  write.Param = Json{{"groups", std::move(groups)}};
  RETURN_IF_ERROR(service::Device().UpdateParam(ctx, write));
  return UpdateLocationGroupTagsOutput{};
}

}  // namespace vek::location
