// Paging records of list queries, and the read of one page.
//
// PageInput: "pageSize" (default 20, 0..100), "page" (default 1, at least 1),
// "nextToken" (left out of JSON when empty). A rule broken gives
// kValidationFailed (51) with the rule's message. A negative page size is
// refused like one above 100: SQLite reads a negative LIMIT as "no limit".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/db/value.h"

namespace vek::db {

class Connection;

inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 100;
inline constexpr char kPageSizeMessage[] = "分页数量最大100条";
inline constexpr char kPageMessage[] = "分页号码错误";
// A page size that is not a whole number (the rule's own message speaks of
// the bound only).
inline constexpr char kPageSizeNumberMessage[] =
    "pageSize must be a whole number";

struct PageInput {
  int64_t page_size = kDefaultPageSize;
  int64_t page = 1;
  std::string next_token;

  // kValidationFailed with kPageSizeMessage or kPageMessage.
  Status Validate() const;
  // The LIMIT of the page's query.
  int64_t Limit() const { return page_size; }
  // The row offset of the page: (page - 1) * page_size.
  int64_t Start() const { return (page - 1) * page_size; }
};

struct PageOutput {
  int64_t total = 0;
  std::string next_token;
};

// Reads the paging fields of a request object: an absent or null key keeps
// its default (so an explicit 0 page size stays 0), numbers and numeric texts
// are accepted. Fails with kValidationFailed when a rule is broken or a field
// is not a whole number (kPageSizeNumberMessage for the page size,
// kPageMessage for the page).
Result<PageInput> PageInputFromJson(const Json& j);
Json ToJson(const PageInput& p);
Json ToJson(const PageOutput& p);

// One page of a query and the count of every row its condition matches.
struct PageRows {
  Rows rows;
  int64_t total = 0;
};

// `SELECT COUNT(*) FROM table [WHERE where_sql]`, then `SELECT select_list
// FROM table [WHERE where_sql] [order_sql] LIMIT ? OFFSET ?`, both in one
// transaction (joining the one `ctx` carries) so that the total fits the
// rows. `select_list` and `order_sql` ("ORDER BY ...", or empty) are SQL
// written in code; `limit` <= 0 reads every row from `offset` on.
Result<PageRows> QueryPage(Connection& conn, const Context& ctx,
                           std::string_view table, std::string_view select_list,
                           std::string_view where_sql,
                           const std::vector<Value>& where_params,
                           std::string_view order_sql, int64_t limit,
                           int64_t offset);

}  // namespace vek::db
