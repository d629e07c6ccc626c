// The routes of the devices placed on maps, their links, the map parameters
// written to the gateway and the parameter-file import.
#include <string>

#include "api/location/v1/location.h"
#include "internal/location/controller/controller.h"
#include "internal/location/controller/route.h"

namespace vek::location {

namespace v1 = api::location::v1;
using controller::NullRoute;
using controller::Require;
using controller::Route;
using controller::StatusOf;

namespace {

// Builds the list entry of a search. The type comes from the nested Model here, while ToDetail
// reads it from the device itself.
v1::MapDevice ToRecord(const SearchMapDevice& d) {
  v1::MapDevice r;
  r.uid = d.Uid;
  r.name = d.Name;
  r.type = static_cast<int>(d.Model.Type);
  r.online = d.Online;
  r.sid = d.Sid;
  r.power = d.Power;
  r.product = d.Product;
  r.need_restart = d.NeedRestart;
  r.map_id = d.MapId;
  return r;
}

v1::MapDeviceDetail ToDetail(const MapDevice& d) {
  v1::MapDeviceDetail r;
  r.uid = d.Uid;
  r.name = d.Name;
  r.type = static_cast<int>(d.Type);
  r.online = d.Online;
  r.sid = d.Sid;
  r.power = d.Power;
  r.product = d.Product;
  r.need_restart = d.NeedRestart;
  // A device without a stored coordinate leaves the field of the response as it was constructed,
  // and the optional is not dereferenced.
  if (d.Coordinate) r.coordinate = {d.Coordinate->Coords, d.Coordinate->Csr};
  r.properties = d.Properties;
  r.disable = d.Disable;
  r.un_synced = d.UnSynced;
  return r;
}

// An overload beside the device version, so the loops over devices and links can both call
// ToRecord and the argument type decides.
v1::DeviceLinkWithName ToRecord(const DeviceLinkWithName& l) {
  v1::DeviceLinkWithName r;
  r.one_uid = l.OneUid;
  r.two_uid = l.TwoUid;
  r.param = l.Param;
  r.properties = l.Properties;
  r.one_name = l.OneName;
  r.two_name = l.TwoName;
  r.rate = l.Rate;
  r.rev_rate = l.RevRate;
  r.measure_dis = l.MeasureDis;
  r.real_dis = l.RealDis;
  r.err_dis = l.ErrDis;
  r.clock_offset = l.ClockOffset;
  r.rev_clock_offset = l.RevClockOffset;
  return r;
}

// Shared by the delete and upsert routes. The two uids are always copied; p may be null, and Param
// and Properties then keep their default values.
iot::model::Link ToLink(const v1::Link& l, const v1::DeviceLinkParam* p) {
  iot::model::Link out;
  out.OneUid = l.one_uid;
  out.TwoUid = l.two_uid;
  if (p) {
    out.Param = p->param;
    out.Properties = p->properties;
  }
  return out;
}

// Both remove routes end here, so a single device is handled as a list of one. The uids are taken
// by value and moved on into the input.
Status Remove(const Context& ctx, uint32_t map_id,
              std::vector<std::string> uids) {
  RemoveMapDeviceInput in;
  in.MapId = map_id;
  in.DeviceUids = std::move(uids);
  return StatusOf(service::Location().Remove(ctx, in));
}

}  // namespace

// The routes are split into three groups by subject; a new route belongs in one of these helpers,
// or in a further one called from here.
void ControllerV1::BindMapDevices(web::Group& g) const {
  BindPlacements(g);
  BindMapDeviceLinks(g);
  BindMapDeviceParams(g);
}

void ControllerV1::BindPlacements(web::Group& g) const {
  Route<v1::SearchMapDevicesReq>(
      g,
      [](const Context& ctx,
         const v1::SearchMapDevicesReq& req) -> Result<Json> {
        SearchMapDeviceInput in;
        // Assigns just the paging part of the input through its base class, so the filter fields
        // have to be set one by one below.
        static_cast<db::PageInput&>(in) = req.page;
        // The search has no Require call: a building or map id of 0 and an empty query go to the
        // service as they are.
        in.BuildingId = req.building_id;
        in.MapId = req.map_id;
        in.Query = req.query;
        ASSIGN_OR_RETURN(SearchMapDeviceOutput out,
                         service::Location().Search(ctx, in));
        v1::SearchMapDevicesRes res;
        for (const auto& d : out.Records) res.records.push_back(ToRecord(d));
        // The paging values of the answer are taken from the search output itself, so they
        // describe the same call as the records.
        res.page = out;
        return res.ToJson();
      });
  Route<v1::QueryMapDevicesReq>(
      g,
      [](const Context& ctx,
         const v1::QueryMapDevicesReq& req) -> Result<Json> {
        // The building id must be given although the query below is made with the map id alone.
        RETURN_IF_ERROR(Require({req.building_id != 0, req.map_id != 0}));
        ASSIGN_OR_RETURN(QueryMapDeviceOutput out,
                         service::Location().Query(ctx, {req.map_id, {}}));
        v1::QueryMapDevicesRes res;
        for (const auto& d : out.Devices) res.devices.push_back(ToDetail(d));
        for (const auto& l : out.Links) res.links.push_back(ToRecord(l));
        return res.ToJson();
      });
  NullRoute<v1::RemoveMapDevicesReq>(
      g, [](const Context& ctx, const v1::RemoveMapDevicesReq& req) -> Status {
        RETURN_IF_ERROR(Require({req.map_id != 0, !req.device_uids.empty()}));
        // req is const, so the list is copied into the parameter of Remove, which may then move
        // from its own copy.
        return Remove(ctx, req.map_id, req.device_uids);
      });
  NullRoute<v1::RemoveMapDeviceReq>(
      g, [](const Context& ctx, const v1::RemoveMapDeviceReq& req) -> Status {
        RETURN_IF_ERROR(Require({req.map_id != 0, !req.device_uid.empty()}));
        return Remove(ctx, req.map_id, {req.device_uid});
      });
  NullRoute<v1::UpdateMapDeviceReq>(
      g, [](const Context& ctx, const v1::UpdateMapDeviceReq& req) -> Status {
        RETURN_IF_ERROR(Require(
            {req.building_id != 0, req.map_id != 0, !req.device_uid.empty()}));
        return StatusOf(service::Location().Update(
            ctx,
            {req.building_id, req.map_id, req.device_uid, req.properties}));
      });
}

void ControllerV1::BindMapDeviceLinks(web::Group& g) const {
  NullRoute<v1::UpdateLinksForMapDeviceReq>(
      g,
      [](const Context& ctx,
         const v1::UpdateLinksForMapDeviceReq& req) -> Status {
        // The links are not part of this check, unlike in the delete and upsert routes below, so
        // an empty set reaches the service.
        RETURN_IF_ERROR(Require(
            {req.building_id != 0, req.map_id != 0, !req.device_uid.empty()}));
        UpdateLinksForMapDeviceInput in;
        in.BuildingId = req.building_id;
        in.MapId = req.map_id;
        in.DeviceUid = req.device_uid;
        // The far end of a link is the key of the map, and the near end is DeviceUid for all of
        // them. That is why LinkParam carries no uids, while the other two routes send full links.
        for (const auto& [uid, p] : req.links) {
          in.Links[uid] = iot::model::LinkParam{p.param, p.properties};
        }
        return StatusOf(service::Location().UpdateLinksForDevice(ctx, in));
      });
  NullRoute<v1::DeleteMapDeviceLinksReq>(
      g,
      [](const Context& ctx, const v1::DeleteMapDeviceLinksReq& req) -> Status {
        RETURN_IF_ERROR(Require(
            {req.building_id != 0, req.map_id != 0, !req.links.empty()}));
        DeleteMapDeviceLinksInput in;
        in.BuildingId = req.building_id;
        in.MapId = req.map_id;
        // A link is named by its two uids when deleting, so null is passed and no parameters are
        // filled in.
        for (const auto& l : req.links) in.Links.push_back(ToLink(l, nullptr));
        return StatusOf(service::Location().DeleteLinks(ctx, in));
      });
  NullRoute<v1::UpsetMapDeviceLinksReq>(
      g,
      [](const Context& ctx, const v1::UpsetMapDeviceLinksReq& req) -> Status {
        RETURN_IF_ERROR(Require(
            {req.building_id != 0, req.map_id != 0, !req.links.empty()}));
        UpsetMapDeviceLinksInput in;
        in.BuildingId = req.building_id;
        in.MapId = req.map_id;
        // The same element is passed twice, once for its uids and once for its parameters, because
        // its type converts to both arguments of ToLink.
        for (const auto& l : req.links) in.Links.push_back(ToLink(l, &l));
        return StatusOf(service::Location().UpsetLinks(ctx, in));
      });
}

void ControllerV1::BindMapDeviceParams(web::Group& g) const {
  // Writes the map's parameters to the gateway and, once that worked,
  // schedules a backup of the map.
  NullRoute<v1::ValidMapDeviceParamReq>(
      g,
      [](const Context& ctx, const v1::ValidMapDeviceParamReq& req) -> Status {
        // Only the map id is needed here; this request is not checked for a building id.
        RETURN_IF_ERROR(Require({req.map_id != 0}));
        ILocation& loc = service::Location();
        ValidParamInput in;
        in.MapId = req.map_id;
        in.NeedRefresh = req.need_refresh;
        // The early return keeps the backup from being scheduled when the write fails. An error
        // from Backup is returned as well, so a failed answer can also mean that the write itself
        // went through.
        RETURN_IF_ERROR(StatusOf(loc.Valid(ctx, in)));
        return StatusOf(loc.Backup(ctx, {0, req.map_id, ""}));
      });
  // Registered with g.Add because binding needs the uploaded files from c.request, while a Route
  // handler is given just the context and the bound request.
  g.Add(v1::ImportDeviceParamReq::kMeta, [](web::Ctx& c) -> Result<Json> {
    ASSIGN_OR_RETURN(
        v1::ImportDeviceParamReq req,
        v1::ImportDeviceParamReq::Bind(c.request.params, c.request.files));
    // The check for a file must stay ahead of the move below, which dereferences req.file.
    RETURN_IF_ERROR(
        Require({req.building_id != 0, req.map_id != 0, req.file.has_value()}));
    ImportMapDeviceParamInput in;
    in.BuildingId = req.building_id;
    in.MapId = req.map_id;
    // The file's content is moved, not copied, and goes to the service unparsed, unlike the
    // coordinate import, which parses its CSV in the controller. req.file must not be read for its
    // data after this.
    in.DevicesParamData = std::move(req.file->data);
    RETURN_IF_ERROR(StatusOf(service::Location().ImportParam(c.context, in)));
    return Json();
  });
}

}  // namespace vek::location
