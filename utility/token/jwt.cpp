/*
 * Builds a token by encoding header and payload, running the MAC over that text and appending the
 * encoded result. Checking one splits it at the dots and then goes in a fixed order: the header's
 * algorithm, the signature, and only after those the payload with its time claims, so no claim is
 * parsed before the MAC has matched. Failures travel back as Result values, and the functions
 * share no mutable state.
 */
#include "utility/token/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "common/utils/json/parse.h"

namespace vek::token {

namespace {

// A character's index is its 6-bit value, so this order must stay in step with DecodeChar: 'a' is
// at 26, '0' at 52, '-' at 62.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Returns the raw MAC bytes, not text. They may include zero bytes, so the string is built from
// the reported length.
Result<std::string> Hs256(std::string_view data, std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           mac.data(), &len) == nullptr) {
    return Error(Code::kInternalError, "", "HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

Result<nlohmann::ordered_json> DecodeObject(std::string_view part) {
  ASSIGN_OR_RETURN(std::string text, Base64UrlDecode(part));
  Result<nlohmann::ordered_json> j = utils::ParseOrderedJson(text);
  if (!j || !j->is_object())
    return Error(Code::kInvalidParameter, "malformed token");
  return j;
}

// The time claim `name` in whole seconds; nullopt when absent.
Result<std::optional<int64_t>> TimeClaim(const nlohmann::ordered_json& p,
                                         const char* name) {
  // An explicit JSON null counts as absent, the same as a missing member.
  auto it = p.find(name);
  if (it == p.end() || it->is_null()) return std::optional<int64_t>();
  if (!it->is_number())
    return Error(Code::kInvalidParameter, "malformed token");
  if (it->is_number_float()) {
    double v = it->get<double>();
    // Converting a double outside the int64_t range is undefined, so the range is tested before
    // the cast. Written as a negation, the test also turns away NaN. The cast then drops the
    // fraction: 1700000000.9 becomes 1700000000.
    if (!(v > -9.2e18 && v < 9.2e18))
      return Error(Code::kInvalidParameter, "malformed token");
    return std::optional<int64_t>(static_cast<int64_t>(v));
  }
  // Values above INT64_MAX are clamped, since a plain conversion would make a far-future time
  // negative.
  if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)
    return std::optional<int64_t>(INT64_MAX);
  return std::optional<int64_t>(it->get<int64_t>());
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xf0 would otherwise extend
    // its sign over the neighbouring bits. "Man" gives 0x4d616e, which splits into 19, 22, 5, 46
    // and so "TWFu".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte needs two characters, the second padded with four zero bits; two leftover
  // bytes need three, the last padded with two.
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte. The test relies on the padding
  // being gone already.
  if (text.size() % 4 == 1)
    return Error(Code::kInvalidParameter, "malformed token");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return Error(Code::kInvalidParameter, "malformed token");
    // Old bits are never cleared; they shift out of the unsigned accumulator, and the 0xff mask
    // below picks out the current byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<std::string> SignHs256(const nlohmann::ordered_json& payload,
                              std::string_view secret) {
  if (secret.empty()) return Error(Code::kMissingConfiguration);
  // Encoded once, on the first call; initialisation of a local static is thread-safe.
  static const std::string kHeader =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  // The replace handler substitutes invalid UTF-8 in strings, where the default handler would make
  // dump() throw.
  std::string signing_input =
      kHeader + "." +
      Base64UrlEncode(payload.dump(-1, ' ', false,
                                   nlohmann::json::error_handler_t::replace));
  ASSIGN_OR_RETURN(std::string mac, Hs256(signing_input, secret));
  return signing_input + "." + Base64UrlEncode(mac);
}

Result<nlohmann::ordered_json> VerifyHs256(std::string_view token,
                                           std::string_view secret,
                                           int64_t now_sec) {
  if (secret.empty()) return Error(Code::kMissingConfiguration);
  const size_t dot1 = token.find('.');
  // Without a first dot, npos is passed on, because npos + 1 would wrap to 0 and restart the
  // search.
  const size_t dot2 =
      dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos ||
      token.find('.', dot2 + 1) != std::string_view::npos)
    return Error(Code::kInvalidParameter, "malformed token");

  ASSIGN_OR_RETURN(nlohmann::ordered_json header,
                   DecodeObject(token.substr(0, dot1)));
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() ||
      alg->get<std::string>() != "HS256")
    return Error(Code::kSecurityReason, "token algorithm not accepted");

  ASSIGN_OR_RETURN(std::string given, Base64UrlDecode(token.substr(dot2 + 1)));
  // The MAC covers the token's own text up to the second dot, so the sender's member order and
  // spacing need not be reproduced.
  ASSIGN_OR_RETURN(std::string want, Hs256(token.substr(0, dot2), secret));
  // The sizes must be compared first: CRYPTO_memcmp reads want.size() bytes from both buffers.
  if (given.size() != want.size() ||
      CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0)
    return Error(Code::kSecurityReason, "token signature mismatch");

  ASSIGN_OR_RETURN(nlohmann::ordered_json payload,
                   DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSIGN_OR_RETURN(std::optional<int64_t> exp, TimeClaim(payload, "exp"));
  ASSIGN_OR_RETURN(std::optional<int64_t> nbf, TimeClaim(payload, "nbf"));
  // The valid span includes nbf and excludes exp: a token whose exp equals now_sec is already
  // expired.
  if (!exp || *exp <= now_sec)
    return Error(Code::kTokenExpired, "token is expired");
  if (nbf && *nbf > now_sec)
    return Error(Code::kTokenExpired, "token is not valid yet");
  return payload;
}

}  // namespace vek::token
