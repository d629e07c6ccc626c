/*
 * Turns a user id and token type into a signed text and back. CreateClaims computes the times,
 * CreateToken writes and signs the payload, and ParseToken verifies a token before it reads any
 * field. The caller passes the current time in, so nothing here reads a clock.
 */
#include "internal/user/logic/jwt_builder.h"

#include "utility/token/jwt.h"

namespace vek::user {

namespace {

Error Malformed() { return Error(Code::kInvalidParameter, "malformed token"); }

}  // namespace

CustomClaims JwtBuilder::CreateClaims(const TokenUser& payload,
                                      int64_t lifetime_sec,
                                      int64_t now_sec) const {
  // At `now_sec` 1000 with a lifetime of 600 the token expires at 1600. The start lies
  // kNotBeforeSkewSec before 1000, so a verifier whose clock is slightly behind accepts it too.
  return {payload, issuer_, audience_, now_sec + lifetime_sec,
          now_sec - kNotBeforeSkewSec};
}

Result<std::string> JwtBuilder::CreateToken(const CustomClaims& c) const {
  // The ordered JSON type keeps the order of insertion, which fixes the order of the fields in the
  // signed text.
  nlohmann::ordered_json payload;
  payload["Data"] = {{"u_id", c.data.user_id},
                     {"t", static_cast<int>(c.data.type)}};
  payload["iss"] = c.issuer;
  payload["aud"] = nlohmann::ordered_json::array({c.audience});
  payload["exp"] = c.expires_at;
  payload["nbf"] = c.not_before;
  return token::SignHs256(payload, secret_);
}

Result<CustomClaims> JwtBuilder::ParseToken(std::string_view token,
                                            int64_t now_sec) const {
  ASSIGN_OR_RETURN(nlohmann::ordered_json p,
                   token::VerifyHs256(token, secret_, now_sec));
  auto data = p.find("Data");
  if (data == p.end() || !data->is_object()) return Malformed();
  auto uid = data->find("u_id");
  auto type = data->find("t");
  if (uid == data->end() || !uid->is_number_integer() || type == data->end() ||
      !type->is_number_integer())
    return Malformed();
  // Compared at full width before the cast, so a large number cannot be narrowed into a valid
  // type.
  const int64_t t = type->get<int64_t>();
  if (t != static_cast<int>(JwtTokenType::kAccess) &&
      t != static_cast<int>(JwtTokenType::kRefresh))
    return Malformed();
  CustomClaims c;
  c.data = {uid->get<int64_t>(), static_cast<JwtTokenType>(t)};
  if (auto iss = p.find("iss"); iss != p.end() && iss->is_string())
    c.issuer = iss->get<std::string>();
  // CreateToken writes a list, but a plain text is accepted as well. Of a list the first entry
  // counts; other forms leave the audience empty.
  if (auto aud = p.find("aud"); aud != p.end()) {
    if (aud->is_string()) c.audience = aud->get<std::string>();
    if (aud->is_array() && !aud->empty() && (*aud)[0].is_string())
      c.audience = (*aud)[0].get<std::string>();
  }
  // Read without a check, relying on VerifyHs256 to have refused a payload lacking a numeric
  // "exp". A fraction is cut off: 1600.9 becomes 1600.
  c.expires_at = p["exp"].is_number_float()
                     ? static_cast<int64_t>(p["exp"].get<double>())
                     : p["exp"].get<int64_t>();
  if (auto nbf = p.find("nbf"); nbf != p.end() && nbf->is_number())
    c.not_before = nbf->is_number_float()
                       ? static_cast<int64_t>(nbf->get<double>())
                       : nbf->get<int64_t>();
  return c;
}

}  // namespace vek::user
