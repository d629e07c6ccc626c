#include "internal/iot/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/testing/local_server.h"
#include "common/testing/ws_client.h"
#include "common/web/server.h"
#include "internal/cmd/web_start/web_start.h"
#include "internal/location/logic/location_base.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"

namespace vek::iot {
namespace {

using namespace std::chrono_literals;

// Records the address of every event it is handed.
class AddressLocation final : public location::LocationBase {
 public:
  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context&, const location::ProcessDeviceOfflineInput&) override {
    return location::ProcessDeviceOfflineOutput{};
  }
  Status ProcessPosEvent(const Context&, const Json& event) override {
    std::lock_guard lock(mu);
    seen.push_back(&event);
    return OkStatus();
  }
  std::mutex mu;
  std::vector<const Json*> seen;
};

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<ws::Hub>(clock_);
    auto router = std::make_shared<web::Router>();
    cmd::BindWeb(*router, cmd::WebBindings{}, *hub_, clock_);
    server_ = vek::testing::StartLocalServer(
        router, {}, [hub = hub_](web::Server& s) {
          s.AddShutdownHook([hub] { hub->CloseAll(); });
        });
    ASSERT_TRUE(server_);
    RegisterFanOut(ctx_, callbacks_, hub_);
  }

  Context ctx_;
  FakeClock clock_;
  std::shared_ptr<AddressLocation> location_ =
      std::make_shared<AddressLocation>();
  service::ScopedOverride<ILocation> scoped_{location_};
  handler::Callbacks callbacks_;
  std::shared_ptr<ws::Hub> hub_;
  std::unique_ptr<web::Server> server_;
};

TEST_F(FanOutTest, PositionsGoToTheLocationServiceOtherEventsNowhere) {
  callbacks_.ProcessEvent(ctx_, "t", "Pos", {{"cnt", 1}});
  callbacks_.ProcessEvent(ctx_, "t", "AnchorRange", {{"cnt", 1}});
  callbacks_.ProcessEvent(ctx_, "t", "Alarm", {});
  std::lock_guard lock(location_->mu);
  ASSERT_EQ(location_->seen.size(), 1u);
}

TEST_F(FanOutTest, ThePosEventIsHandedOnAsTheVeryDocument) {
  handler::Callbacks only;
  RegisterFanOut(ctx_, only, hub_);
  // The registry builds the document once and hands it to every callback.
  const Json* first = nullptr;
  only.RegisterCallback(ctx_, "first",
                        [&](const Context&, const Json& e) { first = &e; });
  only.ProcessEvent(ctx_, "t", "Pos", Json::object());
  std::lock_guard lock(location_->mu);
  ASSERT_EQ(location_->seen.size(), 1u);
  EXPECT_EQ(location_->seen[0], first);
}

TEST_F(FanOutTest, ListedAcknowledgementsReachTheWebClients) {
  auto ws = vek::testing::WsClient::Connect(server_->port(), "/api/v1/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->ReadUntil(
      [](const Json& f) { return f.value("name", "") == "Ping"; }, 5s));
  callbacks_.ProcessAck(ctx_, "a1", "ReadStatusAck");
  callbacks_.ProcessAck(ctx_, "a1", "WriteTagParamAck");
  callbacks_.ProcessAck(ctx_, "a1", "FindAck");
  callbacks_.ProcessAck(ctx_, "t2", "CallAck");
  auto is_ack = [](const Json& f) { return f.value("name", "") == "Ack"; };
  auto first = ws->ReadUntil(is_ack, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      *first,
      (Json{{"uid", "a1"}, {"name", "Ack"}, {"data", {{"reqId", "FindAck"}}}}));
  auto second = ws->ReadUntil(is_ack, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["data"]["reqId"], "CallAck");
  EXPECT_EQ((*second)["uid"], "t2");
}

TEST_F(FanOutTest, FailingDeviceInitEndsTheStartBeforeTheProtocol) {
  auto dev = std::make_shared<testing::FakeDevice>();
  dev->OnInit([](const auto&) {
    return Status(Error(Code::kInternalError, "disk full", "sqlite: 13"));
  });
  service::ScopedOverride<IDevice> scoped(dev);
  Status st = InitModule(ctx_, hub_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
  EXPECT_EQ(st.error().message, "iot migrate old data err disk full");
  EXPECT_EQ(dev->Calls(), std::vector<std::string>{"Init"});
}

}  // namespace
}  // namespace vek::iot
