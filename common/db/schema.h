// Table definitions and the migration that brings a database up to them.
//
// Every table gets the common columns first: "id" (64-bit integer primary
// key, auto-increment), "create_at" and "update_at" (datetime). AutoMigrate
// creates missing tables, adds missing columns and indexes, and never drops
// or changes anything that exists. All identifiers are quoted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::db {

// Column types and their SQL names: text "text", integer "integer",
// bool "numeric", bytes "blob", time "datetime".
enum class ColumnType { kText, kInteger, kBool, kBytes, kTime };

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  // The column default, written as a constant; a bool default is written 1/0.
  std::optional<Value> default_value;
};

struct Index {
  std::string name;  // database-wide in SQLite
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // after the common ones
  std::vector<Index> indexes;
};

// Column builders. With `def` nullopt the column has no default.
Column TextColumn(std::string name,
                  std::optional<std::string> def = std::nullopt);
Column IntColumn(std::string name, std::optional<int64_t> def = std::nullopt);
Column BoolColumn(std::string name, std::optional<bool> def = std::nullopt);
Column BytesColumn(std::string name);
Column TimeColumn(std::string name);

// Index builders: a unique key and a plain one.
Index UniqueIndex(std::string name, std::vector<std::string> columns);
Index KeyIndex(std::string name, std::vector<std::string> columns);

// `name` in double quotes, inner quotes doubled.
std::string QuoteIdent(std::string_view name);
std::string SqlType(ColumnType t);

// The CREATE TABLE statement of `t`, common columns first.
std::string CreateTableSql(const Table& t);

// Brings every table of `tables`, in order, up to its definition in one
// transaction: on any failure nothing of this call stays. Errors are
// kDbOperationError; the cause names the table (and index) that failed, e.g.
// a unique index over duplicate rows.
Status AutoMigrate(Connection& conn, const Context& ctx,
                   const std::vector<Table>& tables);

}  // namespace vek::db
