/*
 * Pins down the exact answers of the counter, hash and sorted-set calls on small fixed inputs,
 * above all where an absent key, a missing field and a value of another kind have to be told
 * apart. Each test gets its own store on a fake clock, so expiry happens only when the test
 * advances it. The sweeper is not run here, so an expired item stays in the table and can still be
 * written. Within a test the steps build on each other: later expectations depend on what earlier
 * calls left under the same key.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

class StructTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  std::shared_ptr<AdapterMemory> store_ = AdapterMemory::Create(clock_, false);
  Context ctx_;

  // Lists members by ascending score in their text form. The result of ZRange is dereferenced
  // unchecked, so this suits only calls expected to succeed.
  std::vector<std::string> Members(const std::string& key,
                                   const std::string& min = "-inf",
                                   const std::string& max = "+inf") {
    std::vector<std::string> out;
    ZRangeOptions by_score;
    by_score.by_score = true;
    auto got = store_->ZRange(ctx_, key, min, max, {by_score});
    for (const Var& v : *got) out.push_back(v.String());
    return out;
  }
};

TEST_F(StructTest, Counters) {
  EXPECT_EQ(*store_->Incr(ctx_, "a"), 1);
  EXPECT_EQ(*store_->IncrBy(ctx_, "b", 5), 5);
  // A counter made by Incr has no expiry, and GetExpire reports that as the distance from now to
  // kNoExpiryMs in nanoseconds, not as a special value.
  EXPECT_EQ(store_->GetExpire(ctx_, "a")->count(),
            (kNoExpiryMs - clock_.NowMs()) * 1'000'000);
  EXPECT_EQ(store_->Get(ctx_, "b")->value().Int64(), 5);
  ASSERT_TRUE(store_->Set(ctx_, "t", "41", Duration(0)));
  // Numeric text is converted, so "41" becomes 42; text that is not a number counts as 0, so "abc"
  // becomes 1.
  EXPECT_EQ(*store_->Incr(ctx_, "t"), 42);
  ASSERT_TRUE(store_->Set(ctx_, "junk", "abc", Duration(0)));
  EXPECT_EQ(*store_->Incr(ctx_, "junk"), 1);
  // Wraps instead of overflowing.
  ASSERT_TRUE(store_->Set(ctx_, "max", std::numeric_limits<int64_t>::max(),
                          Duration(0)));
  EXPECT_EQ(*store_->Incr(ctx_, "max"), std::numeric_limits<int64_t>::min());
  // An existing key keeps its expiry.
  ASSERT_TRUE(store_->Set(ctx_, "ttl", 1, std::chrono::seconds(10)));
  EXPECT_EQ(*store_->Incr(ctx_, "ttl"), 2);
  EXPECT_EQ(store_->GetExpire(ctx_, "ttl")->count(), 10'000'000'000);
}

TEST_F(StructTest, Hashes) {
  EXPECT_EQ(*store_->HSet(ctx_, "h", {{"a", 1}, {"b", 2}}), 2);
  // The answer counts fields passed, so overwriting "a" gives 1 although no field is new.
  EXPECT_EQ(*store_->HSet(ctx_, "h", {{"a", 3}}), 1);
  EXPECT_EQ(store_->HGet(ctx_, "h", "b")->value().Int64(), 2);
  EXPECT_EQ(store_->HGet(ctx_, "h", "a")->value().Int64(), 3);
  EXPECT_FALSE(*store_->HSetNX(ctx_, "h", "a", 9));
  EXPECT_EQ(store_->HGet(ctx_, "h", "a")->value().Int64(), 3);
  EXPECT_TRUE(*store_->HSetNX(ctx_, "new", "f", 1));

  // The key exists but the field does not: an optional holding null. The absent key on the next
  // line gives an empty optional.
  EXPECT_TRUE(store_->HGet(ctx_, "h", "zz")->value().IsNil());
  EXPECT_FALSE(store_->HGet(ctx_, "nokey", "a")->has_value());
  auto m = *store_->HMGet(ctx_, "h", {"a", "x"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Int64(), 3);
  EXPECT_TRUE(m[1].IsNil());
  EXPECT_EQ(store_->HMGet(ctx_, "nokey", {"a", "b"})->size(), 2u);
  EXPECT_EQ(store_->HGetAll(ctx_, "h")->size(), 4u);
  EXPECT_TRUE(store_->HGetAll(ctx_, "nokey")->empty());

  // Naming "a" twice removes it once, which leaves "b" for the next call.
  EXPECT_EQ(*store_->HDel(ctx_, "h", {"a", "a"}), 1);
  EXPECT_EQ(*store_->HDel(ctx_, "h", {"b", "missing"}), 1);
  EXPECT_EQ(*store_->HDel(ctx_, "nokey", {"b"}), 0);
  // Removing the last field does not remove the key: the empty hash still counts as present and
  // reads as an empty JSON object.
  EXPECT_TRUE(*store_->Contains(ctx_, "h"));
  EXPECT_TRUE(store_->HGetAll(ctx_, "h")->empty());
  EXPECT_EQ(store_->Get(ctx_, "h")->value().json(), Json::object());
}

TEST_F(StructTest, WritesToAnExpiredKeyStayInvisible) {
  ASSERT_TRUE(store_->Set(ctx_, "k", "v", std::chrono::seconds(1)));
  clock_.Advance(std::chrono::seconds(2));
  // The expired item is still in the table, so the write turns it into a hash but keeps its old
  // expiry. Contains and MGet test the expiry and miss it; HGet does not and finds the field.
  EXPECT_EQ(*store_->HSet(ctx_, "k", {{"f", 1}}), 1);
  EXPECT_FALSE(*store_->Contains(ctx_, "k"));
  EXPECT_TRUE(store_->MGet(ctx_, {"k"})->empty());
  EXPECT_EQ(store_->HGet(ctx_, "k", "f")->value().Int64(), 1);
}

TEST_F(StructTest, ZAddOptionsAndOrder) {
  ZAddOptions none, gt, xx, nx, ch;
  gt.gt = true;
  xx.xx = true;
  nx.nx = true;
  ch.ch = true;
  const struct {
    const char* name;
    const ZAddOptions* opts;
    const char* member;
    double score;
    int64_t want;
    std::vector<std::string> order;
  } cases[] = {
      {"first", nullptr, "a", 1, 1, {"a"}},
      {"equal score keeps insertion order", &none, "b", 1, 1, {"a", "b"}},
      {"third", &none, "c", 1, 1, {"a", "b", "c"}},
      {"re-add moves behind equals", &none, "a", 1, 0, {"b", "c", "a"}},
      {"GT with a lower score", &gt, "a", 0, 0, {"b", "c", "a"}},
      {"GT with a higher score", &gt, "b", 5, 0, {"c", "a", "b"}},
      {"XX on an absent member", &xx, "z", 0, 0, {"c", "a", "b"}},
      {"NX on a present member", &nx, "c", 9, 0, {"c", "a", "b"}},
      {"lowest goes first", &ch, "low", -3, 1, {"low", "c", "a", "b"}},
  };
  // The cases share one set and run in order, so each expected order starts from the previous one.
  // For example "b" goes from 1 to 5 under GT and from then on stays behind "c" and "a", which
  // remain at 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*store_->ZAdd(ctx_, "z", c.opts, c.member, c.score, {}), c.want);
    EXPECT_EQ(Members("z"), c.order);
  }
  // In the first pass "a" moves from 1 to 2 without being counted, so the 1 is the new "n1"; in
  // the second it is already at 2 and only "n2" counts.
  for (const ZAddOptions* opts : {&none, &ch}) {
    EXPECT_EQ(*store_->ZAdd(ctx_, "z", opts, "a", 2,
                            {{3, Var(opts == &ch ? "n2" : "n1")}}),
              1);
  }
  // Non-text members are used in their text form.
  EXPECT_EQ(*store_->ZAdd(ctx_, "num", nullptr, 42, 1, {}), 1);
  // The member was added as a number, and its text form is what removes it.
  EXPECT_EQ(*store_->ZRem(ctx_, "num", "42", {}), 1);
}

TEST_F(StructTest, ZAddReplacesAPlainValue) {
  ASSERT_TRUE(store_->Set(ctx_, "k", "plain", Duration(0)));
  // The text value gives way to a new set, and both members count as added. In the list the score
  // comes before the member.
  EXPECT_EQ(*store_->ZAdd(ctx_, "k", nullptr, "m", 1, {{2, Var("n")}}), 2);
  EXPECT_EQ(Members("k"), (std::vector<std::string>{"m", "n"}));
}

TEST_F(StructTest, ZAddRefusesNanScoresWhole) {
  ASSERT_TRUE(store_->ZAdd(ctx_, "z", nullptr, "a", 1, {}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto first = store_->ZAdd(ctx_, "z", nullptr, "b", nan, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, Code::kInvalidParameter);
  // The bad score belongs to the second member, yet "c" must not be added either: the check covers
  // the whole call before anything is written.
  auto later = store_->ZAdd(ctx_, "z", nullptr, "c", 2, {{nan, Var("d")}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, Code::kInvalidParameter);
  EXPECT_EQ(Members("z"), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(store_->ZAdd(ctx_, "fresh", nullptr, "x", nan, {}));
  // A refused call must not leave an empty set under a key that did not exist.
  EXPECT_FALSE(*store_->Contains(ctx_, "fresh"));
}

TEST_F(StructTest, ZRangeBoundsAndRemoval) {
  ASSERT_TRUE(store_->ZAdd(
      ctx_, "z", nullptr, "zero", 0,
      {{50, Var("fifty")}, {100, Var("hundred")}, {-1, Var("neg")}}));
  // The scores are -1, 0, 50 and 100, so "0" to "(100" takes in 0 and 50 but leaves out 100, and
  // "(50" to "(50" matches nothing.
  const struct {
    const char* min;
    const char* max;
    std::vector<std::string> want;
  } cases[] = {
      {"0", "(100", {"zero", "fifty"}},
      {"-inf", "+inf", {"neg", "zero", "fifty", "hundred"}},
      {"(0", "INF", {"fifty", "hundred"}},
      {"junk", "1.2.3", {"zero"}},  // text that is not a number counts as 0
      {"+50", "+50", {"fifty"}},
      {"(50", "(50", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.min) + " " + c.max);
    EXPECT_EQ(Members("z", c.min, c.max), c.want);
  }
  // Without by_score the answer is empty even though the range covers the whole set.
  EXPECT_TRUE(store_->ZRange(ctx_, "z", "-inf", "+inf", {})->empty());
  ZRangeOptions scores;
  scores.by_score = true;
  scores.with_scores = true;
  auto with = *store_->ZRange(ctx_, "z", "50", "100", {scores});
  // Two members match and each is followed by its score, so the scores sit at the odd positions.
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(with[0].String(), "fifty");
  EXPECT_EQ(with[1].Float64(), 50.0);
  EXPECT_EQ(with[3].Float64(), 100.0);

  // The repeated "neg" is already gone and "none" was never there, so only one removal counts; the
  // three members left are what the next call removes.
  EXPECT_EQ(*store_->ZRem(ctx_, "z", "neg", {Var("neg"), Var("none")}), 1);
  EXPECT_EQ(*store_->ZRemRangeByScore(ctx_, "z", "-inf", "+inf"), 3);
  EXPECT_TRUE(Members("z").empty());
  // The emptied set keeps its key, just as an emptied hash does.
  EXPECT_TRUE(*store_->Contains(ctx_, "z"));
  EXPECT_EQ(*store_->ZRemRangeByScore(ctx_, "nokey", "-inf", "+inf"), 0);
}

}  // namespace
}  // namespace vek::cache
