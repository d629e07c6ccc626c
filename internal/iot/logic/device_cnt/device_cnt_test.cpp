/*
 * Checks the counter service against an in-memory store on a fake clock, so expiry is tested
 * without waiting. The fixture's helpers report a failed call and return the plain count. As seeds
 * are random, the tests compare later counts with the first one returned, or write the stored
 * value themselves. The last test needs no store: it checks how a count of any sign maps to the
 * range 1 to 255.
 */
#include "internal/iot/logic/device_cnt/device_cnt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/cache/adapter_memory.h"
#include "internal/service/services.h"

namespace vek::iot {
namespace {

class DeviceCntTest : public ::testing::Test {
 protected:
  DeviceCntTest()
      : mem_(cache::AdapterMemory::Create(clock_, false)),
        cnt_(cache::Cache(mem_)) {}

  int64_t Incr(const std::string& key) {
    auto r = cnt_.Incr(ctx_, {key});
    EXPECT_TRUE(r) << r.error().ToString();
    // After a reported failure the test goes on with 0, instead of reading a result that holds no
    // value.
    return r ? r->cnt : 0;
  }
  int64_t IncrBy(const std::string& key, int64_t n) {
    auto r = cnt_.IncrBy(ctx_, {key, n});
    EXPECT_TRUE(r) << r.error().ToString();
    return r ? r->cnt : 0;
  }

  // Declaration order matters: members are initialised from top to bottom, mem_ is built on
  // clock_, and cnt_ on mem_.
  FakeClock clock_;
  Context ctx_;
  std::shared_ptr<cache::AdapterMemory> mem_;
  sDeviceCnt cnt_;
};

TEST_F(DeviceCntTest, IncrOnANewKeyCountsOnFromARandomSeed) {
  const int64_t first = Incr("a1b2c3d4e5f6");
  EXPECT_EQ(Incr("a1b2c3d4e5f6"), first + 1);
  // The seed (first - 1) is a non-negative 63-bit integer and is stored
  // under the counter key, so the count is readable there.
  EXPECT_GE(first - 1, 0);
  // The result has two levels: the outer one says whether the store answered, the inner one
  // whether the key exists.
  auto stored = mem_->Get(ctx_, "iot_device_cnt_a1b2c3d4e5f6");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Int64(), first + 1);
  // Counters never expire.
  clock_.Advance(std::chrono::hours(24 * 365));
  // The sweep gives an expired entry the chance to go. Had the counter been dropped, the next call
  // would draw a new seed instead of returning first + 2.
  mem_->SweepOnce();
  EXPECT_EQ(Incr("a1b2c3d4e5f6"), first + 2);
}

// With a step of 1 the first count is seed + 1, so first - 1 is the seed itself. The steps then
// add up: 1 by Incr and 5 by IncrBy give first + 6, and the last Incr gives first + 7 because the
// calls on key "0" did not touch this counter.
TEST_F(DeviceCntTest, IncrBySeedsAn32BitValueAndSharesTheCounterWithIncr) {
  const int64_t first = IncrBy("2-0", 1);
  EXPECT_GE(first - 1, 0);
  EXPECT_LE(first - 1, int64_t{std::numeric_limits<uint32_t>::max()});
  EXPECT_EQ(Incr("2-0"), first + 1);
  EXPECT_EQ(IncrBy("2-0", 5), first + 6);
  // Other keys have counters of their own.
  const int64_t other = IncrBy("0", 1);
  EXPECT_EQ(IncrBy("0", 1), other + 1);
  EXPECT_EQ(Incr("2-0"), first + 7);
}

// Zero duration stores the value without expiry. Counting from 253 across 255 to 256 shows that
// the stored count does not wrap where the wire value does.
TEST_F(DeviceCntTest, ExistingCounterKeepsItsValue) {
  ASSERT_TRUE(mem_->Set(ctx_, "iot_device_cnt_k", Var(int64_t{253}),
                        cache::Duration::zero()));
  EXPECT_EQ(IncrBy("k", 1), 254);
  EXPECT_EQ(Incr("k"), 255);
  EXPECT_EQ(IncrBy("k", 1), 256);
}

TEST_F(DeviceCntTest, RegistrationFillsTheServiceSlot) {
  service::ScopedOverride<IDeviceCnt> restore(nullptr);
  auto registered = RegisterDeviceCnt(cache::Cache(mem_));
  EXPECT_EQ(&service::DeviceCnt(), registered.get());
  const int64_t first = IncrBy("k", 1);
  auto r = service::DeviceCnt().IncrBy(ctx_, {"k", 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cnt, first + 1);  // the same store
}

// The table follows count % 255 + 1: 254 gives 255, and 255 gives 0 + 1 = 1, so 0 is skipped. The
// largest count maps to 128, so the smallest negative one, which follows it on overflow, must map
// to 128 % 255 + 1 = 129.
TEST(WireCounterTest, RunsFrom1To255AndNeverLeavesThatRange) {
  const struct {
    int64_t count;
    int wire;
  } cases[] = {
      {0, 1},
      {1, 2},
      {253, 254},
      {254, 255},
      {255, 1},
      {256, 2},
      {std::numeric_limits<int64_t>::max(), 128},  // (2^63 - 1) % 255 = 127
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(WireCounter(c.count), c.wire);
  }
  // A counter that wrapped past the signed limit reads negative.
  for (int64_t count : {int64_t{-1}, int64_t{-255}, int64_t{-256},
                        std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(count);
    const int wire = WireCounter(count);
    EXPECT_GE(wire, 1);
    EXPECT_LE(wire, 255);
  }
  // The sequence keeps counting across the wrap.
  EXPECT_EQ(WireCounter(std::numeric_limits<int64_t>::min()),
            WireCounter(std::numeric_limits<int64_t>::max()) % 255 + 1);
}

}  // namespace
}  // namespace vek::iot
