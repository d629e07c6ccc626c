// Paging records of list queries.
//
// PageInput: "pageSize" (default 20, 0..100), "page" (default 1, at least 1),
// "nextToken" (left out of JSON when empty). A rule broken gives
// kValidationFailed (51) with the rule's message. A negative page size is
// refused like one above 100: SQLite reads a negative LIMIT as "no limit".
#pragma once

#include <cstdint>
#include <string>

#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::db {

inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 100;
inline constexpr char kPageSizeMessage[] = "分页数量最大100条";
inline constexpr char kPageMessage[] = "分页号码错误";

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
// is not a whole number.
Result<PageInput> PageInputFromJson(const Json& j);
Json ToJson(const PageInput& p);
Json ToJson(const PageOutput& p);

}  // namespace vek::db
