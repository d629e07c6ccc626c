// The broker's receive limits against peers that declare more than they
// send: packet size caps checked on the fixed header, receive buffers that
// grow only with what arrives, and the receive budget shared by all
// connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/broker/test_peers.h"

namespace vek::mqtt {
namespace {

using testing::RawClient;
using testing::WaitUntil;

std::string Id(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", stem, getpid(), ++n);
}

// Fixed header of a packet of type `first` declaring `length` body bytes.
std::string Header(uint8_t first, uint32_t length) {
  std::string out = testing::Packet(first, "");
  out.pop_back();  // the empty body's length byte
  do {
    uint8_t b = length % 128;
    length /= 128;
    if (length > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (length > 0);
  return out;
}

class BrokerLimitsTest : public ::testing::Test {
 protected:
  void Start(BrokerLimits limits = {}) {
    broker_ = std::make_unique<Broker>("127.0.0.1", 0, limits);
    ASSERT_TRUE(broker_->Start());
  }

  std::unique_ptr<RawClient> Connected() {
    auto c = std::make_unique<RawClient>(broker_->port());
    EXPECT_EQ(c->Connect(Id("c")).size(), 4u);
    return c;
  }

  // A subscriber on a fresh topic; returns the topic.
  std::string Subscribe(RawClient& sub) {
    std::string topic = Id("t");
    sub.Send(testing::SubscribePacket(1, topic));
    EXPECT_TRUE(sub.ReadPacket());
    return topic;
  }

  // A publish from `pub` reaches `sub` on `topic`.
  void ExpectRoundTrip(RawClient& pub, RawClient& sub,
                       const std::string& topic) {
    pub.Send(testing::PublishPacket(topic, "ping"));
    EXPECT_EQ(sub.ReadPacket().value_or(""),
              testing::PublishPacket(topic, "ping"));
  }

  std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerLimitsTest, OversizedPacketsCloseOnTheirFixedHeader) {
  BrokerLimits limits;
  limits.max_packet_size = 100'000;
  Start(limits);
  const struct {
    const char* name;
    bool connect_first;
    std::string bytes;
  } cases[] = {
      {"CONNECT declaring the largest length", false,
       Header(0x10, 268'435'455)},
      {"CONNECT one past 64 KiB", false, Header(0x10, kMaxConnectSize + 1)},
      {"first packet a PUBLISH", false, Header(0x30, 10)},
      {"PUBLISH one past the limit", true, Header(0x30, 100'001)},
      {"PUBLISH declaring the largest length", true, Header(0x32, 268'435'455)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> client =
        c.connect_first ? Connected()
                        : std::make_unique<RawClient>(broker_->port());
    const uint64_t errors = broker_->Stats().protocol_errors;
    client->Send(c.bytes);  // the header only: the broker must not wait
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(broker_->Stats().protocol_errors, errors + 1);
  }
  // A publish of exactly the limit still goes through.
  auto sub = Connected();
  auto pub = Connected();
  const std::string topic = Subscribe(*sub);
  const std::string payload(100'000 - 2 - topic.size(), 'p');
  pub->Send(testing::PublishPacket(topic, payload));
  EXPECT_EQ(sub->ReadPacket().value_or(""),
            testing::PublishPacket(topic, payload));
}

TEST_F(BrokerLimitsTest, BuffersGrowWithWhatArrivesNotWhatIsDeclared) {
  Start();
  auto sub = Connected();
  auto pub = Connected();
  const std::string topic = Subscribe(*sub);

  // Ten peers declaring 256 MB CONNECTs are gone at once.
  for (int i = 0; i < 10; ++i) {
    RawClient greedy(broker_->port());
    greedy.Send(std::string("\x10\xff\xff\xff\x7f", 5));
    EXPECT_TRUE(greedy.WaitClosed());
  }
  // Ten connected peers declaring 1 MiB messages send 100 KB of each.
  const size_t kSent = 100'000;
  const std::string big = testing::PublishPacket(
      topic, std::string((1u << 20) - 2 - topic.size(), 'b'));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(Connected());
    slow.back()->Send(big.substr(0, kSent));
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return broker_->Stats().receive_buffered >= 10 * kSent; }));
  // At most twice what arrived, plus the small buffers of the other peers.
  EXPECT_LT(broker_->Stats().receive_buffered, 10 * 2 * kSent + 12 * 16384);
  ExpectRoundTrip(*pub, *sub, topic);

  // The rest of one message arrives: it is delivered whole, and its buffer
  // shrinks back once empty.
  const size_t before = broker_->Stats().receive_buffered;
  slow[0]->Send(big.substr(kSent));
  EXPECT_EQ(sub->ReadPacket().value_or(""), big);
  EXPECT_TRUE(
      WaitUntil([&] { return broker_->Stats().receive_buffered < before; }));
  ExpectRoundTrip(*pub, *sub, topic);
}

TEST_F(BrokerLimitsTest, ReceiveBudgetClosesTheConnectionThatWouldExceedIt) {
  BrokerLimits limits;
  limits.max_receive_bytes = 1u << 20;
  Start(limits);
  auto sub = Connected();
  const std::string topic = Subscribe(*sub);
  const std::string big =
      testing::PublishPacket(topic, std::string(900'000, 'b'));
  // The first peer's buffer grows to 512 KiB; the second would take the sum
  // past 1 MiB.
  auto first = Connected();
  first->Send(big.substr(0, 300'000));
  ASSERT_TRUE(WaitUntil(
      [&] { return broker_->Stats().receive_buffered >= 512 * 1024; }));
  auto second = Connected();
  second->Send(big.substr(0, 300'000));
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(broker_->Stats().receive_budget_closed, 1u);

  // The first one finishes within the budget that remains.
  first->Send(big.substr(300'000));
  EXPECT_EQ(sub->ReadPacket().value_or(""), big);
  EXPECT_EQ(broker_->Stats().receive_budget_closed, 1u);
  // New peers are still served.
  auto pub = Connected();
  ExpectRoundTrip(*pub, *sub, topic);
}

TEST_F(BrokerLimitsTest, SubscriberOverTheHardCapIsClosedOthersKeepReceiving) {
  BrokerLimits limits;
  limits.high_water_bytes = 64 * 1024;
  limits.low_water_bytes = 16 * 1024;
  limits.max_queued_bytes = 1u << 20;
  Start(limits);
  auto slow = Connected();  // never reads after its SUBACK
  const std::string topic = Subscribe(*slow);
  auto good = Connected();
  good->Send(testing::SubscribePacket(1, topic));
  ASSERT_TRUE(good->ReadPacket());
  // Every publisher adds one message to the slow queue and is then held
  // back; once the socket buffers are full, the fourth message queued
  // would pass the cap.
  const std::string msg =
      testing::PublishPacket(topic, std::string(300'000, 'm'));
  std::vector<std::unique_ptr<RawClient>> pubs;
  for (int i = 0; i < 200 && broker_->Stats().slow_closed == 0; ++i) {
    pubs.push_back(Connected());
    pubs.back()->Send(msg);
    ASSERT_EQ(good->ReadPacket().value_or(""), msg) << "message " << i;
  }
  ASSERT_EQ(broker_->Stats().slow_closed, 1u);
  EXPECT_TRUE(slow->WaitClosed());
  EXPECT_GT(broker_->Stats().messages_dropped, 0u);
  // The held-back publishers are read again and the others still receive.
  ExpectRoundTrip(*pubs.front(), *good, topic);
  ExpectRoundTrip(*pubs.back(), *good, topic);
  EXPECT_TRUE(WaitUntil([&] { return broker_->Stats().reads_paused == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return broker_->Stats().queued_bytes == 0; }));
}

TEST(BrokerLimitsStartTest, OutOfRangeLimitsAreRefused) {
  constexpr size_t k1M = 1u << 20;
  const struct {
    const char* name;
    uint32_t max_packet_size;
    size_t max_receive_bytes;
    size_t low_water, high_water, max_queued;
    bool ok;
  } cases[] = {
      {"zero packet size", 0, 1, k1M / 4, k1M, 16 * k1M, false},
      {"packet size past MQTT", kMaxPacketSizeLimit + 1, k1M, k1M / 4, k1M,
       16 * k1M, false},
      {"largest packet size", kMaxPacketSizeLimit, k1M, k1M / 4, k1M, 16 * k1M,
       true},
      {"zero receive budget", 1, 0, k1M / 4, k1M, 16 * k1M, false},
      {"low water at high water", 1, k1M, k1M, k1M, 16 * k1M, false},
      {"high water above the cap", 1, k1M, k1M / 4, k1M, k1M - 1, false},
      {"high water at the cap", 1, k1M, 0, k1M, k1M, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerLimits limits;
    limits.max_packet_size = c.max_packet_size;
    limits.max_receive_bytes = c.max_receive_bytes;
    limits.low_water_bytes = c.low_water;
    limits.high_water_bytes = c.high_water;
    limits.max_queued_bytes = c.max_queued;
    Broker b("127.0.0.1", 0, limits);
    Status s = b.Start();
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().code, Code::kInvalidConfiguration);
    }
  }
}

}  // namespace
}  // namespace vek::mqtt
