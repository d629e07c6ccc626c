// The configuration and resource routes through the real web server, with
// curl as the client and the real logic over a temporary database.
#include "internal/system/controller/controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/cache/adapter_memory.h"
#include "common/testing/local_server.h"
#include "common/testing/nested_json.h"
#include "common/testing/schema_db.h"
#include "common/testing/test_support.h"
#include "common/web/envelope.h"
#include "common/web/server.h"
#include "internal/service/services.h"
#include "internal/system/dao/resource_dao.h"
#include "internal/system/logic/config.h"
#include "internal/system/logic/resource.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::system {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ::vek::testing::Curl;
using ::vek::testing::CurlResult;

// Runs the routes against a temporary schema, with the configuration and resource services
// replaced for the life of the fixture. Member order matters: db_ and clock_ are declared before
// the DAOs built from them, and the DAOs and data_ before the overrides that use them.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest()
      : config_dao_(std::make_shared<dao::ConfigDao>(db_.conn(), clock_)),
        resource_dao_(std::make_shared<dao::ResourceDao>(db_.conn(), clock_)),
        data_((db_.dir().path() / "data").string()),
        config_override_(std::make_shared<sConfig>(
            config_dao_,
            cache::Cache(cache::AdapterMemory::Create(clock_, false)))),
        resource_override_(
            std::make_shared<sResource>(resource_dao_, data_, clock_)) {}

  void SetUp() override {
    auto router = std::make_shared<web::Router>();
    web::Group& api = router->AddGroup("/api/v1");
    api.Use(web::EnvelopeMiddleware);
    ControllerV1().Bind(api);
    server_ = vek::testing::StartLocalServer(router);
    // A server that failed to start must end the setup here, because the next line dereferences
    // the pointer to read its port.
    ASSERT_TRUE(server_);
    base_ = fmt::format("http://127.0.0.1:{}", server_->port());
  }
  // The server goes first, while the service overrides and the database that its handlers depend
  // on still exist.
  void TearDown() override { server_.reset(); }

  json Call(const std::string& args) {
    auto r = Curl(args);
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // check below fails and prints the body instead of throwing.
    json env = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(env.is_object()) << r.body;
    return env;
  }
  // The single quotes keep a query string with "&" in one shell argument.
  std::string Url(const std::string& path) { return "'" + base_ + path + "'"; }

  FakeClock clock_;
  Context ctx_;
  ::vek::testing::SchemaDb db_{ddl::SystemTables()};
  std::shared_ptr<dao::ConfigDao> config_dao_;
  std::shared_ptr<dao::ResourceDao> resource_dao_;
  std::string data_;
  service::ScopedOverride<IConfig> config_override_;
  service::ScopedOverride<IResource> resource_override_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

TEST_F(RoutesTest, ConfigRoutesCheckTheKeyPrefix) {
  // The rows are written through the DAO because the PUT route would refuse the "system." and
  // "user." keys that the refusals below need.
  ASSERT_TRUE(config_dao_->UpsertAll(
      ctx_, {{"open.web", R"({"port":8080})", R"({"name":"web config"})"},
             {"open.plain", "5", ""},
             {"h5.global.settings", "{}", ""},
             {"system.needLogin", "true", ""},
             {"user.jwt.secret", "s3cret", ""}}));
  // Code 53 is the kInvalidParameter answer. The list covers a permitted key mixed with a refused
  // one, a missing and an empty prefix, a prefix in the wrong case, one without its dot, and
  // single reads and a write of keys outside the permitted prefixes.
  const struct {
    std::string args;
    int code;
  } refused[] = {
      {Url("/api/v1/configs?keys[]=open.web&keys[]=system.needLogin"), 53},
      {Url("/api/v1/configs"), 53},
      {Url("/api/v1/configs?prefix="), 53},
      {Url("/api/v1/configs?prefix=system."), 53},
      {Url("/api/v1/configs?prefix=Open."), 53},
      {Url("/api/v1/configs?prefix=open"), 53},
      {Url("/api/v1/configs/user.jwt.secret"), 53},
      {Url("/api/v1/configs/system.needLogin"), 53},
      {"-X PUT -H 'Content-Type: application/json' -d '{\"value\":false}' " +
           Url("/api/v1/configs/system.needLogin"),
       53},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    json env = Call(c.args);
    EXPECT_EQ(env["code"], c.code);
    EXPECT_EQ(env["message"], "Invalid Parameter");
    // The stored secret must not appear anywhere in a refusal, error details included.
    EXPECT_EQ(env.dump().find("s3cret"), std::string::npos);
  }
  // Read through the DAO, since the route refuses this key: the rejected PUT of false must have
  // left "true" in the table.
  EXPECT_EQ(*config_dao_->LoadValue(ctx_, "system.needLogin"), "true");

  json list = Call(Url("/api/v1/configs?prefix=open."));
  EXPECT_EQ(list["code"], 0);
  // Records come in insertion order and the "h5." row is left out. Stored text is decoded, so "5"
  // arrives as the number 5, and empty properties produce no "properties" member.
  EXPECT_EQ(
      list["data"]["records"],
      json::parse(
          R"([{"key":"open.web","value":{"port":8080},"properties":{"name":"web config"}},
                            {"key":"open.plain","value":5}])"));
  // A listed key without a row is skipped: two keys are asked for and one record comes back,
  // without an error.
  json by_keys =
      Call(Url("/api/v1/configs?keys[]=h5.global.settings&keys[]=open.none"));
  EXPECT_EQ(by_keys["data"]["records"],
            json::parse(R"([{"key":"h5.global.settings","value":{}}])"));

  // Reading a single absent key differs from the list above: it succeeds with an explicit null
  // value.
  json absent = Call(Url("/api/v1/configs/open.none"));
  EXPECT_EQ(absent["code"], 0);
  EXPECT_EQ(absent["data"], json::parse(R"({"value":null})"));
}

// Values are stored as text and decoded on reading, so a round trip can change the type: the
// string "123" returns as the number 123, and null returns as an empty string. Text that is not
// JSON, such as plain, stays a string. The cases share one key, so each read must also show the
// latest write and not the previous case's value.
TEST_F(RoutesTest, PutCreatesAndGetReadsBackDecoded) {
  const struct {
    const char* body;
    json read;
  } cases[] = {
      {R"({"value":{"days":7,"hours":0}})", json({{"days", 7}, {"hours", 0}})},
      {R"({"value":"123"})", 123},
      {R"({"value":null})", ""},
      {R"({"value":"plain"})", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    json put = Call("-X PUT -H 'Content-Type: application/json' -d '" +
                    std::string(c.body) + "' " +
                    Url("/api/v1/configs/open.device.log.live.duration"));
    EXPECT_EQ(put["code"], 0);
    EXPECT_TRUE(put["data"].is_null());
    json got = Call(Url("/api/v1/configs/open.device.log.live.duration"));
    EXPECT_EQ(got["data"]["value"], c.read);
  }
}

TEST_F(RoutesTest, DeepBodiesAreRefusedAndTheServerStaysUp) {
  using ::vek::testing::NestedJson;
  using ::vek::testing::Nesting;
  const std::string url = Url("/api/v1/configs/open.deep");
  auto put = [&](const std::string& value) {
    return Call("-X PUT -H 'Content-Type: application/json' -d '{\"value\":" +
                value + "}' " + url);
  };
  for (Nesting shape : {Nesting::kArrays, Nesting::kObjects, Nesting::kMixed}) {
    SCOPED_TRACE(static_cast<int>(shape));
    // The wrapping object adds a level, so a value of depth 512 makes a body 513 levels deep, just
    // past the limit. The 5000 case goes far beyond it, and the accepted request that follows
    // shows that the same server still answers.
    for (int depth : {512, 5000}) {
      json env = put(NestedJson(depth, shape));
      EXPECT_EQ(env["code"], 66);
    }
    // One level less (the body's own object is the first) is stored.
    json ok = put(NestedJson(511, shape));
    EXPECT_EQ(ok["code"], 0);
    json got = Call(url);
    EXPECT_EQ(got["data"]["value"], json::parse(NestedJson(511, shape)));
  }
}

TEST_F(RoutesTest, UploadThenServeWithRangesAndModificationTime) {
  // The upper-case extension checks two things: the URL keeps it as ".PNG", and the content type
  // is still found as image/png.
  const fs::path src = db_.dir().path() / "Map.PNG";
  std::ofstream(src) << "0123456789abcdef";
  json up = Call("-F 'file=@" + src.string() + "' " + Url("/api/v1/resources"));
  ASSERT_EQ(up["code"], 0) << up.dump();
  const std::string url = up["data"]["url"];
  ASSERT_TRUE(url.starts_with("/api/v1/resources/") && url.ends_with(".PNG"))
      << url;
  // The path "/api/v1/resources/" is 18 characters long, and the 32 characters after it are the
  // key without the extension.
  const std::string key = url.substr(18, 32);

  // The key alone selects the file: the same bytes and type come back with the original extension,
  // with none and with an unrelated one.
  for (const std::string& path : {url, "/api/v1/resources/" + key,
                                  "/api/v1/resources/" + key + ".anything"}) {
    SCOPED_TRACE(path);
    auto r = Curl(Url(path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789abcdef");
    EXPECT_NE(r.headers.find("content-type: image/png"), std::string::npos)
        << r.headers;
    EXPECT_NE(r.headers.find("x-content-type-options: nosniff"),
              std::string::npos);
  }
  // Both ends of a byte range are inclusive, so 0-9 asks for ten bytes.
  auto part = Curl("-H 'Range: bytes=0-9' " + Url(url));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123456789");
  // The date lies far in the future, so the file counts as unmodified since then and the answer is
  // 304 without a body.
  auto fresh =
      Curl("-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT' " + Url(url));
  EXPECT_EQ(fresh.status, 304);
  EXPECT_TRUE(fresh.body.empty());

  // A file sent under another field name does not count as the upload; 54 is the kMissingParameter
  // answer.
  json missing_field =
      Call("-F 'other=@" + src.string() + "' " + Url("/api/v1/resources"));
  EXPECT_EQ(missing_field["code"], 54);
}

// An SVG can carry script, as this one does in its onload attribute. The upload itself is
// accepted; the protection lies in the headers when it is served, where attachment makes a browser
// save the file instead of rendering it.
TEST_F(RoutesTest, UploadedPagesAndScriptsAreOfferedAsDownloads) {
  const fs::path src = db_.dir().path() / "x.svg";
  std::ofstream(src) << "<svg onload=alert(1)></svg>";
  json up = Call("-F 'file=@" + src.string() + "' " + Url("/api/v1/resources"));
  ASSERT_EQ(up["code"], 0);
  auto r = Curl(Url(up["data"]["url"].get<std::string>()));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("content-disposition: attachment"),
            std::string::npos)
      << r.headers;
  EXPECT_NE(r.headers.find("x-content-type-options: nosniff"),
            std::string::npos);
}

// The rows are inserted directly to set up states that an upload would not leave behind: a record
// that points to a web address and one whose file does not exist. Together with an unknown key
// they must give three different codes, so a client can tell the cases apart.
TEST_F(RoutesTest, ResourceFailuresHaveTheirCodes) {
  ASSERT_TRUE(resource_dao_->Insert(ctx_, {"web", "http://example.com/a.png"}));
  ASSERT_TRUE(resource_dao_->Insert(
      ctx_, {"gone", "file://server/upload/20230101/none.png"}));
  const struct {
    const char* path;
    int code;
  } cases[] = {
      {"/api/v1/resources/unknown", 65},
      {"/api/v1/resources/web.png", 50},
      {"/api/v1/resources/gone", 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Call(Url(c.path))["code"], c.code);
  }
}

}  // namespace
}  // namespace vek::system
