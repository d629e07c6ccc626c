/*
 * Connects the user routes to the user service found in the registry. Bind wraps each controller
 * method in a handler that binds the request parameters where the route has a body, runs the
 * method and turns its result into JSON; the first error ends the handler. Tokens and the user id
 * are taken from the request and its context, so the token check has to run before the methods
 * that need them.
 */
#include "internal/user/controller/controller.h"

#include "internal/service/services.h"
#include "utility/token/transport.h"

namespace vek::user {

namespace v1 = api::user::v1;

namespace {

// A context without a user id yields 0 rather than an error, so the service has to cope with an id
// that belongs to no user.
int64_t RequestUserId(const web::Ctx& c) {
  return c.context.UserId().value_or(0);
}

}  // namespace

Result<v1::LoginRes> ControllerV1::Login(web::Ctx& c,
                                         const v1::LoginReq& req) const {
  ASSIGN_OR_RETURN(LoginUserOutput out,
                   service::User().Login(c.context, {req.name, req.password}));
  token::SetToken(c.response, out.token);
  return v1::LoginRes{std::move(out.refresh_token)};
}

Status ControllerV1::Logout(web::Ctx& c, const v1::LogoutReq& req) const {
  return service::User().Logout(
      c.context,
      {RequestUserId(c), token::GetToken(c.request), req.refresh_token});
}

Status ControllerV1::RefreshToken(web::Ctx& c) const {
  // The token the check verified (logout list included) is the one renewed.
  ASSIGN_OR_RETURN(
      RefreshTokenOutput out,
      service::User().RefreshToken(
          c.context, {RequestUserId(c), token::GetToken(c.request)}));
  token::SetToken(c.response, out.token);
  return OkStatus();
}

Result<v1::UserInfoRes> ControllerV1::Info(web::Ctx& c) const {
  ASSIGN_OR_RETURN(LoadUserInfoOutput out,
                   service::User().LoadUserInfo(c.context, {RequestUserId(c)}));
  return v1::UserInfoRes{std::move(out.nickname), std::move(out.phone), out.sex,
                         std::move(out.name)};
}

void ControllerV1::Bind(web::Group& g) const {
  // Each handler keeps its own copy of the controller, so Bind may be called on a temporary, as
  // the route tests do.
  g.Add(v1::LoginReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::LoginReq req,
                           v1::LoginReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(v1::LoginRes res, self.Login(c, req));
          return res.ToJson();
        });
  g.Add(v1::LogoutReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          // A body that does not bind ends here, before the service takes its guard for the token.
          ASSIGN_OR_RETURN(v1::LogoutReq req,
                           v1::LogoutReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.Logout(c, req));
          // A null JSON is the data of a success that has nothing to report.
          return nlohmann::json();
        });
  g.Add(v1::RefreshTokenReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          RETURN_IF_ERROR(self.RefreshToken(c));
          return nlohmann::json();
        });
  g.Add(v1::UserInfoReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::UserInfoRes res, self.Info(c));
          return res.ToJson();
        });
}

}  // namespace vek::user
