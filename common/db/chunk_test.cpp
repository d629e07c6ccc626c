/*
 * Tests the range arithmetic alone, then runs chunked deletes and list conditions against a real
 * database. The fixture creates a small table t whose column n holds each row's position in the
 * filled list, and the tests rely on that to pick rows and predict counts. Row counts expected
 * from InList on texts come from a plain filter over the same stored values, not from SQL.
 */
#include "common/db/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "common/db/write.h"
#include "common/testing/schema_db.h"

namespace vek::db {
namespace {

TEST(ChunkRangesTest, CoverTheItemsInRangesThatFitTheLimit) {
  // In the last case one variable is fixed, so a statement holds 32766 - 1 = 32765 items; two full
  // ranges end at 65530 and the third takes the remaining 4470.
  const struct {
    size_t count, per_item, fixed, limit;
    std::vector<ChunkRange> want;
  } cases[] = {
      {0, 3, 0, 10, {}},
      {1, 3, 0, 10, {{0, 1}}},
      {3, 3, 0, 10, {{0, 3}}},          // 9 variables: one statement
      {4, 3, 0, 10, {{0, 3}, {3, 4}}},  // the tenth would be the 12th
      {7, 1, 4, 10, {{0, 6}, {6, 7}}},  // 4 of the condition, 6 items
      {5, 10, 0, 10, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {70000,
       1,
       1,
       kMaxBoundVariables,
       {{0, 32765}, {32765, 65530}, {65530, 70000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " items of " << c.per_item
                                      << " beside " << c.fixed);
    EXPECT_EQ(ChunkRanges(c.count, c.per_item, c.fixed, c.limit), c.want);
  }
}

TEST(ChunkRangesTest, AnItemThatCannotFitAloneIsAProgrammingError) {
  const struct {
    size_t per_item, fixed, limit;
  } cases[] = {{0, 0, 10}, {11, 0, 10}, {5, 6, 10}, {1, 10, 10}};
  // In order: an item without variables, an item wider than the limit, an item of 5 where 6 fixed
  // ones leave room for 4, and fixed variables that use up the whole limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.per_item << " beside " << c.fixed);
    EXPECT_THROW(ChunkRanges(3, c.per_item, c.fixed, c.limit), PanicError);
  }
}

class ChunkDbTest : public ::vek::testing::SharedSchemaDbTest {
 protected:
  void SetUp() override {
    // Comes before the base set-up, so that a fault plan still armed on conn_ cannot strike the
    // statements that prepare the test.
    conn_->InjectFault({});
    SharedSchemaDbTest::SetUp();
    ASSERT_TRUE(conn_->Exec(ctx_,
                            "CREATE TABLE \"t\" (\"id\" integer PRIMARY KEY, "
                            "\"v\" text, \"n\" integer, \"create_at\" text, "
                            "\"update_at\" text)"));
    ASSERT_TRUE(conn_->Exec(ctx_, "CREATE INDEX \"t_v\" ON \"t\" (\"v\")"));
  }
  // Row i gets n = i, which later tests use to address stored[i] by number. The ASSERT at the end
  // leaves only this helper on failure, not the calling test.
  void Fill(const std::vector<std::string>& texts) {
    std::vector<Fields> rows;
    for (size_t i = 0; i < texts.size(); ++i) {
      rows.push_back({{"v", texts[i]}, {"n", static_cast<int64_t>(i)}});
    }
    auto n = InsertRows(*conn_, ctx_, clock_, "t", rows);
    ASSERT_TRUE(n) << n.error().ToString();
  }
  // The condition goes into the SQL as written and params fill its placeholders in order. A failed
  // query returns -1, which no real count can equal.
  int64_t Count(std::string_view where = "1",
                const std::vector<Value>& params = {}) {
    auto r = conn_->Query(
        ctx_, fmt::format("SELECT count(*) FROM \"t\" WHERE {}", where),
        params);
    EXPECT_TRUE(r) << r.error().ToString();
    return r ? AsInt(r->rows[0][0]) : -1;
  }
  // Deletes the rows whose "n" is in `ns`, one statement per range.
  Result<int64_t> DeleteChunked(const Context& ctx,
                                const std::vector<int64_t>& ns) {
    // The callback runs its DELETE on c, not on ctx. With more than one range, c carries the
    // transaction that ForEachChunk opened, and only through it may the statement join.
    return ForEachChunk(
        *conn_, ctx, ChunkRanges(ns.size(), 1),
        [&](const Context& c, ChunkRange r) -> Result<int64_t> {
          std::vector<Value> p(ns.begin() + r.begin, ns.begin() + r.end);
          ASSIGN_OR_RETURN(ExecResult e,
                           conn_->Exec(c,
                                       "DELETE FROM \"t\" WHERE \"n\" IN (" +
                                           Placeholders(r.size()) + ")",
                                       p));
          return e.changes;
        });
  }

  Context ctx_;
  FakeClock clock_;
};

TEST_F(ChunkDbTest, TheLimitIsTheLinkedLibrarys) {
  // Binds n copies of the integer 1, so the number of variables is the only thing that differs
  // between the two calls.
  auto bind = [&](size_t n) {
    return conn_->Query(ctx_, "SELECT 1 WHERE 1 IN (" + Placeholders(n) + ")",
                        std::vector<Value>(n, Value(int64_t{1})));
  };
  EXPECT_TRUE(bind(kMaxBoundVariables));
  auto over = bind(kMaxBoundVariables + 1);
  ASSERT_FALSE(over);
  // SQLite rejects the text while preparing it, before Run compares placeholders with values, so
  // this arrives as an ordinary error and not as a panic.
  EXPECT_EQ(over.error().code, Code::kDbOperationError);
  EXPECT_NE(over.error().cause.find("too many SQL variables"),
            std::string::npos)
      << over.error().cause;
}

TEST_F(ChunkDbTest, ChunksRunInOneTransactionAndAreAllOrNothing) {
  // 40,000 keys: two DELETEs of 32,766 and 7,234.
  Fill(std::vector<std::string>(40000, "x"));
  std::vector<int64_t> all(40000);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);

  // The second DELETE fails: the first is rolled back.
  conn_->InjectFault({2, "DELETE FROM", Code::kDbOperationError});
  // The fault plan counts only statements containing DELETE FROM, so BEGIN does not use up a turn
  // and the second range is the one that fails.
  auto failed = DeleteChunked(ctx_, all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kDbOperationError);
  EXPECT_EQ(Count(), 40000);

  // Inside a caller's transaction the chunks join it: its rollback undoes
  // them.
  conn_->InjectFault({});
  Status outer = conn_->Transaction(ctx_, [&](const Context& tx) -> Status {
    auto n = DeleteChunked(tx, all);
    EXPECT_TRUE(n) << n.error().ToString();
    EXPECT_EQ(*n, 40000);
    // The deletes have succeeded by now and reported 40000 rows. Returning an error makes the
    // outer transaction roll back, which shows that the chunks did not commit on their own.
    return Error(Code::kOperationFailed);
  });
  EXPECT_EQ(outer.error().code, Code::kOperationFailed);
  EXPECT_EQ(Count(), 40000);

  auto done = DeleteChunked(ctx_, all);
  ASSERT_TRUE(done) << done.error().ToString();
  EXPECT_EQ(*done, 40000);
  EXPECT_EQ(Count(), 0);
  // No items means no ranges, so no statement runs and the sum stays 0.
  EXPECT_EQ(*DeleteChunked(ctx_, {}), 0);
}

// The matches of InList against a brute-force filter of the stored rows, for
// lists on both sides of the inline form and texts of awkward bytes.
TEST_F(ChunkDbTest, InListMatchesExactlyTheListedValues) {
  std::vector<std::string> stored;
  // Twelve zero-padded hexadecimal digits give 50,000 distinct texts of equal length. None of the
  // odd texts below has that form, so every stored value occurs once.
  for (int i = 0; i < 50000; ++i) stored.push_back(fmt::format("{:012x}", i));
  // The explicit length keeps the NUL and the byte after it; a plain literal would end at "a",
  // which is listed separately to prove the two are told apart.
  const std::vector<std::string> odd = {std::string("a\0b", 3),
                                        std::string("a"),
                                        "\xff\xfe",
                                        "q\"uo'te\\",
                                        "标签",
                                        "",
                                        "1\n2"};
  stored.insert(stored.end(), odd.begin(), odd.end());
  Fill(stored);

  // The fixed seed gives the same lists on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto sample = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      // Some values are absent from the table, some repeat.
      out.push_back(fmt::format("{:012x}", rng() % 60000));
    }
    return out;
  };
  const struct {
    const char* what;
    std::vector<std::string> list;
  } cases[] = {
      {"empty", {}},
      {"one", {"000000000001"}},
      {"inline at most", sample(kInlineListMax)},
      {"one past inline", sample(kInlineListMax + 1)},
      {"over the variable limit", sample(40000)},
      {"awkward bytes inline", odd},
      {"awkward bytes bound as one",
       [&] {
         std::vector<std::string> l = sample(kInlineListMax);
         l.insert(l.end(), odd.begin(), odd.end());
         l.push_back(std::string("a\0c", 3));  // absent: differs after NUL
         return l;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A set, because a value listed twice still matches its row once.
    const std::set<std::string> want_set(c.list.begin(), c.list.end());
    int64_t want = 0;
    for (const auto& s : stored) want += want_set.count(s) ? 1 : 0;

    Condition in = InList("v", {c.list.begin(), c.list.end()});
    // Holds for the long lists too, since 501 or 40,000 values are bound as a single variable.
    EXPECT_LE(in.params.size(), kInlineListMax);
    EXPECT_EQ(Count(in.sql, in.params), want);

    // Whole statements keep their meaning: an OR of two lists, and an
    // ordered page.
    Condition n_in = InList("n", std::vector<Value>(c.list.size(), int64_t{2}));
    // The values must follow the order of the placeholders in the combined text: first those of
    // the v list, then those of the n list.
    std::vector<Value> both = in.params;
    both.insert(both.end(), n_in.params.begin(), n_in.params.end());
    // The n list repeats the number 2, which is the row of stored[2]. That row adds one to the
    // count only if the v list has not matched it already. For the empty case both conditions are
    // false and nothing is added.
    const bool has_two = !c.list.empty() && !want_set.count(stored[2]);
    EXPECT_EQ(Count("(" + in.sql + ") OR (" + n_in.sql + ")", both),
              want + (has_two ? 1 : 0));
    auto page = conn_->Query(ctx_,
                             "SELECT \"v\" FROM \"t\" WHERE " + in.sql +
                                 " ORDER BY \"v\" DESC LIMIT 1",
                             in.params);
    ASSERT_TRUE(page) << page.error().ToString();
    if (want == 0) {
      EXPECT_TRUE(page->rows.empty());
    } else {
      ASSERT_EQ(page->rows.size(), 1u);
      // std::string compares bytes as unsigned values, the same order SQLite's default collation
      // uses, so the largest match here is the first row of the descending page.
      std::string top;
      for (const auto& s : stored) {
        if (want_set.count(s)) top = std::max(top, s);
      }
      EXPECT_EQ(AsText(page->rows[0][0]), top);
    }
  }
}

TEST_F(ChunkDbTest, InListOfIntegersBoundAsOneVariable) {
  Fill(std::vector<std::string>(1000, "x"));
  std::vector<Value> ns;
  // Starts at a negative multiple of 3 and ends at 39999: 15,000 values, far past the inline form.
  // Those below 0 or above 999 match no row, so negative numbers pass through the JSON array
  // without adding matches.
  for (int64_t i = -4998; i < 40000; i += 3) ns.emplace_back(i);
  Condition in = InList("n", ns);
  ASSERT_EQ(in.params.size(), 1u);
  // 0, 3, ..., 999 of the rows 0..999.
  EXPECT_EQ(Count(in.sql, in.params), 334);
}

TEST(InListTest, ValuesOfAnotherKindAreAProgrammingError) {
  const struct {
    const char* what;
    std::vector<Value> values;
  } cases[] = {
      {"null", {Value()}},
      {"real", {Value(1.5)}},
      {"blob", {Value(Blob{{1}})}},
      {"mixed", {Value(int64_t{1}), Value(std::string("1"))}},
  };
  // The first three lists fail on their only value; the mixed one passes its integer and fails on
  // the text after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(InList("v", c.values), PanicError);
  }
  EXPECT_EQ(InList("v", {}).sql, "0");
}

}  // namespace
}  // namespace vek::db
