// Requests and responses of the user routes (bound only when login is
// required).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::api::user::v1 {

// Both "name" and "password" must be non-empty, else kInvalidParameter.
struct LoginReq {
  static constexpr web::RouteMeta kMeta{"/user/login", "PUT", "Log in", "user"};
  std::string name;
  std::string password;
  static Result<LoginReq> Bind(const nlohmann::json& params);
};
// The access token travels in the "Authorization" response header.
struct LoginRes {
  std::string refresh_token;
  nlohmann::json ToJson() const { return {{"refreshToken", refresh_token}}; }
};

// The token of the request is given back; an optional "refreshToken" of the
// same user is given back with it.
struct LogoutReq {
  static constexpr web::RouteMeta kMeta{"/user/logout", "PUT", "Log out",
                                        "user"};
  std::string refresh_token;
  static Result<LogoutReq> Bind(const nlohmann::json& params);
};

// The token of the request is the refresh token; the new access token
// travels in the "Authorization" response header.
struct RefreshTokenReq {
  static constexpr web::RouteMeta kMeta{"/user/refresh_token", "PUT",
                                        "Renew the access token", "user"};
};

struct UserInfoReq {
  static constexpr web::RouteMeta kMeta{"/user/info", "GET",
                                        "The logged-in user", "user"};
};
struct UserInfoRes {
  std::string nickname;
  std::string phone;
  int sex = 0;
  std::string name;
  nlohmann::json ToJson() const {
    return {
        {"nickname", nickname}, {"phone", phone}, {"sex", sex}, {"name", name}};
  }
};

}  // namespace vek::api::user::v1
