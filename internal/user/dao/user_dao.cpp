/*
 * Reads and writes user rows for the service. Both lookups go through one shared query that
 * differs just in its condition, and they report a missing user as an empty optional, not as an
 * error. The writes report how many rows they touched, which is how a caller learns that nothing
 * matched.
 */
#include "internal/user/dao/user_dao.h"

#include "common/db/write.h"

namespace vek::user::dao {

Result<int64_t> UserDao::InsertIgnore(const Context& ctx, const User& u) {
  // The clock is read once, so both time columns of a new row are equal.
  const std::string now = db::LocalTimeText(clock_.NowMs());
  ASSIGN_OR_RETURN(
      db::ExecResult r,
      conn_->Exec(ctx,
                  "INSERT OR IGNORE INTO \"user\" (\"id\",\"create_at\","
                  "\"update_at\",\"name\",\"password\",\"nickname\","
                  "\"status\") VALUES (?,?,?,?,?,?,?)",
                  {u.id, now, now, u.name, u.password, u.nickname, u.status}));
  return r.changes;
}

Result<int64_t> UserDao::UpdatePassword(const Context& ctx, int64_t id,
                                        const std::string& hash) {
  return db::UpdateRows(*conn_, ctx, clock_, kUserTable, {{"password", hash}},
                        "\"id\" = ?", {id});
}

// `where` becomes part of the SQL text, so it must be a fixed fragment with exactly one
// placeholder; the value itself is bound through `param`.
Result<std::optional<User>> UserDao::One(const Context& ctx, const char* where,
                                         const db::Value& param) {
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   std::string("SELECT \"id\",\"name\",\"password\","
                               "\"nickname\",\"status\" FROM \"user\" WHERE ") +
                       where + " LIMIT 1",
                   {param}));
  if (rows.rows.empty()) return std::optional<User>();
  // Fields of User outside the five selected columns keep their defaults.
  User u;
  u.id = db::AsInt(rows.At(0, "id"));
  u.name = db::AsText(rows.At(0, "name"));
  u.password = db::AsText(rows.At(0, "password"));
  u.nickname = db::AsText(rows.At(0, "nickname"));
  u.status = db::AsInt(rows.At(0, "status"));
  return std::optional<User>(std::move(u));
}

Result<std::optional<User>> UserDao::ByName(const Context& ctx,
                                            const std::string& name) {
  return One(ctx, "\"name\" = ?", name);
}

Result<std::optional<User>> UserDao::ById(const Context& ctx, int64_t id) {
  return One(ctx, "\"id\" = ?", id);
}

}  // namespace vek::user::dao
