// The service interface of the users and their tokens. Implementations are
// registered through services.h and are thread-safe.
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/user/model/user.h"

namespace vek {

class IUser {
 public:
  virtual ~IUser() = default;

  // Creates the administrator (id 1, "admin") when absent; when the
  // administrator password option is set, stores its hash for user 1 at
  // every start. kInternalError with the database's text as message when
  // the update fails; kNotFound when no row was updated.
  virtual Status InitAdmin(const Context& ctx) = 0;
  // Loads the signing secret (creating it on first start), makes the token
  // builder and reloads the logout list into the memory store. Returns the
  // first failure.
  virtual Status InitJwtBuilder(const Context& ctx) = 0;
  // kNotFound when the user does not exist.
  virtual Result<user::LoadUserInfoOutput> LoadUserInfo(
      const Context& ctx, const user::LoadUserInfoInput& in) = 0;
  // kInvalidParameter with "The account has been locked", "Wrong account or
  // password" or "Account has been frozen"; kServerBusy for a second login of
  // the name within 5 seconds; kInternalError for store failures.
  virtual Result<user::LoginUserOutput> Login(
      const Context& ctx, const user::LoginUserInput& in) = 0;
  // Revokes the token (and the refresh token, when given) until it would
  // expire. kServerBusy for a second logout of the token within 5 seconds.
  virtual Status Logout(const Context& ctx,
                        const user::LogoutUserInput& in) = 0;
  // A new access token for the holder of a valid refresh token.
  // kMissingConfiguration without a builder; kSecurityReason unless the
  // token is a valid refresh token; kServerBusy for a second renewal of the
  // token within 5 seconds.
  virtual Result<user::RefreshTokenOutput> RefreshToken(
      const Context& ctx, const user::RefreshTokenInput& in) = 0;
  // kMissingConfiguration without a builder; kNotAuthorized for an empty or
  // revoked token; kTokenExpired for any token that does not verify.
  virtual Result<user::VerifyTokenOutput> VerifyToken(
      const Context& ctx, const user::VerifyTokenInput& in) = 0;
};

}  // namespace vek
