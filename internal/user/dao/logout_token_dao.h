// Data access of the table "user_logout_token": tokens given back at logout.
//
// Errors are those of the database wrapper, unchanged. Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"
#include "internal/user/model/user.h"

namespace vek::user::dao {

class LogoutTokenDao {
 public:
  explicit LogoutTokenDao(std::shared_ptr<db::Connection> conn,
                          const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Inserts the token; a token already listed is left as it is.
  Status InsertIgnore(const Context& ctx, const LogoutToken& t);
  // The tokens whose "expired_at" is later than `after_sec`.
  Result<std::vector<LogoutToken>> ExpiringAfter(const Context& ctx,
                                                 int64_t after_sec);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::user::dao
