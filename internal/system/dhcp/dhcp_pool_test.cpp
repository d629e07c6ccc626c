/*
 * Checks how the pool refuses a range, chooses an address, renews and expires. The clock moves
 * only when a test advances it, and a fixed start index replaces the random one where the choice
 * matters. Steps within a test build on one another, since each lease changes what the next call
 * finds free.
 */
#include "internal/system/dhcp/dhcp_pool.h"

#include <gtest/gtest.h>

namespace vek::dhcp {
namespace {
using std::chrono::hours;
using std::chrono::seconds;

uint32_t Ip(const char* s) { return *ParseIp(s); }

TEST(DhcpPoolTest, ConstructionErrors) {
  FakeClock clock;
  auto zero = Pool::New(hours(1), 0, Ip("10.0.0.9"), clock);
  EXPECT_EQ(zero.error().message,
            "start ip or end ip is wrong/nil, please check your config, note "
            "only ipv4 is supported");
  auto order = Pool::New(hours(1), Ip("10.0.0.9"), Ip("10.0.0.2"), clock);
  EXPECT_EQ(order.error().message, "start ip larger than end ip");
}

TEST(DhcpPoolTest, LeaseRules) {
  FakeClock clock;
  auto pool = *Pool::New(hours(1), Ip("10.0.0.2"), Ip("10.0.0.5"), clock,
                         {Ip("10.0.0.4")});
  pool->SetRandom([](uint64_t) { return 1; });
  const Mac a{1}, b{2}, c{3}, d{4};
  EXPECT_EQ(*pool->LeaseIP(a, Ip("10.0.0.5")),
            Ip("10.0.0.5"));  // requested and free
  EXPECT_EQ(*pool->LeaseIP(a, Ip("10.0.0.2")),
            Ip("10.0.0.5"));  // own lease wins over request
  EXPECT_EQ(*pool->LeaseIP(b, Ip("10.0.0.5")),
            Ip("10.0.0.3"));  // taken: from random index 1
  // Index 1 (.3) is taken, .4 is the server's own, .5 taken: wraps to .2.
  EXPECT_EQ(*pool->LeaseIP(c, 0), Ip("10.0.0.2"));
  // .2, .3 and .5 are leased and .4 is reserved, so both scans find nothing for d.
  auto full = pool->LeaseIP(d, 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "no more ip can be leased");
  pool->ReleaseIP(b);
  // Start index 1 is .3, which b has just given back.
  EXPECT_EQ(*pool->LeaseIP(d, 0), Ip("10.0.0.3"));
  EXPECT_FALSE(pool->Holder(Ip("10.0.0.4")));
}

TEST(DhcpPoolTest, ExpiryAndRenewal) {
  FakeClock clock;
  auto pool = *Pool::New(hours(1), Ip("10.0.0.2"), Ip("10.0.0.9"), clock);
  const Mac a{1}, b{2};
  uint32_t ip_a = *pool->LeaseIP(a, 0);
  uint32_t ip_b = *pool->LeaseIP(b, 0);
  clock.Advance(std::chrono::minutes(50));
  EXPECT_EQ(*pool->LeaseIP(a, 0), ip_a);  // renewed for another hour
  // The clock now stands at 1 h 1 s: b's lease ended at 1 h, while a's, renewed at 50 min, runs
  // until 1 h 50 min.
  clock.Advance(std::chrono::minutes(10) + seconds(1));
  pool->Expire();
  EXPECT_EQ(pool->Holder(ip_a), a);
  EXPECT_FALSE(pool->Holder(ip_b));
  EXPECT_EQ(pool->LeaseCount(), 1u);
}

TEST(DhcpPoolTest, LargeNetworkStaysSparse) {
  FakeClock clock;
  auto pool = *Pool::New(hours(1), Ip("10.0.0.2"), Ip("10.255.255.254"), clock);
  // Both ends count: 16777214 - 2 + 1.
  EXPECT_EQ(pool->size(), 16777213u);
  for (uint8_t i = 1; i <= 100; ++i) ASSERT_TRUE(pool->LeaseIP(Mac{i}, 0));
  EXPECT_EQ(pool->LeaseCount(), 100u);
}

}  // namespace
}  // namespace vek::dhcp
