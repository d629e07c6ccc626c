/*
 * Exercises the multi-row write helpers and the paged query on a table that SetUp migrates. Each
 * test builds its rows with Row, hands them to UpsertRows or InsertRowsIgnore, and checks both the
 * returned count and what a later query finds stored. Planted faults make the split into
 * statements visible: whether the second INSERT fails tells how many were sent. A planted fault
 * lives on the connection, so a test clears it before it goes on.
 */
#include "common/db/write.h"

#include <gtest/gtest.h>

#include "common/db/page.h"
#include "common/db/schema.h"
#include "common/testing/schema_db.h"

namespace vek::db {
namespace {

// A table "w" with a unique "k", a value "v" and `extra` more text columns
// "c0".."cN" (to make rows wide enough for several chunks).
class MultiRowTest : public ::vek::testing::SharedSchemaDbTest {
 protected:
  void SetUp() override {
    // A failed ASSERT can leave a test before it clears its fault, so the fault is dropped before
    // the base set-up and the migration use the connection.
    conn_->InjectFault({});
    SharedSchemaDbTest::SetUp();
    Table t{"w", {TextColumn("k", ""), IntColumn("v", 0)}, {}};
    for (int i = 0; i < kExtra; ++i) {
      t.columns.push_back(TextColumn("c" + std::to_string(i), ""));
    }
    // The unique index makes a repeated "k" a conflict, which the upsert and ignore cases build
    // on.
    t.indexes.push_back({"w_k_UK", {"k"}, true});
    ASSERT_TRUE(AutoMigrate(*conn_, ctx_, {t}));
  }
  static Fields Row(const std::string& k, int64_t v, bool wide = false) {
    // "k" has to stay first: the rollback case rewrites keys through r[0].
    Fields f{{"k", k}, {"v", v}};
    if (wide) {
      for (int i = 0; i < kExtra; ++i) {
        f.emplace_back("c" + std::to_string(i), std::string("x"));
      }
    }
    return f;
  }
  // Gives -1 when the query fails or finds no row. No expectation below uses -1, so neither case
  // can pass for a real value.
  int64_t Scalar(const std::string& sql) {
    auto r = conn_->Query(ctx_, sql);
    EXPECT_TRUE(r) << r.error().ToString();
    return r && !r->rows.empty() ? AsInt(r->rows[0][0]) : -1;
  }

  // 2 + 18 named columns + 2 time columns = 22 variables a row: 1489 rows a
  // statement.
  static constexpr int kExtra = 18;
  Context ctx_;
  FakeClock clock_;
};

TEST_F(MultiRowTest, UpsertUpdatesOnlyTheNamedColumnsOfExistingRows) {
  ASSERT_TRUE(InsertRow(*conn_, ctx_, clock_, "w",
                        {{"k", std::string("a")},
                         {"v", int64_t{1}},
                         {"c0", std::string("keep")}}));
  // Moves the clock so that the upsert's update_at differs from the create_at of "a"; without it
  // the comparison below would give 0.
  clock_.Advance(std::chrono::hours(1));
  std::vector<Fields> rows = {Row("a", 10), Row("b", 20), Row("b", 21)};
  for (auto& r : rows) r.emplace_back("c0", std::string("new"));
  auto n = UpsertRows(*conn_, ctx_, clock_, "w", rows, {"k"}, {"v"});
  ASSERT_TRUE(n) << n.error().ToString();
  // The count follows the input rows: "b" is given twice and only two rows are stored, yet the
  // result is 3.
  EXPECT_EQ(*n, 3);
  auto got = conn_->Query(
      ctx_, "SELECT k, v, c0, create_at <> update_at FROM w ORDER BY k");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(AsInt(got->rows[0][1]), 10);
  // "c0" is not in the update list {"v"}, so the "new" sent for "a" is dropped, while the inserted
  // "b" takes it.
  EXPECT_EQ(AsText(got->rows[0][2]), "keep");
  EXPECT_EQ(AsInt(got->rows[0][3]), 1);   // existing row: only update_at moved
  EXPECT_EQ(AsInt(got->rows[1][1]), 21);  // the later of two equal keys wins
  EXPECT_EQ(AsText(got->rows[1][2]), "new");
  EXPECT_EQ(*UpsertRows(*conn_, ctx_, clock_, "w", {}, {"k"}, {"v"}), 0);
}

TEST_F(MultiRowTest, ChunksStayUnderTheVariableLimitAndAreAllOrNothing) {
  // 500 narrow rows (4 variables each) are one statement: a fault planted on
  // the second INSERT never fires.
  std::vector<Fields> narrow;
  for (int i = 0; i < 500; ++i)
    narrow.push_back(Row("n" + std::to_string(i), i));
  conn_->InjectFault({2, "INSERT INTO", Code::kDbOperationError});
  ASSERT_TRUE(UpsertRows(*conn_, ctx_, clock_, "w", narrow, {"k"}, {"v"}));
  // The fault has seen one INSERT so far, so if left in place it would hit the wide upsert below.
  conn_->InjectFault({});
  EXPECT_EQ(Scalar("SELECT count(*) FROM w"), 500);

  // 2,000 wide rows need two statements; all of them land.
  std::vector<Fields> wide;
  // At 1489 rows a statement, 2,000 rows split into 1489 and 511.
  for (int i = 0; i < 2000; ++i) {
    wide.push_back(Row("w" + std::to_string(i), i, true));
  }
  auto n = UpsertRows(*conn_, ctx_, clock_, "w", wide, {"k"}, {"v"});
  ASSERT_TRUE(n) << n.error().ToString();
  EXPECT_EQ(*n, 2000);
  EXPECT_EQ(Scalar("SELECT count(*) FROM w WHERE k LIKE 'w%'"), 2000);
  // The values 0 to 1999 add up to 1999 * 2000 / 2, so a lost or altered value shows even when the
  // row count is right.
  EXPECT_EQ(Scalar("SELECT sum(v) FROM w WHERE k LIKE 'w%'"), 1999 * 1000);

  // A failure of the second statement rolls the first one back.
  for (auto& r : wide) r[0].second = "f" + AsText(r[0].second);
  conn_->InjectFault({2, "INSERT INTO", Code::kDbOperationError});
  auto failed = InsertRowsIgnore(*conn_, ctx_, clock_, "w", wide);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kDbOperationError);
  conn_->InjectFault({});
  // The "fw" keys are new to the table, so 0 means that the first statement's rows were undone,
  // not skipped as existing.
  EXPECT_EQ(Scalar("SELECT count(*) FROM w WHERE k LIKE 'fw%'"), 0);
}

TEST_F(MultiRowTest, InsertIgnoreSkipsExistingAndRepeatedKeys) {
  ASSERT_TRUE(InsertRow(*conn_, ctx_, clock_, "w",
                        {{"k", std::string("a")}, {"v", int64_t{1}}}));
  auto n = InsertRowsIgnore(*conn_, ctx_, clock_, "w",
                            {Row("a", 9), Row("b", 2), Row("b", 3)});
  ASSERT_TRUE(n) << n.error().ToString();
  // Only the first "b" counts: "a" exists already and the second "b" repeats a key. Here the
  // earlier of two equal keys wins, the reverse of the upsert.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Scalar("SELECT v FROM w WHERE k = 'a'"), 1);
  EXPECT_EQ(Scalar("SELECT v FROM w WHERE k = 'b'"), 2);
}

TEST_F(MultiRowTest, RowsNamingOtherColumnsArePanics) {
  // The second row lacks "v". Mismatched column sets throw instead of coming back as an error
  // result.
  EXPECT_THROW(
      (void)UpsertRows(*conn_, ctx_, clock_, "w",
                       {Row("a", 1), {{"k", std::string("b")}}}, {"k"}, {"v"}),
      PanicError);
}

TEST_F(MultiRowTest, PageCountsEveryMatchingRow) {
  std::vector<Fields> rows;
  for (int i = 0; i < 45; ++i) rows.push_back(Row("p" + std::to_string(i), i));
  ASSERT_TRUE(InsertRowsIgnore(*conn_, ctx_, clock_, "w", rows));
  // The rows hold v = 0 to 44. Offset 40 leaves 5 of them, and offset 60 lies past the end, giving
  // no rows but still a total of 45. A limit of 0 or -1 means no limit, with the offset still
  // applied: 45 - 10 = 35.
  const struct {
    int64_t limit, offset;
    size_t want_rows;
    int64_t want_first;
  } cases[] = {
      {20, 0, 20, 0}, {20, 40, 5, 40},  {20, 60, 0, -1},
      {0, 0, 45, 0},  {-1, 10, 35, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto page = QueryPage(*conn_, ctx_, "w", "\"k\", \"v\"", "\"v\" >= ?",
                          {int64_t{0}}, "ORDER BY \"v\"", c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().ToString();
    EXPECT_EQ(page->total, 45);
    ASSERT_EQ(page->rows.rows.size(), c.want_rows);
    if (c.want_rows) {
      EXPECT_EQ(AsInt(page->rows.At(0, "v")), c.want_first);
    }
  }
  auto none =
      QueryPage(*conn_, ctx_, "w", "*", "\"v\" > ?", {int64_t{100}}, "", 20, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->rows.rows.empty());
}

}  // namespace
}  // namespace vek::db
