// The open API's push through the running program: targets written as
// settings over REST, one message handed to the push (the profiling route's
// test hook, as the position pipeline will), and what reaches a loopback UDP
// socket, a subscriber on a loopback mosquitto and a loopback HTTP receiver.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/config/config.h"
#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/http_peer.h"
#include "common/testing/udp_receiver.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The profiling code of the shipped configuration.
std::string DebugCode() {
  std::ifstream in(fs::path(VEK_SOURCE_DIR) / "manifest/config/config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = config::ParseYaml(ss.str());
  if (!doc) return "";
  auto code = config::Lookup(*doc, "server.debugCode");
  return code && code->is_string() ? code->get<std::string>() : "";
}

// What one transport delivered: the payloads and when the last one came.
class Arrivals {
 public:
  void Add(std::string payload) {
    std::lock_guard lock(mu_);
    payloads_.push_back(std::move(payload));
    last_ = Steady::now();
  }
  bool Has(const std::string& payload) {
    std::lock_guard lock(mu_);
    return std::find(payloads_.begin(), payloads_.end(), payload) !=
           payloads_.end();
  }
  // Quiet for `d`: nothing came within it.
  bool QuietFor(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    return Steady::now() - last_ > d;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> payloads_;  // guarded by mu_
  Steady::time_point last_;            // guarded by mu_
};

TEST(OpenApiE2eTest, PushReachesEveryTransportAndEmptiedTargetsStop) {
  const std::string code = DebugCode();
  ASSERT_FALSE(code.empty());
  auto broker = mqtt::testing::MakeBroker("mosquitto");
  ASSERT_TRUE(broker->Start()) << "mosquitto";
  Arrivals via_mqtt, via_udp, via_hook;
  mqtt::ConnectConfig cfg;
  cfg.Address = broker->address();
  cfg.ConnectRetry = true;
  mqtt::Client sub = mqtt::NewClientV3(cfg);
  ASSERT_TRUE(testing::WaitUntil([&] {
    return sub.IsConnected() &&
           sub.Subscribe("push/e2e", 0, [&](std::string_view p) {
             via_mqtt.Add(std::string(p));
           });
  }));
  testing::UdpReceiver udp;
  std::atomic<bool> reading{true};
  std::thread udp_reader([&] {
    while (reading) {
      std::string d = udp.Next(50ms);
      if (!d.empty()) via_udp.Add(std::move(d));
    }
  });
  testing::HttpPeer hook([&](const testing::HttpSeen& r) {
    if (r.headers.count("content-type") &&
        r.headers.at("content-type") == "application/json") {
      via_hook.Add(r.body);
    }
    return testing::HttpReply{};
  });

  Install install;
  const fs::path data = install.dir() / "data";
  const int port = FreePort();
  Program p(
      install, install.exe(),
      {"--data.path=" + data.string(), "--web.port=" + std::to_string(port),
       "--mq.addr=127.0.0.1:" + std::to_string(FreePort()),
       "--debug.code=" + code});
  ASSERT_TRUE(p.WaitServing(port, 90s)) << p.Output();

  auto put = [&](const std::string& key, const nlohmann::json& value) {
    HttpResult r = Http("PUT", port, "/api/v1/configs/" + key,
                        nlohmann::json{{"value", value}}.dump());
    EXPECT_EQ(r.body["code"], 0) << key << " " << r.body.dump();
  };
  auto push = [&](const std::string& msg) {
    HttpResult r = Http("POST", port, "/debug/openapi/push?code=" + code,
                        nlohmann::json{{"uid", "tag1"}, {"msg", msg}}.dump());
    EXPECT_EQ(r.body["code"], 0) << r.body.dump();
  };
  put("open.api.udp", {{"address", udp.addr()}, {"localAddress", ""}});
  put("open.api.hook", {{"url", hook.url() + "/hook"}});
  put("open.api.mqtt", {{"address", broker->address()}, {"topic", "push/e2e"}});

  // The outward MQTT connection is made by its task within seconds: push
  // until the message has come over every transport.
  const std::string first = R"({"uid":"tag1","name":"Pos","data":{"x":1}})";
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        push(first);
        std::this_thread::sleep_for(200ms);
        return via_udp.Has(first) && via_hook.Has(first) && via_mqtt.Has(first);
      },
      60s))
      << "udp " << via_udp.Has(first) << " hook " << via_hook.Has(first)
      << " mqtt " << via_mqtt.Has(first) << "\n"
      << p.Output();

  // Emptied targets: the hook and MQTT stop; UDP keeps its last connection.
  put("open.api.udp", {{"address", ""}, {"localAddress", ""}});
  put("open.api.hook", {{"url", ""}});
  put("open.api.mqtt", {{"address", ""}, {"topic", ""}});
  int n = 0;
  std::string latest;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        latest = fmt::format(R"({{"uid":"tag1","n":{}}})", ++n);
        push(latest);
        std::this_thread::sleep_for(200ms);
        return via_mqtt.QuietFor(3s) && via_hook.QuietFor(3s) &&
               via_udp.Has(latest);
      },
      60s))
      << "still arriving after the targets were emptied";

  reading = false;
  udp_reader.join();
  sub.Close();
  HttpResult closed = Http("GET", port, "/api/v1/system/close");
  EXPECT_EQ(closed.body["code"], 0);
  EXPECT_TRUE(p.WaitExit(kStopTimeout).has_value());
}

}  // namespace
}  // namespace vek::e2e
