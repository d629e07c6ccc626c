/*
 * Builds SQL text and its bound values side by side and runs them on the device tables. Cond makes
 * and joins conditions; Query gathers a condition, a column list, an order and a page, each step
 * on a copy, and touches the database only in methods such as All, Count or Delete. Reads and
 * deletes put their text together here, while paged reads, inserts and updates go to the helpers
 * in db. Throughout, the values must stay in the order of their "?" marks, and an empty condition
 * means every row.
 */
#include "internal/iot/dao/query.h"

#include <fmt/format.h>

#include "common/db/chunk.h"
#include "common/db/like.h"
#include "common/db/schema.h"

namespace vek::iot::dao {

// Gives, for example, the quoted column followed by ">= ?" with one value. `op` goes into the text
// as it is, so it must be a constant like those passed below.
Cond Cond::Compare(std::string_view col, const char* op, db::Value v) {
  return Cond(fmt::format("{} {} ?", db::QuoteIdent(col), op), {std::move(v)});
}

Cond Cond::Eq(std::string_view col, db::Value v) {
  return Compare(col, "=", std::move(v));
}
Cond Cond::Ne(std::string_view col, db::Value v) {
  return Compare(col, "<>", std::move(v));
}
Cond Cond::Gt(std::string_view col, db::Value v) {
  return Compare(col, ">", std::move(v));
}
Cond Cond::Ge(std::string_view col, db::Value v) {
  return Compare(col, ">=", std::move(v));
}
Cond Cond::Lt(std::string_view col, db::Value v) {
  return Compare(col, "<", std::move(v));
}
Cond Cond::Le(std::string_view col, db::Value v) {
  return Compare(col, "<=", std::move(v));
}

Cond Cond::In(std::string_view col, std::vector<db::Value> values) {
  // The text "0" is false for every row. A default Cond here would mean the opposite: an empty uid
  // list would select the whole table.
  if (values.empty()) return Cond("0", {});
  if (values.size() == 1) return Eq(col, std::move(values[0]));
  db::Condition in = db::InList(col, std::move(values));
  return Cond(std::move(in.sql), std::move(in.params));
}

Cond Cond::In(std::string_view col, const std::vector<std::string>& values) {
  return In(col, std::vector<db::Value>(values.begin(), values.end()));
}

Cond Cond::IsTrue(std::string_view col) {
  return Cond(db::QuoteIdent(col) + " IS TRUE", {});
}

Cond Cond::Like(std::string_view col, std::string pattern) {
  return Cond(db::LikeCondition(col), {std::move(pattern)});
}

Cond Cond::Expr(std::string sql, std::vector<db::Value> params) {
  return Cond(std::move(sql), std::move(params));
}

Cond Cond::And(const Cond& other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  // This side's values come first because its text does: "(a = ?) AND (b = ?)" binds a's value,
  // then b's. The brackets keep a nested Or whole, as AND binds tighter than OR.
  std::vector<db::Value> p = params_;
  p.insert(p.end(), other.params_.begin(), other.params_.end());
  return Cond(fmt::format("({}) AND ({})", sql_, other.sql_), std::move(p));
}

Cond Cond::Or(const Cond& other) const {
  // "Every row or something" is still every row, so the other side is dropped even when it is the
  // false condition of an empty In.
  if (empty() || other.empty()) return Cond();
  std::vector<db::Value> p = params_;
  p.insert(p.end(), other.params_.begin(), other.params_.end());
  return Cond(fmt::format("({}) OR ({})", sql_, other.sql_), std::move(p));
}

Cond Cond::Not() const {
  // The opposite of every row is no row, hence "0" rather than another empty condition.
  if (empty()) return Cond("0", {});
  return Cond(fmt::format("NOT ({})", sql_), params_);
}

Query Query::Where(const Cond& c) const {
  Query q = *this;
  // Adds to the condition, whereas Fields, OrderBy and Page replace what an earlier call set.
  q.cond_ = cond_.And(c);
  return q;
}

Query Query::Fields(const std::vector<std::string>& cols) const {
  Query q = *this;
  q.fields_ = cols;
  return q;
}

Query Query::OrderBy(std::string_view col, bool descending) const {
  Query q = *this;
  q.order_ = fmt::format("ORDER BY {}{}", db::QuoteIdent(col),
                         descending ? " DESC" : "");
  return q;
}

Query Query::Page(int64_t limit, int64_t offset) const {
  Query q = *this;
  q.limit_ = limit;
  q.offset_ = offset;
  return q;
}

std::string Query::SelectList() const {
  if (fields_.empty()) return "*";
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += ",";
    out += db::QuoteIdent(f);
  }
  return out;
}

std::string Query::FromWhere() const {
  std::string out = " FROM " + db::QuoteIdent(table_);
  if (!cond_.empty()) out += " WHERE " + cond_.sql();
  return out;
}

Result<db::Rows> Query::All() const {
  std::string sql = "SELECT " + SelectList() + FromWhere();
  if (!order_.empty()) sql += " " + order_;
  std::vector<db::Value> params = cond_.params();
  // OFFSET needs a LIMIT in SQLite, where -1 means no limit: Page(0, 20) binds -1 and 20 and skips
  // the first 20 rows, and Page(10, -5) binds 10 and 0. These values go last because their marks
  // follow those of the condition.
  if (limit_ > 0 || offset_ > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit_ > 0 ? limit_ : int64_t{-1});
    params.emplace_back(std::max<int64_t>(offset_, 0));
  }
  return conn_->Query(ctx_, sql, params);
}

Result<db::PageRows> Query::AllAndCount() const {
  return db::QueryPage(*conn_, ctx_, table_, SelectList(), cond_.sql(),
                       cond_.params(), order_, limit_, offset_);
}

// Uses only the table and the condition: a page set on the query does not lower the count.
Result<int64_t> Query::Count() const {
  ASSIGN_OR_RETURN(
      db::Rows r,
      conn_->Query(ctx_, "SELECT COUNT(*)" + FromWhere(), cond_.params()));
  return r.rows.empty() ? int64_t{0} : db::AsInt(r.rows[0][0]);
}

Result<int64_t> Query::Max(std::string_view col) const {
  ASSIGN_OR_RETURN(
      db::Rows r,
      conn_->Query(ctx_,
                   "SELECT MAX(" + db::QuoteIdent(col) + ")" + FromWhere(),
                   cond_.params()));
  // MAX without matching rows still returns one row, holding NULL, which AsInt reads as 0. A 0 can
  // therefore also be a stored maximum.
  return r.rows.empty() ? int64_t{0} : db::AsInt(r.rows[0][0]);
}

Result<int64_t> Query::Update(const db::Fields& fields) const {
  return db::UpdateRows(*conn_, ctx_, *clock_, table_, fields, cond_.sql(),
                        cond_.params());
}

Result<int64_t> Query::Delete() const {
  // Only missing text is refused. The "0" of an empty In is text, so such a delete runs and
  // removes nothing.
  if (cond_.empty()) {
    return Error(Code::kInvalidOperation, "",
                 fmt::format("delete from {} without a condition", table_));
  }
  ASSIGN_OR_RETURN(db::ExecResult r,
                   conn_->Exec(ctx_, "DELETE" + FromWhere(), cond_.params()));
  return r.changes;
}

// Like the other insert methods, takes only the connection, context, clock and table from the
// query; its condition, fields, order and page play no part.
Result<int64_t> Query::Insert(const db::Fields& fields) const {
  return db::InsertRow(*conn_, ctx_, *clock_, table_, fields);
}

Result<db::ExecResult> Query::Upsert(
    const db::Fields& fields, const std::vector<std::string>& conflict,
    const std::vector<std::string>& update) const {
  return db::UpsertRow(*conn_, ctx_, *clock_, table_, fields, conflict, update);
}

Result<int64_t> Query::UpsertMany(
    const std::vector<db::Fields>& rows,
    const std::vector<std::string>& conflict,
    const std::vector<std::string>& update) const {
  return db::UpsertRows(*conn_, ctx_, *clock_, table_, rows, conflict, update);
}

Result<int64_t> Query::InsertIgnoreMany(
    const std::vector<db::Fields>& rows) const {
  return db::InsertRowsIgnore(*conn_, ctx_, *clock_, table_, rows);
}

}  // namespace vek::iot::dao
