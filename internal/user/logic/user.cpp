/*
 * Implements accounts and tokens: login with a lock after repeated failures, renewal, logout and
 * the token check. InitModule has to run first, because it creates the admin and the builder
 * without which no token can be made or verified. A revoked token is kept twice, in the database
 * to outlast a restart and in the cache, where VerifyToken looks it up. Short guards in the cache
 * hold back repeated requests for the same name or token.
 */
#include "internal/user/logic/user.h"

#include <chrono>

#include "common/config/config.h"
#include "common/core/log.h"
#include "common/core/random_text.h"
#include "internal/service/services.h"
#include "utility/options/options.h"
#include "utility/token/password.h"

namespace vek::user {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr size_t kSecretLength = 32;
constexpr int64_t kGuardSec = 5;
// Rows that expired this long ago are still reloaded at start.
constexpr int64_t kReloadSlackSec = 3;

Error Refused(const char* message) {
  return Error(Code::kInvalidParameter, message);
}

}  // namespace

UserSettings UserSettingsFromStart(const Context& ctx) {
  UserSettings s;
  s.admin_password = options::GetAdminPassword(ctx);
  s.initial_admin_password = config::String(ctx, kInitialAdminPasswordKey);
  return s;
}

// Null until InitJwtBuilder has run. The caller gets a shared pointer, so its builder stays alive
// even if another one is installed meanwhile, and the lock is held just for the copy.
std::shared_ptr<const JwtBuilder> sUser::Builder() const {
  std::lock_guard lock(mu_);
  return builder_;
}

Result<std::string> sUser::Issue(const JwtBuilder& b, int64_t user_id,
                                 JwtTokenType type) const {
  const int64_t lifetime =
      type == JwtTokenType::kRefresh ? kRefreshLifetimeSec : kAccessLifetimeSec;
  ASSIGN_OR_RETURN_AS(
      auto token,
      b.CreateToken(b.CreateClaims({user_id, type}, lifetime, clock_.NowSec())),
      Code::kInternalError, MappedText::kKeepText);
  return token;
}

// The first call for a text creates the entry and passes; further calls within kGuardSec seconds
// get kServerBusy. The guard is not released when the request ends, so it also holds back a repeat
// after a success.
Status sUser::TakeGuard(const Context& ctx, const std::string& what) {
  ASSIGN_OR_RETURN_AS(auto took,
                      cache_->SetIfNotExist(ctx, kTokenLockPrefix + what,
                                            Var(1), seconds(kGuardSec)),
                      Code::kInternalError, MappedText::kKeepText);
  if (!took) return Error(Code::kServerBusy);
  return OkStatus();
}

Status sUser::Revoke(const Context& ctx, const std::string& token,
                     int64_t expires_at) {
  const int64_t remaining = expires_at - clock_.NowSec();
  // An expired token is refused by its own "exp" and needs no entry. Otherwise the entry lives as
  // long as the token: one expiring at 1000 is listed for 600 seconds at time 400.
  if (remaining <= 0) return OkStatus();
  // The row is written before the cache entry, so if the cache fails, the revocation is still on
  // record for the next start.
  RETURN_IF_ERROR_AS(logout_tokens_->InsertIgnore(ctx, {token, expires_at}),
                     Code::kInternalError, MappedText::kKeepText);
  RETURN_IF_ERROR_AS(
      cache_->Set(ctx, kBlackTokenPrefix + token, Var(1), seconds(remaining)),
      Code::kInternalError, MappedText::kKeepText);
  return OkStatus();
}

Status sUser::InitAdmin(const Context& ctx) {
  // The start option wins over the configured initial password; if both are empty, the start fails
  // below.
  const std::string& initial = settings_.admin_password.empty()
                                   ? settings_.initial_admin_password
                                   : settings_.admin_password;
  if (initial.empty())
    return Error(Code::kMissingConfiguration,
                 fmt::format("{} is not set", kInitialAdminPasswordKey));
  ASSIGN_OR_RETURN_AS(auto hash,
                      token::HashPassword(initial, settings_.bcrypt_cost),
                      Code::kInternalError, MappedText::kKeepText);
  // An existing admin row stays untouched, so without the option a restart keeps a password that
  // was changed. With the option the update below sets it at every start.
  auto inserted =
      users_->InsertIgnore(ctx, {kAdminId, kAdminName, hash, kAdminName, 1});
  if (settings_.admin_password.empty()) {
    if (!inserted) return inserted.error();
    return OkStatus();
  }
  // The option was hashed above: the same hash serves the update.
  ASSIGN_OR_RETURN_AS(auto updated, users_->UpdatePassword(ctx, kAdminId, hash),
                      Code::kInternalError, MappedText::kKeepText);
  // No row has the admin's id, for instance because the insert was ignored for a user of the same
  // name under another id.
  if (updated == 0) return Error(Code::kNotFound);
  return OkStatus();
}

// Reuses the stored secret if there is one, so tokens handed out before a restart still verify
// afterwards.
Status sUser::InitJwtBuilder(const Context& ctx) {
  ASSIGN_OR_RETURN(system::LoadConfigOutput stored,
                   service::Config().LoadConfig(ctx, {kJwtSecretKey}));
  std::string secret = Var(stored.value).String();
  if (secret.empty()) {
    // A text that reads as JSON (all digits, say) would come back from the
    // settings table as a number: draw again.
    do {
      ASSIGN_OR_RETURN(secret, RandomLowerAlnum(kSecretLength));
    } while (nlohmann::json::accept(secret));
    // Stored before the builder is made: if this fails, no token gets signed with a secret that
    // the next start would not know.
    RETURN_IF_ERROR(
        service::Config().UpsetConfig(ctx, {kJwtSecretKey, secret}));
  }
  {
    std::lock_guard lock(mu_);
    builder_ = std::make_shared<const JwtBuilder>(secret);
  }
  const int64_t now = clock_.NowSec();
  ASSIGN_OR_RETURN(std::vector<LogoutToken> rows,
                   logout_tokens_->ExpiringAfter(ctx, now - kReloadSlackSec));
  for (const auto& r : rows) {
    const int64_t remaining = r.expired_at - now;
    // At time 1000 a row expiring at 1001 is passed over, while one expiring at 1002 is listed
    // again for 2 seconds.
    if (remaining <= 1) continue;
    RETURN_IF_ERROR(cache_->Set(ctx, kBlackTokenPrefix + r.token, Var(1),
                                seconds(remaining)));
  }
  return OkStatus();
}

Result<LoadUserInfoOutput> sUser::LoadUserInfo(const Context& ctx,
                                               const LoadUserInfoInput& in) {
  ASSIGN_OR_RETURN_AS(auto u, users_->ById(ctx, in.id), Code::kInternalError,
                      MappedText::kKeepText);
  if (!u) return Error(Code::kNotFound);
  LoadUserInfoOutput out;
  out.nickname = u->nickname;
  out.name = u->name;
  return out;
}

// The checks run in a fixed order: lock, guard, password, account status, builder. An attempt
// refused by the lock or the guard therefore neither reads the user nor changes the failure
// counter.
Result<LoginUserOutput> sUser::Login(const Context& ctx,
                                     const LoginUserInput& in) {
  system::QueryConfigOutput settings;
  RETURN_IF_ERROR_AS(
      service::Config().QueryCacheConfig(ctx, {{kLoginLockKey}, ""}, settings),
      Code::kInternalError, MappedText::kKeepText);
  // Without a stored record the defaults of LoginLock apply.
  LoginLock lock;
  for (const auto& r : settings.records)
    if (r.key == kLoginLockKey) lock = LoginLockFromJson(r.value);

  // The counter's key does not contain the user name, so failures under different names add up.
  int64_t failures = 0;
  if (lock.enabled) {
    ASSIGN_OR_RETURN_AS(auto count, cache_->Get(ctx, kLoginLockStatusKey),
                        Code::kInternalError, MappedText::kKeepText);
    if (count) failures = count->Int64();
    if (failures >= lock.lock_times)
      return Refused("The account has been locked");
  }
  RETURN_IF_ERROR(TakeGuard(ctx, in.name));

  // Counts a failed attempt when the lock is on; the counter expires only
  // once it reaches the limit.
  auto count_failure = [&](Error e) -> Error {
    if (!lock.enabled) return e;
    // With a limit of 3 the failures store 1 and 2 without expiry, then 3 with the lock duration.
    // When that entry expires, counting starts again from 0.
    const int64_t next = failures + 1;
    const auto ttl = next < lock.lock_times
                         ? cache::Duration(0)
                         : cache::Duration(minutes(lock.lock_duration_minutes));
    // A failed write is just logged, so the caller still learns the real reason for the refusal.
    if (Status s = cache_->Set(ctx, kLoginLockStatusKey, Var(next), ttl); !s)
      VLOG_ERROR("login failure counter not written: {}", s.error());
    return e;
  };

  ASSIGN_OR_RETURN_AS(auto found, users_->ByName(ctx, in.name),
                      Code::kInternalError, MappedText::kKeepText);
  // An unknown name and a wrong password give the same answer, so the message does not reveal
  // which names exist.
  if (!found || !token::VerifyPassword(in.password, found->password))
    return count_failure(Refused("Wrong account or password"));
  const User& u = *found;
  // The right password clears the counter, and does so before the status check, hence for a frozen
  // account too.
  if (lock.enabled) {
    RETURN_IF_ERROR_AS(cache_->Remove(ctx, {kLoginLockStatusKey}),
                       Code::kInternalError, MappedText::kKeepText);
  }
  if (u.status == kStatusFrozen) return Refused("Account has been frozen");

  auto b = Builder();
  // Not the caller's fault: the start never made the builder.
  if (!b) return Error(Code::kMissingConfiguration);
  auto access = Issue(*b, u.id, JwtTokenType::kAccess);
  if (!access) return count_failure(access.error());
  auto refresh = Issue(*b, u.id, JwtTokenType::kRefresh);
  if (!refresh) return count_failure(refresh.error());
  return LoginUserOutput{std::move(*access), std::move(*refresh)};
}

Status sUser::Logout(const Context& ctx, const LogoutUserInput& in) {
  RETURN_IF_ERROR(TakeGuard(ctx, in.token));
  auto b = Builder();
  if (!b) return OkStatus();
  const int64_t now = clock_.NowSec();
  auto claims = b->ParseToken(in.token, now);
  // A token that does not verify would be refused by VerifyToken anyway, so there is nothing to
  // revoke and the logout counts as done.
  if (!claims) return OkStatus();
  RETURN_IF_ERROR(Revoke(ctx, in.token, claims->expires_at));
  // Without a second token, or with the same one sent twice, the work is complete.
  if (in.refresh_token.empty() || in.refresh_token == in.token)
    return OkStatus();
  // Only the caller's own refresh token is revoked with its access token.
  auto refresh = b->ParseToken(in.refresh_token, now);
  if (!refresh || refresh->data.type != JwtTokenType::kRefresh ||
      refresh->data.user_id != claims->data.user_id)
    return OkStatus();
  return Revoke(ctx, in.refresh_token, refresh->expires_at);
}

// Hands out a new access token and leaves the refresh token as it is, so that one can be used
// again until it expires or is revoked.
Result<RefreshTokenOutput> sUser::RefreshToken(const Context& ctx,
                                               const RefreshTokenInput& in) {
  auto b = Builder();
  if (!b) return Error(Code::kMissingConfiguration);
  auto verified = VerifyToken(ctx, {in.refresh_token});
  if (!verified) {
    // Internal errors pass through unchanged; all other reasons, such as expired, listed or empty,
    // are merged into kSecurityReason.
    if (verified.error().code == Code::kInternalError) return verified.error();
    return Error(Code::kSecurityReason);
  }
  if (verified->token_type != JwtTokenType::kRefresh)
    return Error(Code::kSecurityReason);
  // Taken after the checks, so a token that fails them leaves no guard entry behind.
  RETURN_IF_ERROR(TakeGuard(ctx, in.refresh_token));
  ASSIGN_OR_RETURN(std::string token,
                   Issue(*b, verified->user_id, JwtTokenType::kAccess));
  return RefreshTokenOutput{std::move(token)};
}

// Looks in the logout list before parsing, so a revoked token answers kNotAuthorized even after
// its expiry, as long as its entry is still there.
Result<VerifyTokenOutput> sUser::VerifyToken(const Context& ctx,
                                             const VerifyTokenInput& in) {
  auto b = Builder();
  if (!b) return Error(Code::kMissingConfiguration);
  if (in.token.empty()) return Error(Code::kNotAuthorized);
  ASSIGN_OR_RETURN_AS(auto listed,
                      cache_->Get(ctx, kBlackTokenPrefix + in.token),
                      Code::kInternalError, MappedText::kKeepText);
  if (listed && !listed->IsNil()) return Error(Code::kNotAuthorized);
  auto claims = b->ParseToken(in.token, clock_.NowSec());
  // Covers every parse failure, a bad signature as well as a passed expiry; the parser's own
  // message goes along.
  if (!claims) return Error(Code::kTokenExpired, "", claims.error().message);
  return VerifyTokenOutput{claims->data.user_id, claims->data.type};
}

// Both data access objects share one connection, and they and the service read the same clock, so
// row times and token times agree.
std::shared_ptr<sUser> NewUserService(const Context& ctx,
                                      std::shared_ptr<db::Connection> conn) {
  const Clock& clock = DefaultClock();
  return std::make_shared<sUser>(
      std::make_shared<dao::UserDao>(conn, clock),
      std::make_shared<dao::LogoutTokenDao>(conn, clock), cache::Default(),
      clock, UserSettingsFromStart(ctx));
}

// Stops at the first failing step. The settings service must be registered beforehand, since the
// secret and the lock defaults go through it.
Status InitModule(const Context& ctx, IUser& user) {
  RETURN_IF_ERROR(user.InitAdmin(ctx));
  RETURN_IF_ERROR(user.InitJwtBuilder(ctx));
  system::AddConfigInput in;
  in.configs.push_back({kLoginLockKey, DefaultLoginLockJson(), nullptr});
  return service::Config().Add(ctx, in);
}

}  // namespace vek::user
