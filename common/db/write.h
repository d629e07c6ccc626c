// Insert, update and upsert helpers for the DAOs. Each writes "create_at"
// (insert only) and "update_at" as local time "YYYY-MM-DD HH:MM:SS" taken
// from the given clock. Column and table names come from code, never from
// outside input; they are quoted. Values are bound.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/chunk.h"
#include "common/db/connection.h"

namespace vek::db {

using Fields = std::vector<std::pair<std::string, Value>>;

// Local time of `epoch_ms` as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(int64_t epoch_ms);

// Inserts one row; returns its id.
Result<int64_t> InsertRow(Connection& conn, const Context& ctx,
                          const Clock& clock, std::string_view table,
                          const Fields& fields);

// Sets `fields` (and "update_at") on the rows matching `where_sql` (a SQL
// condition written in code, with "?" for `where_params`). Returns the
// number of rows changed.
Result<int64_t> UpdateRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const Fields& fields, std::string_view where_sql,
                           const std::vector<Value>& where_params);

// INSERT ... ON CONFLICT (conflict_columns) DO UPDATE: inserts the row, or
// on a conflict updates `update_columns` (each a name of `fields`) and
// "update_at" of the existing row, keeping its "id" and "create_at".
Result<ExecResult> UpsertRow(Connection& conn, const Context& ctx,
                             const Clock& clock, std::string_view table,
                             const Fields& fields,
                             const std::vector<std::string>& conflict_columns,
                             const std::vector<std::string>& update_columns);

// "?,?,…" for n values, for an IN list built in code.
std::string Placeholders(size_t n);

// Several rows in as few statements as the variable limit allows (chunk.h),
// every row naming the same columns in the same order as the first (anything
// else is a programming error and panics). The rows share one
// "create_at"/"update_at" stamp. With more than one statement all run in one
// transaction (joining the one `ctx` carries), so either every row is written
// or none. Nothing runs for no rows. Returns the number of rows changed.
//
// UpsertRows: INSERT ... ON CONFLICT (conflict_columns) DO UPDATE SET
// `update_columns` and "update_at", as UpsertRow. Two rows of one call with
// the same key: the later one wins.
Result<int64_t> UpsertRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const std::vector<Fields>& rows,
                           const std::vector<std::string>& conflict_columns,
                           const std::vector<std::string>& update_columns);
// Plain INSERT: a row whose unique key already exists (or repeats an earlier
// row of the call) fails the call, and nothing of it is written.
Result<int64_t> InsertRows(Connection& conn, const Context& ctx,
                           const Clock& clock, std::string_view table,
                           const std::vector<Fields>& rows);
// INSERT ... ON CONFLICT DO NOTHING: rows whose unique key already exists (or
// repeats an earlier row of the call) are skipped.
Result<int64_t> InsertRowsIgnore(Connection& conn, const Context& ctx,
                                 const Clock& clock, std::string_view table,
                                 const std::vector<Fields>& rows);

}  // namespace vek::db
