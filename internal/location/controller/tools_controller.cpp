// The routes of location debugging, position recording, configuration
// backups and the anchor self-calibration.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "api/location/v1/location.h"
#include "common/web/serve_content.h"
#include "internal/location/controller/controller.h"
#include "internal/location/controller/route.h"
#include "utility/options/options.h"

namespace vek::location {

namespace v1 = api::location::v1;
namespace fs = std::filesystem;
using controller::NullRoute;
using controller::Require;
using controller::Route;
using controller::StatusOf;

namespace {

// Every option names its anchor, one gives x and y (the origin) and one y
// alone (the axis); an option with x alone is allowed.
Status CheckCoorsOption(const std::vector<v1::CoorsOption>& options) {
  // A request without options passes, so the origin and axis rule binds only a list with at least
  // one entry.
  if (options.empty()) return OkStatus();
  bool origin = false, axis = false;
  for (const auto& o : options) {
    // One option without an anchor uid refuses the whole list, even if the others give both origin
    // and axis.
    if (o.uid.empty()) {
      return Error(Code::kInvalidParameter, "invalid coors option");
    }
    // One option cannot fill both roles, since the axis test needs x to be absent, so a list that
    // passes holds at least two entries. {A: x, y} alone is refused; {A: x, y} with {B: y} passes,
    // and adding {C: x} changes nothing.
    if (o.x && o.y) origin = true;
    if (o.y && !o.x) axis = true;
  }
  if (!origin || !axis) {
    return Error(Code::kInvalidParameter, "invalid coors option");
  }
  return OkStatus();
}

// Copies the request into the service's input, keeping the order of both option lists. The braced
// entries are filled by position, so they depend on the member order of the input types: swapping
// two members of one type there would still compile and mix up the values.
AutoDeployDeviceInput ToInput(const v1::AutoDeployDeviceReq& req) {
  AutoDeployDeviceInput in;
  in.BuildingId = req.building_id;
  in.MapId = req.map_id;
  in.DeviceUids = req.device_uids;
  in.Z = req.z;
  for (const auto& d : req.optimize.dis_options) {
    in.Optimize.DisOptions.push_back({d.one_uid, d.two_uid, d.dis});
  }
  for (const auto& c : req.optimize.coors_option) {
    in.Optimize.CoorsOption.push_back({c.uid, c.x, c.y, c.z});
  }
  return in;
}

// The recording file `path` when it lies directly in the recording
// directory under the data directory; 60 otherwise.
Result<std::string> RecordFileContent(const Context& ctx,
                                      const std::string& path) {
  std::error_code ec;
  // Both paths are brought to the same form, with symlinks and dot segments resolved, because the
  // comparison below is made on whole paths. weakly_canonical also accepts a path whose last parts
  // do not exist.
  const fs::path dir =
      fs::weakly_canonical(fs::path(options::GetDataPath(ctx)) / "record", ec);
  const fs::path file = fs::weakly_canonical(path, ec);
  // Comparing the parent, not a prefix, admits direct children only. With the data directory /d,
  // /d/record/a.bin passes, while /d/record/sub/a.bin and /d/record/../a.bin (which becomes
  // /d/a.bin) are refused.
  if (ec || file.parent_path() != dir) {
    return Error(Code::kOperationFailed, "record file not found", path);
  }
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without the eof bit and ends here. The
  // iterators read the stream's buffer directly and leave the flags alone, so an empty file passes
  // and gives an empty string.
  if (!in.good() && !in.eof()) {
    return Error(Code::kOperationFailed, "record file not found",
                 "cannot read " + file.string());
  }
  return content;
}

}  // namespace

// The handlers bound here capture nothing and ask service::Location() anew on each request, so the
// routes hold no reference to this controller.
void ControllerV1::BindTools(web::Group& g) const {
  BindDebugging(g);
  BindRecording(g);
  BindBackups(g);
  BindAutoDeploy(g);
}

void ControllerV1::BindDebugging(web::Group& g) const {
  Route<v1::DebugLocationStatusReq>(
      g,
      [](const Context& ctx,
         const v1::DebugLocationStatusReq&) -> Result<Json> {
        ASSIGN_OR_RETURN(DebugLocationStatusOutput out,
                         service::Location().DebugStatus(ctx, {}));
        return v1::DebugLocationStatusRes{out.TagUids, out.AnchorUids,
                                          out.AreaId, out.MapId}
            .ToJson();
      });
  NullRoute<v1::DebugLocationReq>(
      g, [](const Context& ctx, const v1::DebugLocationReq& req) -> Status {
        // No field is required here: empty uid lists and a zero map id go on to the service as
        // they are.
        return service::Location().Debug(
            ctx, {req.anchor_uids, req.tag_uids, req.area_id,
                  static_cast<int64_t>(req.map_id), req.only_map});
      });
  Route<v1::DebugMultiMapStatusReq>(
      g,
      [](const Context& ctx,
         const v1::DebugMultiMapStatusReq&) -> Result<Json> {
        // Only the error of the service's result is used. Success answers an empty object, which
        // is why this is a Route: NullRoute would answer null.
        RETURN_IF_ERROR(StatusOf(service::Location().DebugMultiMapStatus(ctx)));
        return Json::object();
      });
  NullRoute<v1::DebugMultiMapReq>(
      g, [](const Context& ctx, const v1::DebugMultiMapReq& req) -> Status {
        return service::Location().DebugMultiMap(
            ctx, {req.tag_uid, req.enable, req.building_id, req.map_id, req.z,
                  req.z_std, req.timeout, req.enable_follow});
      });
  Route<v1::LoadLocationAreaReq>(
      g,
      [](const Context& ctx,
         const v1::LoadLocationAreaReq& req) -> Result<Json> {
        RETURN_IF_ERROR(Require({!req.uid.empty()}));
        RETURN_IF_ERROR(
            StatusOf(service::Location().LoadLocationArea(ctx, {req.uid})));
        // The inner pair is read as key and value, so the data is {"areas": []}. Of the service's
        // result only an error reaches the client.
        return Json{{"areas", Json::array()}};
      });
  NullRoute<v1::UpdateLocationAreaFrequencyReq>(
      g,
      [](const Context& ctx,
         const v1::UpdateLocationAreaFrequencyReq& req) -> Status {
        // The list is checked as a whole; an empty uid inside it still reaches the service, and so
        // does a zero frequency.
        RETURN_IF_ERROR(Require({!req.uids.empty(), req.area_id != 0}));
        return service::Location().UpdateLocationAreaFrequency(
            ctx, {req.uids, req.area_id, static_cast<int64_t>(req.frequency)});
      });
}

void ControllerV1::BindRecording(web::Group& g) const {
  // Added to the group directly because the answer is a file, not envelope data: the handler needs
  // the web context to write to, and Route passes on only c.context. The request's parameters are
  // not read, as the service alone names the file.
  g.Add(v1::DownloadDeviceRecordReq::kMeta, [](web::Ctx& c) -> Result<Json> {
    ASSIGN_OR_RETURN(DownloadDeviceRecordOutput out,
                     service::Location().DownloadRecordFile(c.context));
    // The path is checked and the file read before anything is written to the response, so a
    // failure up to here can still be returned as an ordinary error.
    ASSIGN_OR_RETURN(std::string content,
                     RecordFileContent(c.context, out.Path));
    web::ContentOptions opts;
    opts.name = out.Name;
    opts.disposition = "attachment";
    struct stat st {};
    // The modification time is optional: if stat fails, mtime_sec keeps its default and the
    // download goes on.
    if (::stat(out.Path.c_str(), &st) == 0) opts.mtime_sec = st.st_mtime;
    web::ServeContent(c, content, opts);
    return Json();
  });
  Route<v1::RecordDeviceStatusReq>(
      g,
      [](const Context& ctx, const v1::RecordDeviceStatusReq&) -> Result<Json> {
        ASSIGN_OR_RETURN(LoadDeviceRecordStatusOutput out,
                         service::Location().RecordStatus(ctx));
        return v1::RecordDeviceStatusRes{out.Recording, out.StartTime,
                                         out.Duration, out.TotalDuration,
                                         out.DeviceUids}
            .ToJson();
      });
  NullRoute<v1::StartDeviceRecordReq>(
      g, [](const Context& ctx, const v1::StartDeviceRecordReq& req) -> Status {
        // Only the device list is required; the duration is passed on unchecked, zero included.
        RETURN_IF_ERROR(Require({!req.device_uids.empty()}));
        return service::Location().StartRecord(ctx,
                                               {req.duration, req.device_uids});
      });
  NullRoute<v1::StopDeviceRecordReq>(
      g, [](const Context& ctx, const v1::StopDeviceRecordReq&) -> Status {
        return service::Location().StopRecord(ctx);
      });
}

void ControllerV1::BindBackups(web::Group& g) const {
  Route<v1::SearchBackupReq>(
      g,
      [](const Context& ctx, const v1::SearchBackupReq& req) -> Result<Json> {
        // The map alone is required for a search. The building id may be zero here, unlike in the
        // three routes below.
        RETURN_IF_ERROR(Require({req.map_id != 0}));
        SearchBackupInput in;
        // Assigns just the base part of the input, so the paging fields are taken over in one step
        // and the members set below are untouched.
        static_cast<db::PageInput&>(in) = req.page;
        in.BuildingId = req.building_id;
        in.MapId = req.map_id;
        in.Query = req.query;
        ASSIGN_OR_RETURN(SearchBackupOutput out,
                         service::Location().SearchBackup(ctx, in));
        v1::SearchBackupRes res;
        for (const auto& r : out.Records) {
          res.records.push_back({r.Id, r.Name, r.Time});
        }
        // The total is the service's own count and is not derived from the number of records
        // copied above, so a page may hold fewer records than it says.
        res.page.total = out.Total;
        return res.ToJson();
      });
  NullRoute<v1::DeleteBackupReq>(
      g, [](const Context& ctx, const v1::DeleteBackupReq& req) -> Status {
        // All three ids must be non-zero, though the service is given only the map id and the
        // backup id.
        RETURN_IF_ERROR(
            Require({req.building_id != 0, req.map_id != 0, req.id != 0}));
        return StatusOf(
            service::Location().DeleteBackup(ctx, {req.map_id, req.id}));
      });
  NullRoute<v1::UpdateBackupReq>(
      g, [](const Context& ctx, const v1::UpdateBackupReq& req) -> Status {
        // The new name must not be empty. The service gets the backup id and the name; the
        // building and map ids are only checked for being there.
        RETURN_IF_ERROR(Require({req.building_id != 0, req.map_id != 0,
                                 req.id != 0, !req.name.empty()}));
        return StatusOf(
            service::Location().UpdateBackup(ctx, {req.id, req.name}));
      });
  NullRoute<v1::ValidBackupReq>(
      g, [](const Context& ctx, const v1::ValidBackupReq& req) -> Status {
        RETURN_IF_ERROR(
            Require({req.building_id != 0, req.map_id != 0, req.id != 0}));
        return StatusOf(service::Location().ValidBackup(
            ctx, {req.building_id, req.map_id, req.id}));
      });
}

void ControllerV1::BindAutoDeploy(web::Group& g) const {
  NullRoute<v1::AutoDeployDeviceReq>(
      g, [](const Context& ctx, const v1::AutoDeployDeviceReq& req) -> Status {
        RETURN_IF_ERROR(Require({req.map_id != 0, req.building_id != 0}));
        // Runs before the conversion, so the service sees either no coordinate options or a list
        // with both an origin and an axis.
        RETURN_IF_ERROR(CheckCoorsOption(req.optimize.coors_option));
        return service::Location().AutoDeploy(ctx, ToInput(req));
      });
  Route<v1::AutoDeployDeviceProgressReq>(
      g,
      [](const Context& ctx,
         const v1::AutoDeployDeviceProgressReq& req) -> Result<Json> {
        ASSIGN_OR_RETURN(
            AutoDeployDeviceProgressOutput out,
            service::Location().AutoDeployProgress(ctx, {req.map_id, ""}));
        // The stage is sent as its number, so renumbering the enumerators would change what
        // clients read.
        return v1::AutoDeployDeviceProgressRes{
            out.Doing, static_cast<int>(out.Stage), out.FailMsg}
            .ToJson();
      });
}

}  // namespace vek::location
