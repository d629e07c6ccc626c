/*
 * Drives the in-memory store on a hand-set clock and calls its sweep directly, so each expiry and
 * deletion happens at a known millisecond. Writes go into the table at once, a sweep files them by
 * expiry second and deletes what is due, and the checks compare the three views of a key: live,
 * expired but still present, or gone. Reads hide an expired item, while GetExpire and Remove still
 * reach it, which is how the tests tell expiry from deletion. The last test covers the Cache
 * handle and the process-wide default store instead.
 */
#include "common/cache/adapter_memory.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/cache/cache.h"

namespace vek::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The clock is declared before the store because members are built in order and destroyed in
// reverse, so the store never outlives the clock it reads.
class MemoryStoreTest : public ::testing::Test {
 protected:
  // Starting half a second past a whole second makes the rounding of expiries to second buckets
  // visible.
  FakeClock clock_{1'700'000'000'500};
  // With false no background sweeper is started, so nothing is deleted until a test calls
  // SweepOnce.
  std::shared_ptr<AdapterMemory> store_ = AdapterMemory::Create(clock_, false);
  Context ctx_;

  // The outer Result is dereferenced unchecked because only a producer can fail. The inner
  // optional is what says whether the key is live.
  std::optional<Var> Get(const std::string& k) { return *store_->Get(ctx_, k); }
  bool Contains(const std::string& k) { return *store_->Contains(ctx_, k); }
};

TEST_F(MemoryStoreTest, ExpiryOfDurations) {
  const int64_t now = clock_.NowMs();
  // Zero means no expiry, while a negative duration is accepted and gives a key that is expired
  // from the start.
  ASSERT_TRUE(store_->Set(ctx_, "forever", "v", Duration(0)));
  ASSERT_TRUE(store_->Set(ctx_, "past", "v", -seconds(1)));
  ASSERT_TRUE(
      store_->Set(ctx_, "soon", "v", milliseconds(1500) + Duration(999'999)));

  // Remaining time is reported in nanoseconds from millisecond expiries, hence the factor of
  // 1'000'000. A key without expiry reports the distance to kNoExpiryMs rather than a special
  // value.
  EXPECT_EQ(store_->GetExpire(ctx_, "forever")->count(),
            (kNoExpiryMs - now) * 1'000'000);
  EXPECT_FALSE(Get("past").has_value());
  EXPECT_FALSE(Contains("past"));
  EXPECT_LT(store_->GetExpire(ctx_, "past")->count(), 0);
  // Sub-millisecond remainders are truncated.
  EXPECT_EQ(store_->GetExpire(ctx_, "soon")->count(), 1500 * 1'000'000);
  // An absent key reports a count of exactly -1, one nanosecond. Expiries are whole milliseconds,
  // so an expired key still in the table reports -1'000'000 or less and the two cannot be
  // confused.
  EXPECT_EQ(store_->GetExpire(ctx_, "missing")->count(), -1);

  clock_.Advance(milliseconds(1500));
  EXPECT_TRUE(Contains("soon"));  // live while expiry >= now
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(Contains("soon"));
  EXPECT_TRUE(Contains("forever"));
}

// No sweep runs in this test, so expired items stay in the table throughout. Reads and listings
// must pass over them, while Update and Remove still act on them.
TEST_F(MemoryStoreTest, ExpiredKeyBeforeTheSweep) {
  ASSERT_TRUE(store_->Set(ctx_, "a", "old", seconds(1)));
  ASSERT_TRUE(store_->Set(ctx_, "b", "live", Duration(0)));
  clock_.Advance(seconds(2));
  EXPECT_FALSE(Get("a").has_value());
  EXPECT_EQ(*store_->Size(ctx_), 1);
  EXPECT_EQ(*store_->Keys(ctx_), std::vector<std::string>{"b"});
  EXPECT_EQ(store_->Data(ctx_)->size(), 1u);
  // Update writes the expired item and it stays expired.
  auto upd = *store_->Update(ctx_, "a", "newer");
  // The second member says that the key was found and the first holds the value it had before.
  // Update changes the value only, so the expiry from the first Set still applies.
  EXPECT_TRUE(upd.second);
  EXPECT_EQ(upd.first->String(), "old");
  EXPECT_FALSE(Contains("a"));
  // Remove still finds it.
  EXPECT_EQ(store_->Remove(ctx_, {"a"})->value().String(), "newer");
  EXPECT_EQ(store_->GetExpire(ctx_, "a")->count(), -1);

  ASSERT_TRUE(store_->Set(ctx_, "c", "old", seconds(1)));
  clock_.Advance(seconds(2));
  // An expired item counts as absent here, so the write succeeds and brings its own expiry of 10
  // seconds.
  EXPECT_TRUE(*store_->SetIfNotExist(ctx_, "c", "taken", seconds(10)));
  EXPECT_EQ(Get("c")->String(), "taken");
}

TEST_F(MemoryStoreTest, UpdateExpireRevivesAndAbsentKeysStayAbsent) {
  EXPECT_EQ(store_->UpdateExpire(ctx_, "none", seconds(5))->count(), -1);
  EXPECT_FALSE(store_->Update(ctx_, "none", "x")->second);
  // Neither failed call may create an entry for the absent key.
  EXPECT_EQ(store_->Size(ctx_).value(), 0);
  EXPECT_EQ(store_->GetExpire(ctx_, "none")->count(), -1);

  ASSERT_TRUE(store_->Set(ctx_, "k", "v", seconds(1)));
  clock_.Advance(seconds(3));
  // The result is the time that remained before the change. The key expired at +1 s and the clock
  // stands at +3 s, so it is -2000 ms, given in nanoseconds.
  Duration before = *store_->UpdateExpire(ctx_, "k", seconds(10));
  EXPECT_EQ(before.count(), -2000LL * 1'000'000);
  EXPECT_EQ(Get("k")->String(), "v");
  // It is filed under its new expiry and survives sweeps until then.
  store_->SweepOnce();
  EXPECT_TRUE(Contains("k"));
}

TEST_F(MemoryStoreTest, RemoveReturnsTheLastPresentKey) {
  ASSERT_TRUE(store_->Set(ctx_, "a", "va", Duration(0)));
  ASSERT_TRUE(store_->Set(ctx_, "b", "vb", Duration(0)));
  // All listed keys are removed, but only one value comes back: "c" is absent, so the last one
  // found is that of "b".
  EXPECT_EQ(store_->Remove(ctx_, {"a", "b", "c"})->value().String(), "vb");
  EXPECT_FALSE(store_->Remove(ctx_, {"x"})->has_value());
  EXPECT_EQ(*store_->Size(ctx_), 0);
}

TEST_F(MemoryStoreTest, SetReplacesValueAndExpiryAndStoresEmptyValues) {
  ASSERT_TRUE(store_->Set(ctx_, "k", "v", seconds(1)));
  // The second Set replaces the expiry too. With the old one second the key would be dead after
  // the 5 second advance.
  ASSERT_TRUE(store_->Set(ctx_, "k", Var(), seconds(100)));
  clock_.Advance(seconds(5));
  EXPECT_TRUE(Contains("k"));
  EXPECT_TRUE(Get("k")->IsNil());
  ASSERT_TRUE(store_->SetMap(ctx_, {{"x", 1}, {"y", 2}}, seconds(1)));
  // The result is a map, so the repeated "x" counts once. "none" is left out, but "k" is included
  // although its value is nil, which gives 3.
  EXPECT_EQ(store_->MGet(ctx_, {"x", "y", "x", "k", "none"})->size(), 3u);
}

TEST_F(MemoryStoreTest, SweepDeletesAtTheFirstRunPastTheBucket) {
  // now = ...000.500; expiry at ...001.500 is filed under bucket ...002.000.
  ASSERT_TRUE(store_->Set(ctx_, "k", "v", milliseconds(1000)));
  ASSERT_TRUE(store_->Set(ctx_, "keep", "v", Duration(0)));
  store_->SweepOnce();
  // Keys without expiry are filed as well, so "keep" is counted beside "k".
  EXPECT_EQ(store_->FiledKeys(), 2u);
  clock_.Advance(milliseconds(1100));  // ...001.600: expired, bucket not due
  store_->SweepOnce();
  // Contains would be false here whether or not the sweep had deleted the key. Remove finds
  // expired items, so getting "v" back proves it was still in the table.
  EXPECT_EQ(store_->Remove(ctx_, {"k"})->value().String(), "v")
      << "deleted too early";
  ASSERT_TRUE(
      store_->Set(ctx_, "k", "v", milliseconds(1000)));  // expires ...002.600
  clock_.Advance(milliseconds(1000));                    // ...002.600: live
  store_->SweepOnce();
  EXPECT_TRUE(Contains("k"));
  clock_.Advance(milliseconds(900));  // ...003.500: expired, bucket ...003 due
  store_->SweepOnce();
  // A key that had merely expired would report -900 ms here (2.600 against 3.500), so -1 proves
  // deletion.
  EXPECT_EQ(store_->GetExpire(ctx_, "k")->count(), -1) << "not deleted";
  EXPECT_TRUE(Contains("keep"));
}

// Keys filed far in the past (negative durations, a late sweeper, a clock
// jump) are still deleted, and cannot be revived afterwards.
TEST_F(MemoryStoreTest, SweepDeletesKeysFiledLongAgo) {
  ASSERT_TRUE(store_->Set(ctx_, "neg", "v", -std::chrono::hours(1)));
  ASSERT_TRUE(store_->Set(ctx_, "late", "v", seconds(1)));
  store_->SweepOnce();
  clock_.Advance(std::chrono::hours(2));  // the machine slept
  store_->SweepOnce();
  // UpdateExpire revives an expired key as long as it is in the table, so -1 means the sweep
  // really removed it.
  EXPECT_EQ(store_->UpdateExpire(ctx_, "neg", seconds(10))->count(), -1);
  EXPECT_EQ(store_->UpdateExpire(ctx_, "late", seconds(10))->count(), -1);
  EXPECT_EQ(store_->FiledKeys(), 0u);
}

// A filing left over from a removed key must not delete a new item of the same name. Each case
// rewrites the key through a different kind of write: plain value, hash, sorted set and counter.
TEST_F(MemoryStoreTest, KeyRemovedAndRewrittenInOneSecondSurvives) {
  const struct {
    const char* name;
    std::function<void(AdapterMemory&, const std::string&)> rewrite;
  } cases[] = {
      {"Set",
       [&](AdapterMemory& s, const std::string& k) {
         (void)s.Set(ctx_, k, "v2", seconds(100));
       }},
      {"HSet",
       [&](AdapterMemory& s, const std::string& k) {
         (void)s.HSet(ctx_, k, {{"f", 1}});
       }},
      {"ZAdd",
       [&](AdapterMemory& s, const std::string& k) {
         (void)s.ZAdd(ctx_, k, nullptr, "m", 1, {});
       }},
      {"Incr",
       [&](AdapterMemory& s, const std::string& k) { (void)s.Incr(ctx_, k); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k-") + c.name;
    ASSERT_TRUE(store_->Set(ctx_, key, "v1", seconds(1)));
    // This sweep files the key under its one second expiry, so a filing exists before the key is
    // removed.
    store_->SweepOnce();
    ASSERT_TRUE(store_->Remove(ctx_, {key})->has_value());
    c.rewrite(*store_, key);
    // The old expiry lies 1 s ahead, so four sweeps a second apart run well past its bucket. The
    // 100 s of the Set case is still far off.
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(seconds(1));
      store_->SweepOnce();
    }
    EXPECT_TRUE(Contains(key));
  }
}

// An empty yield is a success, unlike a failure, but the forms treat it differently: only
// SetIfNotExistFunc stores the nil value. SetIfNotExistFuncLock returns true yet stores nothing,
// and both get forms return no value.
TEST_F(MemoryStoreTest, ProducersAndTheirEmptyYields) {
  const Producer empty = [](const Context&) -> Result<Var> { return Var(); };
  const Producer fails = [](const Context&) -> Result<Var> {
    return Error(Code::kOperationFailed, "no");
  };
  const Producer seven = [](const Context&) -> Result<Var> { return Var(7); };
  enum Op { kSetFunc, kSetFuncLock, kGetFunc, kGetFuncLock };
  const struct {
    const char* name;
    Op op;
    const Producer* f;
    bool want_ok;
    bool want_true_or_value;  // set forms: returned true; get forms: a value
    bool want_stored;
  } cases[] = {
      {"SetFunc empty", kSetFunc, &empty, true, true, true},
      {"SetFuncLock empty", kSetFuncLock, &empty, true, true, false},
      {"GetFunc empty", kGetFunc, &empty, true, false, false},
      {"GetFuncLock empty", kGetFuncLock, &empty, true, false, false},
      {"SetFunc fails", kSetFunc, &fails, false, false, false},
      {"SetFuncLock fails", kSetFuncLock, &fails, false, false, false},
      {"GetFunc fails", kGetFunc, &fails, false, false, false},
      {"GetFuncLock fails", kGetFuncLock, &fails, false, false, false},
      {"GetFuncLock value", kGetFuncLock, &seven, true, true, true},
      {"SetFunc value", kSetFunc, &seven, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Naming the key after the case gives every row an absent key, so its producer is needed.
    const std::string key = c.name;
    const size_t entries_before = store_->TableEntries();
    bool ok = false, yes = false;
    switch (c.op) {
      case kSetFunc:
      case kSetFuncLock: {
        auto r =
            c.op == kSetFunc
                ? store_->SetIfNotExistFunc(ctx_, key, *c.f, Duration(0))
                : store_->SetIfNotExistFuncLock(ctx_, key, *c.f, Duration(0));
        ok = r.has_value();
        // The value may be read only when the call succeeded, so ok is tested first.
        yes = ok && *r;
        if (!ok) {
          EXPECT_EQ(r.error().code, Code::kOperationFailed);
        }
        break;
      }
      case kGetFunc:
      case kGetFuncLock: {
        auto r = c.op == kGetFunc
                     ? store_->GetOrSetFunc(ctx_, key, *c.f, Duration(0))
                     : store_->GetOrSetFuncLock(ctx_, key, *c.f, Duration(0));
        ok = r.has_value();
        yes = ok && r->has_value();
        if (!ok) {
          EXPECT_EQ(r.error().code, Code::kOperationFailed);
        }
        break;
      }
    }
    EXPECT_EQ(ok, c.want_ok);
    EXPECT_EQ(yes, c.want_true_or_value);
    EXPECT_EQ(Contains(key), c.want_stored);
    // Nothing stored leaves nothing behind in the table, not even a
    // placeholder that reads would pass over.
    if (!c.want_stored) {
      EXPECT_EQ(store_->GetExpire(ctx_, key)->count(), -1);
    }
    // TableEntries also counts items that reads would hide, so a leftover placeholder would show
    // up as one entry too many.
    EXPECT_EQ(store_->TableEntries(), entries_before + (c.want_stored ? 1 : 0));
  }
}

TEST_F(MemoryStoreTest, LiveKeysAreLeftAloneBySetIfAbsentForms) {
  ASSERT_TRUE(store_->Set(ctx_, "k", "v", Duration(0)));
  int calls = 0;
  const Producer counting = [&](const Context&) -> Result<Var> {
    ++calls;
    return Var("other");
  };
  EXPECT_FALSE(*store_->SetIfNotExist(ctx_, "k", "x", Duration(0)));
  EXPECT_FALSE(*store_->SetIfNotExistFunc(ctx_, "k", counting, Duration(0)));
  EXPECT_FALSE(
      *store_->SetIfNotExistFuncLock(ctx_, "k", counting, Duration(0)));
  EXPECT_EQ(store_->GetOrSet(ctx_, "k", "x", Duration(0))->value().String(),
            "v");
  EXPECT_EQ(
      store_->GetOrSetFunc(ctx_, "k", counting, Duration(0))->value().String(),
      "v");
  // A live key settles all three function forms before the producer is called.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(store_->GetOrSet(ctx_, "new", "x", seconds(1))->value().String(),
            "x");
  EXPECT_EQ(store_->GetExpire(ctx_, "new")->count(), 1'000'000'000);
}

TEST_F(MemoryStoreTest, CloseStopsOnlyTheSweeper) {
  ASSERT_TRUE(store_->Set(ctx_, "k", "v", seconds(1)));
  ASSERT_TRUE(store_->Close(ctx_));
  clock_.Advance(seconds(5));
  // After Close a sweep returns false and does nothing, although "k" is 4 seconds past its expiry.
  EXPECT_FALSE(store_->SweepOnce());
  EXPECT_FALSE(Get("k").has_value());
  EXPECT_EQ(store_->Remove(ctx_, {"k"})->value().String(), "v");  // never swept
  ASSERT_TRUE(store_->Set(ctx_, "k2", "v2", Duration(0)));
  EXPECT_EQ(Get("k2")->String(), "v2");
  ASSERT_TRUE(store_->Clear(ctx_));
  EXPECT_EQ(*store_->Size(ctx_), 0);
}

TEST(CacheHandleTest, MustFormsAndDefaultFunctions) {
  FakeClock clock;
  Cache cache(AdapterMemory::Create(clock, false));
  Context ctx;
  const Producer fails = [](const Context&) -> Result<Var> {
    return Error(Code::kOperationFailed, "no");
  };
  // The producer's error Result becomes an exception in the Must form, and nothing is stored under
  // "k".
  EXPECT_THROW(cache.MustGetOrSetFunc(ctx, "k", fails, Duration(0)),
               PanicError);
  ASSERT_TRUE(cache->Set(ctx, "k", "v", Duration(0)));
  EXPECT_EQ(cache.MustGet(ctx, "k")->String(), "v");
  EXPECT_EQ(cache.MustKeyStrings(ctx), std::vector<std::string>{"k"});
  ASSERT_TRUE(cache.Removes(ctx, {"k"}));
  EXPECT_EQ(cache.MustSize(ctx), 0);

  // The default store, keyed by the text form for counters.
  ASSERT_TRUE(cache::Set(ctx, "default-test", "x", Duration(0)));
  EXPECT_EQ(cache::Get(ctx, "default-test")->value().String(), "x");
  // An absent counter starts at zero, so adding 2 yields 2. The number 12345 becomes the key
  // "12345", which the next line reads back as text.
  EXPECT_EQ(*cache::IncrBy(ctx, Var(12345), 2), 2);
  EXPECT_EQ(cache::Get(ctx, "12345")->value().Int64(), 2);
}

}  // namespace
}  // namespace vek::cache
