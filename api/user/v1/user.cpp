/*
 * Binds the login and logout requests; login also insists on a name and a password.
 */
#include "api/user/v1/user.h"

#include "common/web/bind.h"

namespace vek::api::user::v1 {

Result<LoginReq> LoginReq::Bind(const nlohmann::json& params) {
  LoginReq r;
  web::Binder b(params);
  b.String("name", r.name);
  b.String("password", r.password);
  RETURN_IF_ERROR(b.status());
  // An absent field also lands here, since the record's strings start out empty.
  if (r.name.empty() || r.password.empty())
    return Error(Code::kInvalidParameter);
  return r;
}

Result<LogoutReq> LogoutReq::Bind(const nlohmann::json& params) {
  LogoutReq r;
  web::Binder b(params);
  b.String("refreshToken", r.refresh_token);
  RETURN_IF_ERROR(b.status());
  return r;
}

}  // namespace vek::api::user::v1
