// The HS256 codec against tampered, expired and not-yet-valid tokens, the
// bcrypt helpers, and where a request carries its token.
#include <gtest/gtest.h>

#include "utility/token/jwt.h"
#include "utility/token/password.h"
#include "utility/token/transport.h"

namespace vek::token {
namespace {

using nlohmann::ordered_json;

// A fixed clock handed to VerifyHs256 as now_sec, so the outcomes do not depend on when the tests
// run.
constexpr int64_t kNow = 1'700'000'000;

// nlohmann reads a braced list of string-led pairs as an object and other lists as arrays, so
// "Data" becomes an object and "aud" an array. ordered_json keeps the members in the order written
// here, which the signing test compares as text.
ordered_json Claims(int64_t exp, int64_t nbf) {
  return {{"Data", {{"u_id", 1}, {"t", 1}}},
          {"iss", "CorVane"},
          {"aud", {""}},
          {"exp", exp},
          {"nbf", nbf}};
}

// Returns the dot-separated part with index i, counted from 0: for "h.p.s" and 1, a is 2 and b is
// 3, giving "p". The token must hold at least i dots.
std::string Part(const std::string& token, int i) {
  size_t a = 0;
  for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  return token.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(Base64Url, RoundTripsEveryLengthWithoutPadding) {
  std::string bytes;
  // Round n checks a string of n bytes, since the next byte is appended at the end of the round.
  // Lengths 0 to 39 meet all three remainders of the encoder. The bytes start at 0xf0, so high
  // bits are covered, and wrap from 0xff to 0x00 after n reaches 15.
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    std::string enc = Base64UrlEncode(bytes);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, bytes);
    bytes += static_cast<char>(0xf0 + n);
  }
  // Four characters are a possible length, so the '+' alone causes this error; the five characters
  // below fail on length, as 5 % 4 is 1.
  EXPECT_EQ(Base64UrlDecode("ab+c").error().code, Code::kInvalidParameter);
  EXPECT_EQ(Base64UrlDecode("abcde").error().code, Code::kInvalidParameter);
}

TEST(Hs256, SignsTheClaimsInTheGivenOrderWithAStandardHeader) {
  auto token = SignHs256(Claims(kNow + 60, kNow - 10), "secret");
  ASSERT_TRUE(token);
  EXPECT_EQ(*Base64UrlDecode(Part(*token, 0)),
            R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*Base64UrlDecode(Part(*token, 1)),
            R"({"Data":{"u_id":1,"t":1},"iss":"CorVane","aud":[""],)"
            R"("exp":1700000060,"nbf":1699999990})");
  auto ok = VerifyHs256(*token, "secret", kNow);
  ASSERT_TRUE(ok) << ok.error().ToString();
  EXPECT_EQ((*ok)["Data"]["u_id"], 1);
  // The secrets differ only in the case of one letter.
  EXPECT_EQ(VerifyHs256(*token, "secreT", kNow).error().code,
            Code::kSecurityReason);
  // These claims are long past, but signing does not look at them; the empty secret is what fails.
  EXPECT_EQ(SignHs256(Claims(1, 1), "").error().code,
            Code::kMissingConfiguration);
}

TEST(Hs256, MatchesAnIndependentlyComputedSignature) {
  // Computed with the openssl command line over the same header and payload.
  auto token = SignHs256(ordered_json{{"sub", "1"}}, "key");
  ASSERT_TRUE(token);
  // A round trip could not expose a wrong MAC, because signing and verifying share the same
  // helper; a fixed text can. The payload has no "exp", so VerifyHs256 would refuse this token and
  // only the text is compared.
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0."
            "pHaus62nD9DrNbTCRTVOOhnRbbXZnL031tfLEk_qP5s");
}

TEST(Hs256, RefusesTamperedExpiredAndNotYetValidTokens) {
  // Valid from kNow - 10 up to and including kNow + 59; the time cases below move the clock around
  // this one token.
  const std::string good = *SignHs256(Claims(kNow + 60, kNow - 10), "s");
  std::string flipped_sig = good;
  flipped_sig.back() = flipped_sig.back() == 'A' ? 'B' : 'A';
  // A well-formed payload with a later expiry under the old signature, so nothing but the
  // signature check can refuse it.
  const std::string other_payload =
      Part(good, 0) + "." +
      Base64UrlEncode(Claims(kNow + 999999, kNow - 10).dump()) + "." +
      Part(good, 2);
  // The closing dot leaves an empty third part, so the token still splits into three and is
  // refused for its algorithm, not its shape.
  const std::string none_alg =
      Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Part(good, 1) +
      ".";
  const std::string hs512 = Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") +
                            "." + Part(good, 1) + "." + Part(good, 2);
  const struct {
    const char* name;
    std::string token;
    int64_t now;
    Code code;
  } cases[] = {
      {"flipped signature", flipped_sig, kNow, Code::kSecurityReason},
      {"payload swapped", other_payload, kNow, Code::kSecurityReason},
      {"alg none", none_alg, kNow, Code::kSecurityReason},
      {"alg HS512", hs512, kNow, Code::kSecurityReason},
      {"expired at exp", good, kNow + 60, Code::kTokenExpired},
      {"expired later", good, kNow + 61, Code::kTokenExpired},
      {"not yet valid", good, kNow - 11, Code::kTokenExpired},
      {"two parts", Part(good, 0) + "." + Part(good, 1), kNow,
       Code::kInvalidParameter},
      {"four parts", good + ".x", kNow, Code::kInvalidParameter},
      {"empty", "", kNow, Code::kInvalidParameter},
      {"bad base64", "a*b.c.d", kNow, Code::kInvalidParameter},
      {"no exp", *SignHs256(ordered_json{{"nbf", kNow - 10}}, "s"), kNow,
       Code::kTokenExpired},
      {"text exp", *SignHs256(ordered_json{{"exp", "9999999999"}}, "s"), kNow,
       Code::kInvalidParameter},
  };
  // The trace adds the row's name to a failure message. ASSERT_FALSE ends the whole test if a
  // token is accepted, as there would be no error to read below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyHs256(c.token, "s", c.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  // The edges that are still valid: nbf equal to now, one second before exp.
  EXPECT_TRUE(VerifyHs256(good, "s", kNow - 10));
  EXPECT_TRUE(VerifyHs256(good, "s", kNow + 59));
}

TEST(Password, HashesWithSaltAndVerifies) {
  // 4 is the lowest cost HashPassword takes, which keeps the repeated hashing quick.
  auto h1 = HashPassword("tovel", 4);
  auto h2 = HashPassword("tovel", 4);
  ASSERT_TRUE(h1 && h2);
  EXPECT_TRUE(h1->starts_with("$2b$04$")) << *h1;
  // Equal passwords get different salts and so different hashes, yet both verify because each hash
  // carries its salt.
  EXPECT_NE(*h1, *h2);
  EXPECT_TRUE(VerifyPassword("tovel", *h1));
  EXPECT_TRUE(VerifyPassword("tovel", *h2));
  EXPECT_FALSE(VerifyPassword("tovel ", *h1));
  EXPECT_FALSE(VerifyPassword("", *h1));
  // The same hash under the older prefix verifies too.
  std::string h2a = *h1;
  // Index 2 is the version letter of "$2b$". The changed hash serves as the setting, so the
  // recomputed text has to come back with the same letter to match.
  h2a[2] = 'a';
  EXPECT_TRUE(VerifyPassword("tovel", h2a));
  // No cost is given, so this also pins the default, kBcryptCost.
  EXPECT_TRUE(HashPassword("x")->starts_with("$2b$10$"));
}

TEST(Password, RefusesWhatIsNotABcryptHash) {
  auto h = HashPassword("pw", 4);
  ASSERT_TRUE(h);
  // The first three stop at the prefix check. The last two begin like bcrypt hashes and get past
  // it, so they exercise the later steps: one has a malformed salt, the other lacks its final
  // character.
  const std::string not_hashes[] = {"", "pw", "$1$abc$def", "$2b$04$short",
                                    h->substr(0, h->size() - 1)};
  for (const auto& s : not_hashes) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(VerifyPassword("pw", s));
  }
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a".
  EXPECT_EQ(HashPassword(std::string("a\0b", 3), 4).error().code,
            Code::kInvalidParameter);
  // The text before the NUL is the right password, so a comparison cut short there would wrongly
  // succeed.
  EXPECT_FALSE(VerifyPassword(std::string("pw\0x", 4), *h));
  EXPECT_EQ(HashPassword("pw", 3).error().code, Code::kInvalidParameter);
}

TEST(Transport, TakesTheTokenFromTheFirstPlaceThatHasOne) {
  // Many rows fill a lower-ranked place as well, often with "token=q", so a wrong order of lookup
  // shows up as a different token.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    nlohmann::json params;
    std::string want;
  } cases[] = {
      {"bearer",
       {{"Authorization", "Bearer abc"}, {"Sec-WebSocket-Protocol", "ws"}},
       "token=q",
       nlohmann::json::object(),
       "abc"},
      {"empty bearer wins",
       {{"Authorization", "Bearer "}, {"Sec-WebSocket-Protocol", "ws"}},
       "token=q",
       nlohmann::json::object(),
       ""},
      {"bare bearer wins",
       {{"Authorization", "Bearer"}},
       "token=q",
       nlohmann::json::object(),
       ""},
      {"other scheme skipped",
       {{"Authorization", "Basic abc"}, {"Sec-WebSocket-Protocol", "ws"}},
       "",
       nlohmann::json::object(),
       "ws"},
      {"lower-case bearer is not bearer",
       {{"Authorization", "bearer abc"}},
       "token=q",
       nlohmann::json::object(),
       "q"},
      {"websocket header",
       {{"sec-websocket-protocol", "wstok"}},
       "token=q",
       nlohmann::json::object(),
       "wstok"},
      {"query", {}, "a=1&token=q%2Bx", nlohmann::json::object(), "q+x"},
      {"merged params", {}, "", {{"token", "p"}}, "p"},
      {"repeated", {}, "token=a&token=b", nlohmann::json::object(), "a"},
      {"none", {}, "a=1", nlohmann::json::object(), ""},
      {"bad query", {}, "token=%zz", nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request r;
    for (const auto& [k, v] : c.headers) r.headers.emplace(k, v);
    // The query and the merged parameters are set separately: the rows with a query leave params
    // empty, as it is before routing, and the "merged params" row does the reverse.
    r.query = c.query;
    r.params = c.params;
    EXPECT_EQ(GetToken(r), c.want);
  }
}

TEST(Transport, SetTokenExposesTheHeader) {
  web::Response rs;
  // An earlier value is put in place to show that SetToken replaces the exposed list and does not
  // add to it.
  rs.SetHeader("Access-Control-Expose-Headers", "X-Old");
  SetToken(rs, "t0k");
  // The lower-case name checks that header lookup ignores case.
  EXPECT_EQ(rs.Header("authorization"), "Bearer t0k");
  EXPECT_EQ(rs.Header("Access-Control-Expose-Headers"), "Authorization");
}

}  // namespace
}  // namespace vek::token
