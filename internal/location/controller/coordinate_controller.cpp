// The coordinate export and import routes: a map's device coordinates as a
// CSV download, and coordinates from JSON or an uploaded CSV file.
#include <string>

#include "api/location/v1/location.h"
#include "common/web/serve_content.h"
#include "internal/location/controller/controller.h"
#include "internal/location/controller/coordinate_file.h"
#include "internal/location/controller/route.h"

namespace vek::location {

namespace v1 = api::location::v1;
using controller::Require;
using controller::StatusOf;

namespace {

// The file is built in memory: the rows are the devices of one map.
Status Export(web::Ctx& c, const Clock& clock) {
  ASSIGN_OR_RETURN(auto req,
                   v1::ExportDeviceCoordinateReq::Bind(c.request.params));
  RETURN_IF_ERROR(Require({req.map_id != 0}));
  const Context& ctx = c.context;
  space_map::QuerySpaceMapInput mq;
  mq.ids = {req.map_id};
  ASSIGN_OR_RETURN(space_map::QuerySpaceMapOutput maps,
                   service::SpaceMap().QueryMap(ctx, mq));
  // The map is picked by id, so an answer without it ends in "map not exist". The pointer aims
  // into maps.records, which must stay unchanged until the name is read for the file name.
  const space_map::SpaceMapWithParam* map = nullptr;
  for (const auto& m : maps.records) {
    if (m.id == req.map_id) map = &m;
  }
  if (map == nullptr) return Error(Code::kInvalidParameter, "map not exist");

  SearchMapDeviceInput search;
  search.MapId = req.map_id;
  search.page_size = 0;
  ASSIGN_OR_RETURN(SearchMapDeviceOutput found,
                   service::Location().Search(ctx, search));
  std::map<std::string, ExportDevice> devices;
  QueryMapDeviceCoordinateInput q;
  // The export later joins names to coordinates by uid, so the lookup map and the query both take
  // d.Uid exactly as the search gave it.
  for (const auto& d : found.Records) {
    devices[d.Uid] = {d.Name, d.DecimalUid};
    q.DevicesUids.push_back(d.Uid);
  }
  QueryMapDeviceCoordinateOutput coords;
  // With no devices found the query is skipped and coords stays empty, so the download is just the
  // header row.
  if (!q.DevicesUids.empty()) {
    ASSIGN_OR_RETURN(coords, service::Location().QueryCoordinate(ctx, q));
  }
  const std::string content = ExportCoordinates(coords.Records, devices);
  web::ContentOptions opts;
  opts.name = ExportFileName(map->param.name, clock.NowSec());
  opts.mtime_sec = clock.NowSec();
  opts.disposition = "attachment";
  opts.name_form = web::ContentOptions::NameForm::kQueryEscaped;
  web::ServeContent(c, content, opts);
  return OkStatus();
}

Status Import(web::Ctx& c) {
  ASSIGN_OR_RETURN(auto req, v1::UpdateMapDeviceCoordinateReq::Bind(
                                 c.request.params, c.request.files));
  RETURN_IF_ERROR(Require({req.building_id != 0, req.map_id != 0,
                           !req.devices.empty() || req.file.has_value()}));
  UpdateMapDeviceCoordinateInput in;
  in.BuildingId = req.building_id;
  in.MapId = req.map_id;
  in.NewAddClearLinks = true;
  // A file wins when the request carries both: req.devices is then not read. NotExistRegister is
  // set on this path only.
  if (req.file) {
    ASSIGN_OR_RETURN(in.Devices, ParseCoordinateFile(req.file->data));
    in.NotExistRegister = true;
  } else {
    for (const auto& [uid, coord] : req.devices) {
      // One entry with, say, two numbers refuses the whole request, as the service is not called
      // until the loop has ended.
      if (coord.coords.size() != 3) {
        return Error(Code::kInvalidParameter,
                     "device coordinates length error");
      }
      in.Devices[uid] = {coord.coords, coord.csr};
    }
  }
  // Both sources meet here, so the service gets a csr that is empty or exactly "WGS84". The file
  // parser passes on a text such as "wgs84" as written.
  RETURN_IF_ERROR(NormaliseCsr(in.Devices));
  return StatusOf(service::Location().UpdateCoordinate(c.context, in));
}

}  // namespace

void ControllerV1::BindCoordinates(web::Group& g) const {
  // The handler holds a reference to the clock, not a copy, so the clock must outlive the
  // registered route.
  g.Add(v1::ExportDeviceCoordinateReq::kMeta,
        [&clock = clock_](web::Ctx& c) -> Result<Json> {
          RETURN_IF_ERROR(Export(c, clock));
          return Json();
        });
  g.Add(v1::UpdateMapDeviceCoordinateReq::kMeta,
        [](web::Ctx& c) -> Result<Json> {
          RETURN_IF_ERROR(Import(c));
          return Json();
        });
}

}  // namespace vek::location
