// The user routes and the token check of "/api/v1" end to end: the real web
// server bound as at start-up with login required, curl as the client, the
// real user and settings services over a temporary database, a fake clock.
#include "internal/user/controller/controller.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/testing/local_server.h"
#include "common/testing/nested_json.h"
#include "common/testing/test_support.h"
#include "common/web/server.h"
#include "internal/cmd/web_start/jwt_auth.h"
#include "internal/cmd/web_start/web_start.h"
#include "internal/user/logic/testing_env.h"

namespace vek::user {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

// What a test looks at in one answer. Without a usable answer `env` is not an object and
// `authorization` is empty.
struct Reply {
  std::string headers;  // lower-cased
  json env;
  std::string authorization;  // the "Bearer ..." answer header's token
};

Reply Curl(const std::string& args) {
  const vek::testing::CurlResult c = vek::testing::Curl(args);
  Reply r;
  // With status 0 there is nothing to parse, so the reply stays empty and `env` stays null.
  if (c.status == 0) return r;
  r.headers = c.headers;
  r.env = json::parse(c.body, nullptr, false);
  // The leading line break ties the match to the start of a header line. The search runs on the
  // lower-cased text, so the case the server uses for the header name does not matter.
  const std::string key = "\r\nauthorization: bearer ";
  size_t at = r.headers.find(key);
  if (at != std::string::npos) {
    at += key.size();
    // The offset found in the lower-cased headers is applied to the raw ones, since a token is
    // case-sensitive and its lower-cased form would no longer verify.
    r.authorization =
        c.raw_headers.substr(at, c.raw_headers.find("\r\n", at) - at);
  }
  return r;
}

// Gives each test its own server, database, memory store and fake clock. The service is started in
// SetUp but not registered: a test registers it itself, which lets one test run without it.
// Requests go through the real token check, and time moves only when a test advances it.
class AuthRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs the module start, so the admin row with the password "tovel" and the signing secret
    // exist before the first request.
    user_ = env_.Started();
    hub_ = std::make_unique<ws::Hub>(env_.clock());
    auto router = std::make_shared<web::Router>();
    cmd::WebBindings b;
    b.login_required = true;
    b.token_check = cmd::JwtAuth;
    b.user_controller = [](web::Group& g) { ControllerV1().Bind(g); };
    // Stand-ins for the module routes: the system route (public for GET) and
    // one that answers the request's user id.
    b.api_controllers.push_back([](web::Group& g) {
      // Answers -1 when the context has no user id, so a test can tell an anonymous request from
      // one made by user 1.
      auto who = [](web::Ctx& c) -> Result<json> {
        return json{{"userId", c.context.UserId().value_or(-1)}};
      };
      g.Add({"/system", "GET", "info"}, who);
      g.Add({"/system", "PUT", "change"}, who);
      g.Add({"/system/monitor", "GET", "monitor"}, who);
      g.Add({"/things", "GET", "things"}, who);
    });
    cmd::BindWeb(*router, b, *hub_, env_.clock());
    server_ = vek::testing::StartLocalServer(router);
    // A fatal failure here keeps the test body from running; the next line also needs the server
    // for its port.
    ASSERT_TRUE(server_);
    base_ = fmt::format("http://127.0.0.1:{}/api/v1", server_->port());
  }
  void TearDown() override {
    // The routes were bound with a reference to the hub, so the server has to go before the hub
    // does.
    server_.reset();
    hub_.reset();
  }

  std::string Url(const std::string& path) { return "'" + base_ + path + "'"; }
  static std::string Bearer(const std::string& t) {
    return "-H 'Authorization: Bearer " + t + "' ";
  }
  // The JSON body stands between single quotes on the command line, so neither name nor password
  // may contain one.
  Reply Login(const std::string& name, const std::string& password) {
    Reply r = Curl("-X PUT -H 'Content-Type: application/json' -d '" +
                   json{{"name", name}, {"password", password}}.dump() + "' " +
                   Url("/user/login"));
    // The service holds a guard on the name for 5 seconds after an attempt. Moving 6 seconds on
    // lets a test log in again with the same name at once; without it the next attempt would be
    // answered as busy.
    env_.Advance(seconds(6));  // past the name guard
    return r;
  }
  // The -1 stands for an object without a "code"; on an `env` that is no object, value() throws
  // and the test fails.
  int Code(const Reply& r) { return r.env.value("code", -1); }

  testing::UserEnv env_;
  std::shared_ptr<sUser> user_;
  // Holds no service at first, so the registry has no IUser until a test registers one.
  service::ScopedOverride<IUser> user_override_{nullptr};
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

TEST_F(AuthRoutesTest, LoginHandsOutTokensAndInfoAnswersTheUser) {
  service::Register<IUser>(user_);
  const struct {
    const char* body;
    int code;
    const char* message;
  } refused[] = {
      {R"({"name":"admin"})", 53, "Invalid Parameter"},
      {R"({"name":"","password":"tovel"})", 53, "Invalid Parameter"},
      {R"({"name":"admin","password":"bad"})", 53, "Wrong account or password"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r =
        Curl(std::string("-X PUT -H 'Content-Type: application/json' -d '") +
             c.body + "' " + Url("/user/login"));
    // The last case gets as far as the guard on "admin", which has to run out before the real
    // login below.
    env_.Advance(seconds(6));
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(r.env["message"], c.message);
    EXPECT_TRUE(r.authorization.empty());
  }

  Reply login = Login("admin", "tovel");
  ASSERT_EQ(Code(login), 0) << login.env.dump();
  EXPECT_NE(login.headers.find("access-control-expose-headers: authorization"),
            std::string::npos);
  ASSERT_FALSE(login.authorization.empty());
  const std::string refresh = login.env["data"]["refreshToken"];
  // The refresh token is the sole member of the body; the access token travels in the header
  // alone.
  EXPECT_EQ(login.env["data"].size(), 1u);

  Reply info = Curl(Bearer(login.authorization) + Url("/user/info"));
  // The service fills in just the nickname and the name, so phone and sex show their defaults.
  EXPECT_EQ(info.env["data"], (json{{"nickname", "admin"},
                                    {"phone", ""},
                                    {"sex", 0},
                                    {"name", "admin"}}));
  // The other places of a token work too.
  EXPECT_EQ(
      Curl(Url("/things?token=" + login.authorization)).env["data"]["userId"],
      1);
  EXPECT_EQ(Curl("-H 'Sec-WebSocket-Protocol: " + login.authorization + "' " +
                 Url("/things"))
                .env["data"]["userId"],
            1);
  // A refresh token is no access token, not even on the public routes.
  EXPECT_EQ(Code(Curl(Bearer(refresh) + Url("/user/info"))), 62);
  EXPECT_EQ(Code(Curl(Bearer(refresh) + Url("/system"))), 62);
  // Login needs no token, yet a valid token of the wrong type is refused before the credentials
  // are looked at: the answer is 62, not the 53 of a missing body.
  EXPECT_EQ(Code(Curl("-X PUT " + Bearer(refresh) + Url("/user/login"))), 62);
}

// Puts a value nested 5000 deep where the name belongs, in three shapes. The expected 66 differs
// from the 53 of an ordinary bad parameter, and the login at the end shows that the server still
// works after all three bodies.
TEST_F(AuthRoutesTest, DeepLoginBodyIsRefusedWithoutAToken) {
  using ::vek::testing::NestedJson;
  using ::vek::testing::Nesting;
  service::Register<IUser>(user_);
  for (Nesting shape : {Nesting::kArrays, Nesting::kObjects, Nesting::kMixed}) {
    SCOPED_TRACE(static_cast<int>(shape));
    Reply r = Curl(
        "-X PUT -H 'Content-Type: application/json' -d "
        "'{\"name\":" +
        NestedJson(5000, shape) + ",\"password\":\"x\"}' " +
        Url("/user/login"));
    EXPECT_EQ(Code(r), 66);
    EXPECT_TRUE(r.authorization.empty());
  }
  EXPECT_EQ(Code(Login("admin", "tovel")), 0);
}

TEST_F(AuthRoutesTest, TokenCheckPublicRoutesAndCodes) {
  service::Register<IUser>(user_);
  const std::string access = Login("admin", "tovel").authorization;
  ASSERT_FALSE(access.empty());
  // The rows come in contrasting groups. "/system" is open for GET but not for PUT, and its
  // sub-path is not open either. A junk token is ignored on the open route, which answers -1, but
  // gives 10001 on "/things". An empty bearer header counts as no token even though the query
  // holds a valid one.
  const struct {
    const char* name;
    std::string args;
    int code;
    int64_t user_id;  // answered by the stand-in routes, when code 0
  } cases[] = {
      {"GET system without token", Url("/system"), 0, -1},
      {"PUT system without token", "-X PUT " + Url("/system"), 61, 0},
      {"system monitor is not public", Url("/system/monitor"), 61, 0},
      {"GET system with token", Bearer(access) + Url("/system"), 0, 1},
      {"bad token on public route", Bearer("junk") + Url("/system"), 0, -1},
      {"bad token elsewhere", Bearer("junk") + Url("/things"), 10001, 0},
      {"empty bearer, no fallback",
       "-H 'Authorization: Bearer ' " + Url("/things?token=" + access), 61, 0},
      {"no token", Url("/things"), 61, 0},
      {"access token", Bearer(access) + Url("/things"), 0, 1},
      {"access token on renewal",
       "-X PUT " + Bearer(access) + Url("/user/refresh_token"), 62, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.args);
    EXPECT_EQ(Code(r), c.code) << r.env.dump();
    if (c.code == 0) {
      EXPECT_EQ(r.env["data"]["userId"], c.user_id);
    }
    // No request in the table is a successful login or renewal, so none may hand out a token.
    EXPECT_TRUE(r.authorization.empty());
  }
  // An expired token still passes the login route, which then judges the
  // (missing) credentials itself.
  env_.Advance(hours(73));
  // By now the access token has outlived its lifetime. The code equals that of the junk token
  // because VerifyToken answers every parse failure alike.
  EXPECT_EQ(Code(Curl(Bearer(access) + Url("/things"))), 10001);
  EXPECT_EQ(Code(Curl("-X PUT " + Bearer(access) + Url("/user/login"))), 53);
}

TEST_F(AuthRoutesTest, RefreshAndLogoutOverHttp) {
  service::Register<IUser>(user_);
  Reply login = Login("admin", "tovel");
  const std::string access = login.authorization;
  const std::string refresh = login.env["data"]["refreshToken"];

  // Login has moved the clock 6 seconds on, so the renewed token gets a later "exp" than the first
  // one and is a different text. The check after the logout depends on this: equal tokens would be
  // revoked together.
  Reply renewed =
      Curl("-X PUT " + Bearer(refresh) + Url("/user/refresh_token"));
  ASSERT_EQ(Code(renewed), 0) << renewed.env.dump();
  EXPECT_TRUE(renewed.env["data"].is_null());
  ASSERT_FALSE(renewed.authorization.empty());
  EXPECT_EQ(Curl(Bearer(renewed.authorization) + Url("/things"))
                .env["data"]["userId"],
            1);
  // The clock has not moved since the first renewal, so the 5-second guard on this refresh token
  // still holds and the answer is busy.
  EXPECT_EQ(
      Code(Curl("-X PUT " + Bearer(refresh) + Url("/user/refresh_token"))), 63);

  // Logout with the access token and the refresh token in the body.
  Reply out = Curl("-X PUT -H 'Content-Type: application/json' -d '" +
                   json{{"refreshToken", refresh}}.dump() + "' " +
                   Bearer(access) + Url("/user/logout"));
  ASSERT_EQ(Code(out), 0) << out.env.dump();
  EXPECT_EQ(Code(Curl(Bearer(access) + Url("/things"))), 61);
  // Lets the guard of the renewal run out, so the 61 below comes from the logout list and not from
  // a repeated request.
  env_.Advance(seconds(6));
  EXPECT_EQ(
      Code(Curl("-X PUT " + Bearer(refresh) + Url("/user/refresh_token"))), 61);
  // The renewed token was not given back.
  EXPECT_EQ(Code(Curl(Bearer(renewed.authorization) + Url("/things"))), 0);

  // A start in which the builder was never made answers 57 for tokens.
  auto bare = env_.NewService({"", "tovel", 4}, true);
  service::Register<IUser>(bare);
  EXPECT_EQ(Code(Curl(Bearer(renewed.authorization) + Url("/things"))), 57);
  EXPECT_EQ(Code(Curl(Url("/system"))), 0);
}

// With a limit of 2, the first failure sets the counter to 1 and the second to 2, which starts the
// one-minute lock. The third attempt is refused although its password is right.
TEST_F(AuthRoutesTest, LoginLockOverHttp) {
  service::Register<IUser>(user_);
  ASSERT_TRUE(
      env_.config().UpsetConfig(env_.ctx(), {kLoginLockKey,
                                             {{"enableVerifyFailLock", true},
                                              {"lockTimes", 2},
                                              {"lockDurationMinutes", 1}}}));
  EXPECT_EQ(Login("admin", "x").env["message"], "Wrong account or password");
  EXPECT_EQ(Login("admin", "y").env["message"], "Wrong account or password");
  EXPECT_EQ(Login("admin", "tovel").env["message"],
            "The account has been locked");
  // The helper has already added 12 seconds since the counter reached 2, so 72 have passed and the
  // 60-second entry is gone.
  env_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(Code(Login("admin", "tovel")), 0);
}

// Registers no service. The request has no token and would otherwise get 61, so the 68 shows that
// the lookup comes before the token is judged, and that the server answers the panic instead of
// ending.
TEST_F(AuthRoutesTest, MissingUserServicePanics) {
  Reply r = Curl(Url("/things"));
  EXPECT_EQ(Code(r), 68);
  EXPECT_EQ(r.env["message"],
            "implement not found for interface IUser, forgot register?");
}

}  // namespace
}  // namespace vek::user
