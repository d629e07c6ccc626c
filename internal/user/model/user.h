// Records of the users and their tokens.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vek::user {

inline constexpr char kUserTable[] = "user";
inline constexpr char kLogoutTokenTable[] = "user_logout_token";

// The administrator's row.
inline constexpr int64_t kAdminId = 1;
inline constexpr char kAdminName[] = "admin";

// The "status" of a frozen account.
inline constexpr int kStatusFrozen = 2;

// One row of "user". `password` is the bcrypt hash.
struct User {
  int64_t id = 0;
  std::string name;
  std::string password;
  std::string nickname;
  int64_t status = 1;
};

// One row of "user_logout_token": a token given back at logout and its
// expiry in Unix seconds.
struct LogoutToken {
  std::string token;
  int64_t expired_at = 0;
};

enum class JwtTokenType : int { kAccess = 1, kRefresh = 2 };

inline constexpr int64_t kAccessLifetimeSec = 72 * 3600;
inline constexpr int64_t kRefreshLifetimeSec = 7 * 24 * 3600;
// "nbf" lies this far before the moment a token is made.
inline constexpr int64_t kNotBeforeSkewSec = 10;

// What a token says about its holder: JSON {"u_id", "t"}.
struct TokenUser {
  int64_t user_id = 0;
  JwtTokenType type = JwtTokenType::kAccess;
};

struct LoginUserInput {
  std::string name;
  std::string password;
};
struct LoginUserOutput {
  std::string token;
  std::string refresh_token;
};
struct LogoutUserInput {
  int64_t id = 0;
  // The token given back (the bearer token of the request).
  std::string token;
  // A refresh token to revoke with it; may be empty.
  std::string refresh_token;
};
struct RefreshTokenInput {
  int64_t user_id = 0;
  std::string refresh_token;
};
struct RefreshTokenOutput {
  std::string token;
};
struct VerifyTokenInput {
  std::string token;
};
struct VerifyTokenOutput {
  int64_t user_id = 0;
  JwtTokenType token_type = JwtTokenType::kAccess;
};
struct LoadUserInfoInput {
  int64_t id = 0;
};
struct LoadUserInfoOutput {
  std::string nickname;
  std::string phone;  // no column: always empty
  int sex = 0;        // no column: always 0
  std::string name;
};

// The failed-login lock, setting "open.login".
inline constexpr char kLoginLockKey[] = "open.login";
struct LoginLock {
  bool enabled = false;
  int64_t lock_times = 0;
  int64_t lock_duration_minutes = 0;
};
// The registered default of "open.login".
nlohmann::json DefaultLoginLockJson();
// Reads the setting: a member that is missing or not readable as a number
// counts as 0 (false for the switch); a value that is not an object leaves
// the lock off.
LoginLock LoginLockFromJson(const nlohmann::json& value);

}  // namespace vek::user
