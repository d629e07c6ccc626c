// Statements that stay under SQLite's bound-variable limit whatever the
// number of items a caller hands in.
//
// SQLite refuses to prepare a statement that binds more than
// kMaxBoundVariables "?" variables ("too many SQL variables"), so a list of
// uids or rows taken from a request or a queue must never become one
// variable per item in one statement. Two tools:
//
//  - Chunks, for statements that repeat a group of variables per item (the
//    rows of a multi-row INSERT or UPSERT, the keys of a DELETE or UPDATE):
//    ChunkRanges plans consecutive ranges of items that each fit one
//    statement beside its `fixed` variables, and ForEachChunk runs one
//    statement per range inside one transaction, so the whole is
//    all-or-nothing like the one statement it replaces. Splitting is sound
//    only where the statements of the ranges add up to the statement of all
//    items: writes of independent rows, and reads whose rows are simply
//    concatenated (no ORDER BY, LIMIT, COUNT or DISTINCT across ranges).
//  - InList, for a list condition inside a statement that must stay whole (a
//    paged or ordered read, a count, an OR of two lists, a condition
//    composed by a query builder): beyond kInlineListMax values the list is
//    bound as one variable, a JSON array read back with json_each, so the
//    statement binds the same few variables for ten uids or a million.
//
// Pure functions apart from ForEachChunk, which runs statements on the given
// connection (thread-safe as the connection is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"
#include "common/db/value.h"

namespace vek::db {

// The most "?" variables one statement may bind: SQLite's default
// SQLITE_MAX_VARIABLE_NUMBER, which the linked SQLCipher keeps (a test
// proves a statement of exactly this many binds and one more is refused).
inline constexpr size_t kMaxBoundVariables = 32766;

// The most values InList writes as "?" placeholders; a longer list is bound
// as one JSON array. Short lists keep the plain form, which the query
// planner and a reader of the SQL both see most directly.
inline constexpr size_t kInlineListMax = 500;

// Items [begin, end) of a caller's list.
struct ChunkRange {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  bool operator==(const ChunkRange&) const = default;
};

// The most items one statement holds when each binds `per_item` variables
// beside `fixed` variables of its own (a condition, a SET list), within
// `limit`. An item that cannot fit even alone (per_item 0, or fixed +
// per_item > limit) is a programming error and panics.
size_t ItemsPerStatement(size_t per_item, size_t fixed = 0,
                         size_t limit = kMaxBoundVariables);

// Consecutive ranges covering [0, count), each of ItemsPerStatement items
// but the last; none for count 0. Panics as ItemsPerStatement.
std::vector<ChunkRange> ChunkRanges(size_t count, size_t per_item,
                                    size_t fixed = 0,
                                    size_t limit = kMaxBoundVariables);

// One statement (or a few) over the items of `range`, joined to the context
// it is given; returns the rows it changed (0 for a read).
using ChunkFn =
    std::function<Result<int64_t>(const Context& ctx, ChunkRange range)>;

// Runs `fn` for each range in order. With more than one range they run in
// one transaction of `conn` (joining the one `ctx` carries): the first error
// stops the run, nothing of the earlier ranges stays, and that error is
// returned. One range runs on `ctx` as it is; no range runs nothing.
// Returns the sum of what `fn` returned.
Result<int64_t> ForEachChunk(Connection& conn, const Context& ctx,
                             const std::vector<ChunkRange>& ranges,
                             const ChunkFn& fn);

// A SQL condition written in code and the values bound to its "?" in order.
struct Condition {
  std::string sql;
  std::vector<Value> params;
};

// `column` (quoted here) IN `values`, as a condition of at most one variable
// per value up to kInlineListMax values and of exactly one variable beyond.
// An empty list is the false condition "0" (it matches no row). The values
// must all be integers or all be texts (texts of any bytes, NUL and invalid
// UTF-8 included, compare byte for byte as a bound text does); a NULL, a
// real, a blob or a mix of integers and texts is a programming error and
// panics.
Condition InList(std::string_view column, std::vector<Value> values);

}  // namespace vek::db
