// The system routes through the router and the envelope, on a recording
// system service.
#include "internal/system/software/controller/controller.h"

#include <gtest/gtest.h>

#include "common/resource/resource_tree.h"
#include "common/web/envelope.h"
#include "internal/packed/packed.h"
#include "internal/service/services.h"

namespace vek::system::software {
namespace {

using nlohmann::json;

// Stands in for the system service: it keeps the inputs it receives, so tests can see what the
// controller passed on, and answers with fixed values.
class RecordingSystem final : public ISystem {
 public:
  std::vector<UpdateSoftwareConfigInput> updates;
  std::vector<int64_t> users;
  // Set by a test to make updates fail; the input is recorded even then.
  Status update_result = OkStatus();

  Result<LoadServerMonitorOutput> LoadServerMonitor(const Context&) override {
    return LoadServerMonitorOutput{12.5, 40, 80, 0.75};
  }
  Result<LoadSoftwareConfigOutput> LoadSoftwareConfig(
      const Context&, const LoadSoftwareConfigInput& in) override {
    users.push_back(in.user_id);
    LoadSoftwareConfigOutput out;
    out.config.debug_mode = true;
    out.name = "VEK Tool";
    // Depends on the user id, so the answer shows whether the id of the request got through.
    out.work_dir = in.user_id == 1 ? "/data" : "";
    out.dhcp_server_ips = {"10.0.0.2"};
    return out;
  }
  Status UpdateSoftwareConfig(const Context&,
                              const UpdateSoftwareConfigInput& in) override {
    updates.push_back(in);
    return update_result;
  }
};

// Sends requests through a real router and the envelope middleware in process, with the recording
// service registered in place of the system service. Members are built in declaration order, so
// system_ must stay above override_, which is constructed from it.
class SystemRoutesTest : public ::testing::Test {
 protected:
  SystemRoutesTest() : override_(system_) {
    web::Group& api = router_.AddGroup("/api/v1");
    api.Use(web::EnvelopeMiddleware);
    // This controller is a temporary; the routes keep working because their handlers hold copies.
    // The action only counts, so closing does not stop the test process.
    ControllerV1([this] { ++closes_; }).Bind(api);
  }

  json Call(const std::string& method, const std::string& target,
            const std::string& body = "", Context ctx = {}) {
    web::Ctx c;
    c.request.method = method;
    c.request.target = target;
    c.request.body = body;
    c.context = std::move(ctx);
    if (!body.empty())
      c.request.headers.emplace("Content-Type", "application/json");
    router_.Dispatch(c);
    // With exceptions turned off, a body that is not JSON gives a discarded value, and the test
    // fails at its expectations instead of throwing.
    return json::parse(c.response.body, nullptr, false);
  }

  std::shared_ptr<RecordingSystem> system_ =
      std::make_shared<RecordingSystem>();
  service::ScopedOverride<ISystem> override_;
  web::Router router_;
  int closes_ = 0;
};

TEST_F(SystemRoutesTest, SoftwareInfo) {
  json env = Call("GET", "/api/v1/system", "", Context().WithUserId(1));
  ASSERT_EQ(env["code"], 0) << env.dump();
  const json& d = env["data"];
  EXPECT_EQ(d["debugMode"], true);
  EXPECT_EQ(d["autoStart"], false);
  EXPECT_EQ(d["openDhcpServer"], false);
  EXPECT_EQ(d["name"], "VEK Tool");
  EXPECT_EQ(d["needLogin"], false);
  EXPECT_EQ(d["workDir"], "/data");
  EXPECT_EQ(d["dhcpServerIps"], json::array({"10.0.0.2"}));
  EXPECT_EQ(d["dhcpServerIp"], "");

  // Without a user in the context the service must see id 0, which is the second recorded entry.
  Call("GET", "/api/v1/system");
  EXPECT_EQ(system_->users, (std::vector<int64_t>{1, 0}));
}

// An update must set at least one switch. A password and address alone do not count, and null
// counts as absent, so these are refused with 53. "maybe" is no boolean and gives 51, while the
// text "false" is accepted as one.
TEST_F(SystemRoutesTest, UpdateNeedsOneSwitch) {
  const struct {
    const char* body;
    int code;
  } cases[] = {
      {R"({})", 53},
      {R"({"password":"x","dhcpServerIp":".2"})", 53},
      {R"({"debugMode":null})", 53},
      {R"({"debugMode":"maybe"})", 51},
      {R"({"needLogin":true})", 0},
      {R"({"autoStart":"false"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("PUT", "/api/v1/system", c.body)["code"], c.code);
  }
  // Only the last two bodies pass, so the refused ones must have stopped before the service.
  ASSERT_EQ(system_->updates.size(), 2u);
  EXPECT_EQ(system_->updates[0].need_login, true);
  // A switch missing from the body arrives unset, not as false.
  EXPECT_FALSE(system_->updates[0].debug_mode.has_value());
  EXPECT_EQ(system_->updates[1].auto_start, false);
}

// The service records the input and then fails, so one call checks both the field mapping and the
// way a service error reaches the envelope.
TEST_F(SystemRoutesTest, UpdatePassesEveryFieldAndItsError) {
  system_->update_result = Error(Code::kNotAuthorized);
  json env = Call("PUT", "/api/v1/system",
                  R"({"password":"pw","debugMode":true,"autoStart":true,
                      "openDhcpServer":false,"dhcpServerIp":".9","needLogin":false})");
  EXPECT_EQ(env["code"], 61);
  EXPECT_EQ(env["message"], "Not Authorized");
  ASSERT_EQ(system_->updates.size(), 1u);
  const auto& in = system_->updates[0];
  EXPECT_EQ(in.password, "pw");
  EXPECT_EQ(in.debug_mode, true);
  EXPECT_EQ(in.auto_start, true);
  EXPECT_EQ(in.open_dhcp_server, false);
  EXPECT_EQ(in.dhcp_server_ip, ".9");
  EXPECT_EQ(in.need_login, false);
}

TEST_F(SystemRoutesTest, ServerMonitor) {
  json env = Call("GET", "/api/v1/system/server_monitor");
  ASSERT_EQ(env["code"], 0);
  EXPECT_EQ(env["data"], (json{{"cpuUsage", 12.5},
                               {"memUsage", 40},
                               {"diskUsage", 80},
                               {"cpuLoad", 0.75}}));
}

TEST_F(SystemRoutesTest, UpdateLog) {
  // Empties the resource tree so that the log is missing; the route must still succeed, with null
  // data.
  resource::ResetForTest();
  json missing = Call("GET", "/api/v1/system/update_log");
  EXPECT_EQ(missing["code"], 0);
  EXPECT_TRUE(missing["data"].is_null());

  // Loads the embedded files, after which the same route must deliver the real log.
  ASSERT_TRUE(packed::AddAll().has_value());
  json env = Call("GET", "/api/v1/system/update_log");
  ASSERT_EQ(env["code"], 0);
  EXPECT_TRUE(env["data"]["currentVersion"].is_string());
  ASSERT_TRUE(env["data"]["updateLog"].is_array());
  EXPECT_FALSE(env["data"]["updateLog"].empty());
  // The tree is shared by the whole process, so it is emptied again for the tests that follow.
  resource::ResetForTest();
}

TEST_F(SystemRoutesTest, CloseAnswersThenRunsTheCloseAction) {
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    json env = Call(method, "/api/v1/system/close");
    EXPECT_EQ(env["code"], 0);
    EXPECT_TRUE(env["data"].is_null());
  }
  // One close for each method shows that both routes lead to the same action.
  EXPECT_EQ(closes_, 2);
}

}  // namespace
}  // namespace vek::system::software
