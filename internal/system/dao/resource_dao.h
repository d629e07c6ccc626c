// Data access of the table "system_resource". Errors are those of the
// database wrapper, unchanged. Thread-safe: the connection serialises use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::system::dao {

struct ResourceRow {
  std::string key;
  std::string src;
};

class ResourceDao {
 public:
  explicit ResourceDao(std::shared_ptr<db::Connection> conn,
                       const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Inserts a row; an existing key is a kDbOperationError (unique index).
  Status Insert(const Context& ctx, const ResourceRow& row);
  // Deletes the row of `key`; none is no error.
  Status Delete(const Context& ctx, const std::string& key);
  // nullopt when the key is not stored.
  Result<std::optional<ResourceRow>> Load(const Context& ctx,
                                          const std::string& key);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::system::dao
