// JwtBuilder: makes and checks the console's signed tokens.
//
// A token's payload is, in this order: "Data" {"u_id", "t"}, "iss", "aud" (a
// list holding the audience), "exp" and "nbf" in whole Unix seconds. It is
// valid when its HS256 signature verifies with the secret, "exp" lies in the
// future and "nbf" does not; issuer and audience are not checked.
//
// Immutable after construction; thread-safe. The secret is never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "internal/user/model/user.h"

namespace vek::user {

inline constexpr char kIssuer[] = "CorVane";

struct CustomClaims {
  TokenUser data;
  std::string issuer;
  std::string audience;
  int64_t expires_at = 0;  // Unix seconds
  int64_t not_before = 0;  // Unix seconds
};

class JwtBuilder {
 public:
  explicit JwtBuilder(std::string secret, std::string issuer = kIssuer,
                      std::string audience = "")
      : secret_(std::move(secret)),
        issuer_(std::move(issuer)),
        audience_(std::move(audience)) {}

  // Claims for `payload` made at `now_sec`: expiry `lifetime_sec` later,
  // "nbf" kNotBeforeSkewSec earlier.
  CustomClaims CreateClaims(const TokenUser& payload, int64_t lifetime_sec,
                            int64_t now_sec) const;
  // Signs the claims. kMissingConfiguration for an empty secret.
  Result<std::string> CreateToken(const CustomClaims& claims) const;
  // Verifies `token` at `now_sec` and returns its claims. Errors as
  // token::VerifyHs256, plus kInvalidParameter for a payload whose "Data"
  // does not hold an integer "u_id" and a "t" of 1 or 2.
  Result<CustomClaims> ParseToken(std::string_view token,
                                  int64_t now_sec) const;

 private:
  const std::string secret_;
  const std::string issuer_;
  const std::string audience_;
};

}  // namespace vek::user
