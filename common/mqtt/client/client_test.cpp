// Client against real brokers (mosquitto and the project's own).
#include "common/mqtt/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/client/test_brokers.h"

namespace vek::mqtt {
namespace {

using testing::Probe;
using testing::Signal;
using testing::TestBroker;

// Closes its client when the test body's scope ends, before the probes and
// gates its handlers use (declared earlier) are destroyed.
class ScopedClient : public Client {
 public:
  // Left implicit so that a test can write ScopedClient c = Make(cfg). With copying deleted,
  // exactly one scope does the closing.
  ScopedClient(Client c) : Client(std::move(c)) {}  // NOLINT
  ~ScopedClient() { Close(); }
  ScopedClient(const ScopedClient&) = delete;
  ScopedClient& operator=(const ScopedClient&) = delete;
};

// The parameter is the broker's name, so each TEST_P body below runs once against every broker
// that the suite is instantiated with.
class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The broker is only made here. Tests start it themselves, which lets some of them begin with
  // nothing to connect to.
  void SetUp() override { broker_ = testing::MakeBroker(GetParam()); }
  void TearDown() override {
    // The test body's own clients are closed by now. These are the ones Publisher made, closed
    // while their probes, the broker and the clock still exist.
    for (auto& c : clients_) c.Close();
  }
  Client Make(ConnectConfig cfg, ClientLimits limits = {}) {
    return NewClientV3(std::move(cfg), limits, clock_);
  }
  // Moves the clock past each wait of the clients between connection
  // attempts, once a client has begun it, until `p` has seen `n`
  // connections. The waits end only so: the clock never moves by itself.
  bool AdvanceUntilConnected(Probe& p, int n) {
    // Each round ends one wait: it lets a client begin to watch the clock, moves the clock, and
    // sees the watch go away. Ten rounds bound the loop if no attempt succeeds.
    for (int wait = 0; wait < 10; ++wait) {
      if (!testing::WaitUntil(
              [&] { return clock_.Watches() > 0 || p.Connects() >= n; }))
        return false;
      if (p.Connects() >= n) return true;
      clock_.Advance(std::chrono::hours(1));
      // Without this step the next round could take the same, already ended wait for a new one and
      // use up its turn on it.
      if (!testing::WaitUntil([&] { return clock_.Watches() == 0; }))
        return false;
    }
    // The attempt that followed the last advance may still be running, so it gets one more real
    // wait.
    return p.WaitConnects(n);
  }
  // A connected publisher.
  Client Publisher() {
    // The raw pointer stays valid when probes_ grows, because the vector moves the unique_ptr and
    // not the Probe it points to.
    auto* p = new Probe;  // owned by probes_
    probes_.emplace_back(p);
    clients_.push_back(Make(p->Config(*broker_)));
    // EXPECT rather than ASSERT, since the fatal form needs a function that returns void.
    EXPECT_TRUE(p->WaitConnects(1));
    // The caller gets a copy of the handle; the one kept in clients_ is what TearDown closes.
    return clients_.back();
  }

  FakeClock clock_;  // declared first: the clients use it until they close
  std::unique_ptr<TestBroker> broker_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::vector<Client> clients_;
};

TEST_P(ClientTest, ConnectsOnceTheBrokerStartsAndDelivers) {
  Probe p;
  ConnectConfig cfg = p.Config(*broker_, "retrying");
  cfg.ConnectRetry = true;
  ScopedClient c = Make(cfg);
  // Not connected yet: operations report the library's error.
  EXPECT_EQ(c.Subscribe("a/b", 0, p.Collect()).error().code,
            Code::kOperationFailed);
  // The topic is valid, so the error comes from the missing connection; a bad topic gives
  // kInvalidParameter, as BadArguments checks.
  EXPECT_EQ(c.Publish("a/b", 0, false, "x").error().code,
            Code::kOperationFailed);

  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(AdvanceUntilConnected(p, 1));
  EXPECT_TRUE(c.IsConnected());
  ASSERT_TRUE(c.Subscribe("a/+", 0, p.Collect()));
  // The explicit length 3 keeps the zero byte inside the payload, so a path that treated payloads
  // as C strings would deliver just "x".
  ASSERT_TRUE(c.Publish("a/b", 0, false, std::string("x\0y", 3)));
  ASSERT_TRUE(c.Publish("a/end", 0, false, "end"));
  ASSERT_TRUE(p.WaitMessages(2));
  // Once each: the failed subscription of "a/b" left no handler behind.
  std::lock_guard lock(p.signal.mu());
  // Had the early handler for "a/b" stayed, the first payload could be collected twice, and this
  // exact comparison would fail.
  EXPECT_EQ(p.messages,
            (std::vector<std::string>{std::string("x\0y", 3), "end"}));
}

TEST_P(ClientTest, FirstConnectionRetriesWaitOnTheClientsClock) {
  Probe p;
  ConnectConfig cfg = p.Config(*broker_, "auto");
  cfg.AutoReconnect = true;  // retries the first connection every 30 s
  ScopedClient c = Make(cfg);
  // The first attempt has failed once the client waits on its clock.
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Watches() > 0; }));
  // A running broker alone changes nothing yet: the client is still waiting on a clock that stands
  // still.
  ASSERT_TRUE(broker_->Start());
  const auto interval = c.Settings().first_retry_interval;
  ASSERT_GT(interval, std::chrono::seconds(15));  // beyond any real wait here
  // Stops 1 ms short of the retry. With an interval of 30 s the clock moves by 29,999 ms, where no
  // attempt is due, and the last millisecond below then triggers it.
  clock_.Advance(interval - std::chrono::milliseconds(1));
  EXPECT_EQ(p.Connects(), 0);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(p.WaitConnects(1));
}

TEST_P(ClientTest, WithoutRetryFlagsTheFirstConnectionIsTriedOnce) {
  // The capture is set up before the client exists, so the log line of a quick first failure
  // cannot be missed.
  testing::CaptureSink* log = testing::Capture();
  Probe p;
  // The broker's name is part of the client id, so the awaited log line can be told from that of
  // the other parameter's run.
  ScopedClient c = Make(p.Config(*broker_, "once-" + GetParam()));
  ASSERT_TRUE(log->WaitFor("mqtt client once-" + GetParam() +
                           ": first connection to tcp://" + broker_->address() +
                           " failed; not retrying"));
  EXPECT_FALSE(c.IsConnected());
  std::lock_guard lock(p.signal.mu());
  EXPECT_EQ(p.connects, 0);
}

TEST_P(ClientTest, ReconnectsAfterBrokerRestartEvenWithoutRetryFlags) {
  ASSERT_TRUE(broker_->Start());
  Probe p;
  ScopedClient c = Make(p.Config(*broker_, "no-flags"));
  ASSERT_TRUE(p.WaitConnects(1));
  broker_->Stop();
  // Waits for the loss callback and not just for Stop to return, as the client notices the lost
  // connection on its own threads.
  ASSERT_TRUE(p.signal.WaitFor([&] { return p.losses == 1; }));
  EXPECT_EQ(p.last_loss.code, Code::kOperationFailed);
  EXPECT_FALSE(c.IsConnected());
  ASSERT_TRUE(broker_->Start());
  // The probe counts connections over its whole life, so the one made after the restart is number
  // 2.
  ASSERT_TRUE(AdvanceUntilConnected(p, 2));
  ASSERT_TRUE(c.Subscribe("t", 0, p.Collect()));
  ASSERT_TRUE(c.Publish("t", 0, false, "again"));
  ASSERT_TRUE(p.WaitMessages(1));
}

TEST_P(ClientTest, SubscribeInsideOnConnectAndRouting) {
  ASSERT_TRUE(broker_->Start());
  Probe p;
  std::vector<std::string> topics;  // guarded by p.signal
  ConnectConfig cfg = p.Config(*broker_);
  Status inner = Error(Code::kUnknown);
  std::atomic<int> replaced{0};
  // This callback does the counting of p.connects itself, because WaitConnects below depends on
  // it. Subscribing in here also shows that an operation can finish while the connection callback
  // is still running.
  cfg.OnConnect = [&](Client& self) {
    Status s1 = self.Subscribe("x/#", 0, p.Collect());
    Status s2 = self.GroupSubscribe(
        "x/+/z", 0, [&](std::string_view t, std::string_view) {
          p.signal.Update([&] { topics.emplace_back(t); });
        });
    // The result and the count change in one update, so once WaitConnects has returned, inner is
    // set and can be read.
    p.signal.Update([&] {
      inner = s1 && s2 ? OkStatus() : Status(Error(Code::kOperationFailed));
      ++p.connects;
    });
  };
  ScopedClient c = Make(cfg);
  ASSERT_TRUE(p.WaitConnects(1));
  ASSERT_TRUE(inner);
  Client pub = Publisher();
  // "x/y/z" matches both filters and reaches both handlers, while "x/q" matches only "x/#". That
  // makes two messages for the probe and one entry in topics.
  ASSERT_TRUE(pub.Publish("x/y/z", 0, false, "1"));
  ASSERT_TRUE(pub.Publish("x/q", 0, false, "2"));
  ASSERT_TRUE(p.WaitMessages(2));
  ASSERT_TRUE(p.signal.WaitFor([&] { return topics.size() == 1; }));
  EXPECT_EQ(topics[0], "x/y/z");

  // Replacing and removing handlers.
  ASSERT_TRUE(c.Subscribe("x/#", 0, [&](std::string_view) { ++replaced; }));
  ASSERT_TRUE(c.Unsubscribe("x/+/z"));
  // Only the replacement handler may see this message. Together with "x/end" it brings replaced to
  // 2, while the counts of the old handlers stay at 2 and 1.
  ASSERT_TRUE(pub.Publish("x/y/z", 0, false, "3"));
  ASSERT_TRUE(pub.Publish("x/end", 0, false, "4"));
  ASSERT_TRUE(testing::WaitUntil([&] { return replaced == 2; }));
  std::lock_guard lock(p.signal.mu());
  EXPECT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(topics.size(), 1u);
}

TEST_P(ClientTest, OrderedWithinAClientAndParallelAcrossClients) {
  ASSERT_TRUE(broker_->Start());
  // Client a's handler blocks until b has received its message: if both
  // shared one delivery thread, b would never get it.
  Probe a, b;
  Signal gate;
  bool open = false;
  std::atomic<int> in_flight{0}, overlap{0};
  ScopedClient ca = Make(a.Config(*broker_, "a"));
  ScopedClient cb = Make(b.Config(*broker_, "b"));
  ASSERT_TRUE(a.WaitConnects(1));
  ASSERT_TRUE(b.WaitConnects(1));
  ASSERT_TRUE(ca.Subscribe("seq", 0, [&](std::string_view p) {
    // A second call that entered before the first had left would find in_flight already at 1 and
    // be recorded as an overlap.
    if (++in_flight > 1) ++overlap;
    gate.WaitFor([&] { return open; });
    a.signal.Update([&] { a.messages.emplace_back(p); });
    --in_flight;
  }));
  ASSERT_TRUE(cb.Subscribe("other", 0, b.Collect()));
  Client pub = Publisher();
  // The first of these blocks in a's handler, and the others have to wait behind it until the gate
  // opens.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(pub.Publish("seq", 0, false, std::to_string(i)));
  ASSERT_TRUE(pub.Publish("other", 0, false, "b"));
  ASSERT_TRUE(b.WaitMessages(1));
  // Opened only after b has its message, which proves that b's delivery did not depend on a's
  // blocked handler.
  gate.Update([&] { open = true; });
  ASSERT_TRUE(a.WaitMessages(50));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.messages[i], std::to_string(i));
  EXPECT_EQ(overlap, 0);
}

TEST_P(ClientTest, FullDeliveryQueueDropsAndCounts) {
  ASSERT_TRUE(broker_->Start());
  Probe p;
  Signal gate;
  bool entered = false, open = false;
  ScopedClient c =
      Make(p.Config(*broker_), ClientLimits{.max_queued_messages = 5});
  ASSERT_TRUE(p.WaitConnects(1));
  ASSERT_TRUE(c.Subscribe("q", 0, [&](std::string_view m) {
    gate.Update([&] { entered = true; });
    gate.WaitFor([&] { return open; });
    p.signal.Update([&] { p.messages.emplace_back(m); });
  }));
  Client pub = Publisher();
  ASSERT_TRUE(pub.Publish("q", 0, false, "first"));
  // The first message must have left the queue before the burst. If it still waited there, it
  // would hold one of the five places and the numbers below would shift by one.
  ASSERT_TRUE(gate.WaitFor([&] { return entered; }));
  for (int i = 0; i < 49; ++i)
    ASSERT_TRUE(pub.Publish("q", 0, false, std::to_string(i)));
  // Of the 49 messages, 5 find a place and 44 are dropped. With the one held in the handler, 6 are
  // delivered: "first" and then "0" to "4".
  ASSERT_TRUE(testing::WaitUntil([&] { return c.DroppedMessages() == 44; }));
  gate.Update([&] { open = true; });
  ASSERT_TRUE(p.WaitMessages(6));
  // The five queued ones are the oldest after the first.
  EXPECT_EQ(p.messages[5], "4");
  // Once the queue has drained it accepts messages again, and the drop count stays where it was.
  ASSERT_TRUE(pub.Publish("q", 0, false, "later"));
  ASSERT_TRUE(p.WaitMessages(7));
  EXPECT_EQ(c.DroppedMessages(), 44u);
}

TEST_P(ClientTest, CloseFromAHandlerAndClosedClient) {
  ASSERT_TRUE(broker_->Start());
  // Close from a handler does not wait for that handler, which may still run
  // when the test ends: it keeps its probe alive itself.
  auto p = std::make_shared<Probe>();
  ScopedClient c = Make(p->Config(*broker_, "closing"));
  ASSERT_TRUE(p->WaitConnects(1));
  // A copy of the handle refers to the same connection, so closing self also closes c.
  Client self = c;
  ASSERT_TRUE(c.Subscribe("bye", 0, [p, self](std::string_view) mutable {
    // This runs in the client's own handler, so a Close that waited for running handlers would
    // never return and "closed" would not be recorded.
    self.Close();
    p->signal.Update([&] { p->messages.emplace_back("closed"); });
  }));
  Client pub = Publisher();
  ASSERT_TRUE(pub.Publish("bye", 0, false, ""));
  ASSERT_TRUE(p->WaitMessages(1));
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.Publish("bye", 0, false, "").error().code,
            Code::kOperationFailed);
  EXPECT_EQ(c.Subscribe("bye", 0, nullptr).error().code,
            Code::kOperationFailed);
}

TEST_P(ClientTest, AsyncPublishesOverlapKeepTheirOrderAndAreCounted) {
  Probe p;
  ConnectConfig cfg = p.Config(*broker_, "async");
  cfg.ConnectRetry = true;
  ScopedClient c = Make(cfg, ClientLimits{.max_publishes_in_flight = 4});
  // Refused at once while not connected: counted as failed.
  EXPECT_EQ(c.PublishAsync("q", 0, false, "x").error().code,
            Code::kOperationFailed);
  EXPECT_EQ(c.Publishes().failed, 1u);
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(AdvanceUntilConnected(p, 1));
  // The client receives what it publishes itself.
  ASSERT_TRUE(c.Subscribe("q", 0, p.Collect()));
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    // Far more publishes than the 4 places: a call that finds them taken waits for one to come
    // free, so all 300 are accepted.
    ASSERT_TRUE(c.PublishAsync("q", 0, false, std::to_string(i)));
    ASSERT_LE(c.Publishes().in_flight, 4u);
  }
  ASSERT_TRUE(p.WaitMessages(kCount));
  // A message can arrive before its publish is counted as complete, so the counts are read only
  // when nothing is in flight.
  ASSERT_TRUE(testing::WaitUntil([&] { return c.Publishes().in_flight == 0; }));
  const PublishCounts n = c.Publishes();
  // The refused publish from the start is counted only as failed: 300 completed and 1 failed make
  // up the 301 calls so far.
  EXPECT_EQ(n.completed, static_cast<uint64_t>(kCount));
  EXPECT_EQ(n.failed, 1u);
  EXPECT_EQ(c.PublishAsync("a/+", 0, false, "").error().code,
            Code::kInvalidParameter);
  std::lock_guard lock(p.signal.mu());
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(p.messages[i], std::to_string(i));
}

TEST_P(ClientTest, QosOneAndTwoCompleteAndDeliverOnce) {
  ASSERT_TRUE(broker_->Start());
  Probe p;
  ScopedClient c = Make(p.Config(*broker_, "qos"));
  ASSERT_TRUE(p.WaitConnects(1));
  // A broker delivers at the lower of the publish and subscription QoS, so subscribing with 2
  // keeps the QoS of each publish below.
  ASSERT_TRUE(c.Subscribe("q/#", 2, p.Collect()));
  ASSERT_TRUE(c.Publish("q/1", 1, false, "one"));
  ASSERT_TRUE(c.Publish("q/2", 2, false, "two"));
  ASSERT_TRUE(c.PublishAsync("q/1", 1, false, "three"));
  ASSERT_TRUE(c.PublishAsync("q/2", 2, false, "four"));
  ASSERT_TRUE(p.WaitMessages(4));
  ASSERT_TRUE(testing::WaitUntil([&] { return c.Publishes().in_flight == 0; }));
  // Four messages were published, but only the two sent with PublishAsync enter these counts.
  EXPECT_EQ(c.Publishes().completed, 2u);
  // Nothing is delivered twice.
  ASSERT_TRUE(c.Publish("q/end", 0, false, "end"));
  ASSERT_TRUE(p.WaitMessages(5));
  std::lock_guard lock(p.signal.mu());
  EXPECT_EQ(p.messages,
            (std::vector<std::string>{"one", "two", "three", "four", "end"}));
}

TEST_P(ClientTest, BadArguments) {
  ASSERT_TRUE(broker_->Start());
  Probe p;
  ScopedClient c = Make(p.Config(*broker_));
  ASSERT_TRUE(p.WaitConnects(1));
  // The calls run while the table is being built, on a connected client, so a missing connection
  // cannot be the cause of the errors.
  const struct {
    const char* name;
    Status status;
  } cases[] = {
      {"filter with + inside a level", c.Subscribe("a+/b", 0, nullptr)},
      {"empty filter", c.Unsubscribe("")},
      {"topic with wildcard", c.Publish("a/#", 0, false, "")},
      {"empty topic", c.Publish("", 0, false, "")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.status);
    EXPECT_EQ(k.status.error().code, Code::kInvalidParameter);
  }
  // Succeeds although "+" is not a whole level here, so a caller cannot learn of a malformed
  // filter from this status.
  EXPECT_TRUE(c.GroupSubscribe("a+", 0, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Brokers, ClientTest,
                         ::testing::Values("mosquitto", "own"));

TEST(EmptyClientTest, EveryOperationSucceedsAndDoesNothing) {
  Client c;
  EXPECT_FALSE(c);
  EXPECT_TRUE(c.Subscribe("a", 0, nullptr));
  EXPECT_TRUE(c.GroupSubscribe("a", 0, nullptr));
  EXPECT_TRUE(c.Unsubscribe("a"));
  EXPECT_TRUE(c.Publish("a", 0, false, "x"));
  EXPECT_TRUE(c.PublishAsync("a", 0, false, "x"));
  // The PublishAsync above reported success, yet an empty client counts nothing.
  EXPECT_EQ(c.Publishes().completed, 0u);
  c.Close();
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.DroppedMessages(), 0u);
}

TEST(ClientSessionTest, ClientIdKeepsTheSessionAndNoIdIsClean) {
  // Only the project's own broker is used, since the test looks at its sessions and filters
  // through own_broker.
  auto broker = testing::MakeBroker("own");
  ASSERT_TRUE(broker->Start());
  Broker* b = broker->own_broker();
  Probe p, q;
  ScopedClient with_id = NewClientV3(p.Config(*broker, "kept"));
  ASSERT_TRUE(p.WaitConnects(1));
  const std::vector<std::string> before = b->ConnectedClientIds();
  ScopedClient without = NewClientV3(q.Config(*broker));
  ASSERT_TRUE(q.WaitConnects(1));
  std::string assigned;
  // The client without an id is known to the broker by some other name; with two clients
  // connected, it is the one that is not "kept".
  for (const auto& id : b->ConnectedClientIds()) {
    if (id != "kept") assigned = id;
  }
  ASSERT_FALSE(assigned.empty());
  ASSERT_TRUE(with_id.Subscribe("s", 0, nullptr));
  with_id.Close();
  without.Close();
  // The broker handles the disconnects in its own time, so its sessions are checked only after
  // both clients are gone from its list.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return b->ConnectedClientIds().empty(); }));
  EXPECT_TRUE(b->HasSession("kept"));
  EXPECT_EQ(b->Filters("kept"), std::vector<std::string>{"s"});
  EXPECT_FALSE(b->HasSession(assigned));
  EXPECT_EQ(before, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vek::mqtt
