// ControllerV1 of the user module in the "/api/v1" group: login, logout,
// renewal and the logged-in user's information. The routes other than login
// run behind the token check, which puts the user id into the request
// context. The user service is looked up in the registry on every call.
//
// Stateless and thread-safe.
#pragma once

#include "api/user/v1/user.h"
#include "common/web/ctx.h"
#include "common/web/router.h"

namespace vek::user {

class ControllerV1 {
 public:
  // Adds the four routes to `g`.
  void Bind(web::Group& g) const;

  // Sets the access token on the response; answers {"refreshToken"}.
  Result<api::user::v1::LoginRes> Login(
      web::Ctx& c, const api::user::v1::LoginReq& req) const;
  // Gives back the request's token (and the body's refresh token).
  Status Logout(web::Ctx& c, const api::user::v1::LogoutReq& req) const;
  // Renews with the request's token; sets the new access token.
  Status RefreshToken(web::Ctx& c) const;
  // kNotFound when the user of the request does not exist.
  Result<api::user::v1::UserInfoRes> Info(web::Ctx& c) const;
};

}  // namespace vek::user
