/*
 * Turns table definitions into SQLite DDL and applies whatever a database lacks. AutoMigrate opens
 * one transaction and hands each table to MigrateTable, which looks the table up, creates it or
 * adds its missing columns, and then creates its indexes. The small SQL builders below produce the
 * text for those statements, and the column and index builders produce the definitions they read.
 * Existing objects are matched by name alone.
 */
#include "common/db/schema.h"

#include <fmt/format.h>

#include <set>

namespace vek::db {

namespace {

// A SQL text literal with inner quotes doubled: it's becomes 'it''s'.
std::string QuoteText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string DefaultSql(const Column& c) {
  // No default at all writes nothing, while a default that is set but holds NULL is written out as
  // DEFAULT NULL.
  if (!c.default_value) return {};
  const Value& v = *c.default_value;
  if (auto* s = std::get_if<std::string>(&v))
    return " DEFAULT " + QuoteText(*s);
  if (auto* i = std::get_if<int64_t>(&v)) return fmt::format(" DEFAULT {}", *i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format(" DEFAULT {}", *d);
  return " DEFAULT NULL";
}

std::string ColumnSql(const Column& c) {
  return QuoteIdent(c.name) + " " + SqlType(c.type) + DefaultSql(c);
}

std::string IndexSql(const Table& t, const Index& ix) {
  std::string cols;
  for (const auto& c : ix.columns) {
    if (!cols.empty()) cols += ",";
    cols += QuoteIdent(c);
  }
  // IF NOT EXISTS looks only at the name: an index already there under this name stays as it is,
  // even if its columns differ.
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})",
                     ix.unique ? "UNIQUE " : "", QuoteIdent(ix.name),
                     QuoteIdent(t.name), cols);
}

// Puts `what` in front of the underlying cause, or of the message when there is no cause, so the
// error tells which step failed.
Error Failed(const Error& e, std::string_view what) {
  return Error(
      Code::kDbOperationError, "Database Operation Error",
      fmt::format("{}: {}", what, e.cause.empty() ? e.message : e.cause));
}

Status MigrateTable(Connection& conn, const Context& ctx, const Table& t) {
  ASSIGN_OR_RETURN(
      Rows found,
      conn.Query(
          ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
          {t.name}));
  if (found.rows.empty()) {
    // The statement covers columns only. Indexes are created further down, for new and existing
    // tables alike.
    if (auto r = conn.Exec(ctx, CreateTableSql(t)); !r) {
      return Failed(r.error(), fmt::format("create table {}", t.name));
    }
  } else {
    ASSIGN_OR_RETURN(
        Rows info,
        conn.Query(ctx, "SELECT name FROM pragma_table_info(?)", {t.name}));
    std::set<std::string> have;
    for (const auto& row : info.rows) have.insert(AsText(row[0]));
    // The common columns are checked too, so a table made without the time columns gains them.
    std::vector<Column> all = {IntColumn("id"), TimeColumn("create_at"),
                               TimeColumn("update_at")};
    all.insert(all.end(), t.columns.begin(), t.columns.end());
    for (const auto& c : all) {
      // A column that exists under this name is kept, whatever its type or default.
      if (have.count(c.name)) continue;
      // Rows already in the table read the new column's default, or NULL when it has none.
      std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {}",
                                    QuoteIdent(t.name), ColumnSql(c));
      if (auto r = conn.Exec(ctx, sql); !r) {
        return Failed(r.error(),
                      fmt::format("add column {}.{}", t.name, c.name));
      }
    }
  }
  // Indexes come last because they may cover columns that were only just added.
  for (const auto& ix : t.indexes) {
    if (auto r = conn.Exec(ctx, IndexSql(t, ix)); !r) {
      return Failed(r.error(),
                    fmt::format("create index {} on {}", ix.name, t.name));
    }
  }
  return OkStatus();
}

}  // namespace

Column TextColumn(std::string name, std::optional<std::string> def) {
  Column c{std::move(name), ColumnType::kText, std::nullopt};
  if (def) c.default_value = Value(*def);
  return c;
}
Column IntColumn(std::string name, std::optional<int64_t> def) {
  Column c{std::move(name), ColumnType::kInteger, std::nullopt};
  if (def) c.default_value = Value(*def);
  return c;
}
Column BoolColumn(std::string name, std::optional<bool> def) {
  Column c{std::move(name), ColumnType::kBool, std::nullopt};
  // Value has no bool alternative, so the default is stored as the integer 1 or 0 and DefaultSql
  // writes it as a number.
  if (def) c.default_value = Value(static_cast<int64_t>(*def ? 1 : 0));
  return c;
}
Column BytesColumn(std::string name) {
  return {std::move(name), ColumnType::kBytes, std::nullopt};
}
Column TimeColumn(std::string name) {
  return {std::move(name), ColumnType::kTime, std::nullopt};
}

Index UniqueIndex(std::string name, std::vector<std::string> columns) {
  return {std::move(name), std::move(columns), true};
}

Index KeyIndex(std::string name, std::vector<std::string> columns) {
  return {std::move(name), std::move(columns), false};
}

// The quotes let SQL keywords such as order serve as names. The name a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string SqlType(ColumnType t) {
  switch (t) {
    case ColumnType::kText:
      return "text";
    case ColumnType::kInteger:
      return "integer";
    case ColumnType::kBool:
      return "numeric";
    case ColumnType::kBytes:
      return "blob";
    case ColumnType::kTime:
      return "datetime";
  }
  // Reached only for a value outside the enumerators.
  return "text";
}

std::string CreateTableSql(const Table& t) {
  // In SQLite a column declared exactly "integer PRIMARY KEY" is the rowid itself, and
  // AUTOINCREMENT keeps ids of deleted rows from being used again.
  std::string sql = fmt::format(
      "CREATE TABLE {} (\"id\" integer PRIMARY KEY AUTOINCREMENT, "
      "\"create_at\" datetime, "
      "\"update_at\" datetime",
      QuoteIdent(t.name));
  for (const auto& c : t.columns) sql += ", " + ColumnSql(c);
  sql += ")";
  return sql;
}

Status AutoMigrate(Connection& conn, const Context& ctx,
                   const std::vector<Table>& tables) {
  return conn.Transaction(ctx, [&](const Context& tx) -> Status {
    // The statements must run with `tx`, not `ctx`, to belong to the transaction. The first error
    // ends the loop and is returned, so that the tables before it are undone as well.
    for (const auto& t : tables) RETURN_IF_ERROR(MigrateTable(conn, tx, t));
    return OkStatus();
  });
}

}  // namespace vek::db
