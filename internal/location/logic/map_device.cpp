// The placement, coordinate and link operations of sLocation.
#include <cmath>
#include <map>
#include <set>

#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"

namespace vek::location {

namespace {

using iot::model::Device;

// Placement properties are stored as JSON text; empty ones as "".
std::string PlacementText(const Json& properties) {
  return detail::DocumentText(properties, "");
}

// One uid per row, in row order; repeated uids are kept.
std::vector<std::string> UidsOf(const std::vector<dao::MapDeviceRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.device_uid);
  return out;
}

// Every link of each uid deleted, through the device service.
Status ClearLinks(const Context& ctx, const std::vector<std::string>& uids) {
  // With no uids there is nothing to clear, and the device service is not called.
  if (uids.empty()) return OkStatus();
  iot::model::UpdateLinksForDeviceInput in;
  // The bare subscript is the whole step: it creates an entry for the uid with an empty set of
  // links. The service call replaces a device's links by the given set, so an empty set removes
  // them all.
  for (const auto& uid : uids) in.Links[uid];
  return service::Device().UpdateLinksForDevice(ctx, in);
}

// A coordinate that JSON can carry and the gateway can use: at least three
// numbers, all finite.
bool UsableCoordinate(const DeviceCoordinate& c) {
  // Numbers beyond the third are allowed but must be finite too: {1, 2} is refused for its length,
  // {1, 2, 3, inf} for its last value.
  if (c.Coords.size() < 3) return false;
  for (double v : c.Coords) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// Works in one of two directions. With a building or map, the placement rows are read first and
// their uids narrow the device search; without one, the devices are searched first and the rows
// are then looked up for the records found.
Result<SearchMapDeviceOutput> sLocation::Search(
    const Context& ctx, const SearchMapDeviceInput& in) {
  const bool by_place = in.BuildingId != 0 || in.MapId != 0;
  std::map<std::string, uint32_t> map_of;
  iot::model::SearchDevicesInput search;
  if (by_place) {
    ASSIGN_OR_RETURN(std::vector<dao::MapDeviceRow> rows,
                     devices_.ByPlace(ctx, in.BuildingId, in.MapId));
    // This return must stay: an empty uid list is also what the search without a place sends, so a
    // place with no devices would otherwise be searched as if no place had been given.
    if (rows.empty()) return SearchMapDeviceOutput{};
    for (const auto& r : rows) map_of[r.device_uid] = r.map_id;
    search.Uids = UidsOf(rows);
  }
  search.Kind = in.Kind;
  search.Query = in.Query;
  search.Number = in.Number;
  search.Online = in.Online;
  search.page_size = in.page_size;
  search.page = in.page;
  search.next_token = in.next_token;
  ASSIGN_OR_RETURN(iot::model::SearchDevicesOutput found,
                   service::Device().Search(ctx, search));

  SearchMapDeviceOutput out;
  // Paging is done by the device service; its total and token are handed on unchanged.
  out.total = found.total;
  out.next_token = found.next_token;
  if (!by_place) {
    std::vector<std::string> uids;
    for (const auto& d : found.Records) uids.push_back(d.Uid);
    ASSIGN_OR_RETURN(std::vector<dao::MapDeviceRow> rows,
                     devices_.ByUids(ctx, uids));
    for (const auto& r : rows) map_of[r.device_uid] = r.map_id;
  }
  out.Records.reserve(found.Records.size());
  for (auto& d : found.Records) {
    SearchMapDevice rec;
    // Moves the device part into the derived record. From here on the uid has to be read from rec,
    // since d has been moved from.
    static_cast<Device&>(rec) = std::move(d);
    // A device without a placement row is still returned; its MapId keeps the default.
    if (auto it = map_of.find(rec.Uid); it != map_of.end()) {
      rec.MapId = it->second;
    }
    out.Records.push_back(std::move(rec));
  }
  return out;
}

Result<UpdateMapDeviceOutput> sLocation::Update(
    const Context& ctx, const UpdateMapDeviceInput& in) {
  // The row takes the map before the building, whereas BatchUpsetMapDeviceInput takes the building
  // first. Both are integers, so a swap would compile unnoticed.
  RETURN_IF_ERROR(
      devices_.Upsert(ctx, {{0, in.MapId, in.BuildingId, in.DeviceUid,
                             PlacementText(in.Properties)}}));
  return UpdateMapDeviceOutput{};
}

Result<BatchUpsetMapDeviceOutput> sLocation::BatchUpsetDevices(
    const Context& ctx, const BatchUpsetMapDeviceInput& in) {
  // An empty batch succeeds without touching the table.
  if (in.Records.empty()) return BatchUpsetMapDeviceOutput{};
  std::vector<dao::MapDeviceRow> rows;
  rows.reserve(in.Records.size());
  for (const auto& r : in.Records) {
    rows.push_back(
        {0, in.MapId, in.BuildingId, r.DeviceUid, PlacementText(r.Properties)});
  }
  RETURN_IF_ERROR(devices_.Upsert(ctx, rows));
  return BatchUpsetMapDeviceOutput{};
}

Status sLocation::AddDevicesToMap(const Context& ctx, uint32_t building_id,
                                  uint32_t map_id,
                                  const std::vector<std::string>& uids,
                                  bool clear_links) {
  ASSIGN_OR_RETURN(std::vector<dao::MapDeviceRow> placed,
                   devices_.ByPlaceAndUids(ctx, building_id, map_id, uids));
  std::set<std::string> here;
  for (const auto& r : placed) here.insert(r.device_uid);
  BatchUpsetMapDeviceInput add{building_id, map_id, {}};
  std::vector<std::string> fresh;
  // Repeated uids are dropped so that a new device gets one row: for A, B, B with A already placed
  // here, only B is added, once.
  for (const auto& uid : detail::Distinct(uids)) {
    if (here.count(uid)) continue;
    fresh.push_back(uid);
    add.Records.push_back({uid, Json()});
  }
  if (fresh.empty()) return OkStatus();
  RETURN_IF_ERROR(BatchUpsetDevices(ctx, add));
  // Links are cleared after the placement has succeeded, and only for the new devices; those
  // already placed here keep theirs.
  if (clear_links) RETURN_IF_ERROR(ClearLinks(ctx, fresh));
  return OkStatus();
}

Result<UpdateMapDeviceCoordinateOutput> sLocation::UpdateCoordinate(
    const Context& ctx, const UpdateMapDeviceCoordinateInput& in) {
  // A short or non-finite coordinate would break every document that
  // carries it: the whole request is refused before anything is written.
  for (const auto& [uid, c] : in.Devices) {
    if (!UsableCoordinate(c)) {
      return Error(Code::kInvalidParameter, "device coordinates length error");
    }
  }
  if (in.Devices.empty()) return UpdateMapDeviceCoordinateOutput{};
  std::vector<std::string> uids;
  for (const auto& [uid, c] : in.Devices) uids.push_back(uid);

  // NotCheckExist skips more than the existence check: registration and placement are left out as
  // well, and only the parameter fields are written.
  if (!in.NotCheckExist) {
    ASSIGN_OR_RETURN(std::vector<Device> found,
                     detail::SearchByUids(ctx, uids));
    // Compares counts, which works because the uids are the keys of the request and do not repeat.
    if (found.size() < uids.size()) {
      if (!in.NotExistRegister) {
        return Error(Code::kInvalidParameter, "part device not found");
      }
      std::set<std::string> known;
      for (const auto& d : found) known.insert(d.Uid);
      iot::model::BatchRegisterDeviceInput reg;
      for (const auto& uid : uids) {
        // Only the uids that were not found are registered, as anchors: for A, B, C with A found,
        // B and C are.
        if (!known.count(uid)) reg.Devices[uid] = DeviceType::kAnchor;
      }
      RETURN_IF_ERROR(service::Device().BatchRegisterDevice(ctx, reg));
    }
    // Runs after the registration and before the coordinates are written, so a failed placement
    // leaves the coordinates as they were.
    RETURN_IF_ERROR(AddDevicesToMap(ctx, in.BuildingId, in.MapId, uids,
                                    in.NewAddClearLinks));
  }

  iot::model::BatchUpdateDeviceParamFieldsInput fields;
  fields.Name = kAnchorParam;
  for (const auto& [uid, c] : in.Devices) {
    // Uses the same two keys that ParseCoordinate reads back; the two must be changed together.
    fields.DeviceFields[uid] = Json{{"pos", c.Coords}, {"csr", c.Csr}};
  }
  RETURN_IF_ERROR(service::Device().BatchUpdateParamFields(ctx, fields));
  return UpdateMapDeviceCoordinateOutput{};
}

Result<QueryMapDeviceCoordinateOutput> sLocation::QueryCoordinate(
    const Context& ctx, const QueryMapDeviceCoordinateInput& in) {
  QueryMapDeviceCoordinateOutput out;
  if (in.DevicesUids.empty()) return out;
  iot::model::QueryDeviceSomeParamsInput q;
  q.Uids = in.DevicesUids;
  q.Names = {kAnchorParam};
  q.NotSetDefault = true;
  ASSIGN_OR_RETURN(iot::model::QueryDeviceSomeParamsOutput docs,
                   service::Device().QuerySomeParams(ctx, q));
  for (const auto& d : docs.Records) {
    if (d.Name != kAnchorParam) continue;
    // A device whose document holds no usable coordinate gets no entry, so callers must expect
    // fewer records than uids asked for.
    if (auto c = ParseCoordinate(d.Param)) out.Records[d.Uid] = std::move(*c);
  }
  return out;
}

Result<UpsetMapDeviceLinksOutput> sLocation::UpsetLinks(
    const Context& ctx, const UpsetMapDeviceLinksInput& in) {
  if (in.Links.empty()) return UpsetMapDeviceLinksOutput{};
  std::vector<std::string> ends;
  for (const auto& l : in.Links) {
    ends.push_back(l.OneUid);
    ends.push_back(l.TwoUid);
  }
  // A device may be an end of several links: A-B and A-C give A, B, C, each looked up once.
  const std::vector<std::string> uids = detail::Distinct(ends);
  ASSIGN_OR_RETURN(std::vector<Device> found, detail::SearchByUids(ctx, uids));
  // Both ends are checked before the placement and the link write, so a refused request changes
  // nothing.
  RETURN_IF_ERROR(detail::CheckLinkable(uids, found));
  if (in.NeedAddToMap) {
    // The last argument is false: devices newly placed here keep the links they already have.
    RETURN_IF_ERROR(AddDevicesToMap(ctx, in.BuildingId, in.MapId, uids, false));
  }
  RETURN_IF_ERROR(service::Device().UpsetLinks(ctx, {in.Links}));
  return UpsetMapDeviceLinksOutput{};
}

Result<DeleteMapDeviceLinksOutput> sLocation::DeleteLinks(
    const Context& ctx, const DeleteMapDeviceLinksInput& in) {
  if (in.Links.empty()) return DeleteMapDeviceLinksOutput{};
  RETURN_IF_ERROR(service::Device().DeleteLinks(ctx, {in.Links}));
  return DeleteMapDeviceLinksOutput{};
}

Result<UpdateLinksForMapDeviceOutput> sLocation::UpdateLinksForDevice(
    const Context& ctx, const UpdateLinksForMapDeviceInput& in) {
  // The device itself among the other ends would be a link from a device to itself. Refusing it
  // here also keeps the list built below free of repeats, so it needs no Distinct.
  if (in.Links.count(in.DeviceUid)) {
    return Error(Code::kInvalidParameter, "link is not linked to self");
  }
  std::vector<std::string> uids;
  for (const auto& [other, link] : in.Links) uids.push_back(other);
  uids.push_back(in.DeviceUid);
  ASSIGN_OR_RETURN(std::vector<Device> found, detail::SearchByUids(ctx, uids));
  RETURN_IF_ERROR(detail::CheckLinkable(uids, found));
  iot::model::UpdateLinksForDeviceInput replace;
  // The given links become the device's whole set; an empty set leaves it with none, the same way
  // ClearLinks works.
  replace.Links[in.DeviceUid] = in.Links;
  RETURN_IF_ERROR(service::Device().UpdateLinksForDevice(ctx, replace));
  return UpdateLinksForMapDeviceOutput{};
}

Result<RemoveMapDeviceOutput> sLocation::Remove(
    const Context& ctx, const RemoveMapDeviceInput& in) {
  std::vector<std::string> uids = in.DeviceUids;
  // No uids in the request stands for every device placed on the map; a failure of that read is
  // reported as kInternalError.
  if (uids.empty()) {
    ASSIGN_OR_RETURN_AS(auto rows, devices_.ByMap(ctx, in.MapId, {}),
                        Code::kInternalError);
    uids = UidsOf(rows);
  }
  uids = detail::Distinct(uids);
  ASSIGN_OR_RETURN(std::vector<Device> found, detail::SearchByUids(ctx, uids));
  // When the device service knows none of the uids, or the map has no rows, the call succeeds here
  // and neither links nor rows are touched.
  if (found.empty()) return RemoveMapDeviceOutput{};
  // Links go before rows: if clearing them fails, the rows are still there and a repeated call for
  // the whole map finds the same devices again.
  RETURN_IF_ERROR(ClearLinks(ctx, uids));
  RETURN_IF_ERROR(devices_.DeleteByMap(ctx, in.MapId, in.DeviceUids));
  return RemoveMapDeviceOutput{};
}

}  // namespace vek::location
