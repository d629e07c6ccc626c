// The first live road of the real program: a tag position published on
// "vek_tag_pos" reaches a websocket client of "/api/v1/ws" as the position
// frame, and the gateway service's answer to a "Find" (a DeviceCmdRespMsg of
// type 2 on "vek_device_cmd_resp") reaches it as the "FindAck"
// acknowledgement. The anchor's packets make it online and its silence
// offline, each change a row of the device log that the device-log route
// lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/core/context.h"
#include "common/db/connection.h"
#include "common/mqtt/client/client.h"
#include "common/testing/ws_client.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/location_msg.pb.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Tries `act` until the websocket shows a frame that `match` accepts: the
// program's clients connect to its broker on their own schedule.
std::optional<json> UntilFrame(testing::WsClient& ws,
                               const std::function<void()>& act,
                               const std::function<bool(const json&)>& match) {
  for (int i = 0; i < 150; ++i) {
    act();
    if (auto f = ws.ReadUntil(match, 400ms)) return f;
  }
  return std::nullopt;
}

// The "log_type" of the device-log rows of `uid`, oldest first, read from the
// program's database file; one "<...>" entry describes a failure.
std::vector<std::string> DeviceLogTypes(const fs::path& data,
                                        const std::string& uid) {
  auto conn = OpenProgramDb(data);
  if (!conn) return {"<open: " + conn.error().ToString() + ">"};
  auto rows = (*conn)->Query(Context(),
                             "SELECT \"log_type\" FROM \"iot_device_log\" "
                             "WHERE \"uid\" = ? ORDER BY rowid",
                             {db::Value(uid)});
  if (!rows) return {"<query: " + rows.error().ToString() + ">"};
  std::vector<std::string> types;
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    types.push_back(db::AsText(rows->At(i, "log_type")));
  }
  return types;
}

TEST(RoadTest, PositionAndFindAcknowledgementReachTheWebsocket) {
  Install install;
  const fs::path data = install.dir() / "data";
  const int port = FreePort();
  const int mq_port = FreePort();
  Program p(
      install, install.exe(),
      {"--data.path=" + data.string(), "--web.port=" + std::to_string(port),
       "--mq.addr=127.0.0.1:" + std::to_string(mq_port)});
  ASSERT_TRUE(p.WaitServing(port, 90s)) << p.Output();

  auto ws = testing::WsClient::Connect(port, "/api/v1/ws");
  ASSERT_TRUE(ws);
  mqtt::ConnectConfig cfg;
  cfg.Address = "127.0.0.1:" + std::to_string(mq_port);
  cfg.ClientId = "road-e2e-engine";
  cfg.ConnectRetry = true;
  mqtt::Client engine = mqtt::NewClientV3(cfg);

  ::location::TagPosDataMsg pos;
  pos.set_id(0x0000060504030201ull);
  pos.mutable_pos()->set_x(3.25);
  pos.mutable_pos()->set_y(-1.0);
  pos.mutable_pos()->set_z(1.5);
  pos.set_map_id(1);
  pos.set_seq(1);
  auto frame = UntilFrame(
      *ws,
      [&] {
        pos.set_seq(pos.seq() + 1);
        (void)engine.Publish("vek_tag_pos", 0, false, pos.SerializeAsString());
      },
      [](const json& f) {
        return f.value("name", "") == "Pos" &&
               f.value("uid", "") == "010203040506";
      });
  ASSERT_TRUE(frame) << p.Output();
  // A tag's display number; the bundled location engine's tags may have
  // registered first, so it need not be 1.
  EXPECT_TRUE((*frame)["deviceName"].get<std::string>().starts_with("T"))
      << (*frame).dump();
  EXPECT_EQ((*frame)["data"]["pos"], json::array({3.25, -1.0, 1.5}));
  EXPECT_EQ((*frame)["data"]["mapId"], 1);
  EXPECT_TRUE((*frame)["data"]["time"].is_number_integer());

  ::data_sync_msg::DeviceCmdRespMsg resp;
  resp.set_type(::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED);
  resp.mutable_anchor()->set_id(0x0000a6a5a4a3a2a1ull);
  auto ack = UntilFrame(
      *ws,
      [&] {
        (void)engine.Publish("vek_device_cmd_resp", 0, false,
                             resp.SerializeAsString());
      },
      [](const json& f) { return f.value("name", "") == "Ack"; });
  ASSERT_TRUE(ack) << p.Output();
  EXPECT_EQ(*ack, (json{{"uid", "a1a2a3a4a5a6"},
                        {"name", "Ack"},
                        {"data", {{"reqId", "FindAck"}}}}));

  // The anchor's answers made it online; silence for longer than its
  // heartbeat period (10 s) makes the online check take it offline.
  const std::vector<std::string> online_then_offline = {"online", "offline"};
  std::vector<std::string> types;
  for (int i = 0; i < 120 && types != online_then_offline; ++i) {
    std::this_thread::sleep_for(500ms);
    types = DeviceLogTypes(data, "a1a2a3a4a5a6");
  }
  EXPECT_EQ(types, online_then_offline) << p.Output();
  // The same two rows through the device-log route.
  HttpResult logs = Http("GET", port, "/api/v1/device_logs?uid=a1a2a3a4a5a6");
  ASSERT_EQ(logs.body["code"], 0) << logs.body.dump();
  std::multiset<std::string> listed;
  for (const json& r : logs.body["data"]["records"]) {
    listed.insert(r.value("logType", ""));
  }
  EXPECT_EQ(listed, (std::multiset<std::string>{"online", "offline"}))
      << logs.body.dump();
  EXPECT_EQ(logs.body["data"]["total"], 2);

  engine.Close();
  ws.reset();
  HttpResult r = Http("GET", port, "/api/v1/system/close");
  EXPECT_EQ(r.body["code"], 0);
  auto st = p.WaitExit(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.Output();
  for (pid_t c : ProcessesIn(data / "bin")) kill(c, SIGKILL);
}

}  // namespace
}  // namespace vek::e2e
