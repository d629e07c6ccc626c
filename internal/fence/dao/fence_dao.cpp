/*
 * Turns fence reads and writes into SQL on one table, with the values bound as parameters instead
 * of written into the text. Both reads select the same column list and pass through ReadRows,
 * which picks the columns by name. Search and DeleteByMapIds grow a WHERE text and a parameter
 * list side by side, so the placeholders and the values must keep the same order.
 */
#include "internal/fence/dao/fence_dao.h"

#include <fmt/format.h>

#include "common/db/like.h"
#include "common/db/page.h"
#include "common/db/write.h"
#include "internal/fence/model/fence.h"

namespace vek::fence::dao {

namespace {

// ReadRows looks up these five names, so a column dropped here breaks ById and Search alike.
constexpr char kColumns[] =
    "\"id\",\"name\",\"map_id\",\"properties\",\"user_data\"";

uint32_t U32(const db::Value& v) { return static_cast<uint32_t>(db::AsInt(v)); }

// `"column" = ?` or `"column" IN (?,…)` with the values appended to
// `params`; nothing for no value.
void AddIdCondition(std::string& where, std::vector<db::Value>& params,
                    const char* column, const std::vector<uint32_t>& values) {
  // An empty list leaves the WHERE text as it was, so it restricts nothing instead of matching
  // nothing.
  if (values.empty()) return;
  if (!where.empty()) where += " AND ";
  if (values.size() == 1) {
    where += fmt::format("\"{}\" = ?", column);
  } else {
    where +=
        fmt::format("\"{}\" IN ({})", column, db::Placeholders(values.size()));
  }
  for (uint32_t v : values) params.emplace_back(int64_t{v});
}

std::vector<FenceRow> ReadRows(const db::Rows& rows) {
  std::vector<FenceRow> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    FenceRow r;
    r.id = U32(rows.At(i, "id"));
    r.name = db::AsText(rows.At(i, "name"));
    r.map_id = U32(rows.At(i, "map_id"));
    r.properties = db::AsText(rows.At(i, "properties"));
    r.user_data = db::AsText(rows.At(i, "user_data"));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::optional<FenceRow>> FenceDao::ById(const Context& ctx,
                                               uint32_t id) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   fmt::format("SELECT {} FROM \"{}\" WHERE \"id\" = ? LIMIT 1",
                               kColumns, kFenceTable),
                   {int64_t{id}}));
  auto list = ReadRows(rows);
  // A missing row is a success with an empty optional, which lets callers tell it from a database
  // error.
  if (list.empty()) return std::optional<FenceRow>();
  return std::optional<FenceRow>(std::move(list.front()));
}

// Conditions are joined with AND in the order map ids, ids, name. Map ids {2}, ids {4,5} and
// prefix "lab" give "map_id" = ? AND "id" IN (?,?) AND the LIKE condition, with the parameters 2,
// 4, 5 and the pattern.
Result<FencePage> FenceDao::Search(const Context& ctx,
                                   const FenceFilter& filter, int64_t limit,
                                   int64_t offset) {
  std::string where;
  std::vector<db::Value> params;
  AddIdCondition(where, params, "map_id", filter.map_ids);
  AddIdCondition(where, params, "id", filter.ids);
  if (!filter.name_prefix.empty()) {
    if (!where.empty()) where += " AND ";
    where += db::LikeCondition("name");
    params.emplace_back(db::LikePrefix(filter.name_prefix));
  }
  // The name pattern takes one of the slots too, so with a prefix the lists may hold one value
  // less.
  if (params.size() > db::kMaxBoundVariables) {
    return Error(Code::kInvalidParameter, "too many ids");
  }
  ASSIGN_OR_RETURN(db::PageRows page,
                   db::QueryPage(*conn_, ctx, kFenceTable, kColumns, where,
                                 params, "", limit, offset));
  return FencePage{ReadRows(page.rows), page.total};
}

Result<uint32_t> FenceDao::Insert(const Context& ctx, const FenceRow& row) {
  ASSIGN_OR_RETURN(int64_t id, db::InsertRow(*conn_, ctx, clock_, kFenceTable,
                                             {{"name", row.name},
                                              {"map_id", int64_t{row.map_id}},
                                              {"properties", row.properties},
                                              {"user_data", row.user_data}}));
  return static_cast<uint32_t>(id);
}

// The count returned is how a caller notices that the row does not exist, since that is not an
// error here.
Result<int64_t> FenceDao::Update(const Context& ctx, const FenceRow& row) {
  return db::UpdateRows(*conn_, ctx, clock_, kFenceTable,
                        {{"name", row.name},
                         {"properties", row.properties},
                         {"user_data", row.user_data}},
                        "\"id\" = ?", {int64_t{row.id}});
}

Result<int64_t> FenceDao::Delete(const Context& ctx, uint32_t id) {
  ASSIGN_OR_RETURN(
      db::ExecResult r,
      conn_->Exec(
          ctx, fmt::format("DELETE FROM \"{}\" WHERE \"id\" = ?", kFenceTable),
          {int64_t{id}}));
  return r.changes;
}

Status FenceDao::DeleteByMapIds(const Context& ctx,
                                const std::vector<uint32_t>& map_ids) {
  // Without this return the WHERE text would stay empty and the DELETE would end in a bare WHERE.
  if (map_ids.empty()) return OkStatus();
  std::string where;
  std::vector<db::Value> params;
  AddIdCondition(where, params, "map_id", map_ids);
  if (params.size() > db::kMaxBoundVariables) {
    return Error(Code::kInvalidParameter, "too many map ids");
  }
  RETURN_IF_ERROR(conn_->Exec(
      ctx, fmt::format("DELETE FROM \"{}\" WHERE {}", kFenceTable, where),
      params));
  return OkStatus();
}

}  // namespace vek::fence::dao
