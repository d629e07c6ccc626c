// The import of a parameter file for one map: anchors, their links and the
// location areas become placed, registered anchors with "AnchorParam"
// documents, stored links and "area" features.
#include <cmath>
#include <limits>

#include "common/geo/geometry.h"
#include "common/utils/json/parse.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"
#include "utility/device/uid.h"

namespace vek::location {

namespace {

namespace im = iot::model;

using detail::ListMember;
using detail::Member;

// The device id of an anchor's "sn": a JSON unsigned integer, or a text of
// decimal digits within 64 bits. Anything else, and 0, is no id.
uint64_t SerialOf(const Json& sn) {
  if (sn.is_number_unsigned()) return sn.get<uint64_t>();
  if (!sn.is_string()) return 0;
  const std::string& s = sn.get_ref<const std::string&>();
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// An unsigned 32-bit field: negative and NaN give 0, values above the range
// the maximum; anything that is not a number 0.
uint32_t Uint32Of(const Json& j) {
  if (j.is_number_unsigned()) {
    return static_cast<uint32_t>(std::min<uint64_t>(
        j.get<uint64_t>(), std::numeric_limits<uint32_t>::max()));
  }
  if (!j.is_number()) return 0;
  const double v = j.get<double>();
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

Json NumbersOf(const Json& j) {
  Json out = Json::array();
  if (!j.is_array()) return out;
  for (const Json& v : j) out.push_back(v.is_number() ? v.get<double>() : 0.0);
  return out;
}

// The valid anchors of the file: kind by uid, their documents, and every
// anchor's uid by its index (empty for an invalid one, so that the later
// indexes stay right).
struct DeviceParams {
  std::map<std::string, DeviceType> kinds;
  std::vector<im::DeviceParam> params;
  std::vector<std::string> uids;
};

DeviceParams buildDeviceParams(const Json& anchors) {
  DeviceParams out;
  for (const Json& a : anchors) {
    const uint64_t sn = SerialOf(Member(a, "sn"));
    if (sn == 0) {
      out.uids.emplace_back();
      continue;
    }
    std::string uid = utility::BuildUid(sn);
    const Json& enable = Member(a, "enable");
    Json doc{{"pos", NumbersOf(Member(a, "pos"))},
             {"txPower", Uint32Of(Member(a, "txPower"))},
             {"antennaDelay", Uint32Of(Member(a, "antennaDelay"))},
             {"enable", enable.is_boolean() && enable.get<bool>()}};
    out.kinds[uid] = DeviceType::kAnchor;
    out.params.push_back({uid, kAnchorParam, std::move(doc)});
    out.uids.push_back(std::move(uid));
  }
  return out;
}

// The uid at an index of the file's anchors; empty for an index that is not
// a whole number in range or names an invalid anchor.
std::string UidAt(const std::vector<std::string>& uids, const Json& index) {
  if (!index.is_number_integer()) return "";
  const int64_t i = index.get<int64_t>();
  if (i < 0 || static_cast<uint64_t>(i) >= uids.size()) return "";
  return uids[static_cast<size_t>(i)];
}

std::vector<im::Link> buildDeviceLinks(const std::vector<std::string>& uids,
                                       const Json& links) {
  std::vector<im::Link> out;
  for (const Json& l : links) {
    const std::string one = UidAt(uids, Member(l, "id"));
    if (one.empty()) continue;
    for (const Json& other : ListMember(l, "links")) {
      const std::string two = UidAt(uids, Member(other, "id"));
      // A link of an anchor to itself means nothing to the gateway.
      if (two.empty() || two == one) continue;
      im::Link link;
      link.OneUid = one;
      link.TwoUid = two;
      out.push_back(std::move(link));
    }
  }
  return out;
}

bool Meets(const geo::Extent& a, const geo::Extent& b) {
  return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
}

// The "area" features of the file's areas whose first ring has two points
// or more and meets the map's extent (touching counts). A map without an
// extent takes every such area.
std::vector<MapFeatureParam> buildMapFeature(
    const std::optional<geo::Extent>& map_extent, const Json& areas) {
  std::vector<MapFeatureParam> out;
  for (const Json& area : areas) {
    const Json& precinct = ListMember(area, "precinct");
    const Json ring = precinct.empty() ? Json::array() : precinct[0];
    auto extent = geo::CalExtent(geo::ToFloat64ss(Var(ring).List()));
    if (!extent) continue;
    if (map_extent && !Meets(*map_extent, *extent)) continue;
    const int64_t type = Var(Member(area, "areaType")).Int64();
    const Json& enable_member = Member(area, "enable");
    const bool enable = enable_member.is_boolean() && enable_member.get<bool>();
    Json props;
    if (type != 0) {
      props =
          Json{{"areaType", type}, {"precinct", precinct}, {"enable", enable}};
    } else {
      const Json& line = Member(area, "oneDimCons");
      const Json points = line.is_null() ? Json::array() : line;
      const Json& std_member = Member(area, "oneDimConsStd");
      const double std_dev =
          std_member.is_number() ? std_member.get<double>() : 0;
      props = Json{{"areaType", 0},
                   {"points", points},
                   {"adj", Json::array({Json::array({1}), Json::array({0})})},
                   {"segments", Json::array({Json{{"enable", enable},
                                                  {"i", 0},
                                                  {"j", 1},
                                                  {"leftWidth", 0.5},
                                                  {"rightWidth", 0.5},
                                                  {"oneDimConsStd", std_dev},
                                                  {"lineString", points},
                                                  {"polygon", ring}}})}};
    }
    out.push_back({kFeatureTypeArea, std::move(props)});
  }
  return out;
}

}  // namespace

Result<ImportMapDeviceParamOutput> sLocation::ImportParam(
    const Context& ctx, const ImportMapDeviceParamInput& in) {
  ASSIGN_OR_RETURN(space_map::SpaceMapWithParam map,
                   detail::QueryOneMap(ctx, in.MapId));
  ASSIGN_OR_RETURN(Json file, utils::ParseJson(in.DevicesParamData));

  DeviceParams devices = buildDeviceParams(ListMember(file, "anchors"));
  std::vector<std::string> valid;
  for (const auto& [uid, kind] : devices.kinds) valid.push_back(uid);
  if (valid.empty()) return ImportMapDeviceParamOutput{};
  // Anchors that stood elsewhere lose their old links before the file's
  // links are stored.
  RETURN_IF_ERROR(AddDevicesToMap(ctx, in.BuildingId, in.MapId, valid, true));

  std::vector<im::Link> links = buildDeviceLinks(
      devices.uids, ListMember(Member(file, "location"), "links"));
  std::vector<MapFeatureParam> features = buildMapFeature(
      geo::GetExtent(map.param.properties), ListMember(file, "areas"));

  RETURN_IF_ERROR(service::Device().BatchRegisterDevice(ctx, {devices.kinds}));
  RETURN_IF_ERROR(
      service::Device().BatchUpdateParams(ctx, {std::move(devices.params)}));
  if (!links.empty()) {
    RETURN_IF_ERROR(service::Device().UpsetLinks(ctx, {std::move(links)}));
  }
  RETURN_IF_ERROR(BatchDeleteFeature(ctx, {kFeatureTypeArea, in.MapId}));
  if (features.empty()) return ImportMapDeviceParamOutput{};
  RETURN_IF_ERROR(BatchAddFeature(ctx, {in.MapId, std::move(features)}));
  return ImportMapDeviceParamOutput{};
}

}  // namespace vek::location
