// HS256 JSON Web Tokens: compact serialisation, signing and verification.
//
// A token is base64url(header) "." base64url(payload) "." base64url(HMAC-SHA256
// over the first two parts), without padding. The header is always
// {"alg":"HS256","typ":"JWT"}; the payload is written in the member order
// the caller gives. Verification accepts only "alg" "HS256" (a token naming
// "none" or any other algorithm is refused before its signature is looked
// at) and compares signatures in constant time.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek::token {

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Accepts base64url with or without padding. kInvalidParameter for any
// other character or an impossible length.
Result<std::string> Base64UrlDecode(std::string_view text);

// Signs `payload` with `secret`. kMissingConfiguration for an empty secret;
// kInternalError when the MAC cannot be computed.
Result<std::string> SignHs256(const nlohmann::ordered_json& payload,
                              std::string_view secret);

// Verifies `token` with `secret` at `now_sec` (Unix seconds) and returns its
// payload. The payload must hold a numeric "exp" later than now; a numeric
// "nbf", when present, must not be later than now. Errors:
//  - kInvalidParameter: not three base64url parts, header or payload not a
//    JSON object, a time claim that is not a number;
//  - kSecurityReason: an algorithm other than HS256, or a wrong signature;
//  - kTokenExpired: "exp" missing or not in the future, "nbf" in the future;
//  - kMissingConfiguration: an empty secret.
Result<nlohmann::ordered_json> VerifyHs256(std::string_view token,
                                           std::string_view secret,
                                           int64_t now_sec);

}  // namespace vek::token
