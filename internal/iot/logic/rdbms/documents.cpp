// Parameter, shadow and status rows.
#include "common/utils/json/encode.h"
#include "common/utils/json/json.h"
#include "common/utils/json/parse.h"
#include "internal/iot/logic/rdbms/rdbms.h"

namespace vek::iot::rdbms {

using dao::Cond;

namespace {

constexpr dao::DeviceParamColumns kParam;
constexpr dao::DeviceShadowColumns kShadow;
constexpr dao::DeviceStatusColumns kStatus;

// Conditions and OrderBy take a column as it is, while row fields, key lists and update lists are
// built from strings, hence this copy.
std::string S(dao::Col c) { return std::string(c); }

// A document without content: null, or an object or list without members.
bool NoMembers(const Json& j) {
  // Scalars count as content, so 0, false and "" give false here, and so does {"a":null}, which
  // has one member.
  return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

// Parameter documents: standard encoding, an empty one as null.
Result<std::string> ParamText(const Json& j) {
  // null, {} and [] all end up as the same stored text. EncodeStandard can fail, for instance on
  // infinity, and the callers pass that error on before they write.
  if (NoMembers(j)) return std::string("null");
  return utils::EncodeStandard(j);
}

// `col` equal to the one value, in the list of several; no condition for
// none.
Cond OptionalIn(dao::Col col, const std::vector<std::string>& values) {
  // An empty list widens a query to all values of the column. The deletes below therefore return
  // early on an empty list and use Cond::In directly, so a list left empty cannot remove the rows
  // of every device.
  if (values.empty()) return Cond();
  return Cond::In(col, values);
}

// Empty text and text that does not parse both give nullopt, so callers cannot tell a missing
// document from a malformed one. The text "null" does parse and gives a present null document.
std::optional<Json> Decode(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<Json> j = utils::ParseJson(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// Text that does not decode becomes a null document instead of an error, so one such row does not
// fail a whole query and still shows its uid, source and time.
model::DeviceStatus ToStatus(const ddl::DeviceStatus& row) {
  std::optional<Json> doc = Decode(row.reported);
  return {row.uid, row.source, doc ? std::move(*doc) : Json(),
          row.reported_time};
}

}  // namespace

// ---- parameters ----

Status Rdbms::UpdateDeviceParam(const Context& ctx, const std::string& uid,
                                const std::string& name, const Json& param) {
  // Encoding comes before the database call, so a value that cannot be encoded leaves the stored
  // param as it was.
  ASSIGN_OR_RETURN(std::string text, ParamText(param));
  // The arguments are the row, the key columns that find an existing row, and the columns
  // overwritten when there is one.
  RETURN_IF_ERROR(daos_->param.Ctx(ctx).Upsert(
      {{S(kParam.Uid), uid}, {S(kParam.Name), name}, {S(kParam.Param), text}},
      {S(kParam.Uid), S(kParam.Name)}, {S(kParam.Param)}));
  return OkStatus();
}

// Encodes all rows before the one UpsertMany call, so a single document that cannot be encoded
// fails the batch with nothing written.
Status Rdbms::BatchUpdateDeviceParams(
    const Context& ctx, const std::vector<model::DeviceParam>& params) {
  if (params.empty()) return OkStatus();
  std::vector<db::Fields> rows;
  rows.reserve(params.size());
  for (const auto& p : params) {
    ASSIGN_OR_RETURN(std::string text, ParamText(p.Param));
    rows.push_back({{S(kParam.Uid), p.Uid},
                    {S(kParam.Name), p.Name},
                    {S(kParam.Param), std::move(text)}});
  }
  RETURN_IF_ERROR(daos_->param.Ctx(ctx).UpsertMany(
      rows, {S(kParam.Uid), S(kParam.Name)}, {S(kParam.Param)}));
  return OkStatus();
}

// Each list filters by itself and an empty one drops its filter: uids {"u1"} with no names gives
// all parameters of u1, and two empty lists give the whole table.
Result<std::vector<ddl::DeviceParam>> Rdbms::QueryDeviceSomeParams(
    const Context& ctx, const std::vector<std::string>& uids,
    const std::vector<std::string>& names,
    const std::vector<std::string>& fields) {
  ASSIGN_OR_RETURN(db::Rows rows, daos_->param.Ctx(ctx)
                                      .Fields(fields)
                                      .Where(OptionalIn(kParam.Uid, uids))
                                      .Where(OptionalIn(kParam.Name, names))
                                      .All());
  return dao::ReadAll(rows, dao::ReadDeviceParam);
}

// Deletes each stored pair of a given uid and a given name: {"u1"} with {"p","q"} removes u1/p and
// u1/q. Unlike in the query above, an empty list means no rows, not all rows.
Status Rdbms::DeleteDeviceSomeParams(const Context& ctx,
                                     const std::vector<std::string>& uids,
                                     const std::vector<std::string>& names) {
  if (uids.empty() || names.empty()) return OkStatus();
  RETURN_IF_ERROR(daos_->param.Ctx(ctx)
                      .Where(Cond::In(kParam.Uid, uids))
                      .Where(Cond::In(kParam.Name, names))
                      .Delete());
  return OkStatus();
}

// ---- shadows ----

Status Rdbms::UpdateDeviceReported(
    const Context& ctx, const std::vector<model::DeviceShadow>& shadows) {
  if (shadows.empty()) return OkStatus();
  std::vector<db::Fields> rows;
  rows.reserve(shadows.size());
  for (const auto& s : shadows) {
    // Canonical text gives equal documents equal bytes, with keys sorted, 2.0 written as 2 and
    // -0.0 as 0. QueryDirtyDevices compares bytes and depends on this. A null document is stored
    // as "".
    rows.push_back({{S(kShadow.Uid), s.Uid},
                    {S(kShadow.Name), s.Name},
                    {S(kShadow.Reported), utils::EncodeCanonical(s.Reported)},
                    {S(kShadow.Desired), utils::EncodeCanonical(s.Desired)},
                    {S(kShadow.ReportedTime), s.ReportedTime}});
  }
  // Desired is in the row but not in the update list, so it takes effect just for a new row. A row
  // with desired {"d":1} that is sent reported {"r":2} and desired {"d":9} ends with {"r":2} and
  // {"d":1}.
  RETURN_IF_ERROR(daos_->shadow.Ctx(ctx).UpsertMany(
      rows, {S(kShadow.Uid), S(kShadow.Name)},
      {S(kShadow.Reported), S(kShadow.ReportedTime)}));
  return OkStatus();
}

Status Rdbms::UpdateDeviceDesired(const Context& ctx, const std::string& uid,
                                  const std::string& name,
                                  const Json& desired) {
  // EncodeCanonical would turn {} into "{}", which counts as a desired document. Here {} and []
  // are stored as "" like null, which means no desired: the row is not dirty, and
  // QueryDeviceSomeShadows fills it from reported.
  std::string text =
      NoMembers(desired) ? std::string() : utils::EncodeCanonical(desired);
  // Reported is not among the written columns, so an existing row keeps what the device last
  // reported.
  RETURN_IF_ERROR(daos_->shadow.Ctx(ctx).Upsert(
      {{S(kShadow.Uid), uid},
       {S(kShadow.Name), name},
       {S(kShadow.Desired), text}},
      {S(kShadow.Uid), S(kShadow.Name)}, {S(kShadow.Desired)}));
  return OkStatus();
}

// Encodes the document once and writes the same text for each uid. Unlike UpdateDeviceDesired it
// does not fold {} into "": {} is stored as "{}", and just a null document gives "".
Status Rdbms::BatchUpdateDeviceSameDesired(const Context& ctx,
                                           const std::vector<std::string>& uids,
                                           const std::string& name,
                                           const Json& desired) {
  if (uids.empty()) return OkStatus();
  const std::string text = utils::EncodeCanonical(desired);
  std::vector<db::Fields> rows;
  rows.reserve(uids.size());
  for (const auto& uid : uids) {
    rows.push_back({{S(kShadow.Uid), uid},
                    {S(kShadow.Name), name},
                    {S(kShadow.Desired), text}});
  }
  RETURN_IF_ERROR(daos_->shadow.Ctx(ctx).UpsertMany(
      rows, {S(kShadow.Uid), S(kShadow.Name)}, {S(kShadow.Desired)}));
  return OkStatus();
}

// Takes uid, name and desired from each shadow and ignores its reported document and time. With
// force, reported is also set to "", so a row with a non-empty desired counts as dirty until a
// matching report is stored.
Status Rdbms::BatchUpdateDeviceDesires(
    const Context& ctx, const std::vector<model::DeviceShadow>& shadows,
    bool force) {
  if (shadows.empty()) return OkStatus();
  std::vector<db::Fields> rows;
  rows.reserve(shadows.size());
  for (const auto& s : shadows) {
    db::Fields f = {{S(kShadow.Uid), s.Uid},
                    {S(kShadow.Name), s.Name},
                    {S(kShadow.Desired), utils::EncodeCanonical(s.Desired)}};
    // A new row starts with reported "" anyway.
    if (force) f.emplace_back(S(kShadow.Reported), std::string());
    rows.push_back(std::move(f));
  }
  // The update list has to grow together with the rows. With reported in the rows alone, existing
  // rows would keep their old report in spite of force.
  std::vector<std::string> update = {S(kShadow.Desired)};
  if (force) update.push_back(S(kShadow.Reported));
  RETURN_IF_ERROR(daos_->shadow.Ctx(ctx).UpsertMany(
      rows, {S(kShadow.Uid), S(kShadow.Name)}, update));
  return OkStatus();
}

Status Rdbms::BatchUpdateDeviceSameDesiredFields(
    const Context& ctx, const std::vector<std::string>& uids,
    const std::string& name, const Json& fields) {
  // The map drops repeated uids, so each device is merged and written once.
  std::map<std::string, Json> per_uid;
  for (const auto& uid : uids) per_uid.emplace(uid, fields);
  return WriteDesiredFields(ctx, name, per_uid);
}

Status Rdbms::BatchUpdateDeviceDesiredFields(
    const Context& ctx, const std::string& name,
    const std::map<std::string, Json>& fields) {
  return WriteDesiredFields(ctx, name, fields);
}

// Merges field paths into stored desired documents by reading the rows, changing the decoded JSON
// and writing it back. With desired "", reported {"cfg":{"level":1,"mode":2}} and the field
// cfg.level set to 3, desired becomes {"cfg":{"level":3,"mode":2}} and reported stays as it is.
Status Rdbms::WriteDesiredFields(const Context& ctx, const std::string& name,
                                 const std::map<std::string, Json>& fields) {
  if (fields.empty()) return OkStatus();
  std::vector<std::string> uids;
  uids.reserve(fields.size());
  for (const auto& [uid, _] : fields) uids.push_back(uid);
  return daos_->shadow.conn().Transaction(
      ctx, [&](const Context& tx) -> Status {
        // This read and the upsert at the end both use tx, not ctx, so that the merge base and the
        // result belong to the same transaction.
        ASSIGN_OR_RETURN(db::Rows read,
                         daos_->shadow.Ctx(tx)
                             .Fields({S(kShadow.Uid), S(kShadow.Desired),
                                      S(kShadow.Reported)})
                             .Where(Cond::In(kShadow.Uid, uids))
                             .Where(Cond::Eq(kShadow.Name, name))
                             .All());
        std::map<std::string, std::string> desired;  // uid -> new text
        // Holds each row found, including those skipped below, so that the last loop can tell a
        // missing row from one whose text did not decode.
        std::set<std::string> stored;
        for (const auto& row : dao::ReadAll(read, dao::ReadDeviceShadow)) {
          stored.insert(row.uid);
          // The choice of base looks at emptiness alone: a desired that is present but malformed
          // does not fall back to reported.
          std::optional<Json> doc =
              Decode(row.desired.empty() ? row.reported : row.desired);
          // A row with both texts empty ends here too. It is already in stored, so the loop over
          // missing rows passes it by as well.
          if (!doc) continue;  // keeps its desired
          // The lookup finds its key because the query filtered on uids taken from this same map.
          const Json& f = fields.at(row.uid);
          // Fields that are not an object set no path, but the row is still written with the
          // canonical text of its base.
          if (f.is_object()) {
            for (const auto& [path, value] : f.items()) {
              utils::SetPath(*doc, path, value);
            }
          }
          desired[row.uid] = utils::EncodeCanonical(*doc);
        }
        // A device without a row has no base to merge into, so its fields are stored as given:
        // {"cfg.level":3} keeps the dotted key and is not expanded into nested objects.
        for (const auto& [uid, f] : fields) {
          if (!stored.count(uid)) desired[uid] = utils::EncodeCanonical(f);
        }
        // Reached when each row found was skipped and no device lacked a row, which leaves nothing
        // to upsert.
        if (desired.empty()) return OkStatus();
        std::vector<db::Fields> rows;
        rows.reserve(desired.size());
        for (auto& [uid, text] : desired) {
          rows.push_back({{S(kShadow.Uid), uid},
                          {S(kShadow.Name), name},
                          {S(kShadow.Desired), std::move(text)}});
        }
        RETURN_IF_ERROR(daos_->shadow.Ctx(tx).UpsertMany(
            rows, {S(kShadow.Uid), S(kShadow.Name)}, {S(kShadow.Desired)}));
        return OkStatus();
      });
}

Result<std::vector<ddl::DeviceShadow>> Rdbms::QueryDirtyDevices(
    const Context& ctx, const std::vector<std::string>& uids,
    const std::vector<std::string>& names,
    const std::vector<std::string>& fields) {
  // No uids gives no rows here, while an empty names list still means all names of the given
  // devices.
  if (uids.empty()) return std::vector<ddl::DeviceShadow>{};
  // Raw bytes, whatever the storage class; IS NOT so that a NULL never hides
  // a difference.
  Cond dirty = Cond::Expr(
      "\"desired\" <> '' AND CAST(\"reported\" AS BLOB) IS NOT "
      "CAST(\"desired\" AS BLOB)");
  // The first half of the condition leaves out rows without a desired document. A NULL desired is
  // left out too, since comparing NULL with '' is not true in SQL.
  ASSIGN_OR_RETURN(db::Rows rows, daos_->shadow.Ctx(ctx)
                                      .Fields(fields)
                                      .Where(Cond::In(kShadow.Uid, uids))
                                      .Where(OptionalIn(kShadow.Name, names))
                                      .Where(dirty)
                                      .All());
  return dao::ReadAll(rows, dao::ReadDeviceShadow);
}

Result<std::vector<ddl::DeviceShadow>> Rdbms::QueryDeviceSomeShadows(
    const Context& ctx, const std::vector<std::string>& uids,
    const std::vector<std::string>& names,
    const std::vector<std::string>& fields) {
  ASSIGN_OR_RETURN(db::Rows rows, daos_->shadow.Ctx(ctx)
                                      .Fields(fields)
                                      .Where(OptionalIn(kShadow.Uid, uids))
                                      .Where(OptionalIn(kShadow.Name, names))
                                      .All());
  std::vector<ddl::DeviceShadow> out =
      dao::ReadAll(rows, dao::ReadDeviceShadow);
  // The fill changes the returned rows and not the table. Both "" and the text null count as no
  // desired, so a caller sees the reported state as the wanted one.
  for (auto& s : out) {
    if (s.desired.empty() || s.desired == "null") s.desired = s.reported;
  }
  return out;
}

// An empty list on either side deletes nothing, as with the parameters.
Status Rdbms::DeleteDeviceSomeShadows(const Context& ctx,
                                      const std::vector<std::string>& uids,
                                      const std::vector<std::string>& names) {
  if (uids.empty() || names.empty()) return OkStatus();
  RETURN_IF_ERROR(daos_->shadow.Ctx(ctx)
                      .Where(Cond::In(kShadow.Uid, uids))
                      .Where(Cond::In(kShadow.Name, names))
                      .Delete());
  return OkStatus();
}

// ---- status ----

Status Rdbms::UpdateDeviceStatus(const Context& ctx, const std::string& uid,
                                 const std::string& source,
                                 const Json& reported) {
  // The time comes from clock_, in seconds, and is written on each call, even when the report has
  // no content.
  db::Fields f = {{S(kStatus.Uid), uid},
                  {S(kStatus.Source), source},
                  {S(kStatus.ReportedTime), clock_.NowSec()}};
  std::vector<std::string> update = {S(kStatus.ReportedTime)};
  // Without content, reported stays out of both the row and the update list, so the last real
  // document survives. After {"v":1} at 100 s and {} at 300 s the row holds {"v":1} with time 300.
  if (!NoMembers(reported)) {
    ASSIGN_OR_RETURN(std::string text, utils::EncodeStandard(reported));
    f.emplace_back(S(kStatus.Reported), std::move(text));
    update.push_back(S(kStatus.Reported));
  }
  RETURN_IF_ERROR(daos_->status.Ctx(ctx).Upsert(
      f, {S(kStatus.Uid), S(kStatus.Source)}, update));
  return OkStatus();
}

Status Rdbms::BatchUpdateDeviceStatus(
    const Context& ctx, const std::vector<model::DeviceStatus>& rows) {
  if (rows.empty()) return OkStatus();
  // An UpsertMany call has one update list for all its rows. Rows without content need a list
  // without reported, or they would overwrite the stored document, so they are collected apart.
  std::vector<db::Fields> full, time_only;
  for (const auto& r : rows) {
    // The time is the one given in the row, not clock_ as in UpdateDeviceStatus.
    db::Fields f = {{S(kStatus.Uid), r.Uid},
                    {S(kStatus.Source), r.Source},
                    {S(kStatus.ReportedTime), r.ReportedTime}};
    if (NoMembers(r.Reported)) {
      time_only.push_back(std::move(f));
      continue;
    }
    // Runs before the transaction starts, so an encoding error returns with neither group written.
    ASSIGN_OR_RETURN(std::string text, utils::EncodeStandard(r.Reported));
    f.emplace_back(S(kStatus.Reported), std::move(text));
    full.push_back(std::move(f));
  }
  const std::vector<std::string> key = {S(kStatus.Uid), S(kStatus.Source)};
  // One transaction joins the two upserts, so a failure in the second also undoes the first. If a
  // uid and source occur in both groups, the document comes from the full row and the time from
  // the time-only row, whatever their order in the input.
  return daos_->status.conn().Transaction(
      ctx, [&](const Context& tx) -> Status {
        if (!full.empty()) {
          RETURN_IF_ERROR(daos_->status.Ctx(tx).UpsertMany(
              full, key, {S(kStatus.ReportedTime), S(kStatus.Reported)}));
        }
        if (!time_only.empty()) {
          RETURN_IF_ERROR(daos_->status.Ctx(tx).UpsertMany(
              time_only, key, {S(kStatus.ReportedTime)}));
        }
        return OkStatus();
      });
}

Result<std::vector<model::DeviceStatus>> Rdbms::LoadDeviceSomeStatus(
    const Context& ctx, const std::string& uid,
    const std::vector<std::string>& sources,
    const std::vector<std::string>& fields) {
  // The true asks for descending time, so the newest status comes first.
  ASSIGN_OR_RETURN(db::Rows rows,
                   daos_->status.Ctx(ctx)
                       .Fields(fields)
                       .Where(Cond::Eq(kStatus.Uid, uid))
                       .Where(OptionalIn(kStatus.Source, sources))
                       .OrderBy(kStatus.ReportedTime, true)
                       .All());
  std::vector<model::DeviceStatus> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    out.push_back(ToStatus(dao::ReadDeviceStatus(rows, i)));
  }
  return out;
}

Result<model::SearchDeviceSomeStatusOutput> Rdbms::SearchDeviceSomeStatus(
    const Context& ctx, const std::vector<std::string>& fields,
    const model::SearchDeviceSomeStatusInput& in) {
  dao::Query q = daos_->status.Ctx(ctx)
                     .Fields(fields)
                     .Where(OptionalIn(kStatus.Uid, in.Uids))
                     .Where(OptionalIn(kStatus.Source, in.Sources));
  // Both time bounds are inclusive, and a value of 0 or less leaves that side open. For rows at
  // 200 and 300, a start of 250 keeps the second and an end of 200 keeps the first.
  if (in.StartTime > 0)
    q = q.Where(Cond::Ge(kStatus.ReportedTime, in.StartTime));
  if (in.EndTime > 0) q = q.Where(Cond::Le(kStatus.ReportedTime, in.EndTime));
  // Without a positive page size the query returns all matching rows.
  if (in.page_size > 0) q = q.Page(in.Limit(), in.Start());
  ASSIGN_OR_RETURN(db::PageRows page, q.AllAndCount());
  model::SearchDeviceSomeStatusOutput out;
  // The total counts the matches of the filters and not the rows of the page, so a page of one
  // record can come with a total of 3.
  out.total = page.total;
  out.Records.reserve(page.rows.rows.size());
  for (size_t i = 0; i < page.rows.rows.size(); ++i) {
    out.Records.push_back(ToStatus(dao::ReadDeviceStatus(page.rows, i)));
  }
  return out;
}

}  // namespace vek::iot::rdbms
