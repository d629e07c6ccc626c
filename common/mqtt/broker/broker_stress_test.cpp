#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/broker/test_peers.h"

namespace vek::mqtt {
namespace {

using testing::RawClient;

// Invariant: with many publishers on their own threads, the subscriber gets
// every message exactly once and, per publisher, in the order sent, while
// other threads query the broker and clients connect and leave.
TEST(BrokerStressTest, ManyPublishersInOrderPerPublisher) {
  Broker broker("127.0.0.1", 0);
  ASSERT_TRUE(broker.Start());
  RawClient sub(broker.port());
  ASSERT_EQ(sub.Connect("stress-sub").size(), 4u);
  sub.Send(testing::SubscribePacket(1, "stress/#"));
  ASSERT_TRUE(sub.ReadPacket());

  constexpr int kPublishers = 8;
  constexpr int kMessages = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      RawClient pub(broker.port());
      if (pub.Connect(fmt::format("stress-pub-{}", p)).size() != 4) return;
      for (int i = 0; i < kMessages; ++i) {
        pub.Send(testing::PublishPacket(fmt::format("stress/{}", p),
                                        std::to_string(i)));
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
  while (received < kPublishers * kMessages) {
    auto pkt = sub.ReadPacket(std::chrono::seconds(20));
    ASSERT_TRUE(pkt) << "after " << received << " messages";
    ASSERT_EQ(static_cast<uint8_t>((*pkt)[0]), 0x30);
    size_t pos = 1;
    while (static_cast<uint8_t>((*pkt)[pos]) & 0x80) ++pos;
    ++pos;
    const size_t tlen = static_cast<uint8_t>((*pkt)[pos]) << 8 |
                        static_cast<uint8_t>((*pkt)[pos + 1]);
    const std::string topic = pkt->substr(pos + 2, tlen);
    const std::string payload = pkt->substr(pos + 2 + tlen);
    EXPECT_EQ(payload, std::to_string(next[topic]++)) << topic;
    ++received;
  }
  for (auto& t : threads) t.join();
  churn.join();
  EXPECT_EQ(next.size(), static_cast<size_t>(kPublishers));
  EXPECT_EQ(broker.Stats().messages_dropped, 0u);
  broker.Stop();
}

}  // namespace
}  // namespace vek::mqtt
