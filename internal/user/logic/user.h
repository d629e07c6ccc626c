// sUser: the users, login and tokens over the "user" and
// "user_logout_token" DAOs, the memory store and the settings store (reached
// through the registry).
//
// Memory-store keys:
//  - "login.lock.status": failed logins in a row, for the whole system;
//  - "user_token_lock_<name or token>": 5-second guard against a second
//    login of a name, or a second renewal or logout of a token;
//  - "user_black_token_<token>": a token given back, until it expires.
//
// Thread-safe. `mu_` guards only `builder_`, which is set by InitJwtBuilder
// and read (as a snapshot) by every token operation.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "internal/service/user.h"
#include "internal/user/dao/logout_token_dao.h"
#include "internal/user/dao/user_dao.h"
#include "internal/user/logic/jwt_builder.h"

namespace vek::user {

// The setting that holds the signing secret; no route reaches it.
inline constexpr char kJwtSecretKey[] = "user.jwt.secret";
// The configuration-file key of the initial administrator password.
inline constexpr char kInitialAdminPasswordKey[] = "user.adminDefaultPassword";
inline constexpr char kLoginLockStatusKey[] = "login.lock.status";
inline constexpr char kTokenLockPrefix[] = "user_token_lock_";
inline constexpr char kBlackTokenPrefix[] = "user_black_token_";

struct UserSettings {
  // The option "admin.password"; empty when not given. When set it is the
  // initial password and replaces the administrator's password at start.
  std::string admin_password;
  // The initial administrator password of the configuration file.
  std::string initial_admin_password;
  int bcrypt_cost = 10;
};

// The settings of this start: the option and the configuration-file value.
UserSettings UserSettingsFromStart(const Context& ctx);

class sUser final : public IUser {  // NOLINT(readability-identifier-naming)
 public:
  // `clock` must outlive the service; `cache` should run on the same clock.
  sUser(std::shared_ptr<dao::UserDao> users,
        std::shared_ptr<dao::LogoutTokenDao> logout_tokens, cache::Cache cache,
        const Clock& clock, UserSettings settings)
      : users_(std::move(users)),
        logout_tokens_(std::move(logout_tokens)),
        cache_(std::move(cache)),
        clock_(clock),
        settings_(std::move(settings)) {}

  // kMissingConfiguration when neither the option nor the configuration
  // file gives an initial password.
  Status InitAdmin(const Context& ctx) override;
  Status InitJwtBuilder(const Context& ctx) override;
  Result<LoadUserInfoOutput> LoadUserInfo(const Context& ctx,
                                          const LoadUserInfoInput& in) override;
  Result<LoginUserOutput> Login(const Context& ctx,
                                const LoginUserInput& in) override;
  // A refresh token in `in.refresh_token` is revoked too when it verifies
  // and belongs to the same user as `in.token`.
  Status Logout(const Context& ctx, const LogoutUserInput& in) override;
  // The new token is for the user named in the refresh token, which must
  // also pass VerifyToken (a revoked token is refused).
  Result<RefreshTokenOutput> RefreshToken(const Context& ctx,
                                          const RefreshTokenInput& in) override;
  Result<VerifyTokenOutput> VerifyToken(const Context& ctx,
                                        const VerifyTokenInput& in) override;

 private:
  std::shared_ptr<const JwtBuilder> Builder() const;
  Result<std::string> Issue(const JwtBuilder& b, int64_t user_id,
                            JwtTokenType type) const;
  // kServerBusy when the guard of `what` is already set.
  Status TakeGuard(const Context& ctx, const std::string& what);
  // Lists the token as given back until its expiry (nothing when it has
  // already expired).
  Status Revoke(const Context& ctx, const std::string& token,
                int64_t expires_at);

  std::shared_ptr<dao::UserDao> users_;
  std::shared_ptr<dao::LogoutTokenDao> logout_tokens_;
  cache::Cache cache_;
  const Clock& clock_;
  const UserSettings settings_;

  mutable std::mutex mu_;
  std::shared_ptr<const JwtBuilder> builder_;  // guarded by mu_
};

// The service as the program runs it: the DAOs on `conn`, the process-wide
// memory store and clock, and the settings of this start.
std::shared_ptr<sUser> NewUserService(const Context& ctx,
                                      std::shared_ptr<db::Connection> conn);

// The user module's start: InitAdmin, then InitJwtBuilder, then registers the
// default of "open.login"; stops at the first failure and returns it (the
// module then has no token builder when InitJwtBuilder did not succeed).
Status InitModule(const Context& ctx, IUser& user);

}  // namespace vek::user
