/*
 * Keeps the tokens given back at logout in the database, so that the service can rebuild its
 * in-memory list after a restart: Revoke adds rows, InitJwtBuilder reads them back.
 */
#include "internal/user/dao/logout_token_dao.h"

#include "common/db/write.h"

namespace vek::user::dao {

Status LogoutTokenDao::InsertIgnore(const Context& ctx, const LogoutToken& t) {
  const std::string now = db::LocalTimeText(clock_.NowMs());
  RETURN_IF_ERROR(
      conn_->Exec(ctx,
                  "INSERT OR IGNORE INTO \"user_logout_token\" (\"create_at\","
                  "\"update_at\",\"token\",\"expired_at\") VALUES (?,?,?,?)",
                  {now, now, t.token, t.expired_at}));
  return OkStatus();
}

Result<std::vector<LogoutToken>> LogoutTokenDao::ExpiringAfter(
    const Context& ctx, int64_t after_sec) {
  // The comparison is strict: for `after_sec` 100 a row expiring at 100 is left out and one
  // expiring at 101 is returned.
  ASSIGN_OR_RETURN(
      db::Rows rows,
      conn_->Query(ctx,
                   "SELECT \"token\",\"expired_at\" FROM \"user_logout_token\" "
                   "WHERE \"expired_at\" > ? ORDER BY \"id\"",
                   {after_sec}));
  std::vector<LogoutToken> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i)
    out.push_back(
        {db::AsText(rows.At(i, "token")), db::AsInt(rows.At(i, "expired_at"))});
  return out;
}

}  // namespace vek::user::dao
