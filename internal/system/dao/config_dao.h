// Data access of the table "system_config". Every statement binds its values;
// key prefixes are compared exactly (case-sensitive, no wildcards).
//
// Errors are those of the database wrapper, unchanged (kDbOperationError with
// SQLite's message as the cause). Thread-safe: the connection serialises use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::system::dao {

// One row as stored: the value column in stored form, the properties column
// as JSON text.
struct ConfigRow {
  std::string key;
  std::string value;
  std::string properties;
  bool operator==(const ConfigRow&) const = default;
};

class ConfigDao {
 public:
  // `conn` is shared with the other DAOs; `clock` stamps the time columns and
  // must outlive the DAO.
  explicit ConfigDao(std::shared_ptr<db::Connection> conn,
                     const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Rows whose key is one of `keys`, in table order; none for no keys.
  Result<std::vector<ConfigRow>> ByKeys(const Context& ctx,
                                        const std::vector<std::string>& keys);
  // Rows whose key begins with `prefix`, in table order.
  Result<std::vector<ConfigRow>> ByPrefix(const Context& ctx,
                                          const std::string& prefix);
  Result<std::vector<ConfigRow>> All(const Context& ctx);
  // The value column of `key`; nullopt when the key is not stored.
  Result<std::optional<std::string>> LoadValue(const Context& ctx,
                                               const std::string& key);
  // Inserts or replaces value and properties of every row, all in one
  // transaction (nothing is written when one fails).
  Status UpsertAll(const Context& ctx, const std::vector<ConfigRow>& rows);
  // Inserts {key, value} (empty properties) or replaces only the value.
  Status UpsertValue(const Context& ctx, const std::string& key,
                     const std::string& value);
  // Deletes the rows of `keys`.
  Status Delete(const Context& ctx, const std::vector<std::string>& keys);

 private:
  Result<std::vector<ConfigRow>> Select(const Context& ctx,
                                        const std::string& where,
                                        const std::vector<db::Value>& params);

  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::system::dao
