/*
 * Builds the table definitions as plain values, which UserTables puts in migration order.
 */
#include "internal/user/model/ddl/tables.h"

namespace vek::user::ddl {

using db::IntColumn;
using db::TextColumn;

// The flag `true` makes the name index unique, so an insert-or-ignore of a name held by another id
// adds no row.
db::Table UserModel() {
  return {"user",
          {TextColumn("name"), TextColumn("password"), TextColumn("nickname"),
           IntColumn("status", 1)},
          {{"user_name_UK", {"name"}, true},
           {"user_password_K", {"password"}, false}}};
}

db::Table LogoutTokenModel() {
  return {"user_logout_token",
          {TextColumn("token"), IntColumn("expired_at")},
          {{"user_logout_token_UK", {"token"}, true},
           {"user_logout_token_expired_at_K", {"expired_at"}, false}}};
}

std::vector<db::Table> UserTables() {
  return {UserModel(), LogoutTokenModel()};
}

}  // namespace vek::user::ddl
