// The in-memory store against a plain map on the same fake clock: random
// operations on a few keys, expiry by advancing the clock, the sweeper run
// by hand, and producers that yield, yield nothing or fail. After every
// operation the answers agree with the model and the key table holds exactly
// the model's entries, so nothing a call did not store is left behind in it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

using std::chrono::milliseconds;

// What the store promises, written as plainly as possible. An entry stays in
// the table after its expiry until a sweep finds its one-second bucket due.
class Model {
 public:
  // Keeps only a reference, so the clock has to outlive the model. Sharing the store's clock is
  // what makes the two sets of expiries comparable to the millisecond.
  explicit Model(const Clock& clock) : clock_(clock) {}

  struct Entry {
    Var v;
    // The bound is inclusive: an entry is still live in the millisecond equal to e.
    int64_t e;  // expiry, epoch ms
  };

  int64_t Now() const { return clock_.NowMs(); }
  // Zero means no expiry. Other durations are cut from nanoseconds to whole milliseconds toward
  // zero: 999'999 gives now itself, so the entry lives out the current millisecond, while
  // -1'500'000 gives now - 1, an entry stored already expired.
  int64_t ExpiryFor(Duration d) const {
    return d.count() == 0 ? kNoExpiryMs : Now() + d.count() / 1'000'000;
  }
  const Entry* Find(const std::string& k) const {
    auto it = entries_.find(k);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Serves the calls that test the expiry; those that act on whatever the table holds use Find or
  // Mutable.
  const Entry* FindLive(const std::string& k) const {
    const Entry* en = Find(k);
    return en && en->e >= Now() ? en : nullptr;
  }
  void Put(const std::string& k, Var v, int64_t e) {
    entries_.insert_or_assign(k, Entry{std::move(v), e});
  }
  Entry* Mutable(const std::string& k) {
    auto it = entries_.find(k);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void Erase(const std::string& k) { entries_.erase(k); }
  void Clear() { entries_.clear(); }
  // A key expires into the bucket of the next whole second; the sweeper
  // deletes the buckets whose second has begun.
  void Sweep() {
    const int64_t now = Now();
    std::erase_if(entries_, [&](const auto& kv) {
      // With e at 1'700'000'000'300 and now at 1'700'000'000'900 the entry has expired, but both
      // lie in the same second, so it stays. Once now reaches 1'700'000'001'000 it goes.
      return kv.second.e < now && kv.second.e / 1000 < now / 1000;
    });
  }
  std::map<std::string, Var> Live() const {
    std::map<std::string, Var> out;
    for (const auto& [k, en] : entries_) {
      if (en.e >= Now()) out.emplace(k, en.v);
    }
    return out;
  }
  size_t size() const { return entries_.size(); }

 private:
  const Clock& clock_;
  std::map<std::string, Entry> entries_;
};

enum class Yield { kValue, kEmpty, kFail };

class MemoryStoreModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Declared before the store and the model because both take it in their initialisers, which run
  // in declaration order. It starts 250 ms into a second, so the first bucket boundary is 750 ms
  // away.
  FakeClock clock_{1'700'000'000'250};
  std::shared_ptr<AdapterMemory> store_ = AdapterMemory::Create(clock_, false);
  Model model_{clock_};
  Context ctx_;
  // Seeded from the test parameter alone, so a failing seed can be replayed.
  std::mt19937 rng_{GetParam()};
  int producer_calls_ = 0;

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Only five names, so that operations keep meeting the same key while it is live, expired or
  // absent.
  std::string Key() { return "k" + std::to_string(Pick(5)); }
  // About a third of the values are null, which makes the comparisons tell a stored null from an
  // absent key.
  Var Value() {
    switch (Pick(3)) {
      case 0:
        return Var(Pick(100));
      case 1:
        return Var("s" + std::to_string(Pick(100)));
      default:
        return Var();
    }
  }
  Duration Expiry() {
    static const Duration kFixed[] = {
        Duration(0),
        -std::chrono::seconds(1),
        -Duration(1'500'000),
        Duration(999'999),
        milliseconds(1),
        milliseconds(1000),
        milliseconds(1500) + Duration(999'999),
    };
    // Half the draws take an edge from the list; the rest are 1 to 3000 ms plus a remainder below
    // one millisecond, which the expiry must drop.
    if (Pick(2) == 0) return kFixed[Pick(std::size(kFixed))];
    return milliseconds(1 + Pick(3000)) + Duration(Pick(1'000'000));
  }
  // The count goes up before the outcome is chosen, so failing and empty producers are counted
  // too.
  Producer Make(Yield y, Var v) {
    return [this, y, v](const Context&) -> Result<Var> {
      ++producer_calls_;
      if (y == Yield::kFail) return Error(Code::kOperationFailed, "producer");
      if (y == Yield::kEmpty) return Var();
      return v;
    };
  }
  // The cast relies on Yield having three enumerators numbered from 0.
  Yield RandomYield() { return static_cast<Yield>(Pick(3)); }

  // One random operation, checked against the model.
  void Step();
  void SetIfAbsentStep(const std::string& k, Duration d);
};

// Works out the expected outcome from the model first, then calls the store, and changes the model
// last, so a live entry found at the start stays valid throughout.
void MemoryStoreModelTest::SetIfAbsentStep(const std::string& k, Duration d) {
  enum Form { kSet, kSetFunc, kSetFuncLock, kGet, kGetFunc, kGetFuncLock };
  const Form form = static_cast<Form>(Pick(6));
  const Yield y = RandomYield();
  const bool produced = form != kSet && form != kGet;
  // A producer's null is its empty yield; a plain value may be null.
  Var v = produced ? Var() : Value();
  if (produced && y == Yield::kValue) v = Var(Pick(100));
  SCOPED_TRACE(::testing::Message() << "set-if-absent form " << form
                                    << " yield " << static_cast<int>(y));
  const Producer f = Make(y, v);
  const Model::Entry* live = model_.FindLive(k);
  // The outer optional means the key is absent; a null Var inside it is a stored null.
  const std::optional<Var> live_value =
      live ? std::optional<Var>(live->v) : std::nullopt;
  const int calls_before = producer_calls_;
  // A live entry must keep the producer from running; an expired one counts as absent here
  // although the table still holds it.
  const bool calls = !live && produced;
  // The model's outcome: what is stored, and whether the producer failed.
  const bool fails = calls && y == Yield::kFail;
  // The plain forms store v even when it is null. Of the producer forms, only kSetFunc stores the
  // null of an empty yield; the others leave the table as it was.
  const bool stores = !live && !fails &&
                      (!produced || y == Yield::kValue ||
                       (form == kSetFunc && y == Yield::kEmpty));

  if (form == kSet || form == kSetFunc || form == kSetFuncLock) {
    Result<bool> r = form == kSet ? store_->SetIfNotExist(ctx_, k, v, d)
                     : form == kSetFunc
                         ? store_->SetIfNotExistFunc(ctx_, k, f, d)
                         : store_->SetIfNotExistFuncLock(ctx_, k, f, d);
    if (fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::kOperationFailed);
    } else {
      ASSERT_TRUE(r);
      // An empty yield under the lock stores nothing and still succeeds.
      EXPECT_EQ(*r, !live);
    }
  } else {
    Result<std::optional<Var>> r =
        form == kGet       ? store_->GetOrSet(ctx_, k, v, d)
        : form == kGetFunc ? store_->GetOrSetFunc(ctx_, k, f, d)
                           : store_->GetOrSetFuncLock(ctx_, k, f, d);
    if (fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::kOperationFailed);
    } else {
      ASSERT_TRUE(r);
      if (live) {
        EXPECT_EQ(*r, live_value);
      } else if (stores) {
        EXPECT_EQ(*r, std::optional<Var>(v));
      } else {
        // Nothing was stored, so the answer is an empty optional and not one holding null.
        EXPECT_FALSE(r->has_value());
      }
    }
  }
  // Exactly one call when the key was absent, and none when it was live or the form takes no
  // producer.
  EXPECT_EQ(producer_calls_ - calls_before, calls ? 1 : 0);
  if (stores) model_.Put(k, v, model_.ExpiryFor(d));
}

void MemoryStoreModelTest::Step() {
  const std::string k = Key();
  const int64_t now = model_.Now();
  switch (Pick(14)) {
    case 0: {
      SCOPED_TRACE("Set " + k);
      const Var v = Value();
      const Duration d = Expiry();
      ASSERT_TRUE(store_->Set(ctx_, k, v, d));
      model_.Put(k, v, model_.ExpiryFor(d));
      break;
    }
    case 1:
    case 2:
    case 3: {
      SCOPED_TRACE("set-if-absent " + k);
      SetIfAbsentStep(k, Expiry());
      break;
    }
    case 4: {
      SCOPED_TRACE("Get " + k);
      const Model::Entry* en = model_.FindLive(k);
      EXPECT_EQ(*store_->Get(ctx_, k),
                en ? std::optional<Var>(en->v) : std::nullopt);
      EXPECT_EQ(*store_->Contains(ctx_, k), en != nullptr);
      break;
    }
    case 5: {
      SCOPED_TRACE("GetExpire " + k);
      // Find and not FindLive: an expired entry still in the table reports a negative remainder,
      // such as -300'000'000 ns at 300 ms past its expiry, while an absent key reports -1 ns.
      const Model::Entry* en = model_.Find(k);
      EXPECT_EQ(store_->GetExpire(ctx_, k)->count(),
                en ? (en->e - now) * 1'000'000 : -1);
      break;
    }
    case 6: {
      SCOPED_TRACE("Remove " + k);
      // Both names may be the same. Erasing inside the loop makes the second lookup miss, so the
      // answer stays the value of the last key actually found, expired or not.
      const std::vector<std::string> keys = {k, Key()};
      std::optional<Var> last;
      for (const std::string& key : keys) {
        if (const Model::Entry* en = model_.Find(key)) {
          last = en->v;
          model_.Erase(key);
        }
      }
      EXPECT_EQ(*store_->Remove(ctx_, keys), last);
      break;
    }
    case 7: {
      SCOPED_TRACE("Update " + k);
      const Var v = Value();
      Model::Entry* en = model_.Mutable(k);
      auto r = *store_->Update(ctx_, k, v);
      EXPECT_EQ(r.second, en != nullptr);
      EXPECT_EQ(r.first, en ? std::optional<Var>(en->v) : std::nullopt);
      // Changed only after the old value has been compared. The expiry stays, so updating an
      // expired key does not revive it.
      if (en) en->v = v;
      break;
    }
    case 8: {
      SCOPED_TRACE("UpdateExpire " + k);
      const Duration d = Expiry();
      Model::Entry* en = model_.Mutable(k);
      EXPECT_EQ(store_->UpdateExpire(ctx_, k, d)->count(),
                en ? (en->e - now) * 1'000'000 : -1);
      // The store returns the remainder under the old expiry, so the new one is set after that
      // check; this can bring an expired key back to life.
      if (en) en->e = model_.ExpiryFor(d);
      break;
    }
    case 9: {
      SCOPED_TRACE("Incr " + k);
      Model::Entry* en = model_.Mutable(k);
      // Uses Var's own conversion for null and text, and starts from 0 when the table has no
      // entry.
      const int64_t want = (en ? en->v.Int64() : 0) + 1;
      EXPECT_EQ(*store_->Incr(ctx_, k), want);
      if (en) {
        en->v = Var(want);  // an expired key stays expired
      } else {
        model_.Put(k, Var(want), kNoExpiryMs);
      }
      break;
    }
    case 10: {
      SCOPED_TRACE("live keys");
      const std::map<std::string, Var> live = model_.Live();
      EXPECT_EQ(*store_->Data(ctx_), live);
      EXPECT_EQ(*store_->Size(ctx_), static_cast<int64_t>(live.size()));
      std::vector<std::string> keys = *store_->Keys(ctx_);
      // The order of Keys is not relied on; the model's map is already sorted.
      std::sort(keys.begin(), keys.end());
      std::vector<std::string> want;
      for (const auto& [key, v] : live) want.push_back(key);
      EXPECT_EQ(keys, want);
      break;
    }
    case 11:
    case 12: {
      // Moves 0 to 1199 ms, so a step may stay within a second or cross into the next. The size
      // check below also shows that time alone removes nothing.
      clock_.Advance(milliseconds(Pick(1200)));
      break;
    }
    default: {
      SCOPED_TRACE("sweep");
      // One sweep step in 40 clears first, so the sweeper also meets pending events whose keys are
      // gone.
      if (Pick(40) == 0) {
        ASSERT_TRUE(store_->Clear(ctx_));
        model_.Clear();
      }
      ASSERT_TRUE(store_->SweepOnce());
      model_.Sweep();
    }
  }
  // Counts expired entries too, so it catches an entry left by a failed or empty producer that the
  // reads would hide.
  EXPECT_EQ(store_->TableEntries(), model_.size()) << "entries in the table";
}

TEST_P(MemoryStoreModelTest, RandomOperationsAgreeWithAPlainMap) {
  // Stops at the first mismatch, because later steps would compare two states that have already
  // diverged. It also ends the run after an ASSERT, which returns only from its own function.
  for (int i = 0; i < 5000 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    Step();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemoryStoreModelTest,
                         ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace vek::cache
