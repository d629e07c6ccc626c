// The device routes through the real web server, with curl as the client and
// a recording fake of the device service: the fixture the route tests share.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/local_server.h"
#include "common/testing/test_support.h"
#include "common/web/envelope.h"
#include "common/web/server.h"
#include "internal/iot/consts/param_checkers.h"
#include "internal/iot/controller/iot/controller.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "utility/device/uid.h"

namespace vek::iot::controller {

using nlohmann::json;
using ::vek::testing::Curl;
using ::vek::testing::FakeDevice;

// Only uid, name and type vary between devices; version "1.2", sid 33 and product "P1" are fixed,
// so a test that needs other values sets them on the result.
inline model::Device MakeDevice(const std::string& uid, const std::string& name,
                                DeviceType kind) {
  model::Device d;
  d.Uid = uid;
  d.Name = name;
  d.Model.Type = kind;
  d.Version = "1.2";
  d.Sid = 33;
  d.Product = "P1";
  return d;
}

class DeviceRoutesTest : public ::testing::Test {
 protected:
  // override_ is built from device_, so device_ must stay declared before it: members are
  // initialised in declaration order.
  DeviceRoutesTest()
      : device_(std::make_shared<FakeDevice>()), override_(device_) {}

  void SetUp() override {
    // The case mode lives outside the fixture, so it is reset here and again in TearDown to keep
    // one test's mode out of the next.
    utility::testing::ResetUidCaseMode();
    auto router = std::make_shared<web::Router>();
    web::Group& api = router->AddGroup("/api/v1");
    api.Use(web::EnvelopeMiddleware);
    ControllerV1(consts::CheckDocument).Bind(api);
    routes_ = api.routes();
    server_ = ::vek::testing::StartLocalServer(router);
    // Leaves SetUp on failure, before the port is read through a null server.
    ASSERT_TRUE(server_);
    base_ = fmt::format("http://127.0.0.1:{}/api/v1", server_->port());
  }
  void TearDown() override {
    // The server goes first, while the fake device service and its override still exist.
    server_.reset();
    utility::testing::ResetUidCaseMode();
  }

  // The envelope of `method` on `path` with a JSON body.
  json Call(const std::string& method, const std::string& path,
            const std::string& body = "") {
    std::string args = "-X " + method + " ";
    if (!body.empty()) {
      args += "-H 'Content-Type: application/json' -d '" + body + "' ";
    }
    auto r = Curl(args + "'" + base_ + path + "'");
    // Parsing without exceptions turns a non-JSON reply into a discarded value, so the check below
    // reports the raw body instead of a throw.
    json env = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(env.is_object()) << method << " " << path << ": " << r.body;
    return env;
  }

  std::shared_ptr<FakeDevice> device_;
  service::ScopedOverride<IDevice> override_;
  std::vector<web::Route> routes_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

}  // namespace vek::iot::controller
