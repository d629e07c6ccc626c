/*
 * Checks the request-id service on an in-memory store with a fake clock, which the tests move to
 * cross a timeout. The helpers unwrap results and report errors, while the entry count shows what
 * a load left behind. Some tests read the raw keys as well, so a change of key format fails here.
 */
#include "internal/iot/logic/device_reqId/device_req_id.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/cache/adapter_memory.h"
#include "internal/service/services.h"

namespace vek::iot {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DeviceReqIdTest : public ::testing::Test {
 protected:
  DeviceReqIdTest()
      : mem_(cache::AdapterMemory::Create(clock_, false)),
        ids_(cache::Cache(mem_)) {}

  bool Repeat(const std::string& id, const std::string& msg_id,
              int64_t timeout) {
    auto r = ids_.Repeat(ctx_, {id, msg_id, timeout});
    EXPECT_TRUE(r) << r.error().ToString();
    return r && r->repeated;
  }
  std::string LoadLong(const std::string& uid, const std::string& short_id) {
    auto r = ids_.LoadReqIdAndDel(ctx_, {uid, short_id});
    EXPECT_TRUE(r) << r.error().ToString();
    // The marker text keeps a failed call apart from the empty string, which means that no pair
    // was found.
    return r ? r->req_id : "<error>";
  }
  std::string LoadShort(const std::string& uid, const std::string& long_id) {
    auto r = ids_.LoadShortReqIdAndDel(ctx_, {uid, long_id});
    EXPECT_TRUE(r) << r.error().ToString();
    return r ? r->short_req_id : "<error>";
  }
  // Counts the entries of the whole store, so leftovers under an unexpected key show up too.
  int64_t Keys() { return *mem_->Size(ctx_); }

  FakeClock clock_;
  Context ctx_;
  std::shared_ptr<cache::AdapterMemory> mem_;
  sDeviceReqId ids_;
};

// The marks are set at 0 s with a window of 3 s. At 2.9 s the message is a repeat; at 3.1 s it is
// new again, whereas a window renewed by the repeat would have lasted until 5.9 s. That call sets
// a fresh mark, so the last one is a repeat.
TEST_F(DeviceReqIdTest, RepeatIsTrueOnlyWithinTheWindow) {
  EXPECT_FALSE(Repeat("a1b2c3d4e5f6", "17", 3));
  clock_.Advance(milliseconds(2900));
  EXPECT_TRUE(Repeat("a1b2c3d4e5f6", "17", 3));
  // Another counter or another device is another message.
  EXPECT_FALSE(Repeat("a1b2c3d4e5f6", "18", 3));
  EXPECT_FALSE(Repeat("0a0b0c0d0e0f", "17", 3));
  // A repeat does not extend the window.
  clock_.Advance(milliseconds(200));
  EXPECT_FALSE(Repeat("a1b2c3d4e5f6", "17", 3));
  EXPECT_TRUE(Repeat("a1b2c3d4e5f6", "17", 3));
}

// A timeout of 0 means no expiry, so the mark must survive both a year on the clock and a sweep.
TEST_F(DeviceReqIdTest, RepeatWithTimeout0StaysSeen) {
  EXPECT_FALSE(Repeat("a1b2c3d4e5f6", "1", 0));
  clock_.Advance(std::chrono::hours(24 * 365));
  mem_->SweepOnce();
  EXPECT_TRUE(Repeat("a1b2c3d4e5f6", "1", 0));
}

TEST_F(DeviceReqIdTest, PairsAreLoadedOnceFromEitherSide) {
  ASSERT_TRUE(ids_.SaveReqId(ctx_, {"U", "S", "L", 10}));
  EXPECT_EQ(*mem_->Get(ctx_, "iot_device_short_reqid_U-S"), Var("L"));
  EXPECT_EQ(*mem_->Get(ctx_, "iot_device_reqid_L"), Var("S"));

  // The rows run in order on the one pair saved above. The first three miss and must leave both
  // keys; the fourth takes the pair and removes both, so the fifth finds nothing although its
  // short id was valid before.
  const struct {
    const char* what;
    bool by_short;  // LoadReqIdAndDel(uid, S) or LoadShortReqIdAndDel(uid, L)
    const char* uid;
    const char* id;
    const char* want;
    int64_t keys_after;
  } cases[] = {
      {"never saved", true, "U", "X", "", 2},
      {"long id never saved", false, "U", "X", "", 2},
      {"another uid's short id", true, "V", "S", "", 2},
      {"load by long id", false, "U", "L", "S", 0},
      {"then by short id", true, "U", "S", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.by_short ? LoadLong(c.uid, c.id) : LoadShort(c.uid, c.id),
              c.want);
    EXPECT_EQ(Keys(), c.keys_after);
  }

  // Loading by the short id removes the long-id key as well.
  ASSERT_TRUE(ids_.SaveReqId(ctx_, {"U", "S", "L", 0}));
  EXPECT_EQ(LoadLong("U", "S"), "L");
  EXPECT_EQ(LoadShort("U", "L"), "");
  EXPECT_EQ(Keys(), 0);

  // The long-id key is shared: the short-id key removed is the given uid's.
  ASSERT_TRUE(ids_.SaveReqId(ctx_, {"U", "S", "L", 0}));
  // The load as "V" finds S and removes the long-id key, but tries the short-id key of V, which
  // does not exist. The entry U-S is the one key left, and it still leads to L.
  EXPECT_EQ(LoadShort("V", "L"), "S");
  EXPECT_EQ(Keys(), 1);
  EXPECT_EQ(LoadLong("U", "S"), "L");
}

// At 3 s the 2 s timeout has passed for both entries, so neither direction finds the pair.
TEST_F(DeviceReqIdTest, PairsExpireWithTheirTimeout) {
  ASSERT_TRUE(ids_.SaveReqId(ctx_, {"U", "S", "L", 2}));
  clock_.Advance(seconds(3));
  EXPECT_EQ(LoadLong("U", "S"), "");
  EXPECT_EQ(LoadShort("U", "L"), "");
}

TEST_F(DeviceReqIdTest, RegistrationFillsTheServiceSlot) {
  service::ScopedOverride<IDeviceReqId> restore(nullptr);
  auto registered = RegisterDeviceReqId(cache::Cache(mem_));
  EXPECT_EQ(&service::DeviceReqId(), registered.get());
  EXPECT_FALSE(Repeat("a1b2c3d4e5f6", "9", 3));
  // The repeat is seen through the registry although the mark was set through the fixture's own
  // object, because both work on mem_.
  auto r = service::DeviceReqId().Repeat(ctx_, {"a1b2c3d4e5f6", "9", 3});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->repeated);  // the same store
}

}  // namespace
}  // namespace vek::iot
