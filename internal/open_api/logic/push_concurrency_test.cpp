// Invariant: with producers on many threads for many uids, all three
// transports pointed at loopback sinks, and the targets changed while the
// messages flow, every push is counted on every set, nothing races
// (ThreadSanitizer), and each sink receives messages before and after the
// change; the web hook's requests stay within their bound and all end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/mqtt/client/test_brokers.h"
#include "common/testing/http_peer.h"
#include "common/testing/udp_receiver.h"
#include "internal/open_api/logic/push.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

using vek::testing::WaitUntil;

TEST(PushConcurrencyTest, ManyProducersWithATargetChangeInTheMiddle) {
  auto broker = mqtt::testing::MakeBroker("mosquitto");
  ASSERT_TRUE(broker->Start());
  std::atomic<int> topic_a{0}, topic_b{0};
  mqtt::ConnectConfig cfg;
  cfg.Address = broker->address();
  cfg.ConnectRetry = true;
  mqtt::Client sub = mqtt::NewClientV3(cfg);
  ASSERT_TRUE(WaitUntil([&] {
    return sub.IsConnected() &&
           sub.GroupSubscribe("push/#", 0,
                              [&](std::string_view t, std::string_view) {
                                ++(t == "push/a" ? topic_a : topic_b);
                              });
  }));
  vek::testing::UdpReceiver udp_a, udp_b;
  udp_a.CountInBackground();
  udp_b.CountInBackground();
  vek::testing::HttpPeer web(
      [](const vek::testing::HttpSeen&) { return vek::testing::HttpReply{}; });

  testing::FakeSettings settings;
  settings.Set(
      kMqttSettingKey,
      {{"address", broker->address()}, {"topic", "push/a"}, {"pullTopic", ""}});
  settings.Set(kUdpSettingKey, {{"address", udp_a.addr()}});
  settings.Set(kHookSettingKey, {{"url", web.url() + "/a"}});
  OpenApiOptions o;
  o.read_setting = settings.Reader();
  o.hook.timeout = std::chrono::seconds(5);
  o.hook.header_timeout = std::chrono::milliseconds(0);
  // Few places: batches of many uids wait in line for each other.
  o.hook.max_in_flight = 10;
  sOpenApi api(std::move(o));
  MqttChannel& ch = *api.mqtt_channel();
  ASSERT_TRUE(WaitUntil([&] {
    ch.Reconcile(Context());
    return ch.Publish("{}").has_value() && topic_a.load() > 0;
  }));

  constexpr int kThreads = 4, kPerThread = 100;
  std::atomic<int> pushed{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string uid = "u" + std::to_string((t * kPerThread + i) % 40);
        EXPECT_TRUE(api.PushJson(
            Context(), {uid, R"({"uid":")" + uid + "\"}", i % 10 == 0}));
        ++pushed;
        if (i % 10 == 0) std::this_thread::yield();
      }
    });
  }
  // The transports take their messages on threads of their own and read the
  // target when they send, so wait until every sink has seen the first
  // targets before changing them.
  const int topic_a_before = topic_a.load();
  ASSERT_TRUE(WaitUntil([&] {
    bool hook_a = false;
    for (const auto& s : web.Seen()) hook_a = hook_a || s.target == "/a";
    return pushed.load() >= kThreads * kPerThread / 2 &&
           topic_a.load() > topic_a_before && udp_a.count() > 0 && hook_a;
  }));
  settings.Set(
      kMqttSettingKey,
      {{"address", broker->address()}, {"topic", "push/b"}, {"pullTopic", ""}});
  settings.Set(kUdpSettingKey, {{"address", udp_b.addr()}});
  settings.Set(kHookSettingKey, {{"url", web.url() + "/b"}});
  ch.Reconcile(Context());
  for (auto& p : producers) p.join();
  // Keep pushing until every sink has seen the new targets.
  ASSERT_TRUE(WaitUntil([&] {
    (void)api.PushJson(Context(), {"late", "{}", false});
    bool hook_b = false;
    for (const auto& s : web.Seen()) hook_b = hook_b || s.target == "/b";
    return topic_b.load() > 0 && udp_b.count() > 0 && hook_b;
  }));
  EXPECT_GE(api.MqttCounts().total, kThreads * kPerThread);
  EXPECT_EQ(api.MqttCounts().total, api.UdpCounts().total);
  EXPECT_EQ(api.UdpCounts().total, api.HookCounts().total);
  EXPECT_TRUE(WaitUntil([&] { return api.hook_push()->InFlight() == 0; }));
  sub.Close();
}

}  // namespace
}  // namespace vek::open_api
