// The parameter writers of sDevice and the parameter sweep: a parameter is
// queued by every write and sent once, one second after its last change, to
// its device if that is online. There is no retry and no check that the
// device took it; it is sent again only when written or queued again.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "common/core/log.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/device/documents.h"
#include "internal/iot/logic/device/sync_queue.h"

namespace vek::iot::device {

namespace {

// The names the sweep loads for a due name; none: not synchronised.
std::vector<std::string> NamesToLoad(const std::string& name) {
  // The tag message carries both documents, so either half being due loads the pair: a due
  // "t1_TagUwbParam" loads TagParam too. The gateway pair works the same way.
  if (name == kTagParam || name == kTagUwbParam) {
    return {kTagParam, kTagUwbParam};
  }
  if (name == kGatewayParam || name == kGatewayUwbParam) {
    return {kGatewayUwbParam, kGatewayParam};
  }
  if (name == kGatewayGroupTagParam) return {name};
  // An empty list makes CheckParamSync pass over the name; its member still leaves the queue in
  // the removal at the end of the sweep.
  return {};
}

// Refuses arrays and scalars before anything is queued or stored. Null passes: SetFields then
// returns an existing object document unchanged.
Status CheckFields(const Json& fields) {
  if (fields.is_null() || fields.is_object()) return OkStatus();
  return Error(Code::kInvalidParameter, "fields must be a JSON object");
}

// `doc` with the top-level fields set; an empty document becomes `fields`.
Json SetFields(Json doc, const Json& fields) {
  // A document that is not an object has no top-level keys to set, so it is replaced as a whole,
  // just like an empty one.
  if (model::IsEmptyDocument(doc) || !doc.is_object()) return fields;
  if (fields.is_object()) {
    // Values are replaced, not merged deeper: {"k":{"x":1}} with the fields {"k":{"y":2}} becomes
    // {"k":{"y":2}}.
    for (const auto& [k, v] : fields.items()) doc[k] = v;
  }
  return doc;
}

std::vector<std::string> Members(const std::vector<model::DeviceParam>& ps) {
  std::vector<std::string> out;
  out.reserve(ps.size());
  for (const model::DeviceParam& p : ps)
    out.push_back(SyncMember(p.Uid, p.Name));
  return out;
}

// The messages for one online device from its loaded parameters: "Write" +
// X in load order, then "WriteTagParam", then "WriteGatewayParam"; one half
// of a pair sends nothing for it.
std::vector<sender::Message> NeedSendMessages(
    const model::Device& device, const std::vector<model::DeviceParam>& ps) {
  std::vector<sender::Message> out;
  // These point into `ps`, which must stay unchanged until the messages are built. If a name
  // occurs twice, the later record wins.
  const Json* tag = nullptr;
  const Json* tag_uwb = nullptr;
  const Json* gw = nullptr;
  const Json* gw_uwb = nullptr;
  for (const model::DeviceParam& p : ps) {
    if (p.Name == kTagParam) {
      tag = &p.Param;
    } else if (p.Name == kTagUwbParam) {
      tag_uwb = &p.Param;
    } else if (p.Name == kGatewayParam) {
      gw = &p.Param;
    } else if (p.Name == kGatewayUwbParam) {
      gw_uwb = &p.Param;
    } else {
      // Of the names that NamesToLoad gives, only GatewayGroupTagParam gets here, and it goes out
      // as "WriteGatewayGroupTagParam".
      out.push_back({"Write" + p.Name, p.Param});
    }
  }
  if (tag && tag_uwb) {
    // Works on a copy, so the loaded record stays as it was. A document that is not an object
    // gives way to an empty one, because the two keys set next need an object; they also overwrite
    // stored keys of the same names.
    Json data = tag->is_object() ? *tag : Json::object();
    data["name"] = device.Name;
    data["uwbParam"] = *tag_uwb;
    out.push_back({"WriteTagParam", std::move(data)});
  }
  if (gw && gw_uwb) {
    out.push_back(
        {"WriteGatewayParam", Json{{"system", *gw}, {"uwb", *gw_uwb}}});
  }
  return out;
}

}  // namespace

Status sDevice::QueueParams(const Context& ctx,
                            const std::vector<std::string>& members) {
  // With `gt` a queued member's due time can only move later, while a new member is still added.
  // Writes at t0 and t0 + 300 ms leave one member due at t0 + 1300.
  const cache::ZAddOptions gt{.gt = true};
  return ZAddAll(ctx, cache_, kParamSyncKey, &gt, members,
                 clock_.NowMs() + kSyncDelayMs);
}

Result<std::vector<model::Device>> sDevice::SearchAll(
    const Context& ctx, const std::vector<std::string>& uids, DeviceType kind,
    std::optional<bool> online) {
  model::SearchDevicesInput in;
  in.page_size = 0;  // every match
  in.Uids = uids;
  in.Kind = kind;
  in.Online = online;
  ASSIGN_OR_RETURN(model::SearchDevicesOutput out, Search(ctx, in));
  // A member of a local is not moved implicitly; without std::move the whole list would be copied
  // into the result.
  return std::move(out.Records);
}

// Gives one parameter per entry of `order`, in that order. Each uid in `order` must be a key of
// `fields_by_uid`, since at() throws for a missing one. A uid with no record under `name` gets its
// fields as the whole document.
std::vector<model::DeviceParam> sDevice::MergeFields(
    const std::vector<model::DeviceParam>& found,
    const std::map<std::string, Json>& fields_by_uid,
    const std::vector<std::string>& order, const std::string& name) {
  std::map<std::string, const Json*> doc_of;
  for (const model::DeviceParam& p : found) {
    // Keeps the first record of a uid and points into `found` rather than copying the document.
    if (p.Name == name) doc_of.try_emplace(p.Uid, &p.Param);
  }
  std::vector<model::DeviceParam> out;
  out.reserve(order.size());
  for (const std::string& uid : order) {
    const Json& fields = fields_by_uid.at(uid);
    auto it = doc_of.find(uid);
    out.push_back(
        {uid, name,
         it == doc_of.end() ? fields : SetFields(*it->second, fields)});
  }
  return out;
}

Status sDevice::UpdateParam(const Context& ctx,
                            const model::UpdateDeviceParamInput& in) {
  // Queue first, then store, as in the other writers here. If queueing fails, nothing is written;
  // if the database fails, the member stays queued and the sweep sends what is stored by then. The
  // reverse order could leave a stored change that is never sent.
  RETURN_IF_ERROR(QueueParams(ctx, {SyncMember(in.Uid, in.Name)}));
  return rdbms_->UpdateDeviceParam(ctx, in.Uid, in.Name, in.Param);
}

Status sDevice::BatchUpdateParams(
    const Context& ctx, const model::BatchUpdateDeviceParamsInput& in) {
  if (in.Params.empty()) return OkStatus();
  RETURN_IF_ERROR(QueueParams(ctx, Members(in.Params)));
  return rdbms_->BatchUpdateDeviceParams(ctx, in.Params);
}

Status sDevice::BatchUpdateSameParam(
    const Context& ctx, const model::BatchUpdateDeviceSameParamInput& in) {
  if (in.Uids.empty()) return OkStatus();
  std::vector<model::DeviceParam> params;
  params.reserve(in.Uids.size());
  // The uids are not looked up, so a parameter is also written for a uid without a device, unlike
  // in BatchUpdateSameParamFields.
  for (const std::string& uid : in.Uids) {
    params.push_back({uid, in.Name, in.Param});
  }
  RETURN_IF_ERROR(QueueParams(ctx, Members(params)));
  return rdbms_->BatchUpdateDeviceParams(ctx, params);
}

Status sDevice::UpdateParamFields(
    const Context& ctx, const model::UpdateDeviceParamFieldsInput& in) {
  RETURN_IF_ERROR(CheckFields(in.Fields));
  Result<model::LoadDeviceSomeParamsOutput> loaded =
      LoadSomeParams(ctx, {in.Uid, {in.Name}});
  if (!loaded) {
    // Whatever made the load fail, the caller sees kInternalError, with the original error kept as
    // text in the cause.
    return Error(Code::kInternalError, "", loaded.error().ToString());
  }
  // One uid in `order` means exactly one result, which is why merged[0] exists below.
  std::vector<model::DeviceParam> merged =
      MergeFields(loaded->Records, {{in.Uid, in.Fields}}, {in.Uid}, in.Name);
  RETURN_IF_ERROR(QueueParams(ctx, {SyncMember(in.Uid, in.Name)}));
  return rdbms_->UpdateDeviceParam(ctx, in.Uid, in.Name, merged[0].Param);
}

Status sDevice::BatchUpdateParamFields(
    const Context& ctx, const model::BatchUpdateDeviceParamFieldsInput& in) {
  if (in.DeviceFields.empty()) return OkStatus();
  std::vector<std::string> uids;
  uids.reserve(in.DeviceFields.size());
  // The fields of all devices are checked before the queue is touched, so one bad entry rejects
  // the whole batch. The map yields the uids sorted and without duplicates.
  for (const auto& [uid, fields] : in.DeviceFields) {
    RETURN_IF_ERROR(CheckFields(fields));
    uids.push_back(uid);
  }
  ASSIGN_OR_RETURN(model::QueryDeviceSomeParamsOutput found,
                   QuerySomeParams(ctx, {{}, uids, {in.Name}, false}));
  std::vector<model::DeviceParam> params =
      MergeFields(found.Records, in.DeviceFields, uids, in.Name);
  RETURN_IF_ERROR(QueueParams(ctx, Members(params)));
  return rdbms_->BatchUpdateDeviceParams(ctx, params);
}

Status sDevice::BatchUpdateSameParamFields(
    const Context& ctx,
    const model::BatchUpdateDeviceSameParamFieldsInput& in) {
  // With neither uids nor a type there is no selection; the call does nothing instead of searching
  // with both filters empty.
  if (in.Uids.empty() && in.DeviceType == DeviceType::kNone) return OkStatus();
  RETURN_IF_ERROR(CheckFields(in.Fields));
  ASSIGN_OR_RETURN(std::vector<model::Device> devices,
                   SearchAll(ctx, in.Uids, in.DeviceType));
  if (devices.empty()) return OkStatus();
  std::vector<std::string> uids;
  std::map<std::string, Json> fields_by_uid;
  for (const model::Device& d : devices) {
    // Keeps the order of the search and takes a uid only once, should the search return it twice.
    if (fields_by_uid.emplace(d.Uid, in.Fields).second) uids.push_back(d.Uid);
  }
  ASSIGN_OR_RETURN(model::QueryDeviceSomeParamsOutput found,
                   QuerySomeParams(ctx, {{}, uids, {in.Name}, false}));
  std::vector<model::DeviceParam> params =
      MergeFields(found.Records, fields_by_uid, uids, in.Name);
  RETURN_IF_ERROR(QueueParams(ctx, Members(params)));
  return rdbms_->BatchUpdateDeviceParams(ctx, params);
}

Status sDevice::SyncParam(const Context& ctx,
                          const model::SyncDeviceParamInput& in) {
  std::vector<std::string> members;
  members.reserve(in.Names.size());
  for (const std::string& name : in.Names) {
    members.push_back(SyncMember(in.Uid, name));
  }
  // Passing no options overwrites the due time, so it can also move earlier, which QueueParams
  // prevents. No document is written.
  return ZAddAll(ctx, cache_, kParamSyncKey, nullptr, members,
                 clock_.NowMs() + kSyncDelayMs);
}

// Leaves the queue alone: a member already queued for a deleted parameter stays until the sweep
// takes it.
Status sDevice::DeleteSomeParams(const Context& ctx,
                                 const model::DeleteDeviceSomeParamsInput& in) {
  return rdbms_->DeleteDeviceSomeParams(ctx, in.Uids, in.Names);
}

// Reports due members whose device is not stored at all, as opposed to merely offline. Only the
// uids missing from the online search need that lookup.
void sDevice::WarnUnstored(const Context& ctx,
                           const std::vector<std::string>& due,
                           const std::vector<std::string>& uids,
                           const std::vector<model::Device>& online) {
  std::unordered_set<std::string> reached;
  for (const model::Device& d : online) reached.insert(d.Uid);
  std::vector<std::string> offline;
  for (const std::string& uid : uids) {
    if (!reached.contains(uid)) offline.push_back(uid);
  }
  std::optional<std::unordered_set<std::string>> unstored =
      UnstoredUids(ctx, offline, "CheckParamSync");
  if (!unstored || unstored->empty()) return;
  std::vector<std::string> orphans;
  for (const std::string& member : due) {
    // Goes back to the full members, so a uid with two due names is listed twice, once per name.
    if (unstored->contains(SplitSyncMember(member).uid)) {
      orphans.push_back(member);
    }
  }
  WarnDropped("CheckParamSync", "device", orphans);
}

Status sDevice::CheckParamSync(const Context& ctx,
                               const model::CheckParamSyncInput&) {
  // Read once and used for both the selection and the removal. A member written again during the
  // sweep gets a due time a second ahead, beyond this bound, and so stays queued.
  const int64_t now = clock_.NowMs();
  ASSIGN_OR_RETURN(std::vector<std::string> due,
                   DueMembers(ctx, cache_, kParamSyncKey, now));
  if (due.empty()) return OkStatus();

  std::vector<std::string> uids;
  std::map<std::string, std::vector<std::string>> names_of;
  for (const std::string& member : due) {
    SyncMemberParts m = SplitSyncMember(member);
    std::vector<std::string> load = NamesToLoad(m.name);
    if (load.empty()) continue;
    auto [it, fresh] = names_of.try_emplace(m.uid);
    if (fresh) uids.push_back(m.uid);
    for (std::string& n : load) {
      // With both halves of a pair due, each asks for the same two names; they are loaded once.
      if (std::find(it->second.begin(), it->second.end(), n) ==
          it->second.end()) {
        it->second.push_back(std::move(n));
      }
    }
  }

  Status last = OkStatus();
  // If only unsynchronised names were due, the search is skipped, as an empty uid list would not
  // restrict it to the due devices.
  if (!uids.empty()) {
    // An error here returns before the removal, so the due members remain for the next sweep.
    ASSIGN_OR_RETURN(std::vector<model::Device> online,
                     SearchAll(ctx, uids, DeviceType::kNone, true));
    WarnUnstored(ctx, due, uids, online);
    for (const model::Device& d : online) {
      auto names = names_of.find(d.Uid);
      if (names == names_of.end()) continue;
      Result<model::LoadDeviceSomeParamsOutput> loaded =
          LoadSomeParams(ctx, {d.Uid, names->second});
      if (!loaded) {
        VLOG_WARN("LoadSomeParams for uid {} names [{}] err {}", d.Uid,
                  fmt::join(names->second, " "), loaded.error());
        last = loaded.error();
        continue;
      }
      // Clears the error of an earlier device: the sweep answers for the last device loaded. A
      // failure followed by a success gives OK, the reverse gives the error.
      last = OkStatus();
      std::vector<sender::Message> messages =
          NeedSendMessages(d, loaded->Records);
      if (messages.empty()) continue;
      (void)send_(ctx, NodeType::kNone, d.Uid, std::move(messages));
    }
  }

  // Also removes the members of offline devices and of failed loads; neither is kept for another
  // try.
  ASSIGN_OR_RETURN(int64_t removed, RemoveDue(ctx, cache_, kParamSyncKey, now));
  VLOG_DEBUG("CheckParamSync Rem {}", removed);
  return last;
}

}  // namespace vek::iot::device
