// The map-device routes of the open API's device controller: the default
// map (building 1, map 1) through the location service.
#include <utility>

#include "internal/open_api/controller/iot.h"
#include "internal/service/services.h"
#include "utility/device/uid.h"

namespace vek::open_api::controller::iot {

namespace v1 = openapi::iot::v1;

namespace {

constexpr uint32_t kDefaultBuilding = 1;
constexpr uint32_t kDefaultMap = 1;

// Both uids of a link go through ToInstallationCase, so with upper case switched on "a1b2c3d4e5f6"
// leaves here as "A1B2C3D4E5F6". Order and duplicates are kept. Param is left untouched because
// UpsetLinks sets it and DeleteLinks sends none.
std::vector<vek::iot::model::Link> ToLinks(const std::vector<v1::Link>& in) {
  std::vector<vek::iot::model::Link> out;
  out.reserve(in.size());
  for (const auto& l : in) {
    vek::iot::model::Link link;
    link.OneUid = utility::ToInstallationCase(l.one_uid);
    link.TwoUid = utility::ToInstallationCase(l.two_uid);
    out.push_back(std::move(link));
  }
  return out;
}

// Exactly three numbers under "coords".
bool ThreeNumbers(const nlohmann::json& coordinate) {
  if (!coordinate.is_object()) return false;
  auto coords = coordinate.find("coords");
  // The end test has to come first, since the iterator may be dereferenced only when the member
  // was found.
  if (coords == coordinate.end() || !coords->is_array() || coords->size() != 3)
    return false;
  // Integers and fractions both count as numbers: [1.5, -2, 0] passes, [1, "2", 3] does not.
  for (const auto& n : *coords)
    if (!n.is_number()) return false;
  return true;
}

}  // namespace

Result<v1::QueryMapDevicesRes> ControllerV1::QueryMapDevices(
    const Context& ctx) const {
  location::QueryMapDeviceInput in;
  in.MapId = kDefaultMap;
  ASSIGN_OR_RETURN(location::QueryMapDeviceOutput out,
                   service::Location().Query(ctx, in));
  v1::QueryMapDevicesRes res;
  res.devices.reserve(out.Devices.size());
  for (const auto& d : out.Devices) {
    // The values are matched to the record's members by position, so their order must follow the
    // declaration of v1::MapDevice. The closing {} leaves the coordinate unset.
    v1::MapDevice m{d.Uid,     d.Name,     d.Online, d.Power,
                    d.Disable, d.UnSynced, {}};
    // Only the numbers are copied; the service's Csr is dropped. A device without a place keeps an
    // unset coordinate.
    if (d.Coordinate) m.coordinate = v1::DeviceCoordinate{d.Coordinate->Coords};
    res.devices.push_back(std::move(m));
  }
  res.links.reserve(out.Links.size());
  for (const auto& l : out.Links) res.links.push_back({l.OneUid, l.TwoUid});
  return res;
}

Status ControllerV1::RemoveMapDevice(const Context& ctx,
                                     const v1::RemoveMapDeviceReq& req) const {
  // An empty list would take every device off the map.
  if (req.device_uid.empty())
    return Error(Code::kInvalidParameter, "empty uid");
  location::RemoveMapDeviceInput in;
  in.MapId = kDefaultMap;
  // The service takes a list, so the single uid travels as a list of one.
  in.DeviceUids = {utility::ToInstallationCase(req.device_uid)};
  in.NoResetShadow = false;
  RETURN_IF_ERROR(service::Location().Remove(ctx, in));
  return OkStatus();
}

Status ControllerV1::UpdateCoordinate(
    const Context& ctx, const v1::UpdateCoordinateReq& req) const {
  const nlohmann::json& given = req.coordinates;
  // A null value is not an object and gets the same answer as {}.
  if (!given.is_object() || given.empty())
    return Error(Code::kInvalidParameter, "empty coordinates");
  location::UpdateMapDeviceCoordinateInput in;
  in.BuildingId = kDefaultBuilding;
  in.MapId = kDefaultMap;
  for (auto it = given.begin(); it != given.end(); ++it) {
    // One bad entry refuses the whole request: the service is called only after the loop, so
    // entries already collected are dropped with the local input. The check must also precede the
    // read below, which expects "coords" to exist and to hold numbers.
    if (!ThreeNumbers(it.value()))
      return Error(Code::kInvalidParameter, "invalid coordinates");
    location::DeviceCoordinate c;
    for (const auto& n : it.value()["coords"])
      c.Coords.push_back(n.get<double>());
    // Keys that differ only in letter case fall on the same entry, and the one iterated last wins.
    in.Devices[utility::ToInstallationCase(it.key())] = std::move(c);
  }
  in.NewAddClearLinks = true;
  in.NotExistRegister = false;
  in.NotCheckExist = false;
  RETURN_IF_ERROR(service::Location().UpdateCoordinate(ctx, in));
  return OkStatus();
}

Status ControllerV1::UpsetLinks(const Context& ctx,
                                const v1::UpsetLinksReq& req) const {
  if (req.links.empty()) return Error(Code::kInvalidParameter, "empty links");
  location::UpsetMapDeviceLinksInput in;
  in.BuildingId = kDefaultBuilding;
  in.MapId = kDefaultMap;
  in.Links = ToLinks(req.links);
  // Set here and not in ToLinks, which DeleteLinks shares.
  for (auto& l : in.Links) l.Param = {{"asLocation", true}};
  in.NeedAddToMap = false;
  RETURN_IF_ERROR(service::Location().UpsetLinks(ctx, in));
  return OkStatus();
}

Status ControllerV1::DeleteLinks(const Context& ctx,
                                 const v1::DeleteLinksReq& req) const {
  if (req.links.empty()) return Error(Code::kInvalidParameter, "empty links");
  location::DeleteMapDeviceLinksInput in;
  in.BuildingId = kDefaultBuilding;
  in.MapId = kDefaultMap;
  in.Links = ToLinks(req.links);
  RETURN_IF_ERROR(service::Location().DeleteLinks(ctx, in));
  return OkStatus();
}

}  // namespace vek::open_api::controller::iot
