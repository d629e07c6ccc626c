// Invariant: with producers on many threads for many uids, all three
// transports pointed at loopback sinks, and the targets changed while the
// messages flow, every push is counted on every set, nothing races
// (ThreadSanitizer), and each sink receives messages before and after the
// change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/mqtt/client/test_brokers.h"
#include "common/testing/http_peer.h"
#include "internal/open_api/logic/push.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

// Counts the datagrams that reach a loopback socket.
class UdpSink {
 public:
  UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    reader_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && ::recv(fd_, buf, sizeof buf, 0) > 0)
          ++count_;
      }
    });
  }
  ~UdpSink() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  int count() const { return count_.load(); }

 private:
  int fd_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread reader_;
};

bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PushConcurrencyTest, ManyProducersWithATargetChangeInTheMiddle) {
  auto broker = mqtt::testing::MakeBroker("mosquitto");
  ASSERT_TRUE(broker->Start());
  std::atomic<int> topic_a{0}, topic_b{0};
  mqtt::ConnectConfig cfg;
  cfg.Address = broker->address();
  cfg.ConnectRetry = true;
  mqtt::Client sub = mqtt::NewClientV3(cfg);
  ASSERT_TRUE(Eventually([&] {
    return sub.IsConnected() &&
           sub.GroupSubscribe("push/#", 0,
                              [&](std::string_view t, std::string_view) {
                                ++(t == "push/a" ? topic_a : topic_b);
                              });
  }));
  UdpSink udp_a, udp_b;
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
  sOpenApi api(std::move(o));
  MqttChannel& ch = *api.mqtt_channel();
  ASSERT_TRUE(Eventually([&] {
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
  ASSERT_TRUE(
      Eventually([&] { return pushed.load() >= kThreads * kPerThread / 2; }));
  settings.Set(
      kMqttSettingKey,
      {{"address", broker->address()}, {"topic", "push/b"}, {"pullTopic", ""}});
  settings.Set(kUdpSettingKey, {{"address", udp_b.addr()}});
  settings.Set(kHookSettingKey, {{"url", web.url() + "/b"}});
  ch.Reconcile(Context());
  for (auto& p : producers) p.join();
  // Keep pushing until every sink has seen the new targets.
  ASSERT_TRUE(Eventually([&] {
    (void)api.PushJson(Context(), {"late", "{}", false});
    bool hook_b = false;
    for (const auto& s : web.Seen()) hook_b = hook_b || s.target == "/b";
    return topic_b.load() > 0 && udp_b.count() > 0 && hook_b;
  }));
  EXPECT_GT(udp_a.count(), 0);
  EXPECT_GE(api.MqttCounts().total, kThreads * kPerThread);
  EXPECT_EQ(api.MqttCounts().total, api.UdpCounts().total);
  EXPECT_EQ(api.UdpCounts().total, api.HookCounts().total);
  sub.Close();
}

}  // namespace
}  // namespace vek::open_api
