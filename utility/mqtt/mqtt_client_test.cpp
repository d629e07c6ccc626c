// The host client against real brokers (mosquitto and the project's own).
#include "utility/mqtt/mqtt_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/mqtt/client/test_brokers.h"

namespace vek::utility {
namespace {

using mqtt::testing::Capture;
using mqtt::testing::CaptureSink;
using mqtt::testing::Signal;

Json Config(const std::string& addr, const std::string& env = "") {
  Json j{{"mq", {{"addr", addr}}}};
  // Without an env argument the key is left out, and GetEnv then returns an empty string.
  if (!env.empty()) j["env"] = env;
  return j;
}

// Runs each case against the broker named by the test parameter. Handlers append to payloads_ on a
// client's delivery thread while the test thread waits on got_.
class MqttClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    log_ = Capture();
    // The broker is only made here; each test starts it when it needs to. Its address must be in
    // the configuration before New is called, because NewMqttClient reads "mq.addr" once, when it
    // builds the client.
    broker_ = mqtt::testing::MakeBroker(GetParam());
    config_ = std::make_unique<config::ScopedAdapter>(
        std::make_shared<config::MemoryAdapter>(Config(broker_->address())));
  }
  void TearDown() override {
    // Clients run until closed, and their handlers capture this fixture, so they are closed before
    // its members go away.
    for (auto& c : clients_) c.client().Close();
  }
  MqttClient New(const std::string& id) {
    clients_.push_back(NewMqttClient(Context{}, id));
    // The returned copy shares its State with the one in clients_, which TearDown closes.
    return clients_.back();
  }
  // A connected client for publishing and watching.
  MqttClient Peer(const std::string& id) {
    MqttClient c = New(id);
    // Waits for the log line that the connect callback writes after replaying the table, so a
    // publish by the returned client finds a connection.
    EXPECT_TRUE(log_->WaitFor("client " + id + " connect"));
    return c;
  }
  // Collects payloads on `filter`.
  MqttHandler Collect() {
    return [this](std::string_view p) {
      got_.Update([&] { payloads_.emplace_back(p); });
      return OkStatus();
    };
  }
  bool WaitPayloads(size_t n) {
    return got_.WaitFor([&] { return payloads_.size() >= n; });
  }

  CaptureSink* log_ = nullptr;
  std::unique_ptr<mqtt::testing::TestBroker> broker_;
  std::unique_ptr<config::ScopedAdapter> config_;
  Signal got_;
  std::vector<std::string> payloads_;  // guarded by got_
  std::vector<MqttClient> clients_;
};

TEST_P(MqttClientTest, SubscribedBeforeTheBrokerStartsAndAfterItRestarts) {
  MqttClient c = New("early-" + GetParam());
  const std::string connected = "client " + c.id() + " connect";
  // No broker runs yet, so the subscribe fails, but the filter stays in the table. The payload "1"
  // can arrive only because the connect callback subscribes it.
  const Status st = c.Subscribe("vek_up", Collect());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(c.client().Settings().ping_timeout, std::chrono::seconds(20));
  EXPECT_FALSE(c.client().Settings().clean_session);

  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(log_->WaitFor(connected));
  MqttClient pub = Peer("pub-" + GetParam());
  ASSERT_TRUE(pub.Publish("vek_up", "1"));
  ASSERT_TRUE(WaitPayloads(1));

  // A restarted broker knows no session: the client subscribes again.
  broker_->Stop();
  ASSERT_TRUE(log_->WaitFor("client " + c.id() +
                            " lost connect, err = mqtt connection lost"));
  ASSERT_TRUE(broker_->Start());
  // The line of the first connection is still in the log, so the second one is awaited.
  ASSERT_TRUE(log_->WaitFor(connected, 2));
  // The publisher reconnects on its own schedule; without this wait its publish could fail.
  ASSERT_TRUE(log_->WaitFor("client " + pub.id() + " connect", 2));
  ASSERT_TRUE(pub.Publish("vek_up", "2"));
  ASSERT_TRUE(WaitPayloads(2));
  EXPECT_EQ(payloads_[1], "2");
}

// Both subscribes come before the broker starts, so only the table decides what is subscribed on
// connecting, and its one entry for the filter holds the later handler.
TEST_P(MqttClientTest, SameFilterTwiceKeepsTheSecondHandler) {
  MqttClient c = New("twice-" + GetParam());
  // Atomic, because a handler runs on the delivery thread.
  std::atomic<int> first{0};
  (void)c.Subscribe("vek_twice", [&](std::string_view) {
    ++first;
    return OkStatus();
  });
  (void)c.Subscribe("vek_twice", Collect());
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(log_->WaitFor("client " + c.id() + " connect"));
  MqttClient pub = Peer("pub2-" + GetParam());
  ASSERT_TRUE(pub.Publish("vek_twice", "x"));
  ASSERT_TRUE(WaitPayloads(1));
  EXPECT_EQ(first, 0);
}

// The four payloads take the four ways through GuardHandler: a returned error, a std::exception, a
// thrown int and a success.
TEST_P(MqttClientTest, GuardLogsFailuresAndDeliveryGoesOn) {
  ASSERT_TRUE(broker_->Start());
  const std::string topic = "vek_guard_" + GetParam();
  MqttClient c = Peer("guard-" + GetParam());
  ASSERT_TRUE(c.Subscribe(topic, [&](std::string_view p) -> Status {
    if (p == "error") return Error(Code::kInvalidParameter, "bad reply");
    if (p == "throw") throw std::runtime_error("boom");
    if (p == "int") throw 7;
    return Collect()(p);
  }));
  for (const char* p : {"error", "throw", "int", "ok"})
    ASSERT_TRUE(c.Publish(topic, p));
  // Only "ok" reaches Collect. As messages are handled one at a time in order, its arrival means
  // the three failures are already logged.
  ASSERT_TRUE(WaitPayloads(1));
  EXPECT_EQ(payloads_[0], "ok");
  EXPECT_EQ(log_->Count(spdlog::level::warn,
                        "process topic " + topic + " err bad reply"),
            1u);
  EXPECT_EQ(log_->Count(spdlog::level::err,
                        "mqtt process topic " + topic + ", exception: boom"),
            1u);
  EXPECT_EQ(
      log_->Count(spdlog::level::err, "mqtt process topic " + topic +
                                          ", exception: unknown exception"),
      1u);
}

TEST_P(MqttClientTest, RemoteEnvSendsNothing) {
  ASSERT_TRUE(broker_->Start());
  MqttClient c = Peer("remote-" + GetParam());
  ASSERT_TRUE(c.Subscribe("vek_remote", Collect()));
  {
    // Replaces the fixture's configuration for this block only. The connected client notices
    // because Publish looks up "env" each time.
    config::ScopedAdapter remote(std::make_shared<config::MemoryAdapter>(
        Config(broker_->address(), "remote")));
    EXPECT_TRUE(c.Publish("vek_remote", "hidden"));
    broker_->Stop();
    // With the broker down a real send could not succeed, so success here shows that none was
    // tried.
    EXPECT_TRUE(c.Publish("vek_remote", "hidden while down"));
    ASSERT_TRUE(broker_->Start());
    // The client must be connected again before the block ends, or the publish of "visible" could
    // fail.
    ASSERT_TRUE(log_->WaitFor("client " + c.id() + " connect", 2));
  }
  // Messages on one connection arrive in order: the first one seen proves
  // nothing was sent before it.
  ASSERT_TRUE(c.Publish("vek_remote", "visible"));
  ASSERT_TRUE(WaitPayloads(1));
  EXPECT_EQ(payloads_[0], "visible");
}

// The parameter is also part of the client ids, which keeps the two runs' sessions apart.
INSTANTIATE_TEST_SUITE_P(Brokers, MqttClientTest,
                         ::testing::Values("mosquitto", "own"));

TEST(MqttClientNoConnectionTest, OperationsSucceedAndDoNothing) {
  MqttClient c;
  EXPECT_TRUE(c.Publish("t", "x"));
  // The handler would throw if called; Subscribe returns before it wraps or stores it.
  EXPECT_TRUE(c.Subscribe("t", [](std::string_view) -> Status {
    throw std::logic_error("never");
  }));
  EXPECT_FALSE(c.client());
}

}  // namespace
}  // namespace vek::utility
