#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/broker/test_peers.h"

namespace vek::mqtt {
namespace {

using testing::RawClient;
using testing::WaitUntil;

struct Delivery {
  std::string topic;
  std::string payload;
};

// Topic and payload of a QoS 0 PUBLISH as the broker delivers it.
Delivery Split(const std::string& pkt) {
  EXPECT_EQ(static_cast<uint8_t>(pkt[0]), 0x30);
  size_t pos = 1;
  while (static_cast<uint8_t>(pkt[pos]) & 0x80) ++pos;
  ++pos;
  const size_t tlen =
      static_cast<uint8_t>(pkt[pos]) << 8 | static_cast<uint8_t>(pkt[pos + 1]);
  return {pkt.substr(pos + 2, tlen), pkt.substr(pos + 2 + tlen)};
}

// Small water marks so that back-pressure sets in quickly; the fake clock
// never reaches the stall grace unless a test advances it.
BrokerLimits SmallQueues() {
  BrokerLimits limits;
  limits.high_water_bytes = 64 * 1024;
  limits.low_water_bytes = 16 * 1024;
  limits.max_queued_bytes = 4u << 20;
  return limits;
}

// `publishers` threads each send `messages` numbered payloads (padded to
// `payload_size`) on a topic of their own; the subscriber must get every
// one exactly once and, per publisher, in the order sent, while other
// threads query the broker and clients connect and leave.
void FanIn(Broker& broker, int publishers, int messages, size_t payload_size) {
  RawClient sub(broker.port());
  ASSERT_EQ(sub.Connect("stress-sub").size(), 4u);
  sub.Send(testing::SubscribePacket(1, "stress/#"));
  ASSERT_TRUE(sub.ReadPacket());

  std::vector<std::thread> threads;
  for (int p = 0; p < publishers; ++p) {
    threads.emplace_back([&, p] {
      RawClient pub(broker.port());
      if (pub.Connect(fmt::format("stress-pub-{}", p)).size() != 4) return;
      std::string batch;
      for (int i = 0; i < messages; ++i) {
        std::string payload = std::to_string(i);
        payload.resize(std::max(payload.size(), payload_size), '.');
        batch += testing::PublishPacket(fmt::format("stress/{}", p), payload);
        if (batch.size() > 16 * 1024 || i + 1 == messages) {
          pub.Send(batch);
          batch.clear();
        }
      }
      pub.Send(std::string("\xE0\x00", 2));
    });
  }
  std::thread churn([&] {
    for (int i = 0; i < 20; ++i) {
      RawClient c(broker.port());
      (void)c.Connect(fmt::format("churn-{}", i));
      (void)broker.ConnectedClientIds();
      (void)broker.Stats();
    }
  });

  std::map<std::string, int> next;
  int received = 0;
  while (received < publishers * messages) {
    auto pkt = sub.ReadPacket(std::chrono::seconds(30));
    ASSERT_TRUE(pkt) << "after " << received << " messages";
    const Delivery d = Split(*pkt);
    const int n = next[d.topic]++;
    ASSERT_EQ(d.payload.substr(0, d.payload.find('.')), std::to_string(n))
        << d.topic;
    ++received;
  }
  for (auto& t : threads) t.join();
  churn.join();
  EXPECT_EQ(next.size(), static_cast<size_t>(publishers));
  EXPECT_EQ(broker.Stats().messages_dropped, 0u);
}

TEST(BrokerStressTest, ManyPublishersInOrderPerPublisher) {
  Broker broker("127.0.0.1", 0);
  ASSERT_TRUE(broker.Start());
  FanIn(broker, 8, 500, 0);
  broker.Stop();
}

// A hundred publishers flooding one subscriber far beyond its queue: they
// are held back instead of their messages being dropped.
TEST(BrokerStressTest, HundredPublishersFloodingOneLoseNothing) {
  FakeClock clock;
  Broker broker("127.0.0.1", 0, SmallQueues(), clock);
  ASSERT_TRUE(broker.Start());
  FanIn(broker, 100, 200, 1000);
  EXPECT_EQ(broker.Stats().slow_closed, 0u);
  broker.Stop();
}

// A flood from one publisher to one subscriber that stops reading.
class BackPressureTest : public ::testing::Test {
 protected:
  static constexpr int kMessages = 10'000;  // 40 MB: beyond socket buffers

  void SetUp() override {
    broker_ = std::make_unique<Broker>("127.0.0.1", 0, SmallQueues(), clock_);
    ASSERT_TRUE(broker_->Start());
    sub_ = std::make_unique<RawClient>(broker_->port());
    ASSERT_EQ(sub_->Connect("bp-sub").size(), 4u);
    sub_->Send(testing::SubscribePacket(1, "bp/#"));
    ASSERT_TRUE(sub_->ReadPacket());
    pub_ = std::make_unique<RawClient>(broker_->port());
    ASSERT_EQ(pub_->Connect("bp-pub").size(), 4u);
    std::string flood;
    for (int i = 0; i < kMessages; ++i) {
      std::string payload = std::to_string(i);
      payload.resize(4000, '.');
      flood += testing::PublishPacket("bp/x", payload);
    }
    // Blocks for as long as the broker does not read the publisher.
    writer_ = std::thread([this, flood = std::move(flood)] {
      pub_->Send(flood);
      written_ = true;
    });
  }

  void TearDown() override {
    broker_->Stop();  // unblocks the writer if still held back
    if (writer_.joinable()) writer_.join();
  }

  // Reads `count` deliveries numbered from `first` on; false on a gap.
  bool ReadInOrder(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      auto pkt = sub_->ReadPacket(std::chrono::seconds(30));
      if (!pkt) return false;
      const Delivery d = Split(*pkt);
      if (d.payload.substr(0, d.payload.find('.')) != std::to_string(i)) {
        ADD_FAILURE() << "expected message " << i;
        return false;
      }
    }
    return true;
  }

  FakeClock clock_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<RawClient> sub_, pub_;
  std::thread writer_;
  std::atomic<bool> written_{false};
};

TEST_F(BackPressureTest, StalledSubscriberStopsItsPublisherUntilItReads) {
  ASSERT_TRUE(WaitUntil([&] { return broker_->Stats().reads_paused == 1; }));
  const BrokerStats held = broker_->Stats();
  // The publisher's write is stuck in its socket, and the broker holds no
  // more than the high-water mark and one message for the subscriber.
  EXPECT_FALSE(written_);
  EXPECT_LT(held.messages_routed, static_cast<uint64_t>(kMessages));
  EXPECT_LE(held.queued_bytes, 64u * 1024 + 4100);

  // Reading again lets everything through, in order, and nothing is lost.
  EXPECT_TRUE(ReadInOrder(0, kMessages));
  EXPECT_TRUE(WaitUntil([&] { return written_.load(); }));
  const BrokerStats end = broker_->Stats();
  EXPECT_EQ(end.messages_dropped, 0u);
  EXPECT_EQ(end.slow_closed, 0u);
  EXPECT_EQ(end.reads_paused, 0u);
}

TEST_F(BackPressureTest, SubscriberStalledPastTheGraceIsDisconnected) {
  ASSERT_TRUE(WaitUntil([&] { return broker_->Stats().reads_paused == 1; }));
  clock_.Advance(SmallQueues().stall_grace - std::chrono::milliseconds(1));
  EXPECT_EQ(broker_->Stats().slow_closed, 0u);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return broker_->Stats().slow_closed == 1; }));
  EXPECT_GT(broker_->Stats().messages_dropped, 0u);
  // The publisher is read again: its flood is taken in (and routed to no
  // one) and a new subscriber gets what it sends next.
  EXPECT_TRUE(WaitUntil([&] {
    return broker_->Stats().messages_routed == static_cast<uint64_t>(kMessages);
  }));
  RawClient late(broker_->port());
  ASSERT_EQ(late.Connect("bp-late").size(), 4u);
  late.Send(testing::SubscribePacket(1, "bp/#"));
  ASSERT_TRUE(late.ReadPacket());
  writer_.join();
  pub_->Send(testing::PublishPacket("bp/x", "after"));
  EXPECT_EQ(late.ReadPacket().value_or(""),
            testing::PublishPacket("bp/x", "after"));
  EXPECT_EQ(broker_->Stats().reads_paused, 0u);
}

}  // namespace
}  // namespace vek::mqtt
