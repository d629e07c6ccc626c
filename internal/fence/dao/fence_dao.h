// Data access of the table "fence". Every statement binds its values; the
// errors are those of the database wrapper, unchanged (kDbOperationError with
// SQLite's message as the cause). Statements made with a context that carries
// a transaction join it. Thread-safe: the connection serialises use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::fence::dao {

// A row of "fence" (`FenceWithId`); `properties` and `user_data` are the
// stored JSON texts.
struct FenceRow {
  uint32_t id = 0;
  std::string name;
  uint32_t map_id = 0;
  std::string properties;
  std::string user_data;
};

// The filter of a search: each list applies when it is not empty (one value
// "=", several IN); a non-empty `name_prefix` matches names that start with
// it, its '%', '_' and '\' matching themselves.
struct FenceFilter {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> map_ids;
  std::string name_prefix;
};

struct FencePage {
  std::vector<FenceRow> rows;
  int64_t total = 0;  // rows that match without paging
};

class FenceDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit FenceDao(std::shared_ptr<db::Connection> conn,
                    const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Row `id`, or none.
  Result<std::optional<FenceRow>> ById(const Context& ctx, uint32_t id);
  // The rows of `filter`, `limit` of them from `offset` on (every row when
  // `limit` <= 0), in no defined order, and the total without paging.
  // kInvalidParameter when the lists hold more values than one statement
  // may bind.
  Result<FencePage> Search(const Context& ctx, const FenceFilter& filter,
                           int64_t limit, int64_t offset);

  // Inserts a row (its `id` is ignored); returns the new id.
  Result<uint32_t> Insert(const Context& ctx, const FenceRow& row);
  // Sets name, properties and user data of row `row.id`; "map_id" never
  // changes. Returns the number of rows changed (0 for a missing row).
  Result<int64_t> Update(const Context& ctx, const FenceRow& row);
  // Deletes row `id`; returns the number of rows deleted.
  Result<int64_t> Delete(const Context& ctx, uint32_t id);
  // Deletes every row of the maps; nothing for no map.
  Status DeleteByMapIds(const Context& ctx,
                        const std::vector<uint32_t>& map_ids);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::fence::dao
