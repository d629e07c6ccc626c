// The token check of the "/api/v1" group, bound when login is required.
//
// Public routes (exact path): "/api/v1/user/login" for every method and
// "/api/v1/system" for GET: without a token, or with one that does not
// verify, they pass without a user. Every other request needs a token that
// IUser::VerifyToken accepts, else it ends with that error. A refresh token
// passes only on "/api/v1/user/refresh_token" and "/api/v1/user/logout"
// (elsewhere, public routes included: kSecurityReason). A passing token puts
// its user id into the request context.
//
// Stateless; the user service is looked up in the registry per request.
#pragma once

#include "common/web/router.h"

namespace vek::cmd {

void JwtAuth(web::Ctx& ctx, const web::Next& next);

}  // namespace vek::cmd
