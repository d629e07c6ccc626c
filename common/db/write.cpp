#include "common/db/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <iterator>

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
    if (k == "create_at" || k == "update_at") continue;
    names->push_back(k);
    values->push_back(v);
  }
  if (insert) {
    names->push_back("create_at");
    values->push_back(now);
  }
  names->push_back("update_at");
  values->push_back(now);
}

// The column list of a multi-row insert (from the first row) and its values,
// chunked so that no statement binds more than kMaxBoundVariables.
struct MultiInsert {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> chunks;
  std::vector<size_t> chunk_rows;
};

MultiInsert BuildMultiInsert(const Clock& clock, std::string_view table,
                             const std::vector<Fields>& rows) {
  MultiInsert m;
  std::string now = LocalTimeText(clock.NowMs());
  std::vector<Value> first;
  WithTimes(rows.front(), now, true, &m.names, &first);
  size_t per_row = m.names.size();
  size_t rows_per_chunk = std::max<size_t>(1, kMaxBoundVariables / per_row);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Fields& r = rows[i];
    std::vector<std::string> names;
    std::vector<Value> values;
    WithTimes(r, now, true, &names, &values);
    if (names != m.names) {
      Panicf("rows of one insert into {} name different columns", table);
    }
    if (i % rows_per_chunk == 0) {
      m.chunks.emplace_back();
      m.chunks.back().reserve(std::min(rows.size() - i, rows_per_chunk) *
                              per_row);
      m.chunk_rows.push_back(0);
    }
    auto& chunk = m.chunks.back();
    chunk.insert(chunk.end(), std::make_move_iterator(values.begin()),
                 std::make_move_iterator(values.end()));
    ++m.chunk_rows.back();
  }
  return m;
}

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
  int64_t changed = 0;
  auto run = [&](const Context& c) -> Status {
    for (size_t i = 0; i < m.chunks.size(); ++i) {
      ASSIGN_OR_RETURN(ExecResult r,
                       conn.Exec(c, sql_for(m.chunk_rows[i]), m.chunks[i]));
      changed += r.changes;
    }
    return OkStatus();
  };
  if (m.chunks.size() == 1) {
    RETURN_IF_ERROR(run(ctx));
  } else {
    RETURN_IF_ERROR(conn.Transaction(ctx, run));
  }
  return changed;
}

}  // namespace

std::string LocalTimeText(int64_t epoch_ms) {
  std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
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
  if (!where_sql.empty()) sql += fmt::format(" WHERE {}", where_sql);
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
  if (rows.empty()) return int64_t{0};
  MultiInsert m = BuildMultiInsert(clock, table, rows);
  std::string set;
  for (const auto& n : update_columns) {
    if (n == "create_at" || n == "update_at") continue;
    set += fmt::format("{} = excluded.{},", QuoteIdent(n), QuoteIdent(n));
  }
  set += "\"update_at\" = excluded.\"update_at\"";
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
  return RunChunks(conn, ctx, m, [&](size_t n) {
    return head + ValuesList(n, m.names.size()) + std::string(tail);
  });
}

}  // namespace

Result<int64_t> InsertRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const std::vector<Fields>& rows) {
  return InsertRowsWith(conn, ctx, clock, table, rows, "");
}

Result<int64_t> InsertRowsIgnore(Connection& conn, const Context& ctx,
                                 const Clock& clock, std::string_view table,
                                 const std::vector<Fields>& rows) {
  return InsertRowsWith(conn, ctx, clock, table, rows,
                        " ON CONFLICT DO NOTHING");
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace vek::db
