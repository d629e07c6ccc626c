/*
 * Reads and checks the paging fields of a request, writes paging records back to JSON, and fetches
 * one page of a table with its total. The two halves meet only through the caller, who passes the
 * input's Limit() and Start() to QueryPage: page 3 of size 20 becomes limit 20 and offset 40.
 * Validation happens on the input alone; QueryPage takes any limit and offset and adjusts them
 * itself.
 */
#include "common/db/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/db/connection.h"
#include "common/db/schema.h"

namespace vek::db {

namespace {

// A whole number from a JSON number or a decimal text; nullopt otherwise.
std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Parsing stops at the first character that is no digit, so the end check refuses "12a" and
    // "1.5".
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
      return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

Status PageInput::Validate() const {
  // A size of 0 passes, and as a limit it makes QueryPage read every row.
  if (page_size < 0 || page_size > kMaxPageSize) {
    return Error(Code::kValidationFailed, kPageSizeMessage);
  }
  if (page < 1) return Error(Code::kValidationFailed, kPageMessage);
  return OkStatus();
}

Result<PageInput> PageInputFromJson(const Json& j) {
  PageInput p;
  // A request that is no object, such as null, gets the defaults and no error.
  if (!j.is_object()) return p;
  if (auto it = j.find("pageSize"); it != j.end() && !it->is_null()) {
    auto n = WholeNumber(*it);
    if (!n) return Error(Code::kValidationFailed, kPageSizeNumberMessage);
    p.page_size = *n;
  }
  if (auto it = j.find("page"); it != j.end() && !it->is_null()) {
    auto n = WholeNumber(*it);
    if (!n) return Error(Code::kValidationFailed, kPageMessage);
    p.page = *n;
  }
  // A token that is not a string is ignored, unlike a malformed page or size, which fails the
  // request.
  if (auto it = j.find("nextToken"); it != j.end() && it->is_string()) {
    p.next_token = it->get<std::string>();
  }
  RETURN_IF_ERROR(p.Validate());
  return p;
}

Json ToJson(const PageInput& p) {
  Json j = {{"pageSize", p.page_size}, {"page", p.page}};
  if (!p.next_token.empty()) j["nextToken"] = p.next_token;
  return j;
}

Json ToJson(const PageOutput& p) {
  Json j = {{"total", p.total}};
  if (!p.next_token.empty()) j["nextToken"] = p.next_token;
  return j;
}

Result<PageRows> QueryPage(Connection& conn, const Context& ctx,
                           std::string_view table, std::string_view select_list,
                           std::string_view where_sql,
                           const std::vector<Value>& where_params,
                           std::string_view order_sql, int64_t limit,
                           int64_t offset) {
  // Both statements share this text, so the total and the rows always come from the same
  // condition.
  std::string from = " FROM " + QuoteIdent(table);
  if (!where_sql.empty()) from += fmt::format(" WHERE {}", where_sql);
  PageRows page;
  RETURN_IF_ERROR(conn.Transaction(ctx, [&](const Context& tx) -> Status {
    ASSIGN_OR_RETURN(Rows count,
                     conn.Query(tx, "SELECT COUNT(*)" + from, where_params));
    page.total = count.rows.empty() ? 0 : AsInt(count.rows[0][0]);
    std::string sql = fmt::format("SELECT {}{}", select_list, from);
    if (!order_sql.empty()) sql += fmt::format(" {}", order_sql);
    sql += " LIMIT ? OFFSET ?";
    // Placeholders are bound in order, so the condition's values come first, then the limit, then
    // the offset.
    std::vector<Value> params = where_params;
    // SQLite accepts OFFSET only after a LIMIT, so "no limit" is written as -1 and the clause
    // stays.
    params.emplace_back(limit > 0 ? limit : int64_t{-1});
    params.emplace_back(std::max<int64_t>(offset, 0));
    ASSIGN_OR_RETURN(page.rows, conn.Query(tx, sql, params));
    return OkStatus();
  }));
  return page;
}

}  // namespace vek::db
