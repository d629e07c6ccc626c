/*
 * Tests the broker over loopback sockets, with two kinds of client: the mosquitto command-line
 * tools show that real clients work with it, and raw clients compare exact packet bytes. The
 * fixture gives each of its tests a new broker on a free port, driven by a fake clock, so that
 * connect and keep-alive time-outs come only when a test advances it. Tests typically subscribe,
 * wait until the broker confirms it, publish from another client and compare what arrives. Where
 * nothing may arrive, they send a marker afterwards or wait for a time-out. The last tests cover
 * address parsing and start-up failures without the fixture.
 */
#include "common/mqtt/broker/broker.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

#include "common/mqtt/broker/start_server.h"
#include "common/mqtt/broker/test_peers.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_support.h"

namespace vek::mqtt {
namespace {

using testing::Child;
using testing::RawClient;
using testing::WaitUntil;

constexpr int kSubTimedOut = 27;  // mosquitto_sub's exit status after -W

// The process id and a counter, as in "sub-4242-1", keep client ids and topics apart within a run
// and between test processes running at once. A reused client id would take over the earlier
// client's connection.
std::string UniqueId(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", stem, getpid(), ++n);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBroker({}); }

  // Can be called again within a test to replace the broker. The new one gets another port, so
  // `port_` is refreshed here and clients must be started afterwards.
  void StartBroker(BrokerLimits limits) {
    broker_ = std::make_unique<Broker>("127.0.0.1", 0, limits, clock_);
    ASSERT_TRUE(broker_->Start());
    port_ = std::to_string(broker_->port());
  }

  // A mosquitto_sub on `topic` that prints raw payloads; returns once the
  // broker holds its subscription.
  std::unique_ptr<Child> Sub(const std::string& topic,
                             std::vector<std::string> extra = {},
                             const std::string& id = UniqueId("sub")) {
    // The client id is passed explicitly because the wait below asks the broker for the filters of
    // exactly that id.
    std::vector<std::string> argv = {
        "mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-i", id, "-t", topic};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(argv);
    // Without this wait a test could publish before the subscription exists and lose the message.
    // It proves nothing for a resumed session, whose stored filters satisfy it at once.
    EXPECT_TRUE(WaitUntil([&] { return !broker_->Filters(id).empty(); }))
        << "never subscribed";
    return child;
  }

  // Runs mosquitto_pub to its end and returns its exit status, 0 on success.
  int Pub(const std::string& topic, std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        "mosquitto_pub", "-h", "127.0.0.1", "-p", port_, "-i",
        UniqueId("pub"), "-t", topic};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(argv).Wait();
  }

  // Carries payloads that cannot be command-line arguments, such as those with NUL bytes. The
  // temporary stream is closed at the end of its statement, so the file is complete when the path
  // is returned.
  std::string TempFile(const std::string& content) {
    std::string path = files_.File(UniqueId("payload"));
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  FakeClock clock_;  // the connect and keep-alive time-outs run on it
  // Declared after `clock_` and so destroyed before it: the broker keeps a reference to the clock.
  std::unique_ptr<Broker> broker_;
  std::string port_;
  const vek::testing::TempDir files_{"vek_broker_"};
};

TEST_F(BrokerTest, ServesOnAThreadThatDoesNotPreemptWhenWoken) {
  // Woken for every few packets, the broker's thread must not push aside
  // the console's position workers on a busy machine.
  EXPECT_TRUE(WaitUntil([] { return vek::testing::BatchThreadCount() == 1; }))
      << vek::testing::BatchThreadCount();
}

TEST_F(BrokerTest, DeliversAcrossVersionsAndQos) {
  const struct {
    const char* version;
    const char* qos;
  } cases[] = {{"mqttv311", "0"}, {"mqttv311", "1"}, {"mqttv311", "2"},
               {"mqttv31", "0"},  {"mqttv31", "1"},  {"mqttv31", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} qos {}", c.version, c.qos));
    const std::string topic = UniqueId("t");
    // The subscriber asks for QoS 1: it is granted 0 and still receives.
    auto sub = Sub(topic, {"-V", c.version, "-q", "1", "-C", "1", "-N"});
    // For QoS 1 and 2 an exit status of 0 also shows that the broker completed the acknowledgement
    // handshake, although the delivery itself is QoS 0.
    EXPECT_EQ(Pub(topic, {"-V", c.version, "-q", c.qos, "-m", "hello"}), 0);
    EXPECT_EQ(sub->ReadAll(), "hello");
    EXPECT_EQ(sub->Wait(), 0);
  }
}

TEST_F(BrokerTest, BinaryAndLargePayloadsArriveIntact) {
  // Messages beyond the default packet limit need a broker configured so.
  broker_->Stop();
  BrokerLimits limits;
  // 16 MiB leaves room for the 12 MiB payload below plus topic and header.
  limits.max_packet_size = 16u << 20;
  StartBroker(limits);
  // The explicit length keeps the embedded NULs; without it the string would end after "a".
  std::string small("a\0b\xff\0", 5);
  std::string large(12u << 20, '\0');
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  for (auto& ch : large) ch = static_cast<char>(rng());
  for (const std::string* payload : {&small, &large}) {
    SCOPED_TRACE(payload->size());
    const std::string topic = UniqueId("bin");
    auto sub = Sub(topic, {"-C", "1", "-N"});
    EXPECT_EQ(Pub(topic, {"-f", TempFile(*payload)}), 0);
    const std::string got = sub->ReadAll(std::chrono::seconds(30));
    EXPECT_EQ(got.size(), payload->size());
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print 12 MiB of binary data.
    EXPECT_TRUE(got == *payload);
  }
}

TEST_F(BrokerTest, RefusesMqtt5) {
  EXPECT_NE(Pub("t", {"-V", "mqttv5", "-m", "x"}), 0);
  // The refused client must not stay registered either.
  EXPECT_TRUE(broker_->ConnectedClientIds().empty());
}

TEST_F(BrokerTest, RetainedMessageReachesLateSubscriberAndIsCleared) {
  const std::string topic = UniqueId("ret");
  ASSERT_EQ(Pub(topic, {"-r", "-m", "kept"}), 0);
  // Started without Sub(): the retained message may end this client before its filter is ever
  // seen, and the wait would then fail. "%r %p" prints the retain flag and the payload.
  Child late({"mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-t", topic,
              "-C", "1", "-F", "%r %p", "-W", "5"});
  EXPECT_EQ(late.ReadAll(), "1 kept\n");
  // A live subscriber sees a retained publish with the flag off.
  auto live = Sub(topic, {"-C", "2", "-F", "%r %p"});
  // The client still waits for its second message, so this read ends by its time-out and returns
  // what has been printed so far.
  EXPECT_EQ(live->ReadAll(std::chrono::milliseconds(500)), "1 kept\n");
  ASSERT_EQ(Pub(topic, {"-r", "-m", "new"}), 0);
  ASSERT_EQ(live->ReadAll(), "0 new\n");
  // A retained publish with an empty payload (-n) deletes the retained message of the topic.
  ASSERT_EQ(Pub(topic, {"-r", "-n"}), 0);
  Child after({"mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-t", topic,
               "-C", "1", "-W", "1"});
  // Timing out is the success here: a message still retained would have ended the client with
  // status 0.
  EXPECT_EQ(after.Wait(), kSubTimedOut);
}

TEST_F(BrokerTest, WillOnKillButNotOnDisconnect) {
  const std::string will_topic = UniqueId("will");
  auto watcher = Sub(will_topic, {"-C", "1", "-N"});
  {
    auto victim = Sub(UniqueId("x"),
                      {"--will-topic", will_topic, "--will-payload", "gone"});
    // A killed client sends no DISCONNECT; the broker sees only the socket close and publishes the
    // will.
    victim->Kill9();
    EXPECT_EQ(watcher->ReadAll(), "gone");
  }
  // The first watcher left after its one message, so the second half needs another. Its two-second
  // limit is how the absence of a will is observed.
  auto watcher2 = Sub(will_topic, {"-C", "1", "-W", "2"});
  const std::string topic = UniqueId("y");
  auto polite = Sub(
      topic, {"-C", "1", "--will-topic", will_topic, "--will-payload", "no"});
  ASSERT_EQ(Pub(topic, {"-m", "m"}), 0);
  EXPECT_EQ(polite->Wait(), 0);  // received one and sent DISCONNECT
  EXPECT_EQ(watcher2->Wait(), kSubTimedOut);
}

TEST_F(BrokerTest, PersistentSessionKeepsSubscriptions) {
  const std::string id = UniqueId("persist");
  const std::string topic = UniqueId("p");
  {
    RawClient c(broker_->port());
    // In the CONNACK the third byte is the session-present flag and the fourth the return code:
    // here a new session, accepted.
    EXPECT_EQ(c.Connect(id, /*clean=*/false),
              std::string("\x20\x02\x00\x00", 4));
    c.Send(testing::SubscribePacket(1, topic));
    EXPECT_EQ(c.ReadPacket().value_or(""),
              std::string("\x90\x03\x00\x01\x00", 5));
    c.Send(std::string("\xE0\x00", 2));  // DISCONNECT
    // Waits for the broker to drop the connection, so that the next connect resumes a stored
    // session rather than taking over a live one.
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(broker_->HasSession(id));
  RawClient again(broker_->port());
  // Session present is now 1. The client does not subscribe again, so the delivery below depends
  // on the stored filter.
  EXPECT_EQ(again.Connect(id, false), std::string("\x20\x02\x01\x00", 4));
  ASSERT_EQ(Pub(topic, {"-m", "back"}), 0);
  EXPECT_EQ(again.ReadPacket().value_or(""),
            testing::PublishPacket(topic, "back"));

  // mosquitto_sub -c resumes the same way.
  const std::string id2 = UniqueId("persist-sub");
  {
    auto first = Sub(topic, {"-c", "-q", "1", "-C", "1"}, id2);
    ASSERT_EQ(Pub(topic, {"-m", "1"}), 0);
    EXPECT_EQ(first->Wait(), 0);
  }
  // mosquitto_sub has to name a topic, so it names an unrelated one. Two filters then mean the
  // stored one plus the new one, a state that Sub() would not wait for.
  auto resumed = std::make_unique<Child>(std::vector<std::string>{
      "mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-i", id2, "-c", "-t",
      UniqueId("other"), "-C", "1", "-N"});
  ASSERT_TRUE(WaitUntil([&] { return broker_->Filters(id2).size() == 2; }));
  ASSERT_EQ(Pub(topic, {"-m", "resumed"}), 0);
  EXPECT_EQ(resumed->ReadAll(), "resumed");

  // A clean session discards what was stored, the routes of the old session
  // included: a publish on its topic reaches nobody, so the marker sent after
  // it on the same connection is the first thing the clean client reads.
  RawClient clean(broker_->port());
  // `again` is still connected under this id, so this connect takes over its connection as well as
  // discarding the session. Session present is 0 once more.
  EXPECT_EQ(clean.Connect(id, true), std::string("\x20\x02\x00\x00", 4));
  EXPECT_TRUE(broker_->Filters(id).empty());
  const std::string marker = UniqueId("marker");
  clean.Send(testing::SubscribePacket(2, marker));
  EXPECT_EQ(clean.ReadPacket().value_or(""),
            std::string("\x90\x03\x00\x02\x00", 5));
  RawClient pub(broker_->port());
  ASSERT_EQ(pub.Connect(UniqueId("after-clean")).size(), 4u);
  pub.Send(testing::PublishPacket(topic, "stale") +
           testing::PublishPacket(marker, "end"));
  EXPECT_EQ(clean.ReadPacket().value_or(""),
            testing::PublishPacket(marker, "end"));
}

TEST_F(BrokerTest, TakeoverClosesOldConnection) {
  const std::string id = UniqueId("take");
  RawClient old_conn(broker_->port());
  ASSERT_EQ(old_conn.Connect(id).size(), 4u);
  RawClient new_conn(broker_->port());
  ASSERT_EQ(new_conn.Connect(id), std::string("\x20\x02\x00\x00", 4));
  EXPECT_TRUE(old_conn.WaitClosed());
  EXPECT_EQ(broker_->ConnectedClientIds(), std::vector<std::string>{id});
  // The new connection must still answer after the old one has closed: cleaning up the old one may
  // not detach its successor.
  new_conn.Send(std::string("\xC0\x00", 2));
  EXPECT_EQ(new_conn.ReadPacket().value_or(""), std::string("\xD0\x00", 2));
}

TEST_F(BrokerTest, EmptyClientId) {
  RawClient anon(broker_->port());
  // A clean client may leave its id empty. Without the clean flag it is refused with return code
  // 2, identifier rejected, and then disconnected.
  EXPECT_EQ(anon.Connect("", true), std::string("\x20\x02\x00\x00", 4));
  RawClient refused(broker_->port());
  EXPECT_EQ(refused.Connect("", false), std::string("\x20\x02\x00\x02", 4));
  EXPECT_TRUE(refused.WaitClosed());
}

// Each check of the connected clients runs on the broker's thread after the
// time-out checks that the clock's jump before it started there.
TEST_F(BrokerTest, KeepAliveExpiryClosesSilentClient) {
  using std::chrono::milliseconds;
  const std::string silent = UniqueId("ka"), talking = UniqueId("ka-ping");
  RawClient c(broker_->port());
  ASSERT_EQ(c.Connect(silent, true, /*keep_alive=*/10).size(), 4u);
  RawClient p(broker_->port());
  ASSERT_EQ(p.Connect(talking, true, /*keep_alive=*/10).size(), 4u);
  const auto both = [&] {
    std::vector<std::string> ids = {silent, talking};
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // One and a half keep-alive periods of silence are allowed.
  clock_.Advance(milliseconds(10'000));
  p.Send(std::string("\xC0\x00", 2));
  // The answer shows that the broker handled the ping at 10 s. Advancing the clock before that
  // could date the ping later and shift the limit.
  EXPECT_EQ(p.ReadPacket().value_or(""), std::string("\xD0\x00", 2));
  clock_.Advance(milliseconds(4'999));
  EXPECT_EQ(broker_->ConnectedClientIds(), both());
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(broker_->ConnectedClientIds(), std::vector<std::string>{talking});
  EXPECT_EQ(broker_->Stats().keep_alive_expired, 1u);
  // The ping counted as life: its sender has its own 15 s from then.
  clock_.Advance(milliseconds(9'999));
  EXPECT_EQ(broker_->ConnectedClientIds(), std::vector<std::string>{talking});
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(p.WaitClosed());
  EXPECT_EQ(broker_->Stats().keep_alive_expired, 2u);
}

TEST_F(BrokerTest, ConnectionWithoutConnectClosesAfterTheConnectTimeout) {
  RawClient c(broker_->port());
  c.Send(std::string("\x10", 1));  // a packet begun, never finished
  // The broker has the connection once it answers someone after it.
  RawClient probe(broker_->port());
  ASSERT_EQ(probe.Connect(UniqueId("probe")).size(), 4u);
  clock_.Advance(std::chrono::milliseconds(9'999));
  (void)broker_->ConnectedClientIds();  // the checks have run once it returns
  EXPECT_EQ(broker_->Stats().protocol_errors, 0u);
  // Completes 10,000 ms since the connection was made; the lone byte did not extend it. The expiry
  // counts as a protocol error, not as a keep-alive expiry.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(broker_->Stats().protocol_errors, 1u);
}

TEST_F(BrokerTest, MalformedPacketClosesOnlyThatConnection) {
  RawClient bystander(broker_->port());
  ASSERT_EQ(bystander.Connect(UniqueId("ok")).size(), 4u);
  const struct {
    const char* what;
    bool connect_first;
    std::string bytes;
  } cases[] = {
      {"five-byte remaining length", true,
       std::string("\x30\xFF\xFF\xFF\xFF\x01", 6)},
      {"subscribe flags", true,
       testing::Packet(0x80, std::string("\x00\x01\x00\x01t\x00", 6))},
      {"wildcard publish topic", true, testing::PublishPacket("a/+", "x")},
      {"publish qos 3", true,
       testing::Packet(0x36, testing::MqttString("a") + "\x00\x01")},
      {"second connect", true, testing::ConnectPacket("again", true, 0)},
      {"server packet", true, std::string("\x20\x02\x00\x00", 4)},
      {"publish before connect", false, testing::PublishPacket("a", "x")},
      {"reserved connect flag", false,
       testing::Packet(0x10, testing::MqttString("MQTT") + "\x04\x03\x00\x00" +
                                 testing::MqttString("r"))},
  };
  // Each case has its own victim, since the broker closes the connection. One error per case makes
  // the total below equal to the number of cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient victim(broker_->port());
    if (c.connect_first) {
      ASSERT_EQ(victim.Connect(UniqueId("bad")).size(), 4u);
    }
    victim.Send(c.bytes);
    EXPECT_TRUE(victim.WaitClosed());
  }
  // A ping answered on the connection opened before all the bad ones shows that it was left alone.
  bystander.Send(std::string("\xC0\x00", 2));
  EXPECT_EQ(bystander.ReadPacket().value_or(""), std::string("\xD0\x00", 2));
  EXPECT_EQ(broker_->Stats().protocol_errors, std::size(cases));
}

TEST_F(BrokerTest, InvalidFilterGetsFailureCodeAndOverlapsDeliverOnce) {
  RawClient c(broker_->port());
  ASSERT_EQ(c.Connect(UniqueId("ov")).size(), 4u);
  const std::string topic = UniqueId("o");
  std::string body("\x00\x09", 2);
  // The first two filters both match the topic. "a#" is invalid because # must fill a whole level,
  // so the SUBACK carries 0x80 in third place and the valid filters are still granted QoS 0.
  for (const std::string& f : {topic, std::string("#"), std::string("a#")}) {
    body += testing::MqttString(f);
    body.push_back(1);
  }
  c.Send(testing::Packet(0x82, body));
  EXPECT_EQ(c.ReadPacket().value_or(""),
            std::string("\x90\x05\x00\x09\x00\x00\x80", 7));
  ASSERT_EQ(Pub(topic, {"-m", "once"}), 0);
  // The second message exposes duplicates: if each matching filter caused a delivery, the second
  // read would return "once" again.
  ASSERT_EQ(Pub(topic, {"-m", "twice"}), 0);
  EXPECT_EQ(c.ReadPacket().value_or(""), testing::PublishPacket(topic, "once"));
  EXPECT_EQ(c.ReadPacket().value_or(""),
            testing::PublishPacket(topic, "twice"));
  // Unsubscribing from a filter that was never held is still acknowledged, with the same packet
  // id, 10.
  c.Send(testing::Packet(
      0xA2, std::string("\x00\x0A", 2) + testing::MqttString("nothing")));
  EXPECT_EQ(c.ReadPacket().value_or(""), std::string("\xB0\x02\x00\x0A", 4));
}

TEST_F(BrokerTest, QoS2IsRoutedOnceEvenWhenResent) {
  RawClient sub(broker_->port());
  ASSERT_EQ(sub.Connect(UniqueId("q2s")).size(), 4u);
  const std::string topic = UniqueId("q2");
  sub.Send(testing::SubscribePacket(1, topic));
  ASSERT_TRUE(sub.ReadPacket());
  RawClient pub(broker_->port());
  ASSERT_EQ(pub.Connect(UniqueId("q2p")).size(), 4u);
  // 0x34 is a PUBLISH with QoS 2; the body holds the topic, packet id 5 and the payload "one".
  const std::string publish = testing::Packet(
      0x34, testing::MqttString(topic) + std::string("\x00\x05one", 5));
  pub.Send(publish);
  EXPECT_EQ(pub.ReadPacket().value_or(""), std::string("\x50\x02\x00\x05", 4));
  // Id 5 is not released yet, so the resend gets another PUBREC but must not be routed again.
  pub.Send(
      testing::Packet(0x3C, testing::MqttString(topic) +
                                std::string("\x00\x05one", 5)));  // DUP resend
  EXPECT_EQ(pub.ReadPacket().value_or(""), std::string("\x50\x02\x00\x05", 4));
  // PUBREL frees id 5 and is answered with PUBCOMP (0x70).
  pub.Send(std::string("\x62\x02\x00\x05", 4));  // PUBREL
  EXPECT_EQ(pub.ReadPacket().value_or(""), std::string("\x70\x02\x00\x05", 4));
  // The marker makes a second routing visible: a repeated "one" would arrive ahead of "end".
  pub.Send(testing::PublishPacket(topic, "end"));
  EXPECT_EQ(sub.ReadPacket().value_or(""),
            testing::PublishPacket(topic, "one"));
  EXPECT_EQ(sub.ReadPacket().value_or(""),
            testing::PublishPacket(topic, "end"));
}

TEST(StartServerTest, PortFromMqAddr) {
  const struct {
    const char* addr;
    int port;  // -1: refused
  } cases[] = {{"127.0.0.1:1885", 1885},
               {"h:1", 1},
               {"h:65535", 65535},
               {"h:65536", -1},
               {"h:0", -1},
               {"1885", -1},
               {"h:", -1},
               {"tcp://h:1883", -1},
               {"[::1]:1885", -1},
               {"h:18a", -1},
               {"h:1:2", -1},
               {"h:-1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = PortFromMqAddr(c.addr);
    // Accepted addresses have one colon followed by a decimal port from 1 to 65535; 0 and 65536
    // check both ends of the range.
    if (c.port < 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().code, Code::kInvalidConfiguration);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, c.port);
    }
  }
}

TEST(StartServerTest, BusyPortIsAnError) {
  Broker first("127.0.0.1", 0);
  // `first` keeps its port until the test ends, so the later attempts on `addr` find it taken.
  ASSERT_TRUE(first.Start());
  const std::string addr = fmt::format("127.0.0.1:{}", first.port());
  auto second = CreateBroker("127.0.0.1", addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::kOperationFailed);
  // A host that is not an IP address is reported as a bad parameter, unlike the failed bind above.
  auto bad_host = CreateBroker("not-an-ip", "127.0.0.1:1885");
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().code, Code::kInvalidParameter);
  // This style runs the test again from the start in a new process instead of only forking, which
  // matters because the first broker has a thread running. The new process has a `first` of its
  // own, so `addr` is busy there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the message against stderr, hence the stderr logger. It is installed
  // inside the statement and so only in the child process.
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_color_st("death"));
        StartMqttServer("127.0.0.1", addr);
      },
      ::testing::ExitedWithCode(1), "New Broker error: ");
}

}  // namespace
}  // namespace vek::mqtt
