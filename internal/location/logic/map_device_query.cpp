// The device query of a map: its devices with coordinates and state, and the
// links of its anchors with their range diagnostics.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "common/core/log.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"

namespace vek::location {

namespace {

using iot::model::Device;

// A receive rate rounded to whole percent; a value that is no finite number
// counts 0, one beyond the integer range is clamped.
int64_t RoundRate(double rate) {
  // Also needed for the cast below, since std::clamp would let a NaN through.
  if (!std::isfinite(rate)) return 0;
  // Adding a half and cutting the fraction rounds to the nearest percent: 97.6 becomes 98.1 and
  // then 98, while 97.4 becomes 97.9 and then 97.
  const double r = std::trunc(rate + 0.5);
  // Kept below 2^63, about 9.22e18, because casting a double outside the range of int64_t is
  // undefined.
  constexpr double kLimit = 9.0e18;
  return static_cast<int64_t>(std::clamp(r, -kLimit, kLimit));
}

// The device as the map query shows it; `row` is its placement, if any.
MapDevice MapDeviceOf(const Device& d, const dao::MapDeviceRow* row) {
  MapDevice m;
  m.Uid = d.Uid;
  m.Name = d.Name;
  m.Type = d.Model.Type;
  m.Online = d.Online;
  m.Sid = d.Sid;
  m.Power = d.Power;
  m.Product = d.Product;
  m.NeedRestart = d.NeedRestart;
  // Without a row the properties keep their default.
  if (row) m.Properties = detail::DocumentOf(row->properties);
  return m;
}

// Marks the anchors the device service has not synchronised yet.
Status MarkUnsynced(const Context& ctx, const std::vector<std::string>& anchors,
                    const std::map<std::string, size_t>& index,
                    std::vector<MapDevice>& devices) {
  iot::model::QuerySyncProgressInput sq;
  sq.Uids = anchors;
  ASSIGN_OR_RETURN(iot::model::QuerySyncProgressOutput sync,
                   service::Device().QuerySyncProgress(ctx, sq));
  for (const auto& uid : sync.UnSyncedUids) {
    // A uid that is not among the devices of this query is ignored.
    if (auto it = index.find(uid); it != index.end()) {
      devices[it->second].UnSynced = true;
    }
  }
  return OkStatus();
}

}  // namespace

std::optional<DeviceCoordinate> sLocation::ParseCoordinate(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto pos = doc.find("pos");
  // The length is checked before the elements are read, so callers can rely on at least three
  // numbers in a returned coordinate.
  if (pos == doc.end() || !pos->is_array() || pos->size() < 3) {
    return std::nullopt;
  }
  DeviceCoordinate c;
  for (const Json& v : *pos) {
    // One element that is no number rejects the whole coordinate, even past the third: [1, 2, 3,
    // "x"] gives none.
    if (!v.is_number()) return std::nullopt;
    c.Coords.push_back(v.get<double>());
  }
  // A missing "csr" does not reject the coordinate; Csr then keeps its default.
  if (auto csr = doc.find("csr"); csr != doc.end()) {
    c.Csr = Var(*csr).String();
  }
  return c;
}

std::optional<double> sLocation::Cal3DDis(const DeviceCoordinate& a,
                                          const DeviceCoordinate& b,
                                          const space_map::Affine& to_local) {
  auto p = detail::ToLocal(a, to_local);
  auto q = detail::ToLocal(b, to_local);
  // Both ends must be in the same local metres before they are subtracted; if either cannot be
  // converted, there is no distance.
  if (!p || !q) return std::nullopt;
  const double dx = (*p)[0] - (*q)[0], dy = (*p)[1] - (*q)[1],
               dz = (*p)[2] - (*q)[2];
  // Height counts like the other two axes: (0, 0, 0) and (3, 4, 12) give the root of 9 + 16 + 144,
  // which is 13.
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void sLocation::FillDiagnostics(DeviceLinkWithName& link,
                                const std::optional<DeviceCoordinate>& one,
                                const std::optional<DeviceCoordinate>& two,
                                const space_map::Affine& to_local,
                                uint32_t map_id,
                                std::vector<std::string>& warned) const {
  // Without both coordinates RealDis keeps the value it came with, and the figures below are
  // worked out against that.
  if (one && two) {
    if (auto d = Cal3DDis(*one, *two, to_local)) {
      link.RealDis = *d;
    } else {
      for (const auto* c : {&*one, &*two}) {
        // The loop runs over pointers to the two coordinates, so comparing addresses tells which
        // end, and so which uid, this one belongs to.
        const std::string& uid = c == &*one ? link.OneUid : link.TwoUid;
        // Only WGS84 ends depend on the map's rows, so only they are reported. The list is shared
        // by all links of one query: an anchor with five links is logged once, not five times.
        if (c->Csr != kCsrWgs84 ||
            std::find(warned.begin(), warned.end(), uid) != warned.end()) {
          continue;
        }
        warned.push_back(uid);
        VLOG_WARN(
            "map {} has no longitude/latitude rows for the WGS84 coordinate "
            "of device {}: its distances count from 0",
            map_id, uid);
      }
    }
  }
  // Ranges are stored by direction, so the two ends are looked up both ways round.
  const auto fwd = diag_->Get(link.OneUid, link.TwoUid);
  const auto rev = diag_->Get(link.TwoUid, link.OneUid);
  // With no report in either direction, the rates, offsets, measured distance and error keep their
  // defaults.
  if (!fwd && !rev) return;
  const AnchorRange f = fwd.value_or(AnchorRange{});
  const AnchorRange r = rev.value_or(AnchorRange{});
  link.Rate = RoundRate(f.rate);
  link.RevRate = RoundRate(r.rate);
  link.ClockOffset = f.clock_offset;
  link.RevClockOffset = r.clock_offset;
  // The direction further from the true distance is the one reported.
  if (std::fabs(f.dis - link.RealDis) > std::fabs(r.dis - link.RealDis)) {
    link.MeasureDis = f.dis;
  } else {
    link.MeasureDis = r.dis;
  }
  // The sign is kept: positive means measured too long. With a true distance of 10, 10.4 forward
  // and 9.9 reverse, the deviations are 0.4 and 0.1, so 10.4 is reported with an error of 0.4. On
  // a tie the reverse direction is taken.
  link.ErrDis = link.MeasureDis - link.RealDis;
}

Result<QueryMapDeviceOutput> sLocation::Query(const Context& ctx,
                                              const QueryMapDeviceInput& in) {
  ASSIGN_OR_RETURN(space_map::SpaceMapWithParam map,
                   detail::QueryOneMap(ctx, in.MapId));
  const space_map::Affine to_local = std::move(map.lng_lat_to_local);

  QueryMapDeviceOutput out;
  ASSIGN_OR_RETURN(std::vector<dao::MapDeviceRow> rows,
                   devices_.ByMap(ctx, in.MapId, in.DeviceUids));
  if (rows.empty()) return out;
  std::vector<std::string> row_uids;
  std::map<std::string, const dao::MapDeviceRow*> row_of;
  for (const auto& r : rows) {
    row_uids.push_back(r.device_uid);
    // Points into rows, which therefore must not be changed while row_of is in use.
    row_of[r.device_uid] = &r;
  }
  // The answer follows the devices found, not the rows: a placed uid that the device service does
  // not return is missing from the result.
  ASSIGN_OR_RETURN(std::vector<Device> found,
                   detail::SearchByUids(ctx, row_uids));
  if (found.empty()) return out;

  std::map<std::string, size_t> index;  // uid → position in out.Devices
  std::vector<std::string> anchors;
  for (const auto& d : found) {
    auto row = row_of.find(d.Uid);
    MapDevice m = MapDeviceOf(d, row != row_of.end() ? row->second : nullptr);
    if (m.Type == DeviceType::kAnchor) anchors.push_back(d.Uid);
    // Taken before the push, when the size equals the position the device is about to get. Later
    // steps find devices by these positions, so out.Devices must not be reordered or shortened
    // afterwards.
    index[d.Uid] = out.Devices.size();
    out.Devices.push_back(std::move(m));
  }

  // Coordinates and the switch of every placed device.
  iot::model::QueryDeviceSomeParamsInput pq;
  pq.Uids = row_uids;
  pq.Names = {kAnchorParam};
  ASSIGN_OR_RETURN(iot::model::QueryDeviceSomeParamsOutput docs,
                   service::Device().QuerySomeParams(ctx, pq));
  for (const auto& doc : docs.Records) {
    auto it = index.find(doc.Uid);
    // Documents were asked for by row, so one may belong to a device that was not found; it is
    // passed over.
    if (doc.Name != kAnchorParam || it == index.end()) continue;
    MapDevice& m = out.Devices[it->second];
    m.Coordinate = ParseCoordinate(doc.Param);
    // A document without "enable" is converted like a null value. The check for the key comes
    // first because the record is const, so the subscript could not add a missing one.
    m.Disable = !Var(doc.Param.is_object() && doc.Param.contains("enable")
                         ? doc.Param["enable"]
                         : Json())
                     .Bool();
  }
  // Sync state and links are looked up for anchors only, so a map without them is finished here.
  if (anchors.empty()) return out;

  // From here a failure fails the whole query; the devices gathered so far are not returned.
  RETURN_IF_ERROR(MarkUnsynced(ctx, anchors, index, out.Devices));
  RETURN_IF_ERROR(AddAnchorLinks(ctx, in.MapId, to_local, anchors, index, out));
  return out;
}

Status sLocation::AddAnchorLinks(const Context& ctx, uint32_t map_id,
                                 const space_map::Affine& to_local,
                                 const std::vector<std::string>& anchors,
                                 const std::map<std::string, size_t>& index,
                                 QueryMapDeviceOutput& out) const {
  // Asks for the links of the map's anchors, so the other end of a link may be a device that is
  // not in this result.
  ASSIGN_OR_RETURN(iot::model::QueryLinksOutput links,
                   service::Device().QueryLinks(ctx, {anchors}));
  if (links.Records.empty()) return OkStatus();

  // Names of link ends that are not on this map.
  std::vector<std::string> others;
  for (const auto& l : links.Records) {
    for (const auto* uid : {&l.OneUid, &l.TwoUid}) {
      // The same outside device may be collected several times; Distinct removes the repeats
      // before the lookup.
      if (!index.count(*uid)) others.push_back(*uid);
    }
  }
  std::map<std::string, std::string> other_names;
  ASSIGN_OR_RETURN(std::vector<Device> other_devices,
                   detail::SearchByUids(ctx, detail::Distinct(others)));
  for (const auto& d : other_devices) other_names[d.Uid] = d.Name;

  // Looks among the devices of this query first, then among the outside ones. None means that
  // neither lookup returned the uid.
  auto name_of = [&](const std::string& uid) -> std::optional<std::string> {
    if (auto it = index.find(uid); it != index.end()) {
      return out.Devices[it->second].Name;
    }
    if (auto it = other_names.find(uid); it != other_names.end()) {
      return it->second;
    }
    return std::nullopt;
  };
  std::vector<std::string> warned;
  out.Links.reserve(links.Records.size());
  for (const auto& l : links.Records) {
    DeviceLinkWithName w;
    w.OneUid = l.OneUid;
    w.TwoUid = l.TwoUid;
    w.Param = l.Param;
    w.Properties = l.Properties;
    auto one_name = name_of(l.OneUid);
    auto two_name = name_of(l.TwoUid);
    // Names are filled in as a pair: if one end is unknown, the link is still listed with its uids
    // and documents, but with no names and no figures.
    if (one_name && two_name) {
      w.OneName = *one_name;
      w.TwoName = *two_name;
      auto one = index.find(l.OneUid);
      auto two = index.find(l.TwoUid);
      // Coordinates were loaded only for devices of this query, so a link leading outside gets its
      // names but no distances or rates.
      if (one != index.end() && two != index.end()) {
        FillDiagnostics(w, out.Devices[one->second].Coordinate,
                        out.Devices[two->second].Coordinate, to_local, map_id,
                        warned);
      }
    }
    out.Links.push_back(std::move(w));
  }
  return OkStatus();
}

}  // namespace vek::location
