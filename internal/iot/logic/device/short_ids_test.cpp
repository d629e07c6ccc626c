/*
 * Drives ShortIds through a memory cache on a fake clock and checks which sid each asking device
 * gets. The fixture runs background tasks inline, records each requested delay instead of waiting,
 * and seeds the random generator, so row writes are finished when Ask returns and the draws can be
 * computed in advance. Tests seed the cache's hashes directly to set up held sids, locks and
 * conflicts, then read them back next to the returned sid. Time moves only when a test advances
 * the clock, which is how expiries are checked to the millisecond.
 */
#include "internal/iot/logic/device/short_ids.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/testing/log_capture.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using model::LoadOrAssignDeviceSidOutput;

// Stands in for the device rows. It logs sid writes and can fail or throw on demand, so tests can
// follow the retry path without a database.
class FakeRows : public ShortIdRows {
 public:
  Status UpdateSid(const Context&, const std::string& uid,
                   int64_t sid) override {
    // Recorded before the failure checks, so sid_writes counts attempts: two failures followed by
    // a success leave three entries.
    sid_writes.push_back({uid, sid});
    // Counts down, so a value of 2 yields two errors and then success. It is tested before
    // throw_on_sid, so a test that wants the exception must first set this to 0.
    if (fail_sid_writes > 0) {
      --fail_sid_writes;
      return Error(Code::kInternalError);
    }
    if (throw_on_sid) throw std::runtime_error("boom");
    return OkStatus();
  }
  Result<std::optional<std::string>> LoadSidGroup(
      const Context&, const std::string& uid) override {
    ++group_loads;
    if (uid == "missing") return std::optional<std::string>();
    return std::optional<std::string>("g-" + uid);
  }
  Result<std::vector<ddl::Device>> QueryDeviceBySid(
      const Context&, const std::string&, DeviceType,
      const std::vector<int64_t>&) override {
    // The arguments are ignored; the test decides what the query finds by filling rows.
    return rows;
  }
  std::vector<std::pair<std::string, int64_t>> sid_writes;
  int fail_sid_writes = 0;
  bool throw_on_sid = false;
  int group_loads = 0;
  std::vector<ddl::Device> rows;
};

// Shared by the fixture's generator and BeaconDraws; the predicted sids hold only while both use
// the same seed.
constexpr unsigned kSeed = 7;

class ShortIdsTest : public ::testing::Test {
 protected:
  ShortIdsTest()
      : ids_(
            cache_, rows_, [](std::function<void()> t) { t(); },
            [this](std::chrono::milliseconds d, std::function<void()> f) {
              // The delay is logged and the callback runs at once, without moving the clock. With
              // stop_after_ at 0 every callback runs; with 1 the first delay already makes the
              // size 1, 1 < 1 is false, and the callback is dropped as on a process stop.
              sleeps_.push_back(d);
              if (stop_after_ == 0 || sleeps_.size() < stop_after_) f();
            },
            std::mt19937(kSeed)) {}

  LoadOrAssignDeviceSidOutput Ask(DeviceType kind, const std::string& uid,
                                  int64_t sid) {
    auto r = ids_.LoadOrAssignDeviceSid(ctx_, {"", kind, uid, sid});
    EXPECT_TRUE(r) << r.error().ToString();
    // A failed call is reported above without ending the test, and the -1 placeholder makes the
    // caller's own comparison fail instead of reading an absent result.
    return r ? *r : LoadOrAssignDeviceSidOutput{-1, "<error>", -1};
  }
  // A field of a hash; "<none>" when absent.
  std::string Field(const std::string& key, const std::string& field) {
    auto v = cache_->HGet(ctx_, key, field);
    if (!v || !*v || (*v)->IsNil()) return "<none>";
    return (*v)->String();
  }
  std::string Text(const std::string& key) {
    auto v = cache_.MustGet(ctx_, key);
    return v ? v->String() : "<none>";
  }
  // The sids the fixture's generator draws next for a beacon.
  static std::vector<int64_t> BeaconDraws(int n) {
    // Replays a fresh generator, so the list matches only while the fixture has drawn nothing yet.
    // Slots 0 to 2046 shift to 1 to 2047, and 9 fills the low five bits for a beacon: a draw of 0
    // gives 1 * 32 + 9 = 41, a draw of 2046 gives 65513.
    std::mt19937 gen(kSeed);
    std::uniform_int_distribution<int64_t> slot(0, 2046);
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back((slot(gen) + 1) * 32 + 9);
    return out;
  }

  // Holds confirmed pairs in both directions, uid to sid and sid to uid, as plain fields.
  static constexpr char kBeaconOnline[] = "iot_online_device_uid_or_sid--2";
  // Holds allocations: the uid field gives the sid, and "s-" plus the sid gives the uid.
  static constexpr char kBeaconAlloc[] = "iot_device_uid_--2";

  Context ctx_;
  FakeClock clock_;
  cache::Cache cache_ = cache::New(clock_);
  std::shared_ptr<FakeRows> rows_ = std::make_shared<FakeRows>();
  std::vector<std::chrono::milliseconds> sleeps_;
  size_t stop_after_ = 0;
  // Declared last because members are built in declaration order: its constructor takes cache_ and
  // rows_, and its delay callback uses sleeps_ and stop_after_.
  ShortIds ids_;
};

// A sid is a slot times 32 plus five low bits. 41 is slot 1 with 01001, and 2047 * 32 + 11 uses
// the highest slot. 32 fails with its low bits all zero, and 41 + 16 = 57 fails with 11001. The
// kind code sits below the 8 bit: 43 - 32 = 11 = 8 + 3 is a gateway, while 44 gives 8 + 4, which
// matches no kind.
TEST(SidBitsTest, WellFormedAndKinds) {
  EXPECT_TRUE(IsWellFormedSid(41));
  EXPECT_TRUE(IsWellFormedSid(2047 * 32 + 11));
  EXPECT_FALSE(IsWellFormedSid(0));
  EXPECT_FALSE(IsWellFormedSid(32));
  EXPECT_FALSE(IsWellFormedSid(41 + 16));
  EXPECT_EQ(SidKindCode(DeviceType::kGateway), 3);
  EXPECT_EQ(SidKindCode(DeviceType::kBeacon), 1);
  EXPECT_EQ(SidKindCode(DeviceType::kBeaconTag), 2);
  EXPECT_EQ(SidKindCode(DeviceType::kTag), 0);
  EXPECT_EQ(SidKind(43), DeviceType::kGateway);
  EXPECT_EQ(SidKind(41), DeviceType::kBeacon);
  EXPECT_EQ(SidKind(42), DeviceType::kBeaconTag);
  EXPECT_EQ(SidKind(44), DeviceType::kNone);
}

TEST_F(ShortIdsTest, FreeSidIsKeptConfirmedAndWrittenToTheRow) {
  testing::ScopedLogCapture log;
  EXPECT_EQ(Ask(DeviceType::kBeacon, "B1", 41).Sid, 41);
  EXPECT_EQ(Field(kBeaconOnline, "B1"), "41");
  EXPECT_EQ(Field(kBeaconOnline, "41"), "B1");
  EXPECT_EQ(Field(kBeaconAlloc, "B1"), "41");
  EXPECT_EQ(Field(kBeaconAlloc, "s-41"), "B1");
  // Can be checked straight away because the fixture's runner executes the row write inside Ask.
  EXPECT_EQ(rows_->sid_writes,
            (std::vector<std::pair<std::string, int64_t>>{{"B1", 41}}));
  EXPECT_TRUE(log.HasLine("info 信标 device B1 assign sid 41 for sid 41 with "))
      << log.Text();
  auto sid = ids_.LoadCacheSid(ctx_, {"", DeviceType::kBeacon, "B1"});
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->Sid, 41);
  // Asking again is answered from the online table: no new row write.
  EXPECT_EQ(Ask(DeviceType::kBeacon, "B1", 41).Sid, 41);
  EXPECT_EQ(rows_->sid_writes.size(), 1u);
}

TEST_F(ShortIdsTest, TakenSidGivesRandomSidAndRecordsTheConflict) {
  ASSERT_EQ(Ask(DeviceType::kBeacon, "B1", 41).Sid, 41);
  const LoadOrAssignDeviceSidOutput second = Ask(DeviceType::kBeacon, "B2", 41);
  // B1 kept the free sid 41 without a draw, so B2 receives the generator's very first one.
  EXPECT_EQ(second.Sid, BeaconDraws(1)[0]);
  EXPECT_EQ(second.Sid & 31, 9);
  EXPECT_GE(second.Sid >> 5, 1);
  EXPECT_LE(second.Sid >> 5, 2047);
  EXPECT_EQ(second.ConfictUid, "");
  const std::string conflict_key = "iot_conflict_sid_--2-41";
  // The record is keyed by the contested sid and names the device turned away along with the sid
  // it got instead.
  EXPECT_EQ(Text(conflict_key), "B2-" + std::to_string(second.Sid));
  // Not confirmed for B2 (it offered 41, got another).
  EXPECT_EQ(Field(kBeaconOnline, "B2"), "<none>");
  EXPECT_EQ(Field(kBeaconOnline, "41"), "B1");

  // The holder asking again within 30 s learns whom to tell again.
  clock_.Advance(29s);
  const LoadOrAssignDeviceSidOutput first = Ask(DeviceType::kBeacon, "B1", 41);
  EXPECT_EQ(first.Sid, 41);
  EXPECT_EQ(first.ConfictUid, "B2");
  EXPECT_EQ(first.ConfictSid, second.Sid);
  // Now 31 s after the conflict was recorded, past its 30 s life, so the holder no longer hears of
  // B2.
  clock_.Advance(2s);
  EXPECT_EQ(Ask(DeviceType::kBeacon, "B1", 41).ConfictUid, "");

  // B2 comes back with its new sid: it is allocated to it and confirmed.
  EXPECT_EQ(Ask(DeviceType::kBeacon, "B2", second.Sid).Sid, second.Sid);
  EXPECT_EQ(Field(kBeaconOnline, "B2"), std::to_string(second.Sid));
}

TEST_F(ShortIdsTest, NoConflictRecordWhileTheHolderIsNotConfirmed) {
  // Seeds the allocation table alone. B1 holds 41 but is absent from the online table, so B2 is
  // turned away without a conflict record.
  ASSERT_TRUE(cache_->HSetNX(ctx_, kBeaconAlloc, "s-41", Var("B1")));
  const auto second = Ask(DeviceType::kBeacon, "B2", 41);
  EXPECT_NE(second.Sid, 41);
  EXPECT_EQ(Text("iot_conflict_sid_--2-41"), "<none>");
}

TEST_F(ShortIdsTest, GatewayZeroAndBeaconTagDraws) {
  // A gateway offering 0 keeps 0, and it is confirmed in the online table like another sid.
  EXPECT_EQ(Ask(DeviceType::kGateway, "G1", 0).Sid, 0);
  EXPECT_EQ(Field("iot_online_device_uid_or_sid--1", "0"), "G1");

  ASSERT_EQ(Ask(DeviceType::kBeaconTag, "T0", 42).Sid, 42);
  std::set<int64_t> given;
  for (int i = 1; i <= 20; ++i) {
    const int64_t sid =
        Ask(DeviceType::kBeaconTag, "T" + std::to_string(i), 42).Sid;
    // 01010 is 8 + 2, the beacon tag's code. All twenty tags offer the taken 42, so each must get
    // a different sid of this shape.
    EXPECT_EQ(sid & 31, 0b01010) << sid;
    EXPECT_TRUE(given.insert(sid).second) << "sid given twice: " << sid;
  }
}

TEST_F(ShortIdsTest, ThreeFailedClaimsFallBackToTheLowestFreeSlot) {
  // Slots 1 and 2 held under uid fields, the offered sid and the next three
  // draws taken.
  ASSERT_TRUE(cache_->HSet(ctx_, kBeaconAlloc,
                           {{"U1", Var(41)},
                            {"s-41", Var("U1")},
                            {"U2", Var(73)},
                            {"s-73", Var("U2")},
                            {"s-200", Var("U9")}}));
  for (int64_t sid : BeaconDraws(3)) {
    // 105 is slot 3, 3 * 32 + 9, the expected fallback. If the seed drew it, the loop would mark
    // it held and the expectation below could not be met.
    ASSERT_NE(sid, 105);
    ASSERT_TRUE(
        cache_->HSet(ctx_, kBeaconAlloc, {{"s-" + std::to_string(sid), "X"}}));
  }
  EXPECT_EQ(Ask(DeviceType::kBeacon, "B1", 200).Sid, 105);  // slot 3
  EXPECT_EQ(Field(kBeaconAlloc, "s-105"), "B1");
  // The fallback claim must fill both directions of the table, just as a normal claim does.
  EXPECT_EQ(Field(kBeaconAlloc, "B1"), "105");
}

TEST_F(ShortIdsTest, AllocationTableAnswers) {
  // A held lock gives 0 and writes nothing.
  ASSERT_TRUE(cache_->Set(ctx_, "iot_device_assign_sid_lock_-L1", Var(1), 10s));
  EXPECT_EQ(Ask(DeviceType::kBeacon, "L1", 41).Sid, 0);
  EXPECT_EQ(Field(kBeaconAlloc, "s-41"), "<none>");
  EXPECT_EQ(Field(kBeaconOnline, "L1"), "<none>");

  // An allocated well-formed sid is answered whatever is offered.
  ASSERT_TRUE(cache_->HSet(ctx_, kBeaconAlloc, {{"W1", Var(73)}}));
  EXPECT_EQ(Ask(DeviceType::kBeacon, "W1", 41).Sid, 73);
  // A held sid that is not well-formed while offering a well-formed one: 0.
  ASSERT_TRUE(cache_->HSet(ctx_, kBeaconAlloc, {{"N1", Var(5)}}));
  // 5 is slot 0 with low bits 00101, so it lacks the 8 bit and is not well-formed.
  EXPECT_EQ(Ask(DeviceType::kBeacon, "N1", 41).Sid, 0);
  EXPECT_TRUE(rows_->sid_writes.empty());

  // The lock lives through its tenth second; then the allocation runs.
  clock_.Advance(10s);
  // At exactly 10 s the lock is still held; the extra millisecond below lets it expire.
  EXPECT_EQ(Ask(DeviceType::kBeacon, "L1", 41).Sid, 0);
  clock_.Advance(1ms);
  EXPECT_EQ(Ask(DeviceType::kBeacon, "L1", 41).Sid, 41);
  auto q =
      ids_.QueryCacheUidBySid(ctx_, {"", DeviceType::kBeacon, {41, 73, 99}});
  ASSERT_TRUE(q);
  // 73 was seeded under W1's uid field without an "s-73" field, and W1 offered 41 rather than 73,
  // so it is left out, as is the unassigned 99.
  EXPECT_EQ(q->Sid2Uid, (std::map<int64_t, std::string>{{41, "L1"}}));
}

TEST_F(ShortIdsTest, LookupsByUidAndSid) {
  ASSERT_EQ(Ask(DeviceType::kGateway, "G1", 43).Sid, 43);
  // No kind is given, yet the gateway is found: 43 carries its kind in the low bits. Asking for
  // the same sid as a beacon below gives an empty uid, not an error.
  auto uid = ids_.LoadCacheUidBySid(ctx_, {"", DeviceType::kNone, 43});
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->Uid, "G1");
  uid = ids_.LoadCacheUidBySid(ctx_, {"", DeviceType::kBeacon, 43});
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->Uid, "");

  auto sid = ids_.LoadCacheSid(ctx_, {"", DeviceType::kBeacon, "G1"});
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->Sid, 0);
  // Allocated but not confirmed: still 0.
  ASSERT_TRUE(cache_->HSetNX(ctx_, kBeaconAlloc, "s-41", Var("X")));
  // 41 is held by X, so B1 is allocated a drawn sid that it has not yet offered back.
  ASSERT_NE(Ask(DeviceType::kBeacon, "B1", 41).Sid, 41);
  sid = ids_.LoadCacheSid(ctx_, {"", DeviceType::kBeacon, "B1"});
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->Sid, 0);

  EXPECT_TRUE(ids_.DeleteDeviceByOldSid(ctx_, {}));
}

TEST_F(ShortIdsTest, RowWriteRetriesEverySecondAndStopsOnProcessStop) {
  testing::ScopedLogCapture log;
  rows_->fail_sid_writes = 2;
  ASSERT_EQ(Ask(DeviceType::kBeacon, "B1", 41).Sid, 41);
  EXPECT_EQ(rows_->sid_writes.size(), 3u);
  // Two failures cause two delays of one second each, and the third attempt succeeds.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1s, 1s}));

  sleeps_.clear();
  stop_after_ = 1;
  rows_->fail_sid_writes = 100;
  ASSERT_EQ(Ask(DeviceType::kBeacon, "B2", 73).Sid, 73);
  // Three attempts came from B1. B2 adds one, then its retry callback is dropped, although 98 more
  // tries would fail.
  EXPECT_EQ(rows_->sid_writes.size(), 4u);  // one try, then the stop

  rows_->fail_sid_writes = 0;
  rows_->throw_on_sid = true;
  // The exception must stay inside the background write: the sid is still answered and only the
  // log shows the failure.
  ASSERT_EQ(Ask(DeviceType::kBeacon, "B3", 105).Sid, 105);
  EXPECT_TRUE(log.HasLine("error async UpdateDevice, err boom")) << log.Text();
}

TEST_F(ShortIdsTest, SidGroupIsCachedTenSeconds) {
  for (int i = 0; i < 2; ++i) {
    auto g = ids_.LoadSidGroup(ctx_, {"D1"});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->SidGroup, "g-D1");
  }
  // The second pass is served from the cache, so the rows were asked once.
  EXPECT_EQ(rows_->group_loads, 1);
  clock_.Advance(10001ms);
  ASSERT_TRUE(ids_.LoadSidGroup(ctx_, {"D1"}));
  EXPECT_EQ(rows_->group_loads, 2);
  auto g = ids_.LoadSidGroup(ctx_, {"missing"});
  ASSERT_TRUE(g);
  // A device without a row gives an empty group, not an error.
  EXPECT_EQ(g->SidGroup, "");
}

TEST_F(ShortIdsTest, QueryBySidNamesTheRows) {
  ddl::Device a;
  a.uid = "A1";
  a.sid = 41;
  a.name = "front";
  ddl::Device b;
  b.uid = "A2";
  b.sid = 73;
  rows_->rows = {a, b};
  auto r = ids_.QueryBySid(ctx_, {"", DeviceType::kBeacon, {41, 73}});
  ASSERT_TRUE(r);
  // Checked before the lookups because indexing a map adds an absent key.
  ASSERT_EQ(r->Records.size(), 2u);
  EXPECT_EQ(r->Records[41].Uid, "A1");
  EXPECT_EQ(r->Records[41].Name, "front");
  EXPECT_EQ(r->Records[73].Uid, "A2");
}

}  // namespace
}  // namespace vek::iot::device
