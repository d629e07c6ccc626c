// The bound hooks and groups through real HTTP and websocket connections.
#include "internal/cmd/web_start/web_start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/resource/resource_tree.h"
#include "common/testing/command.h"
#include "common/testing/local_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_support.h"
#include "common/web/server.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_open_api.h"

namespace vek::cmd {
namespace {

using ::vek::testing::MakePack;
using ::vek::testing::RunCommand;

// Each test fills a WebBindings, passes it to Start, and then talks to the running server through
// curl or Python child processes, so routing, hooks and response encoding are exercised as an
// outside client meets them.
class WebStartTest : public ::testing::Test {
 protected:
  void Start(WebBindings b) {
    // The resource tree is process-wide, so it is reset both before this test's pack goes in and
    // again in TearDown; otherwise one test's files would show up in the next.
    resource::ResetForTest();
    // Each logo has its own short text as content, so a test can tell from the body alone which
    // file was served.
    pack_ = MakePack({{"resource/public/index.html", "<html/>"},
                      {"resource/public/halcyra_logo.png", "HALCYRA"},
                      {"resource/public/vek_logo.png", "VEK"}});
    ASSERT_TRUE(resource::AddPack(pack_));
    hub_ = std::make_unique<ws::Hub>(clock_);
    auto router = std::make_shared<web::Router>();
    BindWeb(*router, b, *hub_, clock_);
    server_ = vek::testing::StartLocalServer(router);
    ASSERT_TRUE(server_);
    // The port is known only once the server runs, so URLs built from base_ are valid only after
    // Start.
    base_ = fmt::format("http://127.0.0.1:{}", server_->port());
  }
  void TearDown() override {
    // The server goes before the hub because its routes were bound to that hub and could still be
    // using it.
    server_.reset();
    hub_.reset();
    resource::ResetForTest();
  }
  // With -s curl prints no progress or error text, so the result is the response itself, and the
  // 20 s limit keeps a stuck request from hanging the test. Arguments containing spaces or & must
  // bring their own quotes.
  std::string Curl(const std::string& args) {
    return RunCommand("curl -s --max-time 20 " + args).out;
  }

  // No test advances this clock. The Last-Modified value expected for the built-in logo is Unix
  // second 1700000000, so that test relies on the fake clock's starting time.
  FakeClock clock_;
  std::string pack_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

// With no logo.png in the data directory, each URL yields its own built-in image; once the file
// exists, both yield that file. The server is not restarted in between, so the choice has to be
// made per request.
TEST_F(WebStartTest, LogosFromDataDirectoryOrBuiltIn) {
  const vek::testing::TempDir tmp("vek_web_start_");
  const std::string dir = tmp.str();
  WebBindings b;
  b.data_dir = dir;
  Start(b);
  EXPECT_EQ(Curl(base_ + "/halcyra_logo.png"), "HALCYRA");
  EXPECT_EQ(Curl(base_ + "/vek_logo.png"), "VEK");
  // The built-in image carries the request time as its modification time.
  EXPECT_NE(Curl("-I " + base_ + "/vek_logo.png")
                .find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"),
            std::string::npos);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next request reads it.
  std::ofstream(dir + "/logo.png") << "OWN";
  EXPECT_EQ(Curl(base_ + "/halcyra_logo.png"), "OWN");
  EXPECT_EQ(Curl(base_ + "/vek_logo.png"), "OWN");
}

// Both groups register the same path with different data, so the answer shows which controller
// list was bound under which prefix. The missing token check fails the /api/v1 request only;
// /openapi/v1 still answers with its data.
TEST_F(WebStartTest, ControllersInOrderAndMissingTokenCheck) {
  WebBindings b;
  b.login_required = true;  // with no token check registered
  // This handler's value never reaches the client, because the group's login step answers with
  // code 68 first.
  b.api_controllers.push_back([](web::Group& g) {
    g.Add(
        {"/devices", "GET", "Devices"},
        [](web::Ctx&) -> Result<nlohmann::json> { return nlohmann::json{1}; });
  });
  b.openapi_controllers.push_back([](web::Group& g) {
    g.Add(
        {"/devices", "GET", "Devices"},
        [](web::Ctx&) -> Result<nlohmann::json> { return nlohmann::json{2}; });
  });
  Start(b);
  auto api = nlohmann::json::parse(Curl(base_ + "/api/v1/devices"));
  EXPECT_EQ(api["code"], 68);
  EXPECT_EQ(api["message"],
            "implement not found for interface IUser, forgot register?");
  auto open = nlohmann::json::parse(Curl(base_ + "/openapi/v1/devices"));
  EXPECT_EQ(open["code"], 0);
  // Braces around one number build a JSON array, so the handler's json{2} arrives as [2], not as
  // 2.
  EXPECT_EQ(open["data"], nlohmann::json::array({2}));
}

TEST_F(WebStartTest, OpenApiKeyWhenSet) {
  WebBindings b;
  b.openapi_key = "k3y-Value";
  b.openapi_controllers.push_back([](web::Group& g) {
    g.Add(
        {"/devices", "GET", "Devices"},
        [](web::Ctx&) -> Result<nlohmann::json> { return nlohmann::json{2}; });
  });
  Start(b);
  const std::string url = base_ + "/openapi/v1/devices";
  struct Case {
    std::string header;
    int code;
  };
  // The near misses are one character short, one character long and different in case, so only a
  // whole, case-sensitive match passes. Each header option ends in a space because the URL is
  // appended directly to it.
  for (const Case& c : {Case{"", 61}, Case{"-H 'X-Api-Key: wrong' ", 61},
                        Case{"-H 'X-Api-Key: k3y-Valu' ", 61},
                        Case{"-H 'X-Api-Key: k3y-Value2' ", 61},
                        Case{"-H 'X-Api-Key: K3Y-VALUE' ", 61},
                        Case{"-H 'X-Api-Key: k3y-Value' ", 0}}) {
    SCOPED_TRACE(c.header);
    // The -w option makes curl print a newline and the HTTP status after the body. For output such
    // as {...}, newline, 403, the last newline therefore separates the JSON from the status, even
    // if the body has newlines of its own.
    const auto out = RunCommand("curl -s --max-time 20 -w '\\n%{http_code}' " +
                                c.header + url)
                         .out;
    const auto nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    auto body = nlohmann::json::parse(out.substr(0, nl));
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(out.substr(nl + 1), c.code == 0 ? "200" : "403");
    if (c.code == 0) {
      EXPECT_EQ(body["data"], nlohmann::json::array({2}));
    } else {
      EXPECT_EQ(body["message"], "Not Authorized");
    }
  }
}

TEST_F(WebStartTest, TokenCheckHookAndProfilingCode) {
  WebBindings b;
  b.login_required = true;
  // A hook that returns without calling next() ends the request, and the error it stored becomes
  // the answer.
  b.token_check = [](web::Ctx& ctx, const web::Next& next) {
    if (ctx.request.Header("Authorization") != "Bearer good") {
      ctx.response.error = Error(Code::kNotAuthorized);
      return;
    }
    next();
  };
  b.profiling_code = "s3cret";
  // Before the server's threads start: slots are filled in set-up only.
  auto api = std::make_shared<testing::FakeOpenApi>();
  service::ScopedOverride<IOpenApi> override_api(api);
  Start(b);
  // No controller registers this path. Without the token the answer is 61, and with it 65, so the
  // token check comes before the unknown-route answer.
  EXPECT_EQ(nlohmann::json::parse(Curl(base_ + "/api/v1/anything"))["code"],
            61);
  EXPECT_EQ(nlohmann::json::parse(Curl("-H 'Authorization: Bearer good' " +
                                       base_ + "/api/v1/anything"))["code"],
            65);
  EXPECT_EQ(
      nlohmann::json::parse(Curl(base_ + "/debug/vars?code=wrong"))["code"],
      61);
  auto vars = nlohmann::json::parse(Curl(base_ + "/debug/vars?code=s3cret"));
  EXPECT_EQ(vars["code"], 0);
  EXPECT_TRUE(vars["data"].contains("openFiles"));

  const std::string body =
      R"(-X POST -H 'Content-Type: application/json' -d '{"uid":"t1","msg":"{}"}' )";
  // A complete body with the wrong code gives 61, while the right code with "msg" left out gives
  // 53; only the right code with both fields gives 0.
  EXPECT_EQ(nlohmann::json::parse(
                Curl(body + base_ + "/debug/openapi/push?code=wrong"))["code"],
            61);
  EXPECT_EQ(
      nlohmann::json::parse(Curl(
          R"(-X POST -H 'Content-Type: application/json' -d '{"uid":"t1"}' )" +
          base_ + "/debug/openapi/push?code=s3cret"))["code"],
      53);
  EXPECT_EQ(nlohmann::json::parse(
                Curl(body + base_ + "/debug/openapi/push?code=s3cret"))["code"],
            0);
  // Three push requests were sent, but the refused one and the incomplete one must not have
  // reached the service.
  ASSERT_EQ(api->Pushes().size(), 1u);
  EXPECT_EQ(api->Pushes()[0].uid, "t1");
  EXPECT_EQ(api->Pushes()[0].msg, "{}");
  // TearDown would be too late: override_api is a local and is destroyed when the test body
  // returns, before TearDown runs.
  server_.reset();  // its threads end before the slot is restored
}

TEST_F(WebStartTest, WebsocketUpgradeChecksOrigin) {
  WebBindings b;
  b.allowed_origins = {"http://console.example"};
  Start(b);
  // The port is part of the origin comparison, so the server's own origin can be written only
  // after Start.
  const std::string own = fmt::format("127.0.0.1:{}", server_->port());
  const struct {
    const char* name;
    std::string origin;  // "" : no Origin header (a non-browser client)
    // The script's whole output line: the agreed subprotocol and the first frame, or the refusal
    // with its HTTP status.
    std::string want;
  } cases[] = {
      {"no origin", "", "tok {\"name\":\"Ping\"}"},
      {"same host", "http://" + own, "tok {\"name\":\"Ping\"}"},
      {"same host over https", "https://" + own, "tok {\"name\":\"Ping\"}"},
      {"allow-listed", "http://console.example", "tok {\"name\":\"Ping\"}"},
      {"allow-listed, other case", "HTTP://Console.Example",
       "tok {\"name\":\"Ping\"}"},
      {"foreign", "http://evil.example", "refused 403"},
      {"allow-listed name as a prefix", "http://console.example.evil",
       "refused 403"},
      {"allow-listed host, other port", "http://console.example:8080",
       "refused 403"},
      {"same address, other port", "http://127.0.0.1:1", "refused 403"},
      {"opaque origin", "null", "refused 403"},
  };
  const vek::testing::TempDir tmp("vek_web_start_");
  const std::string path = tmp.File("ws.py");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two placeholders take the port and a Python literal for the origin; None makes the
    // client send no Origin header, while other values are quoted strings.
    std::ofstream(path) << fmt::format(
        R"PY(
import asyncio, websockets
async def main(origin):
    try:
        async with websockets.connect("ws://127.0.0.1:{}/api/v1/ws", subprotocols=["tok"], origin=origin) as ws:
            print(ws.subprotocol, await ws.recv())
    except websockets.exceptions.InvalidStatusCode as e:
        print("refused", e.status_code)
asyncio.run(main({}))
)PY",
        server_->port(), c.origin.empty() ? "None" : "'" + c.origin + "'");
    // Merging stderr into the output puts a Python traceback into the failure message, and the
    // timeout ends a client that waits for a frame that never comes.
    EXPECT_EQ(RunCommand("timeout 20 /usr/bin/python3 " + path + " 2>&1").out,
              c.want + "\n");
  }
}

}  // namespace
}  // namespace vek::cmd
