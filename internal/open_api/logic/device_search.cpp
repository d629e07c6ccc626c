// The open API's own device search: the device service's search, with the
// placements of anchors and beacons attached from the location service.
#include <map>
#include <utility>

#include "internal/open_api/logic/push.h"
#include "internal/service/services.h"

namespace vek::open_api {

namespace {

Device DeviceOf(iot::model::Device&& d) {
  Device out;
  out.uid = std::move(d.Uid);
  out.name = std::move(d.Name);
  out.type = d.Model.Type;
  out.online = d.Online;
  out.online_time = d.OnlineTime;
  out.sid = d.Sid;
  out.sid_group = std::move(d.SidGroup);
  out.series = std::move(d.Series);
  out.version = std::move(d.Version);
  out.power = d.Power;
  out.product = std::move(d.Product);
  out.user_data = std::move(d.UserData);
  return out;
}

bool IsPlaced(DeviceType t) {
  return t == DeviceType::kAnchor || t == DeviceType::kBeacon;
}

}  // namespace

Result<SearchDevicesOutput> sOpenApi::SearchDevices(
    const Context& ctx, const SearchDevicesInput& in) {
  iot::model::SearchDevicesInput q;
  static_cast<db::PageInput&>(q) = in.page;
  q.Uids = in.uids;
  q.Kind = in.device_type;
  q.Query = in.query;
  q.Online = in.online;
  ASSIGN_OR_RETURN(iot::model::SearchDevicesOutput found,
                   service::Device().Search(ctx, q));
  SearchDevicesOutput out;
  if (found.Records.empty()) return out;
  out.page = static_cast<db::PageOutput&>(found);
  out.records.reserve(found.Records.size());
  std::multimap<std::string, size_t> placed;  // uid -> index of its record
  for (auto& d : found.Records) {
    out.records.push_back(DeviceOf(std::move(d)));
    if (IsPlaced(out.records.back().type)) {
      placed.emplace(out.records.back().uid, out.records.size() - 1);
    }
  }
  if (placed.empty()) return out;
  location::QueryMapDeviceCoordinateInput cq;
  for (auto it = placed.begin(); it != placed.end();
       it = placed.upper_bound(it->first)) {
    cq.DevicesUids.push_back(it->first);
  }
  auto coords = service::Location().QueryCoordinate(ctx, cq);
  // Both callers fail as a whole on a failed lookup, so the records found
  // are not passed along with the error.
  if (!coords) return coords.error();
  for (auto& [uid, c] : coords->Records) {
    auto [b, e] = placed.equal_range(uid);
    for (auto it = b; it != e; ++it) {
      out.records[it->second].coordinate = DeviceCoordinate{c.Coords, c.Csr};
    }
  }
  return out;
}

}  // namespace vek::open_api
