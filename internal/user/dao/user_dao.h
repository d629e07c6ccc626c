// Data access of the table "user". Every statement binds its values.
//
// Errors are those of the database wrapper, unchanged (kDbOperationError with
// SQLite's message as the cause). Thread-safe: the connection serialises use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"
#include "internal/user/model/user.h"

namespace vek::user::dao {

class UserDao {
 public:
  // `clock` stamps the time columns and must outlive the DAO.
  explicit UserDao(std::shared_ptr<db::Connection> conn,
                   const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Inserts the row with its id, name, nickname, password hash and status;
  // nothing happens when a row with the same id or name exists. Returns the
  // number of rows inserted (0 or 1).
  Result<int64_t> InsertIgnore(const Context& ctx, const User& u);
  // Sets the password hash of user `id`; returns the rows changed.
  Result<int64_t> UpdatePassword(const Context& ctx, int64_t id,
                                 const std::string& hash);
  Result<std::optional<User>> ByName(const Context& ctx,
                                     const std::string& name);
  Result<std::optional<User>> ById(const Context& ctx, int64_t id);

 private:
  Result<std::optional<User>> One(const Context& ctx, const char* where,
                                  const db::Value& param);

  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::user::dao
