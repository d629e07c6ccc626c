/*
 * Stores undirected device links as ordered rows and appends, searches and prunes device log rows.
 * Link writes put both uids through Ordered and encode both documents before a statement is
 * issued, so a document that cannot be encoded leaves the table as it was. The two replacing
 * operations then share DeleteTouching and UpsertRows inside one transaction, in that order. Reads
 * turn stored text back into documents through DocumentOf. Nothing is kept between calls; the
 * tables are reached through the Daos passed in.
 */
#include "internal/iot/logic/rdbms/links.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "common/utils/json/encode.h"
#include "common/utils/json/parse.h"

namespace vek::iot::rdbms {

using dao::Cond;

namespace {

constexpr dao::DeviceLinkColumns kLink;
constexpr dao::DeviceLogColumns kLog;

std::string S(dao::Col c) { return std::string(c); }

Result<std::string> DocumentText(const Json& j) {
  if (j.is_null()) return std::string("null");
  return utils::EncodeStandard(j);
}

// Decoding never fails: text that does not parse, such as "{", becomes null just like empty text,
// so one bad row cannot fail a whole query.
Json DocumentOf(const std::string& text) {
  if (text.empty()) return Json();
  Result<Json> j = utils::ParseJson(text);
  return j ? std::move(*j) : Json();
}

// Returns references to the arguments, not copies, so both strings must outlive the result. ("b",
// "a") gives b's and a's strings swapped; equal uids keep their order.
std::pair<const std::string&, const std::string&> Ordered(
    const std::string& a, const std::string& b) {
  if (b < a) return {b, a};
  return {a, b};
}

Result<db::Fields> LinkRow(const std::string& a, const std::string& b,
                           const model::LinkParam& docs) {
  auto [from, to] = Ordered(a, b);
  ASSIGN_OR_RETURN(std::string param, DocumentText(docs.Param));
  ASSIGN_OR_RETURN(std::string properties, DocumentText(docs.Properties));
  return db::Fields{{S(kLink.FromUid), from},
                    {S(kLink.ToUid), to},
                    {S(kLink.Param), std::move(param)},
                    {S(kLink.Properties), std::move(properties)}};
}

Result<std::vector<db::Fields>> LinkRows(
    const std::vector<model::Link>& links) {
  std::vector<db::Fields> rows;
  rows.reserve(links.size());
  for (const model::Link& l : links) {
    // The link itself is passed as its documents, since it carries the same Param and Properties.
    ASSIGN_OR_RETURN(db::Fields row, LinkRow(l.OneUid, l.TwoUid, l));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The two uid columns are the conflict key and the two documents are what a conflict overwrites.
// An empty list returns before a statement is built.
Status UpsertRows(const Daos& daos, const Context& ctx,
                  const std::vector<db::Fields>& rows) {
  if (rows.empty()) return OkStatus();
  RETURN_IF_ERROR(
      daos.link.Ctx(ctx).UpsertMany(rows, {S(kLink.FromUid), S(kLink.ToUid)},
                                    {S(kLink.Param), S(kLink.Properties)}));
  return OkStatus();
}

// Matches a uid on either side, because ordering may have put it in either column: deleting for
// "b" removes both (a, b) and (b, c).
Status DeleteTouching(const Daos& daos, const Context& ctx,
                      const std::vector<std::string>& uids) {
  if (uids.empty()) return OkStatus();
  RETURN_IF_ERROR(
      daos.link.Ctx(ctx)
          .Where(Cond::In(kLink.FromUid, uids).Or(Cond::In(kLink.ToUid, uids)))
          .Delete());
  return OkStatus();
}

}  // namespace

std::vector<model::Link> NormaliseLinks(const std::vector<model::Link>& links) {
  std::vector<model::Link> out;
  out.reserve(links.size());
  std::set<std::pair<std::string, std::string>> seen;
  for (const model::Link& l : links) {
    auto [from, to] = Ordered(l.OneUid, l.TwoUid);
    // The first occurrence wins: (b, a) followed by (a, b) yields one link (a, b) carrying the
    // documents of the first.
    if (!seen.emplace(from, to).second) continue;
    // from and to refer to strings in l, not in the copy, so overwriting the uids of n one after
    // the other is sound even when they swap.
    model::Link n = l;
    n.OneUid = from;
    n.TwoUid = to;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<model::Link>> QueryLinks(
    const Daos& daos, const Context& ctx,
    const std::vector<std::string>& uids) {
  std::vector<model::Link> out;
  if (uids.empty()) return out;
  ASSIGN_OR_RETURN(
      db::Rows rows,
      daos.link.Ctx(ctx)
          .Where(Cond::In(kLink.FromUid, uids).Or(Cond::In(kLink.ToUid, uids)))
          .All());
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    ddl::DeviceLink row = dao::ReadDeviceLink(rows, i);
    model::Link l;
    l.OneUid = std::move(row.from_uid);
    l.TwoUid = std::move(row.to_uid);
    l.Param = DocumentOf(row.param);
    l.Properties = DocumentOf(row.properties);
    out.push_back(std::move(l));
  }
  return out;
}

Status UpsetLinks(const Daos& daos, const Context& ctx,
                  const std::vector<model::Link>& links) {
  ASSIGN_OR_RETURN(std::vector<db::Fields> rows,
                   LinkRows(NormaliseLinks(links)));
  return UpsertRows(daos, ctx, rows);
}

Status UpdateLinksForDevice(
    const Daos& daos, const Context& ctx,
    const std::map<std::string, std::map<std::string, model::LinkParam>>&
        links) {
  std::vector<std::string> uids;
  std::vector<db::Fields> rows;
  for (const auto& [uid, others] : links) {
    uids.push_back(uid);
    for (const auto& [other, docs] : others) {
      // Keys are visited in map order, so for a pair listed under both "a" and "b" the row built
      // under "b" comes later in the list.
      ASSIGN_OR_RETURN(db::Fields row, LinkRow(uid, other, docs));
      rows.push_back(std::move(row));
    }
  }
  // A uid with no pairs under it still gets past this check, and its existing links are then
  // deleted with nothing written back.
  if (uids.empty() && rows.empty()) return OkStatus();
  return daos.link.conn().Transaction(ctx, [&](const Context& tx) -> Status {
    // Deletion must come first, as the new rows name these same uids and would otherwise be
    // removed again. Both steps take tx, not ctx, to run inside this transaction.
    RETURN_IF_ERROR(DeleteTouching(daos, tx, uids));
    return UpsertRows(daos, tx, rows);
  });
}

Status DeleteAndAddLinks(const Daos& daos, const Context& ctx,
                         const std::vector<std::string>& uids,
                         const std::vector<model::Link>& links) {
  ASSIGN_OR_RETURN(std::vector<db::Fields> rows,
                   LinkRows(NormaliseLinks(links)));
  if (uids.empty() && rows.empty()) return OkStatus();
  return daos.link.conn().Transaction(ctx, [&](const Context& tx) -> Status {
    RETURN_IF_ERROR(DeleteTouching(daos, tx, uids));
    return UpsertRows(daos, tx, rows);
  });
}

Status DeleteLinks(const Daos& daos, const Context& ctx,
                   const std::vector<model::Link>& links) {
  // Rows are stored lesser uid first, so without this a request for (b, a) would not match the
  // stored (a, b).
  std::vector<model::Link> pairs = NormaliseLinks(links);
  if (pairs.empty()) {
    return Error(Code::kInvalidOperation, "", "no links to delete");
  }
  // ("from_uid","to_uid") IN (VALUES (?,?),...): one statement for the list.
  std::string sql =
      fmt::format(R"(("{}","{}") IN (VALUES )", kLink.FromUid, kLink.ToUid);
  std::vector<db::Value> params;
  params.reserve(pairs.size() * 2);
  // Placeholders and values grow together and must stay in step: two pairs give (?,?),(?,?) and
  // four values, each pair's lesser uid first.
  for (size_t i = 0; i < pairs.size(); ++i) {
    sql += i == 0 ? "(?,?)" : ",(?,?)";
    params.emplace_back(pairs[i].OneUid);
    params.emplace_back(pairs[i].TwoUid);
  }
  sql += ")";
  RETURN_IF_ERROR(daos.link.Ctx(ctx)
                      .Where(Cond::Expr(std::move(sql), std::move(params)))
                      .Delete());
  return OkStatus();
}

Status AddLog(const Daos& daos, const Context& ctx,
              const model::AddDeviceLogInput& in) {
  db::Fields f;
  // Fields are tested against zero rather than for being positive, so a negative number is written
  // as given.
  if (in.DeviceType != 0) f.emplace_back(S(kLog.Type), in.DeviceType);
  if (!in.Uid.empty()) f.emplace_back(S(kLog.Uid), in.Uid);
  if (!in.LogType.empty()) f.emplace_back(S(kLog.LogType), in.LogType);
  if (!in.Content.empty()) f.emplace_back(S(kLog.Content), in.Content);
  if (in.Time != 0) f.emplace_back(S(kLog.Time), in.Time);
  RETURN_IF_ERROR(daos.log.Ctx(ctx).Insert(f));
  return OkStatus();
}

Result<model::SearchDeviceLogOutput> SearchLog(
    const Daos& daos, const Context& ctx,
    const model::SearchDeviceLogInput& in) {
  // The kind is left out of the selected columns but can still be filtered on below.
  dao::Query q = daos.log.Ctx(ctx).Fields(
      {S(kLog.Uid), S(kLog.LogType), S(kLog.Time), S(kLog.Content)});
  if (in.StartTime > 0) q = q.Where(Cond::Ge(kLog.Time, in.StartTime));
  if (in.EndTime > 0) q = q.Where(Cond::Le(kLog.Time, in.EndTime));
  if (!in.LogType.empty()) q = q.Where(Cond::Eq(kLog.LogType, in.LogType));
  if (in.DeviceType > 0) q = q.Where(Cond::Eq(kLog.Type, in.DeviceType));
  if (!in.Uid.empty()) q = q.Where(Cond::Eq(kLog.Uid, in.Uid));
  q = q.OrderBy(kLog.Time, /*descending=*/true);
  if (in.page_size > 0) q = q.Page(in.Limit(), in.Start());
  ASSIGN_OR_RETURN(db::PageRows page, q.AllAndCount());
  model::SearchDeviceLogOutput out;
  out.total = page.total;
  out.Records.reserve(page.rows.rows.size());
  for (size_t i = 0; i < page.rows.rows.size(); ++i) {
    ddl::DeviceLog row = dao::ReadDeviceLog(page.rows, i);
    // Filled by position, so this order must follow the member order of the record type.
    out.Records.push_back({std::move(row.uid), std::move(row.log_type),
                           row.time, std::move(row.content)});
  }
  return out;
}

// The bound is inclusive like EndTime in SearchLog, but zero is no "unset" value here: the
// condition is still applied and matches rows with time 0 or less.
Status DeleteLogBefore(const Daos& daos, const Context& ctx, int64_t before) {
  RETURN_IF_ERROR(
      daos.log.Ctx(ctx).Where(Cond::Le(kLog.Time, before)).Delete());
  return OkStatus();
}

}  // namespace vek::iot::rdbms
