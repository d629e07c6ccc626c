/*
 * Lets a request through by calling next, or refuses it by setting the response error and
 * returning without that call. The route tables are consulted twice: public routes forgive a
 * missing or unverifiable token, and refresh routes are the only ones open to a refresh token.
 */
#include "internal/cmd/web_start/jwt_auth.h"

#include <string_view>

#include "internal/service/contexts.h"
#include "internal/service/services.h"
#include "utility/token/transport.h"

namespace vek::cmd {

namespace {

struct PublicRoute {
  std::string_view path;
  std::string_view method;  // "" for every method
};
constexpr PublicRoute kPublicRoutes[] = {
    {"/api/v1/user/login", ""},
    {"/api/v1/system", "GET"},
};
constexpr std::string_view kRefreshRoutes[] = {
    "/api/v1/user/refresh_token",
    "/api/v1/user/logout",
};

// Paths are compared whole, so a trailing slash or a longer path is not public.
bool IsPublic(const web::Request& r) {
  for (const auto& p : kPublicRoutes)
    if (r.path == p.path && (p.method.empty() || r.method == p.method))
      return true;
  return false;
}

bool IsRefreshRoute(const web::Request& r) {
  for (auto p : kRefreshRoutes)
    if (r.path == p) return true;
  return false;
}

}  // namespace

void JwtAuth(web::Ctx& ctx, const web::Next& next) {
  const std::string token = token::GetToken(ctx.request);
  const bool is_public = IsPublic(ctx.request);
  if (token.empty() && is_public) {
    next();
    return;
  }
  // An empty token on a protected route also comes here, so the user service supplies the error.
  auto verified = service::User().VerifyToken(ctx.context, {token});
  if (!verified) {
    // A stale token must not keep a client from logging in again.
    if (is_public) {
      next();
      return;
    }
    ctx.response.error = std::move(verified.error());
    return;
  }
  if (verified->token_type == user::JwtTokenType::kRefresh &&
      !IsRefreshRoute(ctx.request)) {
    ctx.response.error = Error(Code::kSecurityReason);
    return;
  }
  // Set before next so that later handlers see the user.
  ctx.context = contexts::SetUserId(ctx.context, verified->user_id);
  next();
}

}  // namespace vek::cmd
