/*
 * Builds and runs single-row INSERT, UPDATE and upsert statements from column/value pairs. Each
 * call splits the pairs into a name list and a value list, appends the time columns to both, then
 * writes the quoted names into the SQL with one "?" per value. The two lists must stay in step,
 * because the nth "?" takes the nth value. No state is kept between calls.
 */
#include "common/db/rows.h"

#include <fmt/format.h>

#include <ctime>

#include "common/db/schema.h"

namespace vek::db {

namespace {

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += QuoteIdent(n);
  }
  return out;
}

// Column names and values of `fields` plus the time columns.
void WithTimes(const Fields& fields, const std::string& now, bool insert,
               std::vector<std::string>* names, std::vector<Value>* values) {
  for (const auto& [k, v] : fields) {
    // Times given by the caller are dropped: the clock decides them, and a column must not be
    // named twice in one statement.
    if (k == "create_at" || k == "update_at") continue;
    names->push_back(k);
    values->push_back(v);
  }
  // An update leaves "create_at" out, so the stamp from the insert survives.
  if (insert) {
    names->push_back("create_at");
    values->push_back(now);
  }
  names->push_back("update_at");
  values->push_back(now);
}

std::string Placeholders(size_t n) {
  std::string out;
  // 3 gives "?,?,?" and 0 gives an empty string.
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

std::string LocalTimeText(int64_t epoch_ms) {
  // Whole seconds only: 1700000000999 becomes 1700000000.
  std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  // The result depends on the time zone of the process. localtime_r fills the local `tm` instead
  // of a buffer shared between threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Result<int64_t> InsertRow(Connection& conn, const Context& ctx,
                          const Clock& clock, std::string_view table,
                          const Fields& fields) {
  std::vector<std::string> names;
  std::vector<Value> values;
  WithTimes(fields, LocalTimeText(clock.NowMs()), true, &names, &values);
  std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteIdent(table),
                  JoinQuoted(names), Placeholders(names.size()));
  ASSIGN_OR_RETURN(ExecResult r, conn.Exec(ctx, sql, values));
  return r.last_insert_id;
}

Result<int64_t> UpdateRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const Fields& fields, std::string_view where_sql,
                           const std::vector<Value>& where_params) {
  std::vector<std::string> names;
  std::vector<Value> values;
  WithTimes(fields, LocalTimeText(clock.NowMs()), false, &names, &values);
  std::string set;
  for (const auto& n : names) {
    if (!set.empty()) set += ",";
    set += QuoteIdent(n) + " = ?";
  }
  std::string sql = fmt::format("UPDATE {} SET {}", QuoteIdent(table), set);
  // An empty condition adds no WHERE, so the update reaches every row of the table.
  if (!where_sql.empty()) sql += fmt::format(" WHERE {}", where_sql);
  // The "?" of the SET list come before those of the condition, so the condition's values must go
  // last.
  values.insert(values.end(), where_params.begin(), where_params.end());
  ASSIGN_OR_RETURN(ExecResult r, conn.Exec(ctx, sql, values));
  return r.changes;
}

Result<ExecResult> UpsertRow(Connection& conn, const Context& ctx,
                             const Clock& clock, std::string_view table,
                             const Fields& fields,
                             const std::vector<std::string>& conflict_columns,
                             const std::vector<std::string>& update_columns) {
  std::vector<std::string> names;
  std::vector<Value> values;
  WithTimes(fields, LocalTimeText(clock.NowMs()), true, &names, &values);
  std::string set;
  for (const auto& n : update_columns) {
    // "create_at" must keep its old value on a conflict, and "update_at" is added once after the
    // loop.
    if (n == "create_at" || n == "update_at") continue;
    // Each entry ends in a comma because "update_at" always follows, which also keeps the list
    // valid when there are no other columns.
    set += fmt::format("{} = excluded.{},", QuoteIdent(n), QuoteIdent(n));
  }
  set += "\"update_at\" = excluded.\"update_at\"";
  std::string sql = fmt::format(
      "INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}",
      QuoteIdent(table), JoinQuoted(names), Placeholders(names.size()),
      JoinQuoted(conflict_columns), set);
  return conn.Exec(ctx, sql, values);
}

}  // namespace vek::db
