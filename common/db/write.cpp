/*
 * Writes rows through generated INSERT, UPDATE and upsert statements with bound values. The
 * single-row functions build one statement and run it directly. The multi-row ones go through
 * BuildMultiInsert, which checks the columns, flattens the fields and splits the rows into ranges,
 * and then RunChunks, which executes one statement per range. Throughout, names, placeholders and
 * values must keep the same order, since binding is by position alone.
 */
#include "common/db/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>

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
    // The stamps come from the clock alone. Letting these through would name the column twice.
    if (k == "create_at" || k == "update_at") continue;
    names->push_back(k);
    values->push_back(v);
  }
  // Only an insert sets "create_at"; an update must not touch it.
  if (insert) {
    names->push_back("create_at");
    values->push_back(now);
  }
  names->push_back("update_at");
  values->push_back(now);
}

// The column list of a multi-row insert (from the first row), the values of
// every row in that order, and the ranges of rows that fit one statement.
struct MultiInsert {
  // Includes the time columns, so its size is the number of variables one row takes.
  std::vector<std::string> names;
  // Each entry has exactly as many values as `names`, in the same order.
  std::vector<std::vector<Value>> rows;
  std::vector<ChunkRange> ranges;
};

MultiInsert BuildMultiInsert(const Clock& clock, std::string_view table,
                             const std::vector<Fields>& rows) {
  MultiInsert m;
  // Read once, before the loop, so all rows carry the same stamp.
  std::string now = LocalTimeText(clock.NowMs());
  m.rows.reserve(rows.size());
  for (const Fields& r : rows) {
    std::vector<std::string> names;
    std::vector<Value> values;
    WithTimes(r, now, true, &names, &values);
    // True only for the first row, because each pass ends by adding one. That row sets the columns
    // for the rest.
    if (m.rows.empty()) {
      m.names = std::move(names);
    } else if (names != m.names) {
      Panicf("rows of one insert into {} name different columns", table);
    }
    m.rows.push_back(std::move(values));
  }
  // Counts the time columns too: rows with 2 fields of their own take 4 variables each.
  m.ranges = ChunkRanges(rows.size(), m.names.size());
  return m;
}

// 2 rows of 3 values give "(?,?,?),(?,?,?)".
std::string ValuesList(size_t rows, size_t per_row) {
  std::string one = "(" + Placeholders(per_row) + ")";
  std::string out;
  out.reserve(rows * (one.size() + 1));
  for (size_t i = 0; i < rows; ++i) {
    if (i) out += ",";
    out += one;
  }
  return out;
}

// Runs the chunks of `m`, the SQL of each made by `sql_for(row_count)`.
Result<int64_t> RunChunks(Connection& conn, const Context& ctx,
                          const MultiInsert& m,
                          const std::function<std::string(size_t)>& sql_for) {
  return ForEachChunk(
      conn, ctx, m.ranges,
      [&](const Context& c, ChunkRange r) -> Result<int64_t> {
        std::vector<Value> params;
        params.reserve(r.size() * m.names.size());
        // Laid out row after row, matching the groups that ValuesList writes.
        for (size_t i = r.begin; i < r.end; ++i) {
          params.insert(params.end(), m.rows[i].begin(), m.rows[i].end());
        }
        // The SQL is made for each chunk because the number of groups must match its row count,
        // and chunks may differ in size. The statement runs with `c`, the context handed to the
        // chunk, so that it joins the transaction around all chunks.
        ASSIGN_OR_RETURN(ExecResult e, conn.Exec(c, sql_for(r.size()), params));
        return e.changes;
      });
}

}  // namespace

std::string LocalTimeText(int64_t epoch_ms) {
  // Milliseconds are dropped by the integer division.
  std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The text takes 19 characters and a terminator, well within the buffer.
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
  // With `insert` false only "update_at" is added, so the SET list has at least one entry even for
  // empty `fields`.
  WithTimes(fields, LocalTimeText(clock.NowMs()), false, &names, &values);
  std::string set;
  for (const auto& n : names) {
    if (!set.empty()) set += ",";
    set += QuoteIdent(n) + " = ?";
  }
  std::string sql = fmt::format("UPDATE {} SET {}", QuoteIdent(table), set);
  // Without a condition the statement applies to the whole table.
  if (!where_sql.empty()) sql += fmt::format(" WHERE {}", where_sql);
  // Setting "type" to t where "key" is k gives SET "type" = ?,"update_at" = ? WHERE "key" = ?,
  // bound as t, now, k. The condition's values must therefore come last.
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
    if (n == "create_at" || n == "update_at") continue;
    // "excluded" is SQLite's name for the row that could not be inserted, so the existing row
    // takes the new values. The closing comma is always followed by "update_at".
    set += fmt::format("{} = excluded.{},", QuoteIdent(n), QuoteIdent(n));
  }
  set += "\"update_at\" = excluded.\"update_at\"";
  std::string sql = fmt::format(
      "INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}",
      QuoteIdent(table), JoinQuoted(names), Placeholders(names.size()),
      JoinQuoted(conflict_columns), set);
  return conn.Exec(ctx, sql, values);
}

Result<int64_t> UpsertRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const std::vector<Fields>& rows,
                           const std::vector<std::string>& conflict_columns,
                           const std::vector<std::string>& update_columns) {
  // Without rows there would be no column list and nothing after VALUES, which is not valid SQL.
  if (rows.empty()) return int64_t{0};
  MultiInsert m = BuildMultiInsert(clock, table, rows);
  std::string set;
  for (const auto& n : update_columns) {
    if (n == "create_at" || n == "update_at") continue;
    set += fmt::format("{} = excluded.{},", QuoteIdent(n), QuoteIdent(n));
  }
  set += "\"update_at\" = excluded.\"update_at\"";
  // Everything before and after the value groups is the same for each chunk, so it is built once
  // and only the groups vary.
  std::string head = fmt::format("INSERT INTO {} ({}) VALUES ",
                                 QuoteIdent(table), JoinQuoted(m.names));
  std::string tail = fmt::format(" ON CONFLICT ({}) DO UPDATE SET {}",
                                 JoinQuoted(conflict_columns), set);
  return RunChunks(conn, ctx, m, [&](size_t n) {
    return head + ValuesList(n, m.names.size()) + tail;
  });
}

namespace {

// A multi-row INSERT with `tail` after its values.
Result<int64_t> InsertRowsWith(Connection& conn, const Context& ctx,
                               const Clock& clock, std::string_view table,
                               const std::vector<Fields>& rows,
                               std::string_view tail) {
  if (rows.empty()) return int64_t{0};
  MultiInsert m = BuildMultiInsert(clock, table, rows);
  std::string head = fmt::format("INSERT INTO {} ({}) VALUES ",
                                 QuoteIdent(table), JoinQuoted(m.names));
  // The lambda refers to `head`, `m` and `tail` by reference, which works because they live until
  // RunChunks returns.
  return RunChunks(conn, ctx, m, [&](size_t n) {
    return head + ValuesList(n, m.names.size()) + std::string(tail);
  });
}

}  // namespace

Result<int64_t> InsertRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const std::vector<Fields>& rows) {
  // With no conflict clause, a clash on a unique key is an error and ends the call.
  return InsertRowsWith(conn, ctx, clock, table, rows, "");
}

Result<int64_t> InsertRowsIgnore(Connection& conn, const Context& ctx,
                                 const Clock& clock, std::string_view table,
                                 const std::vector<Fields>& rows) {
  // No conflict columns are named, so a clash on any unique key skips the row. Skipped rows do not
  // add to the returned count.
  return InsertRowsWith(conn, ctx, clock, table, rows,
                        " ON CONFLICT DO NOTHING");
}

std::string Placeholders(size_t n) {
  std::string out;
  // Two characters per value, one more than needed since the first has no comma.
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace vek::db
