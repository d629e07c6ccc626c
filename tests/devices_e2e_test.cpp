// The device routes of the real program with its bundled companions: the
// anchors their heartbeats made known are listed, found and read; a "Find"
// called on one (its uid in the other letter case) is published on
// "vek_device_cmd_request", and the gateway service's answer comes back on
// the websocket as "FindAck"; a parameter edit is validated, stored and read
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "common/mqtt/client/test_brokers.h"
#include "common/testing/ws_client.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "messages/data_sync_msg.pb.h"
#include "tests/program.h"
#include "utility/device/uid.h"

namespace vek::e2e {
namespace {

namespace sim = companion::sim;
using namespace std::chrono_literals;
using nlohmann::json;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

// The "data" of a successful answer; null (with a failure recorded) else.
json Data(const HttpResult& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.value("code", -1), 0) << r.body.dump();
  return r.body.value("data", json());
}

// The uids of the records of a device list.
std::set<std::string> Uids(const json& page) {
  std::set<std::string> out;
  for (const auto& d : page.value("records", json::array()))
    out.insert(d.value("uid", ""));
  return out;
}

class DevicesE2eTest : public ServingProgramTest {};

TEST_F(DevicesE2eTest, ListReadCallAndEditAnAnchor) {
  const int port = port_;
  const sim::Installation inst = sim::Installation::Build({});
  std::set<std::string> anchors;
  for (const sim::Anchor& a : inst.anchors())
    anchors.insert(utility::BuildUid(a.id));

  // Every anchor of the bundled installation is listed online.
  const std::string online_anchors =
      "/api/v1/devices?deviceType=4&online=true&pageSize=100";
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        HttpResult r = Http("GET", port, online_anchors);
        return r.body.value("code", -1) == 0 && Uids(r.body["data"]) == anchors;
      },
      60s))
      << Http("GET", port, online_anchors).body.dump() << program_->Output();

  const std::string uid = *anchors.begin();
  json found = Data(Http("GET", port, "/api/v1/devices?query=" + uid));
  EXPECT_EQ(found["total"], 1) << found.dump();
  EXPECT_EQ(Uids(found), std::set<std::string>{uid});
  json stat = Data(Http("GET", port, "/api/v1/devices/statistic"));
  EXPECT_GE(stat.value("onlineCount", 0), 4) << stat.dump();

  // The installation's uids are lower case: an upper-case one is brought
  // into it.
  json device = Data(Http("GET", port, "/api/v1/devices/" + Upper(uid)));
  EXPECT_EQ(device["uid"], uid) << device.dump();
  EXPECT_EQ(device["type"], 4);
  EXPECT_EQ(device["online"], true);
  EXPECT_TRUE(device["params"].is_array()) << device.dump();

  sim::testing::Listener peer(mq_addr_, {sim::kTopicCmdRequest});
  ASSERT_TRUE(peer.WaitConnections(1));
  auto ws = vek::testing::WsClient::Connect(port, "/api/v1/ws");
  ASSERT_TRUE(ws);
  const json ack = {
      {"uid", uid}, {"name", "Ack"}, {"data", {{"reqId", "FindAck"}}}};
  bool acked = false;
  bool published = false;
  // The test's client subscribes on its own schedule: ask again until the
  // request and the answer are both seen.
  for (int i = 0; i < 15 && !(acked && published); ++i) {
    HttpResult r =
        Http("PUT", port, "/api/v1/devices/" + Upper(uid) + "/services/Find",
             R"({"data": {"duration": 3}})");
    // Right after the start the console's command client may still be
    // connecting to the broker: that request fails (60) and is asked again.
    if (r.body.value("code", -1) == 60) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    ASSERT_EQ(r.body.value("code", -1), 0) << r.body.dump();
    published =
        published ||
        peer.WaitFor<data_sync_msg::DeviceCmdRequestMsg>(
            sim::kTopicCmdRequest,
            [&](const data_sync_msg::DeviceCmdRequestMsg& m) {
              return m.type() == data_sync_msg::COMMAND_ANCHOR_CONTROL_LED &&
                     utility::BuildUid(m.anchor().id()) == uid &&
                     m.anchor().control_led().duration() == 3.0f;
            },
            1s);
    acked =
        acked ||
        ws->ReadUntil([&](const json& f) { return f == ack; }, 1s).has_value();
  }
  EXPECT_TRUE(published) << "no Find request on the broker";
  EXPECT_TRUE(acked) << "no " << ack.dump();

  // A parameter edit: validated, merged and read back with the device.
  const std::string param = "/api/v1/devices/" + uid + "/params/AnchorParam";
  Data(Http("PUT", port, param, R"({"fields": {"txPower": "60"}})"));
  HttpResult refused =
      Http("PUT", port, param, R"({"fields": {"txPower": 99}})");
  EXPECT_EQ(refused.body["code"], 50) << refused.body.dump();
  EXPECT_EQ(refused.body["message"], "txPower require 0~66");
  device = Data(Http("GET", port, "/api/v1/devices/" + uid));
  const json params = device.value("params", json::array());
  auto it = std::find_if(params.begin(), params.end(), [](const json& p) {
    return p.value("name", "") == "AnchorParam";
  });
  ASSERT_NE(it, params.end()) << device.dump();
  EXPECT_EQ((*it)["param"]["txPower"], 60) << it->dump();
}

}  // namespace
}  // namespace vek::e2e
