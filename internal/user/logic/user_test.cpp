// sUser over a real schema database and the real settings store, on a fake
// clock: the administrator, the secret, tokens, login lock, renewal, logout.
#include "internal/user/logic/user.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/config/config.h"
#include "internal/user/logic/testing_env.h"
#include "utility/options/options.h"
#include "utility/token/jwt.h"
#include "utility/token/password.h"

namespace vek::user {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Each test gets a fresh environment and a service that has been through the module's start, so
// the administrator, the signing secret and the default lock setting are there before the body
// runs.
class UserTest : public ::testing::Test {
 protected:
  void SetLock(nlohmann::json value) {
    ASSERT_TRUE(env_.config().UpsetConfig(env_.ctx(), {kLoginLockKey, value}));
  }
  // Each call moves the fake clock 6 s forward, successful or not. Tests that compare times must
  // add 6 s per call, and tests of the guard itself call user_->Login directly.
  Result<LoginUserOutput> Login(const std::string& name,
                                const std::string& password) {
    auto r = user_->Login(env_.ctx(), {name, password});
    // Past the 5-second name guard, so the next attempt is judged on its own.
    env_.Advance(seconds(6));
    return r;
  }
  std::string Secret() {
    auto v = env_.config().LoadConfig(env_.ctx(), {kJwtSecretKey});
    EXPECT_TRUE(v);
    return v->value.is_string() ? v->value.get<std::string>() : "";
  }
  // Folds success into kOk so that a test can compare a single value whether the token passes or
  // not.
  Code VerifyCode(const std::string& token) {
    auto r = user_->VerifyToken(env_.ctx(), {token});
    return r ? Code::kOk : r.error().code;
  }

  testing::UserEnv env_;
  // Must stay below env_: members are initialized in declaration order, and this initializer
  // already uses the environment.
  std::shared_ptr<sUser> user_ = env_.Started();
};

TEST_F(UserTest, AdministratorIsCreatedOnceAndTheOptionResetsItsPassword) {
  auto admin = env_.users().ById(env_.ctx(), kAdminId);
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ((*admin)->name, "admin");
  EXPECT_EQ((*admin)->nickname, "admin");
  // The two digits after "$2b$" are the bcrypt cost, so this also shows that the low test cost
  // reached the hash.
  EXPECT_TRUE((*admin)->password.starts_with("$2b$04$"));
  EXPECT_TRUE(token::VerifyPassword("tovel", (*admin)->password));

  // A later start with another configured default keeps the stored hash.
  auto again = env_.NewService({"", "other", 4});
  ASSERT_TRUE(again->InitAdmin(env_.ctx()));
  // The helper logs in through user_, not `again`; both work on the same database, so success here
  // means the stored hash was left alone.
  EXPECT_TRUE(Login("admin", "tovel"));

  // The option replaces it at every start.
  auto opt = env_.NewService({"n3w", "tovel", 4});
  ASSERT_TRUE(opt->InitAdmin(env_.ctx()));
  // The helper must now go through the new service, which needs its own token builder before a
  // login can issue tokens.
  user_ = opt;
  ASSERT_TRUE(user_->InitJwtBuilder(env_.ctx()));
  EXPECT_EQ(Login("admin", "tovel").error().message,
            "Wrong account or password");
  EXPECT_TRUE(Login("admin", "n3w"));

  // With both passwords empty the call fails although the administrator already exists; the check
  // does not depend on the row being absent.
  EXPECT_EQ(env_.NewService({"", "", 4})->InitAdmin(env_.ctx()).error().code,
            Code::kMissingConfiguration);
}

TEST_F(UserTest, OptionWithoutAnAdministratorRowIsNotFound) {
  // A separate environment that has not been started, so no administrator row exists yet and the
  // name is free to be taken by id 7.
  testing::UserEnv env;
  // Another account holds the name, so the insert of id 1 is ignored.
  ASSERT_TRUE(env.users().InsertIgnore(env.ctx(), {7, "admin", "x", "", 1}));
  auto u = env.NewService({"pw", "tovel", 4});
  EXPECT_EQ(u->InitAdmin(env.ctx()).error().code, Code::kNotFound);
  // A failing statement must stay distinct from an update that matches no row: the first is
  // kInternalError, the second kNotFound.
  env.conn().InjectFault({1, "UPDATE", Code::kDbOperationError});
  EXPECT_EQ(u->InitAdmin(env.ctx()).error().code, Code::kInternalError);
}

TEST_F(UserTest, SecretIsGeneratedOnceAndTokensSurviveARestart) {
  const std::string secret = Secret();
  ASSERT_EQ(secret.size(), 32u);
  for (char c : secret)
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;

  auto out = Login("admin", "tovel");
  ASSERT_TRUE(out);
  // The second start must find the stored secret and keep it. A newly generated one would break
  // the signature of each token issued before the restart.
  user_ = env_.Started();
  EXPECT_EQ(Secret(), secret);
  auto v = user_->VerifyToken(env_.ctx(), {out->token});
  ASSERT_TRUE(v) << v.error().ToString();
  EXPECT_EQ(v->user_id, kAdminId);
  EXPECT_EQ(v->token_type, JwtTokenType::kAccess);
  auto r = user_->VerifyToken(env_.ctx(), {out->refresh_token});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token_type, JwtTokenType::kRefresh);
}

TEST_F(UserTest, TokensCarryExactlyTheClaimsAndExpireOnTime) {
  // Taken before the login, because the helper moves the clock afterwards while the claims are
  // stamped with the time of the login itself.
  const int64_t now = env_.clock().NowSec();
  auto out = Login("admin", "tovel");
  ASSERT_TRUE(out);
  auto payload = token::VerifyHs256(out->token, Secret(), now);
  ASSERT_TRUE(payload);
  // Compares the text, so the order of the members counts as well: Data, iss, aud, exp, nbf is not
  // the sorted order that a default nlohmann::json would print. The access token expires 259200 s
  // after `now` and is valid from 10 s before it.
  EXPECT_EQ(payload->dump(),
            fmt::format(R"({{"Data":{{"u_id":1,"t":1}},"iss":"CorVane",)"
                        R"("aud":[""],"exp":{},"nbf":{}}})",
                        now + 72 * 3600, now - 10));
  auto refresh = token::VerifyHs256(out->refresh_token, Secret(), now);
  ASSERT_TRUE(refresh);
  EXPECT_EQ((*refresh)["Data"]["t"], 2);
  EXPECT_EQ((*refresh)["exp"], now + 7 * 24 * 3600);

  // Login advanced the clock 6 s: the access token lives 72 h from `now`.
  env_.Advance(hours(72) - seconds(7));
  // 6 s from the login plus 72 h less 7 s puts the clock one second before exp.
  EXPECT_EQ(VerifyCode(out->token), Code::kOk);
  // The clock now equals exp, and the token is already refused: exp is the first second at which
  // it no longer counts. The refresh token, with 7 days, is unaffected.
  env_.Advance(seconds(1));
  EXPECT_EQ(VerifyCode(out->token), Code::kTokenExpired);
  EXPECT_EQ(VerifyCode(out->refresh_token), Code::kOk);
}

TEST_F(UserTest, VerifyRefusesWhatIsNotAValidToken) {
  auto out = Login("admin", "tovel");
  ASSERT_TRUE(out);
  std::string tampered = out->token;
  // Changes the last character but one. A 32-byte signature takes 43 base64url characters, and the
  // last of them carries only 4 signature bits, so a change there could decode to the same bytes.
  tampered[tampered.size() - 2] =
      tampered[tampered.size() - 2] == 'a' ? 'b' : 'a';
  // The claims are in order and have an hour to run, so the signature is what gets this token
  // refused.
  const std::string foreign =
      *JwtBuilder("another-secret")
           .CreateToken(JwtBuilder("x").CreateClaims(
               {1, JwtTokenType::kAccess}, 3600, env_.clock().NowSec()));
  // Only the empty token is kNotAuthorized here. A malformed or wrongly signed one shares
  // kTokenExpired with a token that has run out, so callers cannot tell these apart by code.
  const struct {
    const char* name;
    std::string token;
    Code code;
  } cases[] = {
      {"empty", "", Code::kNotAuthorized},
      {"garbage", "abc", Code::kTokenExpired},
      {"tampered", tampered, Code::kTokenExpired},
      {"other secret", foreign, Code::kTokenExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyCode(c.token), c.code);
  }
  // Without a builder every token operation is a missing configuration.
  auto bare = env_.NewService({"", "tovel", 4}, true);
  EXPECT_EQ(bare->VerifyToken(env_.ctx(), {out->token}).error().code,
            Code::kMissingConfiguration);
  EXPECT_EQ(
      bare->RefreshToken(env_.ctx(), {1, out->refresh_token}).error().code,
      Code::kMissingConfiguration);
  EXPECT_EQ(bare->Login(env_.ctx(), {"admin", "tovel"}).error().code,
            Code::kMissingConfiguration);
}

TEST_F(UserTest, LoginAnswersByAccountState) {
  // The last field is the status; 2 marks the account as frozen, while the column's default is 1.
  ASSERT_TRUE(env_.users().InsertIgnore(
      env_.ctx(), {2, "ice", *token::HashPassword("pw", 4), "Ice", 2}));
  // An unknown name and a wrong password give the same message, so the answer does not reveal
  // which names exist. The password is judged before the status: "ice" is told about the freeze
  // only with the right password.
  const struct {
    const char* name;
    const char* password;
    const char* message;  // nullptr: success
  } cases[] = {
      {"admin", "tovel", nullptr},
      {"admin", "Tovel", "Wrong account or password"},
      {"nobody", "tovel", "Wrong account or password"},
      {"ice", "pw", "Account has been frozen"},
      {"ice", "bad", "Wrong account or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    auto r = Login(c.name, c.password);
    if (!c.message) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(UserTest, SecondLoginOfANameWithinFiveSecondsIsBusy) {
  // A failed login leaves the guard of its name in place just as a successful one would.
  ASSERT_TRUE(user_->Login(env_.ctx(), {"admin", "wrong"}).error().code ==
              Code::kInvalidParameter);
  env_.Advance(seconds(4));
  EXPECT_EQ(user_->Login(env_.ctx(), {"admin", "tovel"}).error().code,
            Code::kServerBusy);
  // The guard is kept per name, so another name gets through to the password check at the same
  // moment.
  EXPECT_EQ(user_->Login(env_.ctx(), {"other", "tovel"}).error().message,
            "Wrong account or password");
  // Now 5.001 s after the first attempt. The refused attempt at 4 s did not renew the guard, or it
  // would hold until 9 s.
  env_.Advance(seconds(1) + std::chrono::milliseconds(1));
  EXPECT_TRUE(user_->Login(env_.ctx(), {"admin", "tovel"}));
}

TEST_F(UserTest, FailedLoginsLockEveryNameForTheDuration) {
  SetLock({{"enableVerifyFailLock", true},
           {"lockTimes", 5},
           {"lockDurationMinutes", 10}});
  // Four failures, then a success: the counter is gone.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Login(i % 2 ? "admin" : "x", "no"));
  EXPECT_TRUE(Login("admin", "tovel"));
  // The outer result is the cache call, the inner one the entry: success removes the key instead
  // of storing 0.
  EXPECT_FALSE(env_.cache()->Get(env_.ctx(), kLoginLockStatusKey)->has_value());
  EXPECT_EQ(Login("admin", "no").error().message, "Wrong account or password");
  EXPECT_EQ((*env_.cache()->Get(env_.ctx(), kLoginLockStatusKey))->Int64(), 1);

  // With the failure just above this makes five, spread over two names, because the counter
  // belongs to the whole system.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Login("y", "no"));
  // Five in a row: refused before any password is compared.
  EXPECT_EQ(Login("admin", "tovel").error().message,
            "The account has been locked");
  // The fifth failure was 12 s ago, as two helper calls have passed, so the next attempt comes 9
  // min 52 s after it, still inside the 10 minutes.
  env_.Advance(minutes(10) - seconds(20));
  EXPECT_EQ(Login("admin", "tovel").error().message,
            "The account has been locked");
  // Now 10 min 18 s after the fifth failure. The refused attempts in between did not extend the
  // lock.
  env_.Advance(seconds(20));
  EXPECT_TRUE(Login("admin", "tovel"));
}

TEST_F(UserTest, LockEdgeSettings) {
  // With lockTimes 0 or missing, zero failures already reach the limit, so even the first login is
  // refused. A duration of 0 means the lock does not run out: it still holds after 600 minutes.
  // Numbers and booleans given as text are converted.
  const struct {
    const char* name;
    nlohmann::json lock;
    int failures;          // wrong passwords first
    int64_t wait_minutes;  // then wait
    bool login_ok;         // then the right password
  } cases[] = {
      {"lock off",
       {{"enableVerifyFailLock", false}, {"lockTimes", 1}},
       3,
       0,
       true},
      {"lockTimes 0",
       {{"enableVerifyFailLock", true}, {"lockTimes", 0}},
       0,
       0,
       false},
      {"lockTimes missing", {{"enableVerifyFailLock", true}}, 0, 0, false},
      {"duration 0 lasts",
       {{"enableVerifyFailLock", true},
        {"lockTimes", 2},
        {"lockDurationMinutes", 0}},
       2,
       600,
       false},
      {"text numbers",
       {{"enableVerifyFailLock", "true"},
        {"lockTimes", "2"},
        {"lockDurationMinutes", "1"}},
       2,
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A restart empties the memory store, so failures counted in one case do not carry over into
    // the next.
    user_ = env_.Started();
    SetLock(c.lock);
    for (int i = 0; i < c.failures; ++i) EXPECT_FALSE(Login("admin", "no"));
    env_.Advance(minutes(c.wait_minutes));
    EXPECT_EQ(static_cast<bool>(Login("admin", "tovel")), c.login_ok);
  }
}

TEST_F(UserTest, RefreshNeedsAValidRefreshToken) {
  auto out = Login("admin", "tovel");
  ASSERT_TRUE(out);
  EXPECT_EQ(user_->RefreshToken(env_.ctx(), {1, out->token}).error().code,
            Code::kSecurityReason);
  EXPECT_EQ(user_->RefreshToken(env_.ctx(), {1, "junk"}).error().code,
            Code::kSecurityReason);
  auto fresh = user_->RefreshToken(env_.ctx(), {1, out->refresh_token});
  ASSERT_TRUE(fresh);
  auto v = user_->VerifyToken(env_.ctx(), {fresh->token});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->user_id, 1);
  EXPECT_EQ(v->token_type, JwtTokenType::kAccess);
  // No time has passed since the renewal, so the guard of this refresh token is still set.
  EXPECT_EQ(
      user_->RefreshToken(env_.ctx(), {1, out->refresh_token}).error().code,
      Code::kServerBusy);
  env_.Advance(seconds(6));
  // A renewal does not use up the refresh token; it works again once the guard has lapsed.
  EXPECT_TRUE(user_->RefreshToken(env_.ctx(), {1, out->refresh_token}));
  // Once given back, it renews nothing.
  env_.Advance(seconds(6));
  ASSERT_TRUE(user_->Logout(env_.ctx(), {1, out->refresh_token, ""}));
  // The logout has just set this token's guard, yet the answer is not kServerBusy: the token is
  // verified before the guard is taken.
  EXPECT_EQ(
      user_->RefreshToken(env_.ctx(), {1, out->refresh_token}).error().code,
      Code::kSecurityReason);
}

TEST_F(UserTest, LogoutRevokesBothTokensUntilExpiryAcrossRestarts) {
  auto out = Login("admin", "tovel");
  // The 6 s between the logins make the tokens differ. The claims hold nothing unique beyond times
  // in whole seconds, so two logins in the same second would yield identical tokens, and revoking
  // one would revoke both.
  auto other = Login("admin", "tovel");
  ASSERT_TRUE(out && other);
  ASSERT_TRUE(user_->Logout(env_.ctx(), {1, out->token, out->refresh_token}));
  EXPECT_EQ(user_->Logout(env_.ctx(), {1, out->token, ""}).error().code,
            Code::kServerBusy);
  EXPECT_EQ(VerifyCode(out->token), Code::kNotAuthorized);
  EXPECT_EQ(VerifyCode(out->refresh_token), Code::kNotAuthorized);
  EXPECT_EQ(VerifyCode(other->token), Code::kOk);

  // A restart loses the memory store; the list comes back from the table.
  user_ = env_.Started();
  EXPECT_EQ(VerifyCode(out->token), Code::kNotAuthorized);
  EXPECT_EQ(VerifyCode(out->refresh_token), Code::kNotAuthorized);
  // Past its expiry the access token is simply expired.
  env_.Advance(hours(73));
  EXPECT_EQ(VerifyCode(out->token), Code::kTokenExpired);
  // After 73 hours the refresh token still has days to run, so it must remain on the list.
  EXPECT_EQ(VerifyCode(out->refresh_token), Code::kNotAuthorized);

  // Logging out a token that does not parse succeeds and lists nothing.
  EXPECT_TRUE(user_->Logout(env_.ctx(), {1, "junk", ""}));
  auto rows = env_.conn().Query(env_.ctx(),
                                "SELECT count(*) FROM \"user_logout_token\"");
  ASSERT_TRUE(rows);
  // The two rows come from the first logout. The expired access token's row is still counted, and
  // "junk" added none.
  EXPECT_EQ(db::AsInt(rows->rows[0][0]), 2);
}

TEST_F(UserTest, StoreFailuresAnswerInternalErrorAndWriteNothing) {
  auto out = Login("admin", "tovel");
  ASSERT_TRUE(out);
  env_.conn().InjectFault({1, "INSERT OR IGNORE INTO \"user_logout_token\"",
                           Code::kDbOperationError});
  auto failed = user_->Logout(env_.ctx(), {1, out->token, ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInternalError);
  // Not half-done: the token is neither listed in memory nor refused.
  EXPECT_EQ(VerifyCode(out->token), Code::kOk);
  // Lets the guard taken by the failed logout lapse, so the retry is not answered with
  // kServerBusy.
  env_.Advance(seconds(6));
  ASSERT_TRUE(user_->Logout(env_.ctx(), {1, out->token, ""}));
  EXPECT_EQ(VerifyCode(out->token), Code::kNotAuthorized);

  // The closing quote keeps the pattern from matching "user_logout_token". A read failure must not
  // look like a wrong password or an unknown user.
  env_.conn().InjectFault({1, "FROM \"user\"", Code::kDbOperationError});
  EXPECT_EQ(Login("admin", "tovel").error().code, Code::kInternalError);
  env_.conn().InjectFault({1, "FROM \"user\"", Code::kDbOperationError});
  EXPECT_EQ(user_->LoadUserInfo(env_.ctx(), {1}).error().code,
            Code::kInternalError);
  env_.conn().InjectFault({});
}

TEST_F(UserTest, LogoutKeepsAnotherUsersRefreshToken) {
  auto mine = Login("admin", "tovel");
  ASSERT_TRUE(mine);
  auto b = JwtBuilder(Secret());
  // Signed with the service's own secret, so the token verifies and differs only in its owner.
  // Logout still succeeds and leaves it valid.
  const std::string theirs = *b.CreateToken(
      b.CreateClaims({2, JwtTokenType::kRefresh}, 3600, env_.clock().NowSec()));
  ASSERT_TRUE(user_->Logout(env_.ctx(), {1, mine->token, theirs}));
  EXPECT_EQ(VerifyCode(theirs), Code::kOk);
}

TEST_F(UserTest, UserInfoHasNoPhoneOrSex) {
  auto info = user_->LoadUserInfo(env_.ctx(), {1});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "admin");
  EXPECT_EQ(info->nickname, "admin");
  // The user table has no columns for these two, so they stay empty and 0.
  EXPECT_EQ(info->phone, "");
  EXPECT_EQ(info->sex, 0);
  EXPECT_EQ(user_->LoadUserInfo(env_.ctx(), {42}).error().code,
            Code::kNotFound);
}

TEST_F(UserTest, ModuleStartRegistersTheLoginLockDefault) {
  auto v = env_.config().LoadConfig(env_.ctx(), {kLoginLockKey});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, DefaultLoginLockJson());
}

}  // namespace
}  // namespace vek::user

namespace vek::user {
namespace {

TEST(UserSettingsTest, InitialPasswordFromConfigurationOptionFromCommandLine) {
  config::ScopedAdapter scoped(std::make_shared<config::MemoryAdapter>(
      nlohmann::json{{"user", {{"adminDefaultPassword", "from-file"}}}}));
  options::SetCommandLine({});
  UserSettings s = UserSettingsFromStart(Context());
  EXPECT_EQ(s.initial_admin_password, "from-file");
  EXPECT_EQ(s.admin_password, "");
  options::SetCommandLine({"--admin.password=given"});
  EXPECT_EQ(UserSettingsFromStart(Context()).admin_password, "given");
  // The command line is shared by the whole process; left set, the option would reach later tests.
  options::SetCommandLine({});
}

TEST(UserSettingsTest, EmbeddedConfigurationKeepsTheInitialPassword) {
  std::ifstream in(VEK_SOURCE_DIR "/manifest/config/config.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = config::ParseYaml(text.str());
  ASSERT_TRUE(doc);
  // The dotted key is followed through the nested YAML maps, so this fails if the file's entry is
  // renamed or moved as well as when its value changes.
  auto v = config::Lookup(*doc, kInitialAdminPasswordKey);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "tovel");
}

}  // namespace
}  // namespace vek::user
