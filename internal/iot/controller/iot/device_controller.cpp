// The device list, detail, edit, delete, counts, status search and log.
#include <map>
#include <set>
#include <utility>

#include "internal/iot/controller/iot/controller.h"
#include "internal/iot/controller/iot/uids.h"
#include "internal/service/services.h"

namespace vek::iot::controller {
namespace {

// Shared by ToItem and ToDetail. It moves the strings out of `d`, so both callers run it once and
// then take just the members it leaves alone, such as DetectData, Shadows, Status, Params and
// UserData. Reading d.Uid or d.Name after this call would give an unspecified value.
void FillBrief(model::Device& d, v1::DeviceBrief& out) {
  out.name = std::move(d.Name);
  out.type = static_cast<int64_t>(d.Model.Type);
  out.online = d.Online;
  out.online_time = d.OnlineTime;
  out.uid = std::move(d.Uid);
  out.decimal_uid = std::move(d.DecimalUid);
  out.series = std::move(d.Series);
  out.version = std::move(d.Version);
  out.power = d.Power;
  out.sid = d.Sid;
  out.product = std::move(d.Product);
  out.need_restart = d.NeedRestart;
}

// Takes the device by value so that the caller decides between copy and move; SearchDevices moves
// its records in and so avoids copying their strings.
v1::DeviceItem ToItem(model::Device d) {
  v1::DeviceItem out;
  FillBrief(d, out);
  out.detect_data = std::move(d.DetectData);
  return out;
}

v1::Device ToDetail(model::Device d) {
  v1::Device out;
  FillBrief(d, out);
  // Shadows, Status and Params may each be absent. An absent one leaves its list empty in the
  // answer, so the client can't tell "not there" from "no entries".
  if (d.Shadows) {
    for (model::DeviceShadow& s : *d.Shadows) {
      out.shadows.push_back({std::move(s.Name), std::move(s.Reported),
                             std::move(s.Desired), s.ReportedTime});
    }
  }
  if (d.Status) {
    for (model::DeviceStatus& s : *d.Status) {
      out.status.push_back(
          {std::move(s.Source), std::move(s.Reported), s.ReportedTime});
    }
  }
  if (d.Params) {
    for (model::DeviceParam& p : *d.Params) {
      out.params.push_back({std::move(p.Name), std::move(p.Param)});
    }
  }
  out.user_data = std::move(d.UserData);
  return out;
}

// The search inputs are larger types that carry the paging fields. Binding one to a db::PageInput
// reference makes the assignment touch just that part, whatever filters are already set.
void SetPage(db::PageInput& to, const db::PageInput& from) { to = from; }

}  // namespace

Status UpdateDevice(const Context& ctx, const v1::UpdateDeviceReq& req) {
  // The uid is brought to installation case before the service sees it, as in the other calls here
  // that take a uid from a request; A1B2C3D4E5F6 becomes a1b2c3d4e5f6.
  return service::Device().Update(
      ctx, {utility::ToInstallationCase(req.uid), req.name, req.user_data});
}

Result<v1::SearchDevicesRes> ControllerV1::SearchDevices(
    const Context& ctx, const v1::SearchDevicesReq& req) const {
  model::SearchDevicesInput in;
  SetPage(in, req.page);
  in.Kind = Kind(req.device_type);
  in.Query = req.query;
  in.Online = req.online;
  in.NotVersion = req.not_version;
  in.NeedRestart = req.need_restart;
  ASSIGN_OR_RETURN(model::SearchDevicesOutput out,
                   service::Device().Search(ctx, in));
  v1::SearchDevicesRes res;
  res.records.reserve(out.Records.size());
  for (model::Device& d : out.Records)
    res.records.push_back(ToItem(std::move(d)));
  res.page = out;
  return res;
}

Result<v1::LoadDeviceRes> ControllerV1::LoadDevice(
    const Context& ctx, const v1::LoadDeviceReq& req) const {
  model::LoadOutput out;
  RETURN_IF_ERROR(
      service::Device().Load(ctx, {utility::ToInstallationCase(req.uid)}, out));
  // A Load that succeeds may still bring no record. This check turns that into kNotFound and must
  // stay ahead of the dereference in the next statement.
  if (!out.Record) return Error(Code::kNotFound, "device not found");
  return v1::LoadDeviceRes{ToDetail(std::move(*out.Record))};
}

Result<v1::EmptyRes> ControllerV1::DeleteDevice(
    const Context& ctx, const v1::DeleteDeviceReq& req) const {
  RETURN_IF_ERROR(service::Device().DeleteDevice(
      ctx, {utility::ToInstallationCase(req.uid)}));
  return v1::EmptyRes{};
}

Result<v1::StatisticDevicesRes> ControllerV1::StatisticDevices(
    const Context& ctx, const v1::StatisticDevicesReq&) const {
  ASSIGN_OR_RETURN(model::StatisticDevicesOutput out,
                   service::Device().Statistic(ctx, {}));
  // The values go in by position, so they must follow the order in which v1::StatisticDevicesRes
  // declares its members. The per-type figures are added by the loop below.
  v1::StatisticDevicesRes res{
      out.TotalCount, out.OnlineCount, {}, out.MustUpgrade};
  for (const auto& s : out.Statistics) {
    res.statistics.push_back(
        {static_cast<int64_t>(s.Type), s.TotalCount, s.OnlineCount});
  }
  return res;
}

// Joins two searches: the status page first, then the devices those records name, whose name,
// type, version, sid and product are copied into the records. Paging applies to the status
// records; the device search is unpaged so that no record on the page misses its device.
Result<v1::SearchDeviceStatusRes> ControllerV1::SearchDeviceStatus(
    const Context& ctx, const v1::SearchDeviceStatusReq& req) const {
  if (req.sources.empty()) return InvalidParameter();
  model::SearchSomeStatusInput in;
  SetPage(in, req.page);
  in.Uids = InInstallationCase(req.uids);
  in.Sources = req.sources;
  in.StartTime = req.start_time;
  in.EndTime = req.end_time;
  ASSIGN_OR_RETURN(model::SearchSomeStatusOutput out,
                   service::Device().SearchSomeStatus(ctx, in));
  v1::SearchDeviceStatusRes res;
  res.page = out;
  // Collapses repeated uids: twenty records from three devices lead to a device search for three
  // uids.
  std::set<std::string> uids;
  for (model::DeviceStatus& s : out.Records) {
    // Must come before the move of s.Uid two lines down, or the set would collect moved-from
    // strings.
    uids.insert(s.Uid);
    v1::DeviceStatusRecord r;
    r.uid = std::move(s.Uid);
    r.source = std::move(s.Source);
    r.reported = std::move(s.Reported);
    r.reported_time = s.ReportedTime;
    res.records.push_back(std::move(r));
  }
  // An empty uid list would search every device.
  if (uids.empty()) return res;
  model::SearchDevicesInput search;
  search.page_size = 0;  // every match
  search.Uids.assign(uids.begin(), uids.end());
  ASSIGN_OR_RETURN(model::SearchDevicesOutput found,
                   service::Device().Search(ctx, search));
  // Holds pointers into found.Records, which therefore must stay alive and unchanged until the
  // loop below is done.
  std::map<std::string, const model::Device*> by_uid;
  for (const model::Device& d : found.Records) by_uid.emplace(d.Uid, &d);
  for (v1::DeviceStatusRecord& r : res.records) {
    auto it = by_uid.find(r.uid);
    // A record whose device isn't found stays in the answer with its uid and report, and its
    // device fields keep their defaults. The CSV export of the same data drops such records
    // instead.
    if (it == by_uid.end()) continue;
    const model::Device& d = *it->second;
    // Copied, not moved, because several records on the page can share one device.
    r.name = d.Name;
    r.type = static_cast<int64_t>(d.Model.Type);
    r.version = d.Version;
    r.sid = d.Sid;
    r.product = d.Product;
  }
  return res;
}

Result<v1::SearchDeviceLogRes> ControllerV1::SearchDeviceLog(
    const Context& ctx, const v1::SearchDeviceLogReq& req) const {
  model::SearchDeviceLogInput in;
  SetPage(in, req.page);
  // Passed on as it came in the request, without the Kind() conversion that SearchDevices applies
  // to its device type.
  in.DeviceType = req.device_type;
  in.Uid = utility::ToInstallationCase(req.uid);
  in.LogType = req.log_type;
  in.StartTime = req.start_time;
  in.EndTime = req.end_time;
  ASSIGN_OR_RETURN(model::SearchDeviceLogOutput out,
                   service::Device().SearchLog(ctx, in));
  v1::SearchDeviceLogRes res;
  res.page = out;
  for (model::DeviceLog& l : out.Records) {
    res.records.push_back(
        {std::move(l.Uid), std::move(l.LogType), l.Time, std::move(l.Content)});
  }
  return res;
}

}  // namespace vek::iot::controller
