/*
 * Reads and writes the settings table as raw text, leaving any decoding to the callers. The list
 * reads share one SELECT and differ only in their condition, while writes are upserts matched on
 * the key column. Keys and values travel as bound parameters and are not spliced into the SQL
 * text.
 */
#include "internal/system/dao/config_dao.h"

#include <set>

#include "common/db/write.h"
#include "internal/system/model/config.h"

namespace vek::system::dao {

namespace {

// Builds the list for an IN clause: 3 gives "?,?,?" and 0 gives an empty string, which is why the
// callers return early when they have no keys.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Distinct keys, as bound values.
std::vector<db::Value> KeyParams(const std::vector<std::string>& keys) {
  // Repeated keys are dropped and first-seen order is kept: a, b, a becomes a, b. Callers must
  // size the placeholders from this result and not from their input, or the two counts would
  // differ.
  std::set<std::string> seen;
  std::vector<db::Value> out;
  for (const auto& k : keys)
    if (seen.insert(k).second) out.emplace_back(k);
  return out;
}

}  // namespace

// The condition is pasted into the statement, so it must consist of fixed SQL with placeholders;
// anything that comes from a request belongs in params.
Result<std::vector<ConfigRow>> ConfigDao::Select(
    const Context& ctx, const std::string& where,
    const std::vector<db::Value>& params) {
  std::string sql =
      "SELECT \"key\",\"value\",\"properties\" FROM \"system_config\"";
  if (!where.empty()) sql += " WHERE " + where;
  // Without an explicit order the database may return rows in any sequence; with it, ByKeys
  // follows the ids and not the order of the requested keys.
  sql += " ORDER BY \"id\"";
  ASSIGN_OR_RETURN(db::Rows rows, conn_->Query(ctx, sql, params));
  std::vector<ConfigRow> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    out.push_back({db::AsText(rows.At(i, "key")),
                   db::AsText(rows.At(i, "value")),
                   db::AsText(rows.At(i, "properties"))});
  }
  return out;
}

Result<std::vector<ConfigRow>> ConfigDao::ByKeys(
    const Context& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::vector<ConfigRow>{};
  std::vector<db::Value> params = KeyParams(keys);
  return Select(ctx, "\"key\" IN (" + Placeholders(params.size()) + ")",
                params);
}

Result<std::vector<ConfigRow>> ConfigDao::ByPrefix(const Context& ctx,
                                                   const std::string& prefix) {
  // instr() compares bytes exactly: LIKE would ignore case and read "_" and
  // "%" as wildcards.
  return Select(ctx, "instr(\"key\", ?) = 1", {prefix});
}

Result<std::vector<ConfigRow>> ConfigDao::All(const Context& ctx) {
  return Select(ctx, "", {});
}

Result<std::optional<std::string>> ConfigDao::LoadValue(
    const Context& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   "SELECT \"value\" FROM \"system_config\" WHERE \"key\" = ?",
                   {key}));
  // An empty optional means that no row exists, which callers can tell apart from a row holding an
  // empty string.
  if (rows.rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(db::AsText(rows.rows[0][0]));
}

Status ConfigDao::UpsertAll(const Context& ctx,
                            const std::vector<ConfigRow>& rows) {
  if (rows.empty()) return OkStatus();
  // The writes use tx, the context handed in by the transaction, instead of the outer ctx. The
  // first failing row stops the loop and its error is returned through the transaction.
  return conn_->Transaction(ctx, [&](const Context& tx) -> Status {
    for (const auto& r : rows) {
      RETURN_IF_ERROR(db::UpsertRow(
          *conn_, tx, clock_, kConfigTable,
          {{"key", r.key}, {"value", r.value}, {"properties", r.properties}},
          {"key"}, {"value", "properties"}));
    }
    return OkStatus();
  });
}

Status ConfigDao::UpsertValue(const Context& ctx, const std::string& key,
                              const std::string& value) {
  // Properties are not among the written columns, so updating a value leaves the properties of an
  // existing row as they were, unlike UpsertAll, which replaces both.
  RETURN_IF_ERROR(db::UpsertRow(*conn_, ctx, clock_, kConfigTable,
                                {{"key", key}, {"value", value}}, {"key"},
                                {"value"}));
  return OkStatus();
}

Status ConfigDao::Delete(const Context& ctx,
                         const std::vector<std::string>& keys) {
  // An empty list means nothing to delete and succeeds without running a statement.
  if (keys.empty()) return OkStatus();
  std::vector<db::Value> params = KeyParams(keys);
  RETURN_IF_ERROR(
      conn_->Exec(ctx,
                  "DELETE FROM \"system_config\" WHERE \"key\" IN (" +
                      Placeholders(params.size()) + ")",
                  params));
  return OkStatus();
}

}  // namespace vek::system::dao
