// The safe query builder of the device tables.
//
// Cond is an immutable SQL condition: text with "?" placeholders and the
// values bound to them. Column names come only from the column-name records
// (columns.h) and are quoted here; every value is bound, never written into
// the text. Query is an immutable query on one table bound to a context
// (which may carry a transaction that its statements join); Where, Fields,
// OrderBy and Page return new queries and never change the one they are
// called on, so a query held by one caller can be extended by another.
//
// Errors are the database layer's, unchanged (kDbOperationError with
// SQLite's message as the cause). Values, thread-compatible: share freely,
// the connection serialises statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"
#include "common/db/page.h"
#include "common/db/write.h"

namespace vek::iot::dao {

class Cond {
 public:
  // No condition: every row.
  Cond() = default;

  static Cond Eq(std::string_view col, db::Value v);
  static Cond Ne(std::string_view col, db::Value v);
  static Cond Gt(std::string_view col, db::Value v);
  static Cond Ge(std::string_view col, db::Value v);
  static Cond Lt(std::string_view col, db::Value v);
  static Cond Le(std::string_view col, db::Value v);
  // `col` in the list; an empty list is a false condition (matches nothing),
  // one value is an equality. Any length: a long list binds one variable
  // (db::InList), so a query stays under SQLite's variable limit whatever
  // the number of uids. The values are all integers or all texts.
  static Cond In(std::string_view col, std::vector<db::Value> values);
  static Cond In(std::string_view col, const std::vector<std::string>& values);
  // `col` holds a true boolean (null is false).
  static Cond IsTrue(std::string_view col);
  // Pattern match of `col` against a pattern made by db::LikePrefix,
  // LikeSuffix or LikeContains (wildcards of the value escaped, ASCII case
  // ignored).
  static Cond Like(std::string_view col, std::string pattern);
  // A condition written in code (never built from input), e.g. a comparison
  // of two columns.
  static Cond Expr(std::string sql, std::vector<db::Value> params = {});

  // Both / either / not. An empty side is "every row": And keeps the other
  // side, Or gives no condition.
  Cond And(const Cond& other) const;
  Cond Or(const Cond& other) const;
  Cond Not() const;

  bool empty() const { return sql_.empty(); }
  const std::string& sql() const { return sql_; }
  const std::vector<db::Value>& params() const { return params_; }

 private:
  Cond(std::string sql, std::vector<db::Value> params)
      : sql_(std::move(sql)), params_(std::move(params)) {}
  static Cond Compare(std::string_view col, const char* op, db::Value v);

  std::string sql_;
  std::vector<db::Value> params_;
};

class Query {
 public:
  Query(std::shared_ptr<db::Connection> conn, const Clock* clock,
        std::string_view table, Context ctx)
      : conn_(std::move(conn)),
        clock_(clock),
        table_(table),
        ctx_(std::move(ctx)) {}

  // ANDs `c` to the condition.
  Query Where(const Cond& c) const;
  // The columns to read; an empty list reads every column.
  Query Fields(const std::vector<std::string>& cols) const;
  Query OrderBy(std::string_view col, bool descending = false) const;
  // LIMIT/OFFSET of All and AllAndCount; `limit` <= 0 reads every row.
  Query Page(int64_t limit, int64_t offset) const;

  const Cond& cond() const { return cond_; }

  Result<db::Rows> All() const;
  // The page and the count of every row the condition matches.
  Result<db::PageRows> AllAndCount() const;
  Result<int64_t> Count() const;
  // MAX(col) over the matching rows as an integer; 0 when none match.
  Result<int64_t> Max(std::string_view col) const;

  // Sets `fields` (and "update_at") on the matching rows; the rows changed.
  Result<int64_t> Update(const db::Fields& fields) const;
  // Deletes the matching rows; the rows deleted. A query without a condition
  // deletes nothing and fails with kInvalidOperation.
  Result<int64_t> Delete() const;

  // The insert helpers of common/db on this query's table and context.
  // Insert returns the new row's id.
  Result<int64_t> Insert(const db::Fields& fields) const;
  Result<db::ExecResult> Upsert(const db::Fields& fields,
                                const std::vector<std::string>& conflict,
                                const std::vector<std::string>& update) const;
  Result<int64_t> UpsertMany(const std::vector<db::Fields>& rows,
                             const std::vector<std::string>& conflict,
                             const std::vector<std::string>& update) const;
  Result<int64_t> InsertIgnoreMany(const std::vector<db::Fields>& rows) const;

 private:
  std::string SelectList() const;
  std::string FromWhere() const;

  std::shared_ptr<db::Connection> conn_;
  const Clock* clock_;
  std::string_view table_;
  Context ctx_;
  Cond cond_;
  std::vector<std::string> fields_;
  std::string order_;
  int64_t limit_ = 0;
  int64_t offset_ = 0;
};

}  // namespace vek::iot::dao
