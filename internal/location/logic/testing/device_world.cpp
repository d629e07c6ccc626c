/*
 * Implements the device service on ordered in-memory maps that a test fills directly and the code
 * under test reaches through the fake's handlers. Both sides work on the same maps, so a write
 * through the service shows up in the test's getters and the other way round. Each handler first
 * asks Failure for its own operation name, so an injected error leaves the stored data untouched.
 * Results come out in map order, by uid and then name, which keeps them repeatable.
 */
#include "internal/location/logic/testing/device_world.h"

#include <algorithm>

namespace vek::location::testing {

namespace im = iot::model;

namespace {

// A link has no direction: the lesser uid goes first, so ("t2", "t1") and ("t1", "t2") both give
// ("t1", "t2") and reach the same entry.
std::pair<std::string, std::string> Key(const std::string& a,
                                        const std::string& b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

}  // namespace

// The name must match the string a handler passes, letter for letter; an unknown name simply never
// fires. The error is not used up, so each later call of that operation fails too.
Status DeviceWorld::Failure(const std::string& op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return OkStatus();
  return it->second;
}

// Uses find because operator[] would create the device; an unknown uid gives kNone.
DeviceType DeviceWorld::KindOf(const std::string& uid) const {
  auto it = devices_.find(uid);
  return it == devices_.end() ? DeviceType::kNone : it->second.Model.Type;
}

// Replaces the whole entry, so adding a known uid again also puts it back offline.
void DeviceWorld::AddDevice(const std::string& uid, DeviceType kind,
                            const std::string& name) {
  im::Device d;
  d.Uid = uid;
  d.Name = name.empty() ? "n-" + uid : name;
  d.Model.Type = kind;
  devices_[uid] = d;
}

void DeviceWorld::SetParam(const std::string& uid, Json doc) {
  SetParam(uid, "AnchorParam", std::move(doc));
}

Json DeviceWorld::Param(const std::string& uid) const {
  return Param(uid, "AnchorParam");
}

// The uid need not be a known device. A null document keeps its key, so ParamKeys lists it while
// Param reads it as not stored.
void DeviceWorld::SetParam(const std::string& uid, const std::string& name,
                           Json doc) {
  params_[{uid, name}] = std::move(doc);
}

Json DeviceWorld::Param(const std::string& uid, const std::string& name) const {
  auto it = params_.find({uid, name});
  return it == params_.end() ? Json() : it->second;
}

std::vector<std::string> DeviceWorld::ParamKeys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params_) out.push_back(k.first + "/" + k.second);
  return out;
}

// A shadow with the same uid and name is replaced as a whole.
void DeviceWorld::SetShadow(im::DeviceShadow s) {
  auto key = std::make_pair(s.Uid, s.Name);
  shadows_[key] = std::move(s);
}

std::vector<im::DeviceShadow> DeviceWorld::Shadows() const {
  std::vector<im::DeviceShadow> out;
  for (const auto& [k, v] : shadows_) out.push_back(v);
  return out;
}

// Linking a pair that is already linked resets its parameters to the defaults.
void DeviceWorld::Link(const std::string& a, const std::string& b) {
  links_[Key(a, b)] = {};
}

std::vector<std::string> DeviceWorld::Links() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : links_) out.push_back(k.first + "-" + k.second);
  return out;
}

// The handlers capture this object by pointer while fake() shares ownership of the fake. The world
// must therefore stay alive, at the same address, for as long as anything calls the fake.
DeviceWorld::DeviceWorld()
    : fake_(std::make_shared<vek::testing::FakeDevice>()) {
  fake_->OnSearch([this](const im::SearchDevicesInput& in)
                      -> Result<im::SearchDevicesOutput> {
    RETURN_IF_ERROR(Failure("Search"));
    std::vector<im::Device> match;
    for (const auto& [uid, d] : devices_) {
      // The filters are combined with "and". An empty uid list, kNone, an unset Online and an
      // empty Query each switch their own filter off.
      if (!in.Uids.empty() &&
          std::find(in.Uids.begin(), in.Uids.end(), uid) == in.Uids.end()) {
        continue;
      }
      if (in.Kind != DeviceType::kNone && d.Model.Type != in.Kind) continue;
      if (in.Online && d.Online != *in.Online) continue;
      // The query is matched as a case-sensitive part of the uid; the device name is not searched.
      if (!in.Query.empty() && uid.find(in.Query) == std::string::npos) {
        continue;
      }
      match.push_back(d);
    }
    im::SearchDevicesOutput out;
    // Counted before paging, and before the records may be moved out below. With 5 matches, a page
    // size of 2 and a start of 4, total is 5 and one record is returned.
    out.total = static_cast<int64_t>(match.size());
    if (in.page_size > 0) {
      const size_t start = static_cast<size_t>(in.Start());
      // The end is capped at the number of matches, so a page beyond the last one has start above
      // end and comes back empty. A page size of 0 or less returns every match.
      const size_t end =
          std::min(match.size(), start + static_cast<size_t>(in.page_size));
      for (size_t i = start; i < end; ++i) out.Records.push_back(match[i]);
    } else {
      out.Records = std::move(match);
    }
    return out;
  });
  fake_->OnQueryLinks(
      [this](const im::QueryLinksInput& in) -> Result<im::QueryLinksOutput> {
        RETURN_IF_ERROR(Failure("QueryLinks"));
        im::QueryLinksOutput out;
        for (const auto& [k, v] : links_) {
          auto has = [&](const std::string& u) {
            return std::find(in.Uids.begin(), in.Uids.end(), u) !=
                   in.Uids.end();
          };
          // One listed end is enough. An empty uid list matches no link here, unlike in Search,
          // where it matches every device.
          if (!has(k.first) && !has(k.second)) continue;
          im::Link l;
          // Fills only the parameter part; the two ends come from the key, so OneUid is the lesser
          // uid whatever order the link was written in.
          static_cast<im::LinkParam&>(l) = v;
          l.OneUid = k.first;
          l.TwoUid = k.second;
          out.Records.push_back(l);
        }
        return out;
      });
  fake_->OnUpsetLinks([this](const im::UpsetLinksInput& in) -> Status {
    RETURN_IF_ERROR(Failure("UpsetLinks"));
    for (const auto& l : in.Links) links_[Key(l.OneUid, l.TwoUid)] = l;
    return OkStatus();
  });
  fake_->OnDeleteLinks([this](const im::DeleteLinksInput& in) -> Status {
    RETURN_IF_ERROR(Failure("DeleteLinks"));
    // The ends may come in either order, and a link that is not stored is ignored.
    for (const auto& l : in.Links) links_.erase(Key(l.OneUid, l.TwoUid));
    return OkStatus();
  });
  fake_->OnUpdateLinksForDevice(
      [this](const im::UpdateLinksForDeviceInput& in) -> Status {
        RETURN_IF_ERROR(Failure("UpdateLinksForDevice"));
        // Removes every link that touches a listed device, then adds the given ones; the other
        // order would erase the new links again. With a-b, b-c and c-d stored, the input {b: {d}}
        // leaves b-d and c-d. A device listed with no partners loses all its links.
        for (auto it = links_.begin(); it != links_.end();) {
          if (in.Links.count(it->first.first) ||
              in.Links.count(it->first.second)) {
            // erase returns the next entry; stepping on from the erased one would be invalid.
            it = links_.erase(it);
          } else {
            ++it;
          }
        }
        for (const auto& [uid, others] : in.Links) {
          // If two devices list each other, both write the same key and the parameters visited
          // last stay.
          for (const auto& [other, p] : others) links_[Key(uid, other)] = p;
        }
        return OkStatus();
      });
  fake_->OnBatchRegisterDevice(
      [this](const im::BatchRegisterDeviceInput& in) -> Status {
        RETURN_IF_ERROR(Failure("BatchRegisterDevice"));
        // A uid that is already known is replaced, taking the "n-" default name.
        for (const auto& [uid, kind] : in.Devices) AddDevice(uid, kind);
        return OkStatus();
      });
  fake_->OnQuerySomeParams([this](const im::QueryDeviceSomeParamsInput& in)
                               -> Result<im::QueryDeviceSomeParamsOutput> {
    RETURN_IF_ERROR(Failure("QuerySomeParams"));
    std::vector<std::string> uids = in.Uids;
    // No uids means every uid that has a stored document, each once. A device without any document
    // is not found this way and so gets no default either.
    if (uids.empty()) {
      for (const auto& [k, v] : params_) {
        if (std::find(uids.begin(), uids.end(), k.first) == uids.end()) {
          uids.push_back(k.first);
        }
      }
    }
    im::QueryDeviceSomeParamsOutput out;
    for (const auto& uid : uids) {
      // Without names the stored documents are returned as they are, and no default is added.
      if (in.Names.empty()) {
        for (const auto& [k, v] : params_) {
          if (k.first == uid) out.Records.push_back({uid, k.second, v});
        }
        continue;
      }
      for (const auto& name : in.Names) {
        Json doc = Param(uid, name);
        // A default is made only for "AnchorParam", and not when the caller or NoDefault rules it
        // out; otherwise the missing document is left out. It is built for this answer and not
        // stored, so ParamKeys does not show it.
        if (doc.is_null()) {
          if (in.NotSetDefault || name != "AnchorParam" ||
              no_default_.count(uid)) {
            continue;
          }
          doc = Json{{"enable", true}, {"pos", Json::array()}, {"csr", ""}};
        }
        out.Records.push_back({uid, name, doc});
      }
    }
    return out;
  });
  fake_->OnLoadSomeParams([this](const im::LoadDeviceSomeParamsInput& in)
                              -> Result<im::LoadDeviceSomeParamsOutput> {
    RETURN_IF_ERROR(Failure("LoadSomeParams"));
    im::LoadDeviceSomeParamsOutput out;
    for (const auto& [k, v] : params_) {
      // Reads stored documents only: unlike QuerySomeParams, no default is made for a missing one.
      if (k.first != in.Uid) continue;
      if (!in.Names.empty() && std::find(in.Names.begin(), in.Names.end(),
                                         k.second) == in.Names.end()) {
        continue;
      }
      out.Records.push_back({k.first, k.second, v});
    }
    return out;
  });
  fake_->OnUpdateParam([this](const im::UpdateDeviceParamInput& in) -> Status {
    RETURN_IF_ERROR(Failure("UpdateParam"));
    // Replaces the whole document; merging single fields is what BatchUpdateParamFields does.
    SetParam(in.Uid, in.Name, in.Param);
    return OkStatus();
  });
  fake_->OnBatchUpdateParams(
      [this](const im::BatchUpdateDeviceParamsInput& in) -> Status {
        RETURN_IF_ERROR(Failure("BatchUpdateParams"));
        for (const auto& p : in.Params) SetParam(p.Uid, p.Name, p.Param);
        return OkStatus();
      });
  fake_->OnDeleteSomeParams(
      [this](const im::DeleteDeviceSomeParamsInput& in) -> Status {
        RETURN_IF_ERROR(Failure("DeleteSomeParams"));
        // Erases each listed name for each listed uid. An empty name list erases nothing here,
        // although it means all names when reading.
        for (const auto& uid : in.Uids) {
          for (const auto& name : in.Names) params_.erase({uid, name});
        }
        return OkStatus();
      });
  fake_->OnBatchUpdateParamFields(
      [this](const im::BatchUpdateDeviceParamFieldsInput& in) -> Status {
        RETURN_IF_ERROR(Failure("BatchUpdateParamFields"));
        for (const auto& [uid, fields] : in.DeviceFields) {
          // operator[] adds a null entry for a missing document, which the next line turns into an
          // empty object; a stored value that is not an object is dropped the same way.
          Json& doc = params_[{uid, in.Name}];
          if (!doc.is_object()) doc = Json::object();
          // Merges the top level only: {"a": 1, "b": {"c": 1}} updated with {"b": {"d": 2}}
          // becomes {"a": 1, "b": {"d": 2}}.
          doc.update(fields);
        }
        return OkStatus();
      });
  fake_->OnQuerySomeShadows([this](const im::QueryDeviceSomeShadowsInput& in)
                                -> Result<im::QueryDeviceSomeShadowsOutput> {
    RETURN_IF_ERROR(Failure("QuerySomeShadows"));
    // An empty list places no limit, so empty uids and names return every shadow.
    auto listed = [](const std::vector<std::string>& list,
                     const std::string& v) {
      return list.empty() ||
             std::find(list.begin(), list.end(), v) != list.end();
    };
    im::QueryDeviceSomeShadowsOutput out;
    for (const auto& [k, v] : shadows_) {
      if (listed(in.Uids, k.first) && listed(in.Names, k.second)) {
        out.Records.push_back(v);
      }
    }
    return out;
  });
  fake_->OnBatchUpdateDesires(
      [this](const im::BatchUpdateDeviceDesiresInput& in) -> Status {
        RETURN_IF_ERROR(Failure("BatchUpdateDesires"));
        // Replaces the stored shadow instead of merging the desired values into it.
        for (const auto& s : in.Desires) SetShadow(s);
        return OkStatus();
      });
  fake_->OnDeleteSomeShadows(
      [this](const im::DeleteDeviceSomeShadowsInput& in) -> Status {
        RETURN_IF_ERROR(Failure("DeleteSomeShadows"));
        for (const auto& uid : in.Uids) {
          for (const auto& name : in.Names) shadows_.erase({uid, name});
        }
        return OkStatus();
      });
  fake_->OnQuery([this](const im::QueryInput& in) -> Result<im::QueryOutput> {
    RETURN_IF_ERROR(Failure("Query"));
    im::QueryOutput out;
    for (const auto& [uid, d] : devices_) {
      // An unknown uid gives no error, just fewer records than were asked for.
      if (in.Uids.empty() ||
          std::find(in.Uids.begin(), in.Uids.end(), uid) != in.Uids.end()) {
        out.Records.push_back(d);
      }
    }
    return out;
  });
  fake_->OnAsyncInvokeService(
      [this](const im::AsyncInvokeDeviceServiceInput&,
             im::AsyncInvokeDeviceServiceOutput& out) -> Status {
        RETURN_IF_ERROR(Failure("AsyncInvokeService"));
        // Every call answers the same id, so calls cannot be told apart by it.
        out.ReqId = "req-1";
        return OkStatus();
      });
  fake_->OnQuerySyncProgress([this](const im::QuerySyncProgressInput& in)
                                 -> Result<im::QuerySyncProgressOutput> {
    RETURN_IF_ERROR(Failure("QuerySyncProgress"));
    im::QuerySyncProgressOutput out;
    for (const auto& uid : in.Uids) {
      // Reports only uids that were asked about, in the order of the request.
      if (unsynced_.count(uid)) out.UnSyncedUids.push_back(uid);
    }
    return out;
  });
}

}  // namespace vek::location::testing
