// Device rows: registration, the uid case mode, the online rule, the search
// and the delete cascade.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "common/db/like.h"
#include "common/utils/json/parse.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/service/services.h"
#include "utility/device/name.h"
#include "utility/device/uid.h"

namespace vek::iot::rdbms {

using dao::Cond;

namespace {

constexpr dao::DeviceColumns kDev;

// Anchors and tags are the kinds whose rows carry a decimal uid; both registration paths ask here
// whether to compute one.
bool HasDecimalUid(int64_t kind) {
  return kind == static_cast<int64_t>(DeviceType::kAnchor) ||
         kind == static_cast<int64_t>(DeviceType::kTag);
}

// The number that the uid stands for, as decimal text. It is stored in its own column so that
// QueryCond can match a search text against its last digits.
std::string DecimalUid(const std::string& uid) {
  return std::to_string(utility::ParseUid(uid));
}

// ASCII case of a uid: +1 upper (a letter, none lower), -1 lower (a lower
// letter), 0 no letters.
int UidCase(const std::string& uid) {
  // One lower letter settles the answer at once, so "aB" gives -1, "A1" gives 1 and "1122" gives
  // 0. The characters are taken as unsigned because the cctype functions are undefined for
  // negative values.
  bool upper = false;
  for (unsigned char c : uid) {
    if (std::islower(c)) return -1;
    if (std::isupper(c)) upper = true;
  }
  return upper ? 1 : 0;
}

// Even-length hexadecimal of at least two bytes.
bool UidLike(const std::string& q) {
  // "12" is a single byte and therefore searched as a name, while "1234" counts as the start of a
  // uid.
  if (q.size() < 4 || q.size() % 2 != 0) return false;
  return std::all_of(q.begin(), q.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The condition of the text query and the uid list; nullopt when it rules
// out every row.
std::optional<Cond> QueryCond(const std::string& q,
                              const std::vector<std::string>& uids) {
  if (q.empty()) {
    if (uids.empty()) return Cond();
    return Cond::In(kDev.Uid, uids);
  }
  Cond name_prefix = Cond::Like(kDev.Name, db::LikePrefix(q));
  // Uid-like text has two meanings. Without a list, "1234" finds uids that start with it, decimal
  // uids that end with it and names that start with it. With a list, the text must be exactly one
  // of the listed uids.
  if (UidLike(q)) {
    if (uids.empty()) {
      return Cond::Like(kDev.Uid, db::LikePrefix(q))
          .Or(Cond::Like(kDev.DecimalUid, db::LikeSuffix(q)))
          .Or(name_prefix);
    }
    // Text outside the list can match no row, and nullopt lets SearchDevice answer without a
    // statement.
    if (std::find(uids.begin(), uids.end(), q) == uids.end()) {
      return std::nullopt;
    }
    return Cond::Eq(kDev.Uid, q);
  }
  // Text such as "A12" is also a device name: it finds anchors numbered 12 besides names that
  // start with "A12". When no kind is recognised, the name prefix alone decides.
  auto [kind, number] = utility::ParseDeviceName(q);
  Cond c = name_prefix;
  if (kind != DeviceType::kNone) {
    c = Cond::Eq(kDev.Type, static_cast<int64_t>(kind))
            .And(Cond::Eq(kDev.Number, number))
            .Or(name_prefix);
  }
  // Joined last so that the list narrows the whole alternative, the name matches as well as the
  // kind and number matches.
  if (!uids.empty()) c = c.And(Cond::In(kDev.Uid, uids));
  return c;
}

// Online only while the stored flag is set and newer than the start.
Cond OnlineCond(int64_t start) {
  // The comparison is strict: with a start of 1000, a row stored at 1000 is offline and one at
  // 2000 is online.
  return Cond::IsTrue(kDev.Online).And(Cond::Gt(kDev.OnlineTime, start));
}

// The same rule as OnlineCond, applied to a row already read. A device that fails it reports the
// start as its online time, whatever time was stored, even a later one whose flag is off.
void ApplyOnlineRule(model::Device& d, int64_t start) {
  if (d.Online && d.OnlineTime > start) return;
  d.Online = false;
  d.OnlineTime = start;
}

// Empty or malformed text becomes a default Json instead of an error, so one bad document does not
// fail the read of its device.
Json DecodeDocument(const std::string& text) {
  if (text.empty()) return Json();
  Result<Json> j = utils::ParseJson(text);
  return j ? std::move(*j) : Json();
}

}  // namespace

// The status service is looked up on each call of the returned function, not when the function is
// made, so a service replaced in between is respected.
StartTimeFn RegistryStartTime() {
  return [](const Context& ctx) -> Result<int64_t> {
    ASSIGN_OR_RETURN(system::LoadStartTimeOutput out,
                     service::Status().LoadStartTime(ctx));
    return out.time;
  };
}

// Copies the stored values as they are, online flag and time included. Callers that need the
// online rule apply it afterwards, as SearchDevice does.
model::Device ToDevice(const ddl::Device& row) {
  model::Device d;
  d.Uid = row.uid;
  d.DecimalUid = row.decimal_uid;
  d.Name = row.name;
  d.Model = {static_cast<DeviceType>(row.type), row.protocol};
  d.Online = row.online;
  d.OnlineTime = row.online_time;
  d.Sid = row.sid;
  d.SidGroup = row.sid_group;
  d.ManufactureDate = row.manufacture_date;
  d.Number = row.number;
  d.NumberGroup = row.number_group;
  d.Series = row.series;
  d.Version = row.version;
  d.Power = row.power;
  d.Product = row.product;
  d.ExtentProduct = row.extent_product;
  d.NeedRestart = row.need_restart;
  d.UserData = DecodeDocument(row.user_data);
  return d;
}

Rdbms::Rdbms(std::shared_ptr<Daos> daos, StartTimeFn start_time,
             const Clock& clock)
    : daos_(std::move(daos)),
      start_time_(std::move(start_time)),
      clock_(clock) {}

// Answers from memory without a statement. A miss does not mean that the table lacks the row,
// because RegisterDevice adds nothing to this map.
std::optional<KnownDevice> Rdbms::Known(const std::string& uid) const {
  auto [row, ok] = known_.Load(uid);
  if (!ok) return std::nullopt;
  return row;
}

// Reads every device once to fill the known map and to settle the uid case mode. Only upper-case
// uids switch the upper-case mode on; a mixture keeps lower case and deletes the upper-case
// devices; with no upper-case uid the mode is left alone. A failed read is returned to the caller.
Status Rdbms::InitRegisterDevice(const Context& ctx) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      daos_->device.Ctx(ctx)
          .Fields({std::string(kDev.Uid), std::string(kDev.Type),
                   std::string(kDev.Protocol), std::string(kDev.DecimalUid)})
          .All());
  std::vector<std::string> upper;
  bool lower = false;
  for (const ddl::Device& d : dao::ReadAll(rows, dao::ReadDevice)) {
    // Soft gateways and location engines have no say in the case mode: a stored "GATEWAY" neither
    // switches it nor gets deleted for its capitals.
    if (d.type != static_cast<int64_t>(DeviceType::kSoftGateway) &&
        d.type != static_cast<int64_t>(DeviceType::kLocationEngine)) {
      int c = UidCase(d.uid);
      if (c > 0) upper.push_back(d.uid);
      if (c < 0) lower = true;
    }
    // Upper-case devices go in here too; if they are deleted below, DeleteDevices takes them out
    // again.
    known_.Store(d.uid, {d.uid, d.type, d.protocol, d.decimal_uid});
  }
  if (upper.empty()) return OkStatus();
  if (!lower) {
    utility::EnableUidUpperCase();
    return OkStatus();
  }
  for (const auto& uid : upper) {
    spdlog::warn(
        "delete device {}: upper-case uid in a lower-case installation", uid);
  }
  spdlog::warn("deleting {} devices with upper-case uids", upper.size());
  // A failed delete is only logged and start-up goes on. The delete is one transaction, so the
  // devices then remain whole, in the table and in the known map.
  if (Status s = DeleteDevices(ctx, upper); !s) {
    spdlog::warn("delete of upper-case devices failed: {}",
                 s.error().ToString());
  }
  return OkStatus();
}

// Writes a device unless the known map already shows the same kind and protocol. An anchor or tag
// known without a decimal uid is written all the same, which fills the gap. The map is not
// refreshed here, so a uid missing from it is written on every call.
Status Rdbms::RegisterDevice(const Context& ctx, DeviceType kind,
                             const std::string& protocol,
                             const std::string& uid) {
  const int64_t type = static_cast<int64_t>(kind);
  if (auto known = Known(uid);
      known && known->type == type && known->protocol == protocol &&
      (!HasDecimalUid(type) || !known->decimal_uid.empty())) {
    return OkStatus();
  }
  db::Fields fields = {{std::string(kDev.Uid), uid},
                       {std::string(kDev.Type), type},
                       {std::string(kDev.Protocol), protocol}};
  // The columns overwritten when the uid already exists. Name, number and the rest of a stored row
  // stay as they are.
  std::vector<std::string> update = {std::string(kDev.Type),
                                     std::string(kDev.Protocol)};
  // The decimal uid has to enter both lists: `fields` serves a new row, `update` an existing one.
  if (HasDecimalUid(type)) {
    fields.emplace_back(std::string(kDev.DecimalUid), DecimalUid(uid));
    update.emplace_back(kDev.DecimalUid);
  }
  RETURN_IF_ERROR(
      daos_->device.Ctx(ctx).Upsert(fields, {std::string(kDev.Uid)}, update));
  return OkStatus();
}

// Adds the devices not stored yet and leaves stored ones untouched, even when the kind given here
// differs. No protocol is written, so a new row gets the column's default.
Status Rdbms::BatchRegisterDevice(
    const Context& ctx, const std::map<std::string, DeviceType>& devices) {
  std::vector<db::Fields> rows;
  rows.reserve(devices.size());
  for (const auto& [uid, kind] : devices) {
    const int64_t type = static_cast<int64_t>(kind);
    // Every row names the same columns: other kinds take the column's
    // default "" explicitly.
    rows.push_back({{std::string(kDev.Uid), uid},
                    {std::string(kDev.Type), type},
                    {std::string(kDev.DecimalUid),
                     HasDecimalUid(type) ? DecimalUid(uid) : std::string()}});
  }
  RETURN_IF_ERROR(daos_->device.Ctx(ctx).InsertIgnoreMany(rows));
  return OkStatus();
}

// Writes just the fields that are present in `u`. A present empty string or zero is a value and is
// written; an absent field keeps what is stored. The number of rows hit is not passed on, so a uid
// without a row is not reported.
Status Rdbms::UpdateDevice(const Context& ctx, const std::string& uid,
                           const DeviceUpdate& u) {
  db::Fields f;
  auto put = [&f](dao::Col col, const auto& v) {
    if (v) f.emplace_back(std::string(col), db::Value(*v));
  };
  // Flags are stored as the integers 0 and 1, hence a helper of their own.
  auto put_bool = [&f](dao::Col col, const std::optional<bool>& v) {
    if (v) f.emplace_back(std::string(col), int64_t{*v ? 1 : 0});
  };
  put(kDev.Name, u.Name);
  put_bool(kDev.Online, u.Online);
  put(kDev.OnlineTime, u.OnlineTime);
  put(kDev.Number, u.Number);
  put(kDev.Sid, u.Sid);
  put(kDev.SidGroup, u.SidGroup);
  put(kDev.NumberGroup, u.NumberGroup);
  put(kDev.Series, u.Series);
  put(kDev.Product, u.Product);
  put(kDev.Version, u.Version);
  put(kDev.Power, u.Power);
  put(kDev.ManufactureDate, u.ManufactureDate);
  put_bool(kDev.NeedRestart, u.NeedRestart);
  put(kDev.UserData, u.UserData);
  put(kDev.ExtentProduct, u.ExtentProduct);
  RETURN_IF_ERROR(
      daos_->device.Ctx(ctx).Where(Cond::Eq(kDev.Uid, uid)).Update(f));
  return OkStatus();
}

// Sets the flag and its time together. An offline report counts only if it is newer than the
// stored time: against 2000, reports of 1500 and 2000 change nothing and 2500 does. This keeps a
// late offline report from undoing a newer online one. An online report is written without that
// test.
Result<bool> Rdbms::UpdateDeviceOnline(const Context& ctx,
                                       const std::string& uid, bool online,
                                       int64_t online_time) {
  Cond where = Cond::Eq(kDev.Uid, uid);
  if (!online) where = where.And(Cond::Lt(kDev.OnlineTime, online_time));
  ASSIGN_OR_RETURN(int64_t changed,
                   daos_->device.Ctx(ctx).Where(where).Update(
                       {{std::string(kDev.Online), int64_t{online ? 1 : 0}},
                        {std::string(kDev.OnlineTime), online_time}}));
  // False covers two cases: no such uid, or an offline report that was not newer.
  return changed > 0;
}

// `fn` must hand the context it receives to its database calls, as DeleteDevices does with `tx`,
// for them to belong to the transaction.
Status Rdbms::Transaction(const Context& ctx,
                          const std::function<Status(const Context&)>& fn) {
  return daos_->device.conn().Transaction(ctx, fn);
}

// Applies the rows in the given order within one transaction; element i of the result answers row
// i. A row that matches nothing yields false and the batch goes on, whereas an error ends it and
// no vector is returned.
Result<std::vector<bool>> Rdbms::UpdateDeviceOnlineMany(
    const Context& ctx, const std::vector<OnlineState>& rows) {
  std::vector<bool> matched;
  matched.reserve(rows.size());
  RETURN_IF_ERROR(
      daos_->device.conn().Transaction(ctx, [&](const Context& tx) -> Status {
        for (const OnlineState& r : rows) {
          ASSIGN_OR_RETURN(
              bool m, UpdateDeviceOnline(tx, r.uid, r.online, r.online_time));
          matched.push_back(m);
        }
        return OkStatus();
      }));
  return matched;
}

// Two levels of result: an error when the read fails, and an empty optional when the uid has no
// row. The stored online values are returned without the online rule.
Result<std::optional<model::Device>> Rdbms::LoadDevice(
    const Context& ctx, const std::string& uid,
    const std::vector<std::string>& fields) {
  ASSIGN_OR_RETURN(db::Rows rows, daos_->device.Ctx(ctx)
                                      .Fields(fields)
                                      .Where(Cond::Eq(kDev.Uid, uid))
                                      .All());
  if (rows.rows.empty()) return std::optional<model::Device>();
  return std::optional<model::Device>(ToDevice(dao::ReadDevice(rows, 0)));
}

// Uids without a row are simply absent from the result. No order is asked of the database, so
// callers should match records by uid and not by position.
Result<std::vector<model::Device>> Rdbms::QueryDevice(
    const Context& ctx, const std::vector<std::string>& uids,
    const std::vector<std::string>& fields) {
  dao::Query q = daos_->device.Ctx(ctx).Fields(fields);
  // No uids reads every device.
  if (!uids.empty()) q = q.Where(Cond::In(kDev.Uid, uids));
  ASSIGN_OR_RETURN(db::Rows rows, q.All());
  std::vector<model::Device> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    out.push_back(ToDevice(dao::ReadDevice(rows, i)));
  }
  return out;
}

// Joins all filters into one condition and returns the matching page with the total over all
// pages. Unset filters (kNone, zero, empty, false for NeedRestart) add nothing to the condition.
Result<model::SearchDevicesOutput> Rdbms::SearchDevice(
    const Context& ctx, const std::vector<std::string>& fields,
    const model::SearchDevicesInput& in) {
  model::SearchDevicesOutput out;
  std::optional<Cond> query = QueryCond(in.Query, in.Uids);
  if (!query) return out;
  Cond where = *query;
  if (in.Kind != DeviceType::kNone) {
    where = where.And(Cond::Eq(kDev.Type, static_cast<int64_t>(in.Kind)));
  }
  // A number has meaning only within its group, so the group is compared even when it is empty:
  // number 12 with no group skips a device numbered 12 in "g1".
  if (in.Number > 0) {
    where = where.And(Cond::Eq(kDev.NumberGroup, in.NumberGroup))
                .And(Cond::Eq(kDev.Number, in.Number));
  }
  if (!in.NotVersion.empty()) {
    where = where.And(Cond::Ne(kDev.Version, in.NotVersion));
  }
  if (in.NeedRestart) where = where.And(Cond::IsTrue(kDev.NeedRestart));
  // Read once and used for both the filter and the returned rows, so that the two cannot disagree
  // about who is online.
  ASSIGN_OR_RETURN(int64_t start, start_time_(ctx));
  // Three states: unset takes every device, and false is the exact opposite of true, so it
  // includes devices whose flag is set but whose time is too old.
  if (in.Online) {
    where = where.And(*in.Online ? OnlineCond(start) : OnlineCond(start).Not());
  }
  dao::Query q = daos_->device.Ctx(ctx).Fields(fields).Where(where);
  // A page size of zero returns every match. With 50 matches, size 20 and page 3, the page starts
  // at 40 and holds 10 records while the total stays 50.
  if (in.page_size > 0) q = q.Page(in.Limit(), in.Start());
  ASSIGN_OR_RETURN(db::PageRows page, q.AllAndCount());
  out.total = page.total;
  out.Records.reserve(page.rows.rows.size());
  for (size_t i = 0; i < page.rows.rows.size(); ++i) {
    model::Device d = ToDevice(dao::ReadDevice(page.rows, i));
    ApplyOnlineRule(d, start);
    out.Records.push_back(std::move(d));
  }
  return out;
}

// Removes the devices and all that hangs on them in one transaction: status, shadow, parameters
// and links. Either everything goes or nothing does.
Status Rdbms::DeleteDevices(const Context& ctx,
                            const std::vector<std::string>& uids) {
  if (uids.empty()) return OkStatus();
  constexpr dao::DeviceStatusColumns kStatus;
  constexpr dao::DeviceShadowColumns kShadow;
  constexpr dao::DeviceParamColumns kParam;
  constexpr dao::DeviceLinkColumns kLink;
  RETURN_IF_ERROR(
      daos_->device.conn().Transaction(ctx, [&](const Context& tx) -> Status {
        RETURN_IF_ERROR(
            daos_->device.Ctx(tx).Where(Cond::In(kDev.Uid, uids)).Delete());
        RETURN_IF_ERROR(
            daos_->status.Ctx(tx).Where(Cond::In(kStatus.Uid, uids)).Delete());
        RETURN_IF_ERROR(
            daos_->shadow.Ctx(tx).Where(Cond::In(kShadow.Uid, uids)).Delete());
        RETURN_IF_ERROR(
            daos_->param.Ctx(tx).Where(Cond::In(kParam.Uid, uids)).Delete());
        // A link can name the device on either side; testing one side alone would leave links to a
        // device that is gone.
        RETURN_IF_ERROR(daos_->link.Ctx(tx)
                            .Where(Cond::In(kLink.FromUid, uids)
                                       .Or(Cond::In(kLink.ToUid, uids)))
                            .Delete());
        return OkStatus();
      }));
  // Comes after the transaction has succeeded. On failure the function has already returned, so
  // the known map still agrees with the table.
  for (const auto& uid : uids) known_.Delete(uid);
  return OkStatus();
}

// Finds online devices of one kind and series that do not run `not_version`; an empty version
// drops that last test. Four columns are read, so other members such as Number keep their defaults
// and must not be relied on.
Result<std::vector<model::Device>> Rdbms::QueryUpgradeDevice(
    const Context& ctx, DeviceType kind, const std::string& series,
    const std::string& not_version) {
  ASSIGN_OR_RETURN(int64_t start, start_time_(ctx));
  Cond where = Cond::Eq(kDev.Type, static_cast<int64_t>(kind))
                   .And(Cond::Eq(kDev.Series, series))
                   .And(OnlineCond(start));
  if (!not_version.empty()) {
    where = where.And(Cond::Ne(kDev.Version, not_version));
  }
  ASSIGN_OR_RETURN(
      db::Rows rows,
      daos_->device.Ctx(ctx)
          .Fields({std::string(kDev.Uid), std::string(kDev.Version),
                   std::string(kDev.Type), std::string(kDev.Protocol)})
          .Where(where)
          .All());
  std::vector<model::Device> out;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    out.push_back(ToDevice(dao::ReadDevice(rows, i)));
  }
  return out;
}

// The highest number within one group and kind, or 0 when no row matches. Kinds are numbered
// apart: a tag with number 20 does not raise the result for anchors.
Result<int64_t> Rdbms::LoadMaxDeviceNumber(const Context& ctx,
                                           const std::string& number_group,
                                           DeviceType kind) {
  return daos_->device.Ctx(ctx)
      .Where(Cond::Eq(kDev.NumberGroup, number_group)
                 .And(Cond::Eq(kDev.Type, static_cast<int64_t>(kind))))
      .Max(kDev.Number);
}

// An empty `sids` finds nothing, unlike QueryDevice, where an empty list means every device. The
// raw rows are returned, so user data stays undecoded text.
Result<std::vector<ddl::Device>> Rdbms::QueryDeviceBySid(
    const Context& ctx, const std::string& sid_group, DeviceType kind,
    const std::vector<int64_t>& sids, const std::vector<std::string>& fields) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      daos_->device.Ctx(ctx)
          .Fields(fields)
          .Where(Cond::Eq(kDev.SidGroup, sid_group)
                     .And(Cond::Eq(kDev.Type, static_cast<int64_t>(kind)))
                     .And(Cond::In(kDev.Sid, std::vector<db::Value>(
                                                 sids.begin(), sids.end()))))
          .All());
  return dao::ReadAll(rows, dao::ReadDevice);
}

}  // namespace vek::iot::rdbms
