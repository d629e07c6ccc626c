// The first live road inside one process, over real peers: the device
// module's start on a private broker port, the web binding's websocket on a
// real server, a companion on the MQTT client, the location service's
// position pipeline. A position published on "vek_tag_pos" reaches the
// websocket as the position frame; a "Find"
// handed to the sender leaves on "vek_device_cmd_request", the companion
// answers on "vek_device_cmd_resp" and the websocket sees "FindAck"; a
// synchronous "Find" of the device service waits for that answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/mqtt/broker/start_server.h"
#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/local_server.h"
#include "common/testing/ports.h"
#include "common/testing/schema_db.h"
#include "common/testing/ws_client.h"
#include "common/web/server.h"
#include "common/ws/hub.h"
#include "internal/cmd/web_start/web_start.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/model/ddl/tables.h"
#include "internal/iot/module.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/iot/protocol/sender/sender.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_fence.h"
#include "internal/service/testing/fake_open_api.h"
#include "internal/service/testing/fake_space_map.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"
#include "utility/options/options.h"

namespace vek::cmd {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTagId = 0x0000060504030201ull;
constexpr uint64_t kAnchorId = 0x0000a1a2a3a4a5a6ull;
// An anchor the companion never answers.
constexpr uint64_t kSilentAnchorId = 0x0000b1b2b3b4b5b6ull;

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mq_addr_ =
        "127.0.0.1:" + std::to_string(::vek::testing::FreeLoopbackPort());
    options::SetCommandLine({"--mq.addr=" + mq_addr_});
    dev_ = std::make_shared<testing::FakeDevice>();
    dev_->OnInit([](const auto&) { return OkStatus(); });
    dev_->OnRegisterDevice([](const auto&) { return OkStatus(); });
    dev_->OnHeartbeat([](const auto&) { return OkStatus(); });
    dev_->OnUpdateStatus([](const auto&) { return OkStatus(); });
    dev_->OnLoadDeviceModel([](const iot::model::LoadDeviceModelInput& in)
                                -> Result<iot::model::LoadDeviceModelOutput> {
      if (in.Uid != utility::BuildUid(kAnchorId) &&
          in.Uid != utility::BuildUid(kSilentAnchorId)) {
        return iot::model::LoadDeviceModelOutput{};
      }
      return iot::model::LoadDeviceModelOutput{{DeviceType::kAnchor, ""}};
    });
    dev_->OnLoadDeviceNodeType(
        [](const auto&) -> Result<iot::model::LoadDeviceNodeTypeOutput> {
          return iot::model::LoadDeviceNodeTypeOutput{NodeType::kDirect};
        });
    dev_->OnLoadDeviceNameAndUserData(
        [](const auto&) -> Result<iot::model::LoadDeviceNameAndUserDataOutput> {
          return iot::model::LoadDeviceNameAndUserDataOutput{"T1",
                                                             {{"room", "A1"}}};
        });
    scoped_dev_ = std::make_unique<service::ScopedOverride<IDevice>>(dev_);
    // The position intake reads the debug-tag setting.
    scoped_config_ = std::make_unique<service::ScopedOverride<IConfig>>(
        std::make_shared<testing::FakeConfig>());
    hub_ = std::make_shared<ws::Hub>(clock_);
    location::LocationOptions lopts;
    lopts.frames = [hub = hub_](std::string frame) {
      hub->SendTextMessageForAll(std::move(frame));
    };
    scoped_location_ = std::make_unique<service::ScopedOverride<ILocation>>(
        std::make_shared<location::sLocation>(
            db_.conn(), std::make_shared<location::AnchorDiagStore>(clock_),
            clock_, std::move(lopts)));

    auto router = std::make_shared<web::Router>();
    BindWeb(*router, WebBindings{}, *hub_, clock_);
    server_ = vek::testing::StartLocalServer(
        router, {}, [hub = hub_](web::Server& s) {
          s.AddShutdownHook([hub] { hub->CloseAll(); });
        });
    ASSERT_TRUE(server_);

    iot::ModuleDeps deps;
    deps.hub = hub_;
    deps.timer = &timer_;
    deps.subscribe_online = [](const Context&, device_online::Handler) {};
    ASSERT_TRUE(iot::InitModule(Context(), std::move(deps)));

    mqtt::ConnectConfig cfg;
    cfg.Address = mq_addr_;
    cfg.ClientId = "road-companion";
    companion_ = mqtt::NewClientV3(cfg);
    ASSERT_TRUE(
        mqtt::testing::WaitUntil([&] { return companion_.IsConnected(); }));
    // The companion answers every anchor command as the gateway service does.
    ASSERT_TRUE(companion_.Subscribe(
        "vek_device_cmd_request", 0, [this](std::string_view payload) {
          ::data_sync_msg::DeviceCmdRequestMsg req;
          if (!req.ParseFromArray(payload.data(), payload.size())) return;
          ++requests_;
          if (req.anchor().id() == kSilentAnchorId) return;
          ::data_sync_msg::DeviceCmdRespMsg resp;
          resp.set_type(req.type());
          resp.mutable_anchor()->set_id(req.anchor().id());
          (void)companion_.Publish("vek_device_cmd_resp", 0, false,
                                   resp.SerializeAsString());
        }));
  }

  void TearDown() override {
    companion_.Close();
    server_.reset();
    iot::StopModule();
    mqtt::StopMqttServer();
    options::SetCommandLine({});
  }

  FakeClock clock_;
  std::string mq_addr_;
  std::shared_ptr<testing::FakeDevice> dev_;
  std::unique_ptr<service::ScopedOverride<IDevice>> scoped_dev_;
  // The device jobs, ended before the fake device goes.
  Timer timer_;
  std::unique_ptr<service::ScopedOverride<IConfig>> scoped_config_;
  // The position pipeline's neighbours: no map, no fence, a silent open API.
  service::ScopedOverride<ISpaceMap> scoped_maps_{
      std::make_shared<testing::FakeSpaceMap>()};
  service::ScopedOverride<IFence> scoped_fences_{
      std::make_shared<testing::FakeFence>()};
  service::ScopedOverride<IOpenApi> scoped_open_api_{
      std::make_shared<testing::FakeOpenApi>()};
  vek::testing::SchemaDb db_;
  std::shared_ptr<ws::Hub> hub_;
  std::unique_ptr<service::ScopedOverride<ILocation>> scoped_location_;
  std::unique_ptr<web::Server> server_;
  mqtt::Client companion_;
  std::atomic<int> requests_{0};
};

// Tries `act` until the websocket shows a frame that `match` accepts: the
// console's clients connect to the broker on their own schedule.
std::optional<Json> UntilFrame(vek::testing::WsClient& ws,
                               const std::function<void()>& act,
                               const std::function<bool(const Json&)>& match) {
  for (int i = 0; i < 100; ++i) {
    act();
    if (auto f = ws.ReadUntil(match, 300ms)) return f;
  }
  return std::nullopt;
}

TEST_F(RoadTest, PositionReachesTheWebsocketAndFindMakesItsRoundTrip) {
  auto ws = vek::testing::WsClient::Connect(server_->port(), "/api/v1/ws");
  ASSERT_TRUE(ws);

  ::location::TagPosDataMsg pos;
  pos.set_id(kTagId);
  pos.mutable_pos()->set_x(1.5);
  pos.mutable_pos()->set_y(2.5);
  pos.mutable_pos()->set_z(0.5);
  pos.set_map_id(3);
  pos.set_seq(7);
  const std::string tag = utility::BuildUid(kTagId);
  auto frame = UntilFrame(
      *ws,
      [&] {
        (void)companion_.Publish("vek_tag_pos", 0, false,
                                 pos.SerializeAsString());
      },
      [](const Json& f) { return f.value("name", "") == "Pos"; });
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["uid"], tag);
  EXPECT_EQ((*frame)["deviceName"], "T1");
  EXPECT_EQ((*frame)["userData"], (Json{{"room", "A1"}}));
  EXPECT_EQ((*frame)["data"]["pos"], Json::array({1.5, 2.5, 0.5}));
  EXPECT_EQ((*frame)["data"]["mapId"], 3);
  EXPECT_TRUE((*frame)["data"]["time"].is_number_integer());  // reception
  EXPECT_TRUE((*frame)["data"]["vel"].is_null());
  EXPECT_TRUE((*frame)["data"].contains("posVar"));

  const std::string anchor = utility::BuildUid(kAnchorId);
  auto ack = UntilFrame(
      *ws,
      [&] {
        (void)iot::sender::Send(Context(), NodeType::kNone, anchor,
                                {{"Find", {{"duration", 5}}}});
      },
      [](const Json& f) { return f.value("name", "") == "Ack"; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (Json{{"uid", anchor},
                        {"name", "Ack"},
                        {"data", {{"reqId", "FindAck"}}}}));
  EXPECT_GE(requests_.load(), 1);
}

TEST_F(RoadTest, SynchronousFindWaitsForTheAnswer) {
  // The device service's invocation over its own store and tables; the
  // registry reads of the road stay with the scripted device.
  vek::testing::SchemaDb db(iot::ddl::DeviceTables());
  auto rdbms = std::make_shared<iot::rdbms::Rdbms>(
      std::make_shared<iot::rdbms::Daos>(db.conn(), clock_),
      [](const Context&) -> Result<int64_t> { return 0; }, clock_);
  iot::device::sDevice invoker(
      iot::device::NewDeviceDeps(cache::New(clock_), clock_, rdbms));

  // The console's clients connect and subscribe on their own schedule: the
  // road is up once an answer has come back through the packet processor,
  // not merely once the companion has seen a command (the answer would be
  // lost while the console's subscription is still on its way).
  const std::string anchor = utility::BuildUid(kAnchorId);
  auto answers = std::make_shared<std::atomic<int>>(0);
  iot::handler::Default().RegisterAckReqIdCallback(
      Context(), anchor, "FindAck", [answers](const Context&) { ++*answers; });
  // One command per 100 ms: a spinning sender would flood the broker.
  for (int i = 0; i < 150 && answers->load() == 0; ++i) {
    (void)iot::sender::Send(Context(), NodeType::kNone, anchor,
                            {{"Find", Json()}});
    mqtt::testing::WaitUntil([&] { return answers->load() > 0; }, 100ms);
  }
  ASSERT_GT(answers->load(), 0);
  iot::handler::Default().RemoveAckReqIdCallback(anchor, "FindAck");
  Status answered =
      invoker.InvokeService(Context(), {anchor, "Find", 3, Json(), {}});
  EXPECT_TRUE(answered) << answered.error().ToString();
  EXPECT_FALSE(iot::handler::Default().HasAckReqIdCallback(anchor, "FindAck"));

  const std::string silent = utility::BuildUid(kSilentAnchorId);
  Status timed_out =
      invoker.InvokeService(Context(), {silent, "Find", 3, Json(), {}});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, Code::kOperationTimeout);
  EXPECT_FALSE(iot::handler::Default().HasAckReqIdCallback(silent, "FindAck"));
}

}  // namespace
}  // namespace vek::cmd
