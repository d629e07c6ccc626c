// The outward MQTT channel against mosquitto on loopback (plain and TLS with
// a CA the test makes), with the HTTP proxy calling a scripted loopback peer
// or the console's real system route on a loopback web server.
#include "internal/open_api/logic/mqtt_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/mqtt/client/test_brokers.h"
#include "common/testing/http_peer.h"
#include "common/testing/local_server.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tls_material.h"
#include "common/testing/udp_receiver.h"
#include "common/utils/json/parse.h"
#include "common/web/envelope.h"
#include "common/web/server.h"
#include "internal/open_api/logic/testing_settings.h"
#include "internal/service/services.h"
#include "internal/system/software/controller/controller.h"

namespace vek::open_api {
namespace {

using mqtt::testing::MakeBroker;
using mqtt::testing::MakeMosquitto;
using mqtt::testing::Signal;
using mqtt::testing::TestBroker;
using vek::testing::HttpPeer;
using vek::testing::HttpReply;
using vek::testing::HttpSeen;
using vek::testing::WaitUntil;

// A client of the test on a broker: publishes requests and collects what
// arrives on its filter.
class Watcher {
 public:
  // Returns only when connected and subscribed, so nothing a test triggers afterwards is missed.
  // Subscribe is not tried until IsConnected is true, and a failed attempt is repeated. The
  // callback captures this, so a Watcher has to stay at one address.
  Watcher(const TestBroker& broker, const std::string& filter) {
    mqtt::ConnectConfig cfg;
    cfg.Address = broker.address();
    cfg.ConnectRetry = true;
    client_ = mqtt::NewClientV3(cfg);
    EXPECT_TRUE(WaitUntil([&] {
      return client_.IsConnected() &&
             client_.Subscribe(filter, 0, [this](std::string_view p) {
               got_.Update([&] { payloads_.emplace_back(p); });
             });
    }));
  }
  // Members are destroyed in reverse order, so payloads_ and got_ go before client_, whose
  // callback writes to both. The client is therefore closed here, while they still exist.
  ~Watcher() { client_.Close(); }
  void Send(const std::string& topic, const std::string& payload) {
    EXPECT_TRUE(client_.Publish(topic, 0, false, payload));
  }
  // The n-th payload (from 1) within 15 s, parsed; null when none came.
  Json Nth(size_t n) {
    // Earlier payloads are kept, so any n already reached returns at once. A timeout gives null
    // but unparsable text gives the string "not json", so a failed expectation shows which of the
    // two happened.
    if (!got_.WaitFor([&] { return payloads_.size() >= n; })) return Json();
    std::lock_guard lock(got_.mu());
    return utils::ParseJson(payloads_[n - 1]).value_or(Json("not json"));
  }
  // A snapshot that does not wait: a message still on its way is not counted. Call it after an Nth
  // that proves the expected traffic has arrived.
  size_t Count() {
    std::lock_guard lock(got_.mu());
    return payloads_.size();
  }

 private:
  mqtt::Client client_;
  Signal got_;
  std::vector<std::string> payloads_;  // guarded by got_
};

// Keeps no state and gives fixed answers. The name "console" is what the test looks for in the
// proxied reply, as proof that the request reached this service through the real route.
class RecordingSystem final : public ISystem {
 public:
  Result<system::LoadServerMonitorOutput> LoadServerMonitor(
      const Context&) override {
    return system::LoadServerMonitorOutput{};
  }
  Result<system::LoadSoftwareConfigOutput> LoadSoftwareConfig(
      const Context&, const system::LoadSoftwareConfigInput&) override {
    system::LoadSoftwareConfigOutput out;
    out.name = "console";
    return out;
  }
  Status UpdateSoftwareConfig(
      const Context&, const system::UpdateSoftwareConfigInput&) override {
    return OkStatus();
  }
};

// With "get", "/api/v1/system" and "7" the text is
// {"name":"HttpProxy","data":{"method":"get","path":"/api/v1/system","msgId":"7"}}, its keys in
// the order the Json type gives them. An empty msg_id leaves the key out altogether, which differs
// from sending it empty.
std::string Request(const std::string& method, const std::string& path,
                    const std::string& msg_id) {
  Json data = {{"method", method}, {"path", path}};
  if (!msg_id.empty()) data["msgId"] = msg_id;
  return Json{{"name", "HttpProxy"}, {"data", data}}.dump();
}

class MqttChannelTest : public ::testing::Test {
 protected:
  // Only stores the setting. The tests call Reconcile afterwards to make the channel take it up.
  void Configure(const std::string& address, const std::string& topic,
                 const std::string& pull) {
    settings_.Set(kMqttSettingKey, {{"address", address},
                                    {"topic", topic},
                                    {"clientId", ""},
                                    {"pullTopic", pull}});
  }
  // Reconciles until the pull topic is subscribed.
  bool Subscribed(MqttChannel& ch) {
    // Connecting and subscribing take time, and tests using this helper never call Start, so each
    // poll has to drive the channel itself.
    return WaitUntil([&] {
      ch.Reconcile(ctx_);
      return ch.PullSubscribed();
    });
  }
  std::unique_ptr<MqttChannel> Make(uint16_t web_port,
                                    std::string ca_file = "") {
    MqttChannelOptions o;
    o.web_port = [web_port] { return web_port; };
    o.ca_file = std::move(ca_file);
    o.proxy_timeout = std::chrono::seconds(5);  // a loaded machine
    o.proxy_header_timeout = std::chrono::milliseconds(0);
    return std::make_unique<MqttChannel>(settings_.Reader(), DefaultClock(),
                                         std::move(o));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  vek::testing::ScopedLogCapture log_;
  testing::FakeSettings settings_;
  Context ctx_;
};

// One channel goes through a series of settings, and the payload numbers of w1 run on through all
// of them. An unexpected message at any step would shift every later Nth on that watcher and break
// the final count of 4.
TEST_F(MqttChannelTest, FollowsTheSettingAndServesThePullTopic) {
  auto b1 = MakeBroker("mosquitto");
  auto b2 = MakeBroker("mosquitto");
  ASSERT_TRUE(b1->Start());
  ASSERT_TRUE(b2->Start());
  // The console's own system route behind the loopback web server.
  service::ScopedOverride<ISystem> system(std::make_shared<RecordingSystem>());
  auto router = std::make_shared<web::Router>();
  web::Group& api = router->AddGroup("/api/v1");
  api.Use(web::EnvelopeMiddleware);
  system::software::ControllerV1().Bind(api);
  auto server = vek::testing::StartLocalServer(router);
  ASSERT_NE(server, nullptr);
  auto ch = Make(server->port());

  // The filter covers both push/t1 and push/t2, so the same watcher serves when the push topic
  // changes. Requests on the pull topics do not match it and are not counted.
  Watcher w1(*b1, "push/#");
  Configure(b1->address(), "", "pull/a");
  ch->Reconcile(ctx_);
  EXPECT_TRUE(ch->HasClient());
  EXPECT_FALSE(ch->PullSubscribed());  // no push topic: no pull channel
  // Success does not mean delivery: with no push topic the message is dropped and the call still
  // returns ok.
  EXPECT_TRUE(ch->Publish("dropped"));

  Configure(b1->address(), "push/t1", "pull/a");
  ASSERT_TRUE(Subscribed(*ch));
  w1.Send("pull/a", Request("get", "/api/v1/system", "7"));
  Json reply = w1.Nth(1);
  EXPECT_EQ(reply["name"], "HttpProxy");
  EXPECT_EQ(reply["data"]["method"], "get");
  EXPECT_EQ(reply["data"]["path"], "/api/v1/system");
  EXPECT_EQ(reply["data"]["msgId"], "7");
  EXPECT_EQ(reply["data"]["body"]["code"], 0);
  EXPECT_EQ(reply["data"]["body"]["data"]["name"], "console");
  EXPECT_FALSE(reply["data"].contains("contentType"));

  // Neither of the first two messages may be answered. They are sent ahead of a valid request, so
  // a reply to either would turn up as payload 2 in its place.
  w1.Send("pull/a", "not json");
  w1.Send("pull/a", R"({"name":"Other","data":{}})");
  w1.Send("pull/a", Request("", "api/v1/system", ""));  // GET, no msgId
  reply = w1.Nth(2);
  // The reply echoes the method as it was sent, empty, although the request was carried out as a
  // GET. The path without a leading slash is accepted too.
  EXPECT_EQ(reply["data"]["method"], "");
  EXPECT_FALSE(reply["data"].contains("msgId"));
  EXPECT_EQ(reply["data"]["body"]["code"], 0);

  // A new topic is used at once; the client stays (its subscription too).
  Configure(b1->address(), "push/t2", "pull/a");
  ch->Reconcile(ctx_);
  EXPECT_TRUE(ch->PullSubscribed());
  ASSERT_TRUE(ch->Publish(R"({"on":"t2"})"));
  EXPECT_EQ(w1.Nth(3), Json::parse(R"({"on":"t2"})"));

  // Pull topic A -> B.
  Configure(b1->address(), "push/t2", "pull/b");
  ASSERT_TRUE(Subscribed(*ch));
  // "old" goes out before "new", on the topic just left. If pull/a were still served, its reply
  // would be payload 4 instead.
  w1.Send("pull/a", Request("get", "/api/v1/system", "old"));
  w1.Send("pull/b", Request("get", "/api/v1/system", "new"));
  EXPECT_EQ(w1.Nth(4)["data"]["msgId"], "new");

  // Another broker: the pull topic is subscribed on the new client.
  Watcher w2(*b2, "push/#");
  Configure(b2->address(), "push/t2", "pull/b");
  ASSERT_TRUE(Subscribed(*ch));
  w2.Send("pull/b", Request("get", "/api/v1/system", "b2"));
  EXPECT_EQ(w2.Nth(1)["data"]["msgId"], "b2");

  // After a restart of the broker the pull topic is subscribed again.
  b2->Stop();
  // The loss has to be seen first. Otherwise Subscribed could return true on the state from before
  // the stop, and the request below would go out too early.
  ASSERT_TRUE(WaitUntil([&] { return !ch->PullSubscribed(); }));
  ASSERT_TRUE(b2->Start());
  ASSERT_TRUE(Subscribed(*ch));
  // A new watcher makes sure of a subscription on the restarted broker, and its payloads count
  // from 1 again.
  Watcher w3(*b2, "push/#");
  w3.Send("pull/b", Request("get", "/api/v1/system", "again"));
  EXPECT_EQ(w3.Nth(1)["data"]["msgId"], "again");

  Configure("", "push/t2", "pull/b");
  ch->Reconcile(ctx_);
  EXPECT_FALSE(ch->HasClient());
  EXPECT_TRUE(ch->Publish("nowhere"));
  EXPECT_EQ(w1.Count(), 4u);  // "old" got no reply
  EXPECT_TRUE(log_.HasLine("warning openapi mqtt address " + b1->address() +
                           " topic push/t1 pull pull/a"))
      << log_.Text();
}

TEST_F(MqttChannelTest, PullFilterMatchingThePushTopicIsRefused) {
  auto b = MakeBroker("mosquitto");
  ASSERT_TRUE(b->Start());
  HttpPeer web([](const HttpSeen&) {
    HttpReply r;
    r.body = R"({"code":0,"message":"","data":null})";
    return r;
  });
  auto ch = Make(web.port());
  Watcher w(*b, "push/#");
  // The first filter equals the push topic, and the other two match it by wildcard: "push/#" takes
  // everything below push, "+/t" any first level followed by t.
  for (const std::string pull : {"push/t", "push/#", "+/t"}) {
    SCOPED_TRACE(pull);
    Configure(b->address(), "push/t", pull);
    for (int i = 0; i < 3; ++i) ch->Reconcile(ctx_);
    EXPECT_FALSE(ch->PullSubscribed());
    const std::string line = "warning openapi mqtt pull topic " + pull +
                             " matches the push topic push/t: not subscribed";
    const std::string t = log_.Text();
    EXPECT_NE(t.find(line), std::string::npos) << t;
    // The first and the last occurrence are at the same position only if the line was logged once,
    // although Reconcile ran three times.
    EXPECT_EQ(t.find(line), t.rfind(line));  // once per setting change
  }
  // Publishes do not wait: the first one the library completes shows the
  // client connected.
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(ch->Publish("{}"));
    return ch->Publishes().completed > 0;
  }));
  // The request is sent on the push topic itself, where a channel subscribed to it would take it
  // for work. The end marker follows it, and its arrival bounds the wait.
  w.Send("push/t", Request("get", "/api/v1/system", "loop"));
  ASSERT_TRUE(ch->Publish(R"({"end":1})"));
  ASSERT_TRUE(WaitUntil([&] {
    // The marker has no fixed number, because the loop above may have published "{}" several times
    // and the request itself arrives here too. So every payload is searched.
    for (size_t i = 1; i <= w.Count(); ++i)
      if (w.Nth(i) == Json{{"end", 1}}) return true;
    return false;
  }));
  EXPECT_TRUE(web.Seen().empty());  // the request was never proxied
  // Credentials in the address are refused and never logged.
  Configure("tcp://user:secret@" + b->address(), "push/t", "");
  ch->Reconcile(ctx_);
  EXPECT_FALSE(ch->HasClient());
  EXPECT_EQ(log_.Text().find("secret"), std::string::npos);
}

TEST_F(MqttChannelTest, ProxyAnswersAndRefusals) {
  HttpPeer web([](const HttpSeen& r) {
    HttpReply reply;
    if (r.target.starts_with("/openapi/v1/map_devices")) {
      reply.body = R"({"code":0,"message":"","data":{"n":1},"extra":1})";
    } else if (r.target.starts_with("/api/v1/tile")) {
      reply.content_type = "image/png";
      // The length is given because the bytes contain a NUL; without it the string would end after
      // four bytes.
      reply.body = std::string("\x89PNG\0", 5);
    } else if (r.target.starts_with("/api/v1/charset")) {
      reply.content_type = "application/json; charset=utf-8";
      reply.body = R"({"code":0})";
    } else if (r.target.starts_with("/api/v1/style")) {
      reply.body = R"({"version":8})";
    } else {
      reply.status = 404;
      reply.content_type = "";
    }
    return reply;
  });
  auto ch = Make(web.port());
  auto env = ch->Proxy("get", "/openapi/v1/map_devices?page=1", Json());
  ASSERT_TRUE(env) << env.error().ToString();
  EXPECT_TRUE(env->envelope);
  // The peer also sent "extra":1, which is gone here: only code, message and data are passed on.
  EXPECT_EQ(env->body,
            Json::parse(R"({"code":0,"message":"","data":{"n":1}})"));
  const HttpSeen seen = web.Seen()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/openapi/v1/map_devices?page=1");
  // A null Json is still sent as a body, the text "null".
  EXPECT_EQ(seen.body, "null");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  // No open-API key goes with it: with "openapi.apiKey" set, the routes
  // under /openapi/v1 answer such a request 61, relayed as it is.
  EXPECT_EQ(seen.headers.count("x-api-key"), 0u);

  // These replies come back as bytes with their content type, not as an envelope. The charset one
  // has a code but no message or data, and the style one is plain JSON without a code. A 404 is
  // also a result, not an error.
  const struct {
    std::string path, bytes, type;
  } raw[] = {
      {"api/v1/tile/1/2/3.png", std::string("\x89PNG\0", 5), "image/png"},
      {"api/v1/charset", R"({"code":0})", "application/json; charset=utf-8"},
      {"api/v1/style", R"({"version":8})", "application/json"},
      {"api/v1/missing", "", ""},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.path);
    auto r = ch->Proxy("put", c.path, Json{{"a", 1}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->envelope);
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->content_type, c.type);
  }
  EXPECT_EQ(web.Seen().back().body, R"({"a":1})");
  // The first three bytes, 89 50 4E, give "iVBO"; the remaining two, 47 00, give "RwA" and one "="
  // of padding.
  EXPECT_EQ(Base64(std::string("\x89PNG\0", 5)), "iVBORwA=");

  // The cases cover methods outside the accepted set, paths outside the two prefixes, control
  // characters and spaces, dot segments both plain and percent-encoded in mixed case, an embedded
  // URL, and a prefix with nothing after it. The NUL case needs its length of 11 to keep the final
  // b.
  const struct {
    std::string method, path;
  } refused[] = {
      {"patch", "/api/v1/system"},
      {"HEAD", "/api/v1/system"},
      {"get", "/other/v1/x"},
      {"get", "//api/v1/system"},
      {"get", "/api/v1/a\r\nX: y"},
      {"get", "/api/v1/a\nb"},
      {"get", std::string("/api/v1/a\0b", 11)},
      {"get", "/api/v1/a b"},
      {"get", "/api/v1/../../etc"},
      {"get", "/api/v1/./system"},
      {"get", "/api/v1/%2E%2e/x"},
      {"get", "/api/v1/x/.."},
      {"get", "/openapi/v1/http://evil"},
      {"get", "/api/v1"},
  };
  // Compared again after the loop: a refusal has to come before any HTTP request is made.
  const size_t before = web.Seen().size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = ch->Proxy(c.method, c.path, Json());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
  }
  EXPECT_EQ(web.Seen().size(), before);
}

TEST_F(MqttChannelTest, TlsBrokerMustBeSignedByTheTrustedCa) {
  vek::testing::TempDir dir;
  const auto good = vek::testing::MakeTestTls(dir.str(), "good-");
  const auto other = vek::testing::MakeTestTls(dir.str(), "other-");
  // mosquitto started as root reads its files as its own user.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  for (const auto& f : {good.server_cert, good.server_key})
    std::filesystem::permissions(f, std::filesystem::perms(0644));
  auto broker = MakeMosquitto("certfile " + good.server_cert + "\nkeyfile " +
                              good.server_key + "\n");
  auto started = broker->Start();
  ASSERT_TRUE(started) << started.error().ToString();
  Configure("ssl://" + broker->address(), "push/t", "pull/t");
  // Nothing is proxied in this test, so the web port is never used and any number will do.
  auto trusting = Make(1, good.ca_cert);
  EXPECT_TRUE(Subscribed(*trusting));
  trusting.reset();
  // The refusal itself, not a connection that is merely slow: an attempt
  // of the doubting client ends as failed (its handshake rejects the
  // broker's certificate).
  const std::string failed =
      "connect to ssl://" + broker->address() + " failed";
  // Counts the failure lines logged so far, moving past each match before searching for the next.
  auto attempts = [&] {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = text.find(failed); at != std::string::npos;
         at = text.find(failed, at + failed.size())) {
      ++n;
    }
    return n;
  };
  // Taken after the trusting client is gone, so lines it may have logged are in the baseline and
  // only the doubting client can raise the count.
  const size_t before = attempts();
  auto doubting = Make(1, other.ca_cert);
  ASSERT_TRUE(WaitUntil(
      [&] {
        doubting->Reconcile(ctx_);
        return attempts() > before;
      },
      std::chrono::seconds(60)))
      << log_.Text();
  // A failed handshake does not remove the client: it stays, unsubscribed, as long as the setting
  // names an address.
  EXPECT_TRUE(doubting->HasClient());
  EXPECT_FALSE(doubting->PullSubscribed());
}

TEST_F(MqttChannelTest, TaskPassesOnTheInjectedClock) {
  FakeClock clock;
  MqttChannel ch(settings_.Reader(), clock, {});
  ch.Start();
  ch.Start();  // once
  // The clock is advanced only once the task is waiting on it, so that the step is not lost. For n
  // = 1 there are 0 passes before the first second and 1 after it. A second task from the repeated
  // Start could push the count past n - 1.
  for (int64_t n = 1; n <= 3; ++n) {
    while (clock.Watches() == 0) std::this_thread::yield();
    EXPECT_EQ(ch.Passes(), n - 1);
    clock.Advance(std::chrono::seconds(1));
    while (ch.Passes() < n) std::this_thread::yield();
  }
  ch.Stop();
}

}  // namespace
}  // namespace vek::open_api
