// The shadow operations of sDevice: reports through the write-behind worker,
// the desired writers, and the sweep that writes an out-of-step shadow to
// its device again and again until the device reports what the console
// wants or goes offline.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <map>
#include <set>
#include <unordered_set>

#include "common/core/log.h"
#include "common/text/safe_text.h"
#include "internal/iot/dao/columns.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/device/documents.h"
#include "internal/iot/logic/device/sync_queue.h"
#include "internal/service/services.h"

namespace vek::iot::device {

namespace {

// The name that stays out of the sync queue unless a desired write asks for it: UpdateReported and
// FireShadowSync skip it, while the desired writers queue it like any other name.
constexpr char kGatewayAddress[] = "GatewayAddress";
constexpr char kTagDeviceParam[] = "TagDeviceParam";

// Next due time after a send, by how the device is reached; 0: not again.
int64_t NextDue(int64_t now, bool send_failed, NodeType node_type,
                DeviceType kind) {
  // A failed send outranks the node type: the member is due again after one second, even where a
  // successful send would not be repeated.
  if (send_failed) return now + 1000;
  switch (node_type) {
    case NodeType::kIndirect:
      return now + 10'000;
    case NodeType::kDirect:
      // A directly reached tag gets 5000 ms between writes, every other direct device 3000 ms.
      return now + (kind == DeviceType::kTag ? 5000 : 3000);
    default:
      // This also covers kNone, which CheckShadowSync passes when the node type look-up fails; the
      // zero tells it to leave the member to RemoveDue.
      return 0;
  }
}

// The members of the records.
template <typename R>
std::vector<std::string> Members(const std::vector<R>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const R& r : records) out.push_back(SyncMember(r.Uid, r.Name));
  return out;
}

std::vector<std::string> MembersOf(const std::vector<std::string>& uids,
                                   const std::string& name) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (const std::string& uid : uids) out.push_back(SyncMember(uid, name));
  return out;
}

std::vector<std::string> UidsOf(const std::vector<model::Device>& devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const model::Device& d : devices) out.push_back(d.Uid);
  return out;
}

}  // namespace

// Builds the desired document that fits what the device reports: the keys come from the report,
// the values from desired where it has them. With desired {"a":1,"b":2} and reported
// {"b":3,"c":4}, b stays 2 and c is adopted as 4. The unreported a is dropped if the report came
// after the start and kept otherwise. `changed` tells the caller that merged has to be stored; a
// mere difference in values does not set it.
CompatibleResult CompatibleProps(const Json& desired, const Json& reported,
                                 bool reported_after_start) {
  static const Json kEmpty = Json::object();
  // A desired that is no object counts as empty, so every reported key is then adopted with its
  // reported value.
  const Json& want = desired.is_object() ? desired : kEmpty;
  CompatibleResult out{Json::object(), false};
  if (reported.is_object()) {
    for (const auto& [k, v] : reported.items()) {
      auto it = want.find(k);
      if (it != want.end()) {
        out.merged[k] = *it;
      } else {
        out.merged[k] = v;
        out.changed = true;
      }
    }
  }
  // The second pass handles desired keys the report lacks; the shared keys were settled above and
  // are skipped.
  for (const auto& [k, v] : want.items()) {
    if (reported.is_object() && reported.contains(k)) continue;
    if (reported_after_start) {
      // The key is dropped by leaving it out of merged, so only this flag makes the removal reach
      // the database.
      out.changed = true;
    } else {
      out.merged[k] = v;
    }
  }
  return out;
}

// Puts the members a delay ahead in the sync queue. The desired writers call this before their
// database write: if the cache fails nothing is stored, and if the write fails the surplus member
// is dropped by a later sweep. In the other order a stored change could be left with no member to
// send it.
Status sDevice::QueueShadows(const Context& ctx,
                             const std::vector<std::string>& members) {
  // With gt a due time only moves later, so a new write does not pull forward a member that waits
  // for its next repeat.
  const cache::ZAddOptions gt{.gt = true};
  return ZAddAll(ctx, cache_, kShadowSyncKey, &gt, members,
                 clock_.NowMs() + kSyncDelayMs);
}

// Gives the desired document a tag's parameter shadow starts with, or no value when none applies.
// A tag without a product is an error, not a missing default, and UpdateReported then returns
// before it has queued or stored anything.
Result<std::optional<Json>> sDevice::DefaultDesired(const Context& ctx,
                                                    const std::string& uid,
                                                    DeviceType kind,
                                                    const std::string& name) {
  if (kind != DeviceType::kTag || name != kTagDeviceParam) {
    return std::optional<Json>();
  }
  ASSIGN_OR_RETURN(model::LoadDeviceProductOutput product,
                   LoadDeviceProduct(ctx, {uid}));
  if (product.Product.empty()) {
    return Errorf(Code::kOperationFailed, "device {} has no product", uid);
  }
  // Only the prefix "M4" selects the first key; every other non-empty product, an unknown one
  // included, reads the second.
  const char* key = product.Product.starts_with("M4")
                        ? kTagDefaultDeviceParamKey
                        : kM6ZTagDefaultDeviceParamKey;
  system::QueryConfigOutput out;
  RETURN_IF_ERROR(service::Config().QueryCacheConfig(ctx, {{key}, ""}, out));
  for (const system::Config& c : out.records) {
    // A setting stored as null counts as not set, and the result is then no default.
    if (c.key == key && !c.value.is_null()) return std::optional<Json>(c.value);
  }
  return std::optional<Json>();
}

// Runs in three steps: find the default, queue the member, hand the report to the worker. The
// steps that can fail come first, so a report whose call returns an error is not appended.
Status sDevice::UpdateReported(const Context& ctx,
                               const model::UpdateDeviceReportedInput& in) {
  ASSIGN_OR_RETURN(std::optional<Json> desired,
                   DefaultDesired(ctx, in.Uid, in.DeviceModel.Type, in.Name));
  const int64_t now = clock_.NowMs();
  if (in.Name != kGatewayAddress) {
    // With nx a member already queued keeps its due time. Reports at t0 and t0 + 500 ms both leave
    // it due at t0 + 1000, so a device that reports often cannot keep pushing its own sweep away.
    const cache::ZAddOptions nx{.nx = true};
    RETURN_IF_ERROR(ZAddAll(ctx, cache_, kShadowSyncKey, &nx,
                            {SyncMember(in.Uid, in.Name)}, now + kSyncDelayMs));
  }
  // A report without members is still queued above, but there is nothing in it to store.
  if (in.Reported.is_object() && !in.Reported.empty()) {
    // The time is stored in whole seconds, the unit in which CheckShadowSync compares it with the
    // start time. A null desired stands for no default.
    reports_->Append({in.Uid, in.Name, in.Reported,
                      desired ? std::move(*desired) : Json(), now / 1000});
  }
  return OkStatus();
}

Status sDevice::UpdateDesired(const Context& ctx,
                              const model::UpdateDeviceDesiredInput& in) {
  RETURN_IF_ERROR(QueueShadows(ctx, {SyncMember(in.Uid, in.Name)}));
  return rdbms_->UpdateDeviceDesired(ctx, in.Uid, in.Name, in.Desired);
}

Status sDevice::UpdateDesiredFields(
    const Context& ctx, const model::UpdateDeviceDesiredFieldsInput& in) {
  RETURN_IF_ERROR(QueueShadows(ctx, {SyncMember(in.Uid, in.Name)}));
  return rdbms_->BatchUpdateDeviceSameDesiredFields(ctx, {in.Uid}, in.Name,
                                                    in.Fields);
}

// One name for all devices, but separate fields for each uid; the map's keys give the members to
// queue.
Status sDevice::BatchUpdateDesiredFields(
    const Context& ctx, const model::BatchUpdateDeviceDesiredFieldsInput& in) {
  if (in.DeviceFields.empty()) return OkStatus();
  std::vector<std::string> uids;
  uids.reserve(in.DeviceFields.size());
  for (const auto& [uid, fields] : in.DeviceFields) uids.push_back(uid);
  RETURN_IF_ERROR(QueueShadows(ctx, MembersOf(uids, in.Name)));
  return rdbms_->BatchUpdateDeviceDesiredFields(ctx, in.Name, in.DeviceFields);
}

Status sDevice::BatchUpdateSameDesiredFields(
    const Context& ctx,
    const model::BatchUpdateDeviceSameDesiredFieldsInput& in) {
  // With neither uids nor a type the search would have no filter, so such a call does nothing.
  if (in.Uids.empty() && in.DeviceType == DeviceType::kNone) return OkStatus();
  ASSIGN_OR_RETURN(std::vector<model::Device> devices,
                   SearchAll(ctx, in.Uids, in.DeviceType));
  if (devices.empty()) return OkStatus();
  // Uids come from the devices found, not from the input, so a requested uid that the search does
  // not return is neither queued nor written.
  const std::vector<std::string> uids = UidsOf(devices);
  RETURN_IF_ERROR(QueueShadows(ctx, MembersOf(uids, in.Name)));
  return rdbms_->BatchUpdateDeviceSameDesiredFields(ctx, uids, in.Name,
                                                    in.Fields);
}

Status sDevice::BatchUpdateSameDesired(
    const Context& ctx, const model::BatchUpdateDeviceSameDesiredInput& in) {
  if (in.Uids.empty()) return OkStatus();
  RETURN_IF_ERROR(QueueShadows(ctx, MembersOf(in.Uids, in.Name)));
  return rdbms_->BatchUpdateDeviceSameDesired(ctx, in.Uids, in.Name,
                                              in.Desired);
}

Status sDevice::BatchUpdateDesires(
    const Context& ctx, const model::BatchUpdateDeviceDesiresInput& in) {
  if (in.Desires.empty()) return OkStatus();
  RETURN_IF_ERROR(QueueShadows(ctx, Members(in.Desires)));
  return rdbms_->BatchUpdateDeviceDesires(ctx, in.Desires, in.ForceWrite);
}

Status sDevice::DeleteSomeShadows(
    const Context& ctx, const model::DeleteDeviceSomeShadowsInput& in) {
  return rdbms_->DeleteDeviceSomeShadows(ctx, in.Uids, in.Names);
}

// Makes a device's out-of-step shadows due at the present time instead of after the usual delay.
// It works from the stored rows alone and does not check that the device is online; the sweep does
// that.
Status sDevice::FireShadowSync(const Context& ctx,
                               const model::FireShadowSyncInput& in) {
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceShadow> dirty,
                   rdbms_->QueryDirtyDevices(ctx, {in.Uid}, {}));
  std::vector<std::string> members;
  for (const ddl::DeviceShadow& row : dirty) {
    if (row.name != kGatewayAddress) {
      members.push_back(SyncMember(row.uid, row.name));
    }
  }
  const cache::ZAddOptions gt{.gt = true};
  return ZAddAll(ctx, cache_, kShadowSyncKey, &gt, members, clock_.NowMs());
}

// Starts from all the uids and erases those found, so what remains has no device row. A failed
// look-up gives nullopt, which keeps the caller from taking every uid for a missing one.
std::optional<std::unordered_set<std::string>> sDevice::UnstoredUids(
    const Context& ctx, const std::vector<std::string>& uids,
    std::string_view sweep) {
  std::unordered_set<std::string> out(uids.begin(), uids.end());
  if (uids.empty()) return out;  // QueryDevice would read every device
  constexpr dao::DeviceColumns kDev;
  Result<std::vector<model::Device>> found =
      rdbms_->QueryDevice(ctx, uids, {std::string(kDev.Uid)});
  if (!found) {
    VLOG_WARN("{} look-up of queued devices err {}", sweep, found.error());
    return std::nullopt;
  }
  for (const model::Device& d : *found) out.erase(d.Uid);
  return out;
}

// Only logs; the members leave the queue through RemoveDue. It separates due members that are
// ordinary leftovers (device offline, shadow in step) from those that name a device or shadow not
// in the database, and warns about the latter.
void sDevice::WarnOrphans(
    const Context& ctx,
    const std::set<std::pair<std::string, std::string>>& due,
    const std::map<std::string, DeviceType>& online,
    const std::vector<ddl::DeviceShadow>& dirty) {
  // A dirty row was just read from the database, so its shadow is known to exist and needs no
  // second look-up.
  std::set<std::pair<std::string, std::string>> handled;
  for (const ddl::DeviceShadow& row : dirty)
    handled.insert({row.uid, row.name});
  std::vector<std::string> offline;  // distinct, as `due` is ordered
  std::vector<std::string> clean;    // online uids whose due shadow is clean
  for (const auto& [uid, name] : due) {
    const bool is_online = online.contains(uid);
    std::vector<std::string>& into = is_online ? clean : offline;
    if (is_online && handled.contains({uid, name})) continue;
    // Comparing with the last entry is enough to keep uids distinct: `due` is ordered by uid, and
    // one uid goes into the same list for all its names.
    if (into.empty() || into.back() != uid) into.push_back(uid);
  }
  std::optional<std::unordered_set<std::string>> unstored =
      UnstoredUids(ctx, offline, "CheckShadowSync");
  if (!unstored) return;
  std::set<std::pair<std::string, std::string>> shadows;  // stored rows
  if (!clean.empty()) {
    constexpr dao::DeviceShadowColumns kShadow;
    Result<std::vector<ddl::DeviceShadow>> rows =
        rdbms_->QueryDeviceSomeShadows(
            ctx, clean, {},
            {std::string(kShadow.Uid), std::string(kShadow.Name)});
    if (!rows) {
      VLOG_WARN("CheckShadowSync look-up of queued shadows err {}",
                rows.error());
      return;
    }
    for (const ddl::DeviceShadow& r : *rows) shadows.insert({r.uid, r.name});
  }
  std::vector<std::string> orphans;
  for (const auto& [uid, name] : due) {
    // For an online device the shadow row must be missing; for an offline one only the device row
    // is looked at, so an offline device's missing shadow goes unreported.
    const bool gone = online.contains(uid) ? !handled.contains({uid, name}) &&
                                                 !shadows.contains({uid, name})
                                           : unstored->contains(uid);
    if (gone) orphans.push_back(SyncMember(uid, name));
  }
  WarnDropped("CheckShadowSync", "device or shadow", orphans);
}

// One pass over the due members: find the online devices, read their dirty shadows, send each one
// that is due, queue it again at a later time, then remove everything that was due. An error
// returned before the removal leaves the old members due, so the next sweep takes them up again.
Status sDevice::CheckShadowSync(const Context& ctx,
                                const model::CheckShadowSyncInput&) {
  // One reading of the clock serves the whole pass, so RemoveDue uses the same limit as DueMembers
  // and spares members queued for later in the meantime.
  const int64_t now = clock_.NowMs();
  ASSIGN_OR_RETURN(std::vector<std::string> due,
                   DueMembers(ctx, cache_, kShadowSyncKey, now));
  if (due.empty()) return OkStatus();
  VLOG_DEBUG("CheckShadowSync vars [{}]", fmt::join(due, " "));

  // Distinct uids in the order they first come due; hash look-ups keep a
  // queue of any length one pass.
  std::vector<std::string> uids;
  std::unordered_set<std::string> seen;
  std::set<std::pair<std::string, std::string>> due_set;
  for (const std::string& member : due) {
    SyncMemberParts m = SplitSyncMember(member);
    // The uid is copied here before the next line moves it out of m.
    if (seen.insert(m.uid).second) uids.push_back(m.uid);
    due_set.insert({std::move(m.uid), std::move(m.name)});
  }

  ASSIGN_OR_RETURN(std::vector<model::Device> online,
                   SearchAll(ctx, uids, DeviceType::kNone, true));
  std::map<std::string, DeviceType> kind_of;
  for (const model::Device& d : online) kind_of[d.Uid] = d.Model.Type;
  std::vector<std::string> online_uids = UidsOf(online);

  std::vector<std::string> failures;  // the texts a caller sees
  std::vector<std::string> causes;    // for the log
  std::vector<std::string> requeued;
  if (!online_uids.empty()) {
    ASSIGN_OR_RETURN(std::vector<ddl::DeviceShadow> dirty,
                     rdbms_->QueryDirtyDevices(ctx, online_uids, {}));
    WarnOrphans(ctx, due_set, kind_of, dirty);
    ASSIGN_OR_RETURN(system::LoadStartTimeOutput start,
                     service::Status().LoadStartTime(ctx));
    if (spdlog::default_logger_raw()->should_log(spdlog::level::debug)) {
      std::vector<std::string> rows;
      for (const ddl::DeviceShadow& r : dirty)
        rows.push_back(r.uid + "_" + r.name);
      VLOG_DEBUG("CheckShadowSync dirty [{}] records [{}]",
                 fmt::join(online_uids, " "), fmt::join(rows, " "));
    }
    const cache::ZAddOptions gt{.gt = true};
    for (const ddl::DeviceShadow& row : dirty) {
      // The query returns all dirty shadows of the online devices; those whose own due time has
      // not come are left for a later sweep.
      if (!due_set.contains({row.uid, row.name})) continue;
      Result<model::LoadDeviceNodeTypeOutput> nt =
          LoadDeviceNodeType(ctx, {row.uid});
      // A failed look-up does not stop the send; it only means that a successful one is not
      // repeated.
      const NodeType node_type = nt ? nt->NodeType : NodeType::kNone;
      Json desired = DecodeStored(row.desired);
      // A shadow without a report must skip the merge: with a report time after the start,
      // CompatibleProps would drop every desired key and leave an empty document.
      if (!row.reported.empty() && row.reported != "null") {
        CompatibleResult c =
            CompatibleProps(desired, DecodeStored(row.reported),
                            row.reported_time > start.time);
        if (c.changed) {
          // A failed store is only logged and the merged document is still sent. UpdateDesired
          // also queues the member a short delay ahead, which the later repeat time below
          // overrides.
          if (Status s = UpdateDesired(ctx, {row.uid, row.name, c.merged});
              !s) {
            VLOG_WARN("CheckShadowSync UpdateDesired uid {} name {} err {}",
                      row.uid, row.name, s.error());
          }
          desired = std::move(c.merged);
        }
      }
      Status sent = send_(ctx, NodeType::kNone, row.uid,
                          {{"Write" + row.name, std::move(desired)}});
      // One device's failure is collected and the loop goes on, so it does not hold up the writes
      // to the others.
      if (!sent) {
        failures.push_back(fmt::format("uid {}, name {}, err = {}", row.uid,
                                       row.name, sent.error().message));
        causes.push_back(sent.error().ToString());
      }
      const int64_t score = NextDue(now, !sent, node_type, kind_of[row.uid]);
      if (score == 0) continue;
      const std::string member = SyncMember(row.uid, row.name);
      // Queuing again comes before RemoveDue: the new score lies beyond `now` and survives the
      // removal, and a failure here returns while the old entry is still in place.
      RETURN_IF_ERROR(
          ZAddAll(ctx, cache_, kShadowSyncKey, &gt, {member}, score));
      requeued.push_back(member);
    }
  }
  // With no device online the branch above was skipped, so the check for orphans runs here, with
  // no dirty rows to consider.
  if (online_uids.empty()) WarnOrphans(ctx, due_set, kind_of, {});
  if (!requeued.empty()) {
    VLOG_DEBUG("CheckShadowSync newMembers [{}]", fmt::join(requeued, " "));
  }
  // This clears what was not queued again: offline devices, shadows in step, orphans and sends
  // that are not repeated.
  ASSIGN_OR_RETURN(int64_t removed,
                   RemoveDue(ctx, cache_, kShadowSyncKey, now));
  VLOG_DEBUG("CheckShadowSync Rem {}", removed);
  if (failures.empty()) return OkStatus();
  // The queue is already up to date here; the error only tells the caller which sends failed.
  return Error(Code::kInternalError, text::JoinBounded(failures, "|"),
               text::JoinBounded(causes, "|"));
}

// Counts the devices the search finds and lists those with at least one dirty shadow. Ten anchors
// of which three differ give a TotalCount of 10 and three uids.
Result<model::QuerySyncProgressOutput> sDevice::QuerySyncProgress(
    const Context& ctx, const model::QuerySyncProgressInput& in) {
  ASSIGN_OR_RETURN(std::vector<model::Device> devices,
                   SearchAll(ctx, in.Uids, in.DeviceType));
  model::QuerySyncProgressOutput out;
  if (devices.empty()) return out;
  constexpr dao::DeviceShadowColumns kShadow;
  std::vector<std::string> names;
  // An empty name leaves the list empty, and a dirty shadow of any name then counts.
  if (!in.Name.empty()) names.push_back(in.Name);
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceShadow> dirty,
                   rdbms_->QueryDirtyDevices(ctx, UidsOf(devices), names,
                                             {std::string(kShadow.Uid)}));
  std::set<std::string> seen;
  for (const ddl::DeviceShadow& row : dirty) {
    // A device with two dirty names comes back as two rows but is listed once.
    if (seen.insert(row.uid).second) out.UnSyncedUids.push_back(row.uid);
  }
  out.TotalCount = static_cast<int64_t>(devices.size());
  return out;
}

}  // namespace vek::iot::device
