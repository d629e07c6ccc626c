// The registry operations of sDevice: registration, numbering, the caches
// and the device reads.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "common/utils/json/encode.h"
#include "common/utils/version/version.h"
#include "internal/iot/dao/columns.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/service/services.h"
#include "utility/device/name.h"
#include "utility/device/power.h"

namespace vek::iot::device {

namespace {

using namespace std::chrono_literals;

constexpr dao::DeviceColumns kDev;
// A registration key goes from absent to 1 with a short expiry, then to 2 with none. At 2,
// RegisterDevice accepts a packet without touching the database.
constexpr int64_t kRegistering = 1;
constexpr int64_t kRegistered = 2;
constexpr auto kRegisterLockExpiry = 1s;
constexpr auto kDataExpiry = 10s;
constexpr char kDirectNodeTypeSource[] = "DirectNodeType";
// Anchors below this firmware must be upgraded.
constexpr char kAnchorMinVersion[] = "1.3.5.2";

std::string RegisterKey(const std::string& uid) {
  return "iot_device_register_" + uid;
}
std::string NameKey(const std::string& uid) { return "iot_device_name_" + uid; }
std::string DataKey(const std::string& uid) { return "iot_device_data-" + uid; }
// The kind is part of the key, so each kind counts from its own maximum: kind 4 with the empty
// group gives "iot_number_group_4_max_number-".
std::string NumberKey(DeviceType kind, const std::string& group) {
  return fmt::format("iot_number_group_{}_max_number-{}",
                     static_cast<int>(kind), group);
}

Error LockFailed() { return Error(Code::kInternalError, kGetLockFailed); }

std::vector<std::string> Cols(std::initializer_list<dao::Col> cols) {
  return std::vector<std::string>(cols.begin(), cols.end());
}

}  // namespace

// Turns a stored row into its display form in place. It overwrites the name it reads, so run it
// once on a row fresh from the database: an unnamed anchor numbered 1 becomes A1, a stored name is
// kept.
void sDevice::Present(model::Device& d) const {
  d.Name = utility::BuildDeviceName(d.Model.Type, d.Name, d.Number);
  std::optional<int> power;
  if (d.Power) power = static_cast<int>(*d.Power);
  std::optional<int> built = utility::BuildPower(
      d.Model.Type, power, d.ManufactureDate, clock_.NowMs() / 1000);
  d.Power = built ? std::optional<int64_t>(*built) : std::nullopt;
}

// Picks 1 to 10 whole seconds, both ends included, so names cached at the same moment do not all
// expire together. Drawing changes the shared generator, hence the lock.
std::chrono::seconds sDevice::RandomNameExpiry() {
  std::uniform_int_distribution<int> dist(1, 10);
  std::lock_guard lock(rand_mu_);
  return std::chrono::seconds(dist(rand_));
}

// Reads the key, takes it as a lock, then either queues the device or writes the row, marks it
// registered and numbers it. The order matters: a step relies on the one before it having
// succeeded.
Status sDevice::RegisterDevice(const Context& ctx,
                               const model::RegisterDeviceInput& in) {
  const std::string key = RegisterKey(in.Uid);
  ASSIGN_OR_RETURN(std::optional<Var> state, cache_->Get(ctx, key));
  // A packet of a device whose queued registration is still on its way goes
  // on as if the row were there (the online writer writes waiting
  // registrations first); refusing it would drop every packet of a new
  // device until its batch is written.
  if (state) {
    if (state->Int64() == kRegistered) return OkStatus();
    if (state->Int64() == kRegistering) {
      return in.Queued ? OkStatus() : LockFailed();
    }
  }
  // Two callers can both have found no key above; the conditional set lets one of them through,
  // which the read alone could not do.
  ASSIGN_OR_RETURN(bool taken, cache_->SetIfNotExist(ctx, key, kRegistering,
                                                     kRegisterLockExpiry));
  if (!taken) return in.Queued ? OkStatus() : LockFailed();
  if (in.Queued) {
    // Refused when the queue is full: the lock expires and a later packet
    // of the device hands it in again.
    (void)registrar_->Put(in);
    return OkStatus();
  }
  // On failure the key expires after 1 s and a later packet tries again.
  RETURN_IF_ERROR(rdbms_->RegisterDevice(ctx, in.DeviceModel.Type,
                                         in.DeviceModel.Protocol, in.Uid));
  // Set after the row write: in the other order a failed write would leave the uid marked as
  // registered, with no expiry and no row.
  RETURN_IF_ERROR(cache_->Set(ctx, key, kRegistered, cache::Duration(0)));
  // AssignNumber reads the row, so it must follow the write. Its error does not undo the
  // registration, and software gateways stay at number 0.
  if (in.DeviceModel.Type != DeviceType::kSoftGateway) {
    (void)AssignNumber(ctx, {in.DeviceModel.Type, in.Uid, 0});
  }
  return OkStatus();
}

// Writes a whole batch in one transaction, then marks the uids as registered. An error inside
// returns before a key is set, so those uids are not taken for stored devices.
Status sDevice::RegisterQueued(
    const Context& ctx, const std::vector<model::RegisterDeviceInput>& batch) {
  RETURN_IF_ERROR(rdbms_->Transaction(ctx, [&](const Context& tx) -> Status {
    for (const auto& in : batch) {
      RETURN_IF_ERROR(rdbms_->RegisterDevice(tx, in.DeviceModel.Type,
                                             in.DeviceModel.Protocol, in.Uid));
    }
    // Runs on tx because AssignNumber looks up the row just inserted, which is not committed yet
    // and may not be visible outside the transaction.
    for (const auto& in : batch) {
      if (in.DeviceModel.Type != DeviceType::kSoftGateway) {
        (void)AssignNumber(tx, {in.DeviceModel.Type, in.Uid, 0});
      }
    }
    return OkStatus();
  }));
  for (const auto& in : batch) {
    RETURN_IF_ERROR(
        cache_->Set(ctx, RegisterKey(in.Uid), kRegistered, cache::Duration(0)));
  }
  return OkStatus();
}

// Takes the keys of the whole batch before it writes a row. OK is also the answer when a taken key
// stops it, so callers cannot read OK as proof that rows were written.
Status sDevice::BatchRegisterDevice(const Context& ctx,
                                    const model::BatchRegisterDeviceInput& in) {
  for (const auto& [uid, kind] : in.Devices) {
    ASSIGN_OR_RETURN(bool taken,
                     cache_->SetIfNotExist(ctx, RegisterKey(uid), kRegistering,
                                           kRegisterLockExpiry));
    // Someone else registers this uid: the whole batch is left to them and
    // the keys taken so far expire.
    if (!taken) return OkStatus();
  }
  RETURN_IF_ERROR(rdbms_->BatchRegisterDevice(ctx, in.Devices));
  for (const auto& [uid, kind] : in.Devices) {
    RETURN_IF_ERROR(
        cache_->Set(ctx, RegisterKey(uid), kRegistered, cache::Duration(0)));
    if (kind != DeviceType::kSoftGateway) {
      (void)AssignNumber(ctx, {kind, uid, 0});
    }
  }
  return OkStatus();
}

// Gives a device the next number of its kind. A number already stored is returned as it is, and an
// unknown uid yields 0; neither moves the counter.
Result<model::AssignNumberOutput> sDevice::AssignNumber(
    const Context& ctx, const model::AssignNumberInput& in) {
  ASSIGN_OR_RETURN(std::optional<model::Device> row,
                   rdbms_->LoadDevice(ctx, in.Uid, Cols({kDev.Number})));
  if (!row) return model::AssignNumberOutput{};
  if (row->Number != 0) return model::AssignNumberOutput{row->Number};
  // Every device is in the empty number group.
  const std::string group;
  const std::string key = NumberKey(in.DeviceType, group);
  ASSIGN_OR_RETURN(std::optional<Var> last, cache_->Get(ctx, key));
  // The counter is missing, for example after the cache was emptied, so it starts from the highest
  // stored number: with 7 in the table the increment below gives 8.
  if (!last) {
    ASSIGN_OR_RETURN(int64_t max,
                     rdbms_->LoadMaxDeviceNumber(ctx, group, in.DeviceType));
    // Set only if absent: another caller may have seeded 7 and already taken 8. Writing 7 again
    // would hand out 8 twice; as it is, this caller gets 9.
    RETURN_IF_ERROR(cache_->SetIfNotExist(ctx, key, max, cache::Duration(0)));
  }
  ASSIGN_OR_RETURN(int64_t number, cache_->Incr(ctx, key));
  // A failed write is numbered again by the next call.
  rdbms::DeviceUpdate update;
  update.Number = number;
  (void)rdbms_->UpdateDevice(ctx, in.Uid, update);
  return model::AssignNumberOutput{number};
}

// Replaces name and user data together, so a caller changing one must pass the other as well: null
// user data is stored as the JSON text null, not skipped.
Status sDevice::Update(const Context& ctx, const model::UpdateInput& in) {
  std::string user_data = "null";
  if (!in.UserData.is_null()) {
    ASSIGN_OR_RETURN(user_data, utils::EncodeStandard(in.UserData));
  }
  rdbms::DeviceUpdate update;
  update.Name = in.Name;
  update.UserData = std::move(user_data);
  // The row is written before the cached name is removed. The other way round, a reader in between
  // could cache the old name again, and for a numbered device that entry has no expiry.
  RETURN_IF_ERROR(rdbms_->UpdateDevice(ctx, in.Uid, update));
  (void)cache_->Remove(ctx, {NameKey(in.Uid)});
  return OkStatus();
}

Status sDevice::UpdateOnline(const Context& ctx,
                             const model::UpdateOnlineInput& in) {
  int64_t time = in.OnlineTime;
  if (in.Online) {
    // Readers count a row as online only when its online time is later than
    // the server's start second, so that flags left by an earlier run are
    // stale. A device that comes online within that very second is current:
    // it is stamped with the next second, or it would read as offline until
    // it went offline and came back. Without a start time the time stays.
    Result<system::LoadStartTimeOutput> start =
        service::Status().LoadStartTime(ctx);
    if (start && start->time > 0) time = std::max(time, start->time + 1);
  }
  ASSIGN_OR_RETURN_AS(bool changed,
                      rdbms_->UpdateDeviceOnline(ctx, in.Uid, in.Online, time),
                      Code::kInternalError);
  if (!changed && in.Online) return Error(Code::kUnknown, kUpdateOnlineFailed);
  return OkStatus();
}

// Does the work of UpdateOnline for many rows with one write. The result holds one status per
// input row, in input order.
std::vector<Status> sDevice::UpdateOnlineBatch(
    const Context& ctx, const std::vector<model::UpdateOnlineInput>& rows) {
  // A device registered on the road just now gets its row first.
  registrar_->WriteWaiting();
  // The start second, as UpdateOnline reads it, once for the batch.
  int64_t start_time = 0;
  // Looked up at most once, and not at all when no row comes online. A failed lookup leaves 0,
  // which keeps the given times.
  for (const auto& r : rows) {
    if (!r.Online) continue;
    Result<system::LoadStartTimeOutput> start =
        service::Status().LoadStartTime(ctx);
    if (start) start_time = start->time;
    break;
  }
  std::vector<rdbms::Rdbms::OnlineState> states;
  states.reserve(rows.size());
  for (const auto& r : rows) {
    int64_t time = r.OnlineTime;
    if (r.Online && start_time > 0) time = std::max(time, start_time + 1);
    states.push_back({r.Uid, r.Online, time});
  }
  Result<std::vector<bool>> changed =
      rdbms_->UpdateDeviceOnlineMany(ctx, states);
  std::vector<Status> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!changed) {
      out.push_back(InternalError(changed.error()));
    } else if (!(*changed)[i] && rows[i].Online) {
      out.push_back(Error(Code::kUnknown, kUpdateOnlineFailed));
    } else {
      out.push_back(OkStatus());
    }
  }
  return out;
}

// Fills out instead of returning a value, so that an error can travel with the parts already read.
Status sDevice::Load(const Context& ctx, const model::LoadInput& in,
                     model::LoadOutput& out) {
  out = {};
  ASSIGN_OR_RETURN(std::optional<model::Device> row,
                   rdbms_->LoadDevice(ctx, in.Uid));
  if (!row) return OkStatus();
  // Read before the record is placed in out: without a start time the online flag cannot be
  // judged, so no record is given.
  ASSIGN_OR_RETURN(system::LoadStartTimeOutput start,
                   service::Status().LoadStartTime(ctx));
  model::Device& d = out.Record.emplace(std::move(*row));
  Present(d);
  // An online flag from before this run is stale. With start 1000, a row online since 999 or 1000
  // is shown as offline since 1000; one online since 1001 is left alone.
  if (d.Online && start.time >= d.OnlineTime) {
    d.Online = false;
    d.OnlineTime = start.time;
  }
  // Each part is attached as it is read: a failing part leaves the record
  // with the parts before it.
  ASSIGN_OR_RETURN(model::LoadSomeStatusOutput status,
                   LoadSomeStatus(ctx, {in.Uid, {}}));
  d.Status = std::move(status.Records);
  ASSIGN_OR_RETURN(model::LoadDeviceSomeShadowsOutput shadows,
                   LoadSomeShadows(ctx, {in.Uid, {}}));
  d.Shadows = std::move(shadows.Records);
  ASSIGN_OR_RETURN(model::LoadDeviceSomeParamsOutput params,
                   LoadSomeParams(ctx, {in.Uid, {}}));
  d.Params = std::move(params.Records);
  return OkStatus();
}

// Serves a record from the cache for up to ten seconds. Online and power are given as stored,
// without the corrections Load makes; the name is built.
Result<model::LoadCacheDataOutput> sDevice::LoadCacheData(
    const Context& ctx, const model::LoadCacheDataInput& in) {
  const std::string key = DataKey(in.Uid);
  ASSIGN_OR_RETURN(std::optional<Var> cached, cache_->Get(ctx, key));
  if (cached && cached->json().is_object()) {
    return model::LoadCacheDataOutput{cached->json().get<model::Device>()};
  }
  ASSIGN_OR_RETURN(std::optional<model::Device> row,
                   rdbms_->LoadDevice(ctx, in.Uid));
  if (!row) return model::LoadCacheDataOutput{};
  row->Name = utility::BuildDeviceName(row->Model.Type, row->Name, row->Number);
  (void)cache_->Set(ctx, key, Json(*row), kDataExpiry);
  return model::LoadCacheDataOutput{std::move(row)};
}

// Keeps the model in memory without an expiry: a kind changed in the table is not seen until
// DeleteDevice drops the entry. An unknown uid is not stored.
Result<model::LoadDeviceModelOutput> sDevice::LoadDeviceModel(
    const Context& ctx, const model::LoadDeviceModelInput& in) {
  if (auto [m, found] = model_cache_.Load(in.Uid); found) {
    return model::LoadDeviceModelOutput{m};
  }
  ASSIGN_OR_RETURN(
      std::optional<model::Device> row,
      rdbms_->LoadDevice(ctx, in.Uid,
                         Cols({kDev.Type, kDev.Protocol, kDev.Product})));
  if (!row) return model::LoadDeviceModelOutput{};
  model_cache_.Store(in.Uid, row->Model);
  return model::LoadDeviceModelOutput{row->Model};
}

Result<model::LoadDeviceProductOutput> sDevice::LoadDeviceProduct(
    const Context& ctx, const model::LoadDeviceProductInput& in) {
  if (auto [p, found] = product_cache_.Load(in.Uid); found) {
    return model::LoadDeviceProductOutput{p};
  }
  ASSIGN_OR_RETURN(std::optional<model::Device> row,
                   rdbms_->LoadDevice(ctx, in.Uid, Cols({kDev.Product})));
  if (!row || row->Product.empty()) return model::LoadDeviceProductOutput{};
  product_cache_.Store(in.Uid, row->Product);
  return model::LoadDeviceProductOutput{row->Product};
}

// A reported status wins over the kind. Beacons are indirect by kind, yet one whose cached status
// says directNodeType true is answered as direct.
Result<model::LoadDeviceNodeTypeOutput> sDevice::LoadDeviceNodeType(
    const Context& ctx, const model::LoadDeviceNodeTypeInput& in) {
  Result<model::LoadCacheSomeStatusOutput> direct =
      LoadCacheSomeStatus(ctx, {in.Uid, kDirectNodeTypeSource, {}});
  if (direct && direct->Record.is_object()) {
    auto it = direct->Record.find("directNodeType");
    // The type is checked first because reading a bool from another JSON type throws. False does
    // not mean indirect; it leaves the answer to the kind.
    if (it != direct->Record.end() && it->is_boolean() && it->get<bool>()) {
      return model::LoadDeviceNodeTypeOutput{NodeType::kDirect};
    }
  }
  // A lookup error counts as a device of no kind.
  Result<model::LoadDeviceModelOutput> m = LoadDeviceModel(ctx, {in.Uid});
  const DeviceType kind = m ? m->DeviceModel.Type : DeviceType::kNone;
  switch (kind) {
    case DeviceType::kGateway:
      return model::LoadDeviceNodeTypeOutput{NodeType::kDirect};
    case DeviceType::kBeacon:
    case DeviceType::kBeaconTag:
      return model::LoadDeviceNodeTypeOutput{NodeType::kIndirect};
    case DeviceType::kAnchor:
    case DeviceType::kTag:
    case DeviceType::kSoftGateway:
    case DeviceType::kLocationEngine:
      return model::LoadDeviceNodeTypeOutput{NodeType::kDirect};
    default:
      return model::LoadDeviceNodeTypeOutput{NodeType::kNone};
  }
}

Result<model::LoadDeviceNameAndUserDataOutput>
sDevice::LoadDeviceNameAndUserData(
    const Context& ctx, const model::LoadDeviceNameAndUserDataInput& in) {
  const std::string key = NameKey(in.Uid);
  if (Result<std::optional<Var>> cached = cache_->Get(ctx, key);
      cached && *cached) {
    // Read for every position: the store's copy is taken apart, not copied.
    return model::TakeDeviceNameAndUserData(std::move((*cached)->json()));
  }
  ASSIGN_OR_RETURN(std::optional<model::Device> row,
                   rdbms_->LoadDevice(ctx, in.Uid,
                                      Cols({kDev.Type, kDev.Number, kDev.Name,
                                            kDev.UserData})));
  model::DeviceNameAndUserData out;
  // A number makes the name final until Update removes the key, hence the entry without expiry.
  // Below 1, name and user data stay empty even if the row holds some.
  if (row && row->Number > 0) {
    out.Name =
        utility::BuildDeviceName(row->Model.Type, row->Name, row->Number);
    out.UserData = std::move(row->UserData);
    (void)cache_->Set(ctx, key, Json(out), cache::Duration(0));
    return out;
  }
  // Not numbered yet (or not stored): looked up again after a short, spread
  // expiry rather than on every position.
  (void)cache_->Set(ctx, key, Json(out), RandomNameExpiry());
  return out;
}

Status sDevice::DeleteDevice(const Context& ctx,
                             const model::DeleteDeviceInput& in) {
  // Search is used for its online rule: a flag left from an earlier run reads as offline and does
  // not block the delete.
  model::SearchDevicesInput search;
  search.Uids = {in.Uid};
  ASSIGN_OR_RETURN(model::SearchDevicesOutput found, Search(ctx, search));
  auto it =
      std::find_if(found.Records.begin(), found.Records.end(),
                   [&](const model::Device& d) { return d.Uid == in.Uid; });
  if (it == found.Records.end()) return OkStatus();
  if (it->Online) return Error(Code::kInvalidOperation, kDeleteOnlineDevice);
  model_cache_.Delete(in.Uid);
  // With the key left at 2, RegisterDevice would accept later packets of this uid without writing
  // a row again.
  RETURN_IF_ERROR_AS(cache_->Remove(ctx, {RegisterKey(in.Uid)}),
                     Code::kInternalError);
  // A status round waiting or being written would bring the rows back.
  status_->writer().Forget(in.Uid);
  RETURN_IF_ERROR_AS(rdbms_->DeleteDevices(ctx, {in.Uid}),
                     Code::kInternalError);
  // Called last, so listeners hear of a device only after its delete has succeeded.
  callbacks_.ProcessDeviceDeleted(ctx, in.Uid);
  return OkStatus();
}

Result<model::SearchDevicesOutput> sDevice::Search(
    const Context& ctx, const model::SearchDevicesInput& in) {
  ASSIGN_OR_RETURN(model::SearchDevicesOutput out,
                   rdbms_->SearchDevice(ctx, {}, in));
  for (model::Device& d : out.Records) Present(d);
  return out;
}

// Builds names but leaves the online flag as stored, unlike Search and Load.
Result<model::QueryOutput> sDevice::Query(const Context& ctx,
                                          const model::QueryInput& in) {
  ASSIGN_OR_RETURN(std::vector<model::Device> rows,
                   rdbms_->QueryDevice(ctx, in.Uids));
  for (model::Device& d : rows) {
    d.Name = utility::BuildDeviceName(d.Model.Type, d.Name, d.Number);
  }
  return model::QueryOutput{std::move(rows)};
}

// Counts devices per kind and in total in one pass over the rows. MustUpgrade is set when an
// online device runs firmware below the minimum of its kind.
Result<model::StatisticDevicesOutput> sDevice::Statistic(
    const Context& ctx, const model::StatisticInput&) {
  ASSIGN_OR_RETURN_AS(
      std::vector<model::Device> rows,
      rdbms_->QueryDevice(ctx, {},
                          Cols({kDev.Uid, kDev.Online, kDev.OnlineTime,
                                kDev.Version, kDev.Type})),
      Code::kInternalError);
  ASSIGN_OR_RETURN(system::LoadStartTimeOutput start,
                   service::Status().LoadStartTime(ctx));
  const std::map<DeviceType, uint32_t> thresholds = {
      {DeviceType::kAnchor, utils::ToIntVersion(kAnchorMinVersion)}};

  model::StatisticDevicesOutput out;
  for (const model::Device& d : rows) {
    const bool online = d.Online && d.OnlineTime > start.time;
    auto it = std::find_if(out.Statistics.begin(), out.Statistics.end(),
                           [&](const model::DeviceTypeStatistic& s) {
                             return s.Type == d.Model.Type;
                           });
    if (it == out.Statistics.end()) {
      out.Statistics.push_back({d.Model.Type, 0, 0});
      // push_back may move the elements, so the iterator is taken anew.
      it = out.Statistics.end() - 1;
    }
    ++it->TotalCount;
    ++out.TotalCount;
    if (!online) continue;
    ++it->OnlineCount;
    ++out.OnlineCount;
    auto threshold = thresholds.find(d.Model.Type);
    if (!d.Version.empty() && threshold != thresholds.end() &&
        utils::ToIntVersion(d.Version) < threshold->second) {
      out.MustUpgrade = true;
    }
  }
  std::stable_sort(
      out.Statistics.begin(), out.Statistics.end(),
      [](const auto& a, const auto& b) { return a.Type < b.Type; });
  return out;
}

}  // namespace vek::iot::device
