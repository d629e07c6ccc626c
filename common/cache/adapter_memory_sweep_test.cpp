#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

using std::chrono::seconds;

class MemoryStoreSweepTest : public ::testing::Test {
 protected:
  FakeClock clock_{1'700'000'000'500};
  std::shared_ptr<AdapterMemory> store_ = AdapterMemory::Create(clock_, false);
  Context ctx_;

  bool Deleted(const std::string& k) {
    return store_->GetExpire(ctx_, k)->count() == -1;
  }
};

// Enough keys to spread over every event shard: each key's last event must
// decide its filing, whichever shard it sits in.
TEST_F(MemoryStoreSweepTest, EachKeysLastEventDecidesItsFiling) {
  constexpr int kKeys = 1000;
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = "k" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(store_->Set(ctx_, k, i, seconds(1)));
      ASSERT_EQ(store_->UpdateExpire(ctx_, k, seconds(100))->count(),
                1'000'000'000);
    } else {
      ASSERT_TRUE(store_->Set(ctx_, k, i, seconds(100)));
      ASSERT_TRUE(store_->Set(ctx_, k, i, -seconds(1)));
    }
  }
  clock_.Advance(seconds(3));
  store_->SweepOnce();
  // Only the keys whose last expiry lies ahead are filed; the others are gone.
  EXPECT_EQ(store_->FiledKeys(), static_cast<size_t>(kKeys / 2));
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = "k" + std::to_string(i);
    SCOPED_TRACE(k);
    if (i % 2 == 0) {
      EXPECT_TRUE(*store_->Contains(ctx_, k));
    } else {
      EXPECT_TRUE(Deleted(k));
    }
  }
}

// A burst followed by quiet seconds: events written into the queue's reused
// room are filed and swept like any others.
TEST_F(MemoryStoreSweepTest, EventsAfterABurstAreStillSwept) {
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(store_->Set(ctx_, "b" + std::to_string(i), i, seconds(1)));
  store_->SweepOnce();
  EXPECT_EQ(store_->FiledKeys(), 5000u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string k = "q" + std::to_string(round);
    ASSERT_TRUE(store_->Set(ctx_, k, round, seconds(1)));
    clock_.Advance(seconds(3));
    store_->SweepOnce();
    EXPECT_FALSE(*store_->Contains(ctx_, k));
    clock_.Advance(seconds(3));
    store_->SweepOnce();
    EXPECT_TRUE(Deleted(k));
  }
  EXPECT_EQ(store_->FiledKeys(), 0u);
  EXPECT_EQ(*store_->Size(ctx_), 0);
  EXPECT_TRUE(Deleted("b0"));
  EXPECT_TRUE(Deleted("b4999"));
}

}  // namespace
}  // namespace vek::cache
