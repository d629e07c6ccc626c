/*
 * Exercises table migration, the row write helpers and page input parsing. The database tests
 * share one connection and work on a table called "order", a SQL keyword, so quoting is tested
 * throughout. Each of them sets that table up itself and so relies on finding none left by another
 * test. Results are read back from SQLite's own catalog or with plain SELECTs, and a fake clock
 * makes the time stamps predictable. The page test needs no database.
 */
#include "common/db/schema.h"

#include <gtest/gtest.h>

#include "common/core/clock.h"
#include "common/db/page.h"
#include "common/db/write.h"
#include "common/testing/schema_db.h"

namespace vek::db {
namespace {

// One connection for the suite.
class SchemaTest : public ::vek::testing::SharedSchemaDbTest {
 protected:
  // Sorted names of the objects of one type that belong to `table`. For an index, tbl_name is the
  // table it is on, so the same query serves both types.
  std::vector<std::string> Names(const char* type, const std::string& table) {
    auto r = conn_->Query(ctx_,
                          "SELECT name FROM sqlite_master WHERE type = ? AND "
                          "tbl_name = ? ORDER BY name",
                          {std::string(type), table});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& row : r->rows) {
      std::string n = AsText(row[0]);
      // Names starting with "sqlite_" are SQLite's internal objects, not ones the migration made.
      // Comparing rfind at position 0 is a prefix test.
      if (n.rfind("sqlite_", 0) != 0) out.push_back(n);
    }
    return out;
  }

  // Mixes keyword names, text, integer and bool defaults, columns without a default, and one
  // unique and one plain index.
  static Table Things() {
    return {
        "order",
        {TextColumn("key", ""), IntColumn("user", 0),
         BoolColumn("online", true), BytesColumn("data"), TextColumn("type")},
        {{"order_key_UK", {"key"}, true},
         {"order_user_type_KEY", {"user", "type"}, false}}};
  }

  Context ctx_;
};

TEST_F(SchemaTest, CreatesTablesWithKeywordNamesAndIndexesAndIsIdempotent) {
  // The second run meets a complete table and must succeed without changing it.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto st = AutoMigrate(*conn_, ctx_, {Things()});
    ASSERT_TRUE(st) << st.error().ToString();
  }
  EXPECT_EQ(Names("index", "order"),
            (std::vector<std::string>{"order_key_UK", "order_user_type_KEY"}));
  auto cols = conn_->Query(
      ctx_, "SELECT name, type, dflt_value FROM pragma_table_info('order')");
  ASSERT_TRUE(cols);
  // Three common columns plus the five declared ones.
  ASSERT_EQ(cols->rows.size(), 8u);
  EXPECT_EQ(AsText(cols->rows[0][0]), "id");
  EXPECT_EQ(AsText(cols->rows[1][0]), "create_at");
  EXPECT_EQ(AsText(cols->rows[2][1]), "datetime");
  // Position 5 is "online": 0 to 2 are the common columns, 3 is "key" and 4 is "user".
  EXPECT_EQ(AsText(cols->rows[5][1]), "numeric");
  EXPECT_EQ(AsText(cols->rows[5][2]), "1");

  ASSERT_TRUE(
      conn_->Exec(ctx_, "INSERT INTO \"order\" (\"key\") VALUES ('a')"));
  // The same key again must fail, which shows that the index is really unique and not merely
  // present.
  auto dup = conn_->Exec(ctx_, "INSERT INTO \"order\" (\"key\") VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, Code::kDbOperationError);
}

TEST_F(SchemaTest, OldTableGainsMissingColumnsAndKeepsItsRows) {
  // The table as an earlier definition might have left it: "key" has no default, the other four
  // columns are missing and there are no indexes.
  ASSERT_TRUE(conn_->Exec(
      ctx_,
      "CREATE TABLE \"order\" (\"id\" integer PRIMARY KEY AUTOINCREMENT, "
      "\"create_at\" datetime, \"update_at\" datetime, \"key\" text)"));
  ASSERT_TRUE(
      conn_->Exec(ctx_, "INSERT INTO \"order\" (\"key\") VALUES ('old')"));
  auto st = AutoMigrate(*conn_, ctx_, {Things()});
  ASSERT_TRUE(st) << st.error().ToString();
  auto r = conn_->Query(ctx_, "SELECT * FROM \"order\"");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->At(0, "key"), Value(std::string("old")));
  // The old row reads the defaults of the columns added after it was written.
  EXPECT_EQ(r->At(0, "user"), Value(int64_t{0}));
  EXPECT_EQ(r->At(0, "online"), Value(int64_t{1}));  // not the text 'true'
  // "type" was added without a default, so the old row holds NULL there.
  EXPECT_EQ(r->At(0, "type"), Value());
  EXPECT_EQ(Names("index", "order").size(), 2u);
}

TEST_F(SchemaTest, FailedMigrationNamesTheIndexAndLeavesNothingBehind) {
  ASSERT_TRUE(conn_->Exec(ctx_,
                          "CREATE TABLE \"order\" (\"id\" integer PRIMARY KEY, "
                          "\"key\" text)"));
  // Two equal keys make the unique index impossible to build, so the migration fails at its index
  // step.
  ASSERT_TRUE(
      conn_->Exec(ctx_, "INSERT INTO \"order\" (\"key\") VALUES ('a'), ('a')"));
  Table second{"second", {TextColumn("x")}, {}};
  // "second" goes first, so it has already been created when "order" fails. Its absence afterwards
  // shows that the rollback spans all tables of the call.
  auto st = AutoMigrate(*conn_, ctx_, {second, Things()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_NE(st.error().cause.find("order_key_UK"), std::string::npos)
      << st.error().cause;
  EXPECT_TRUE(Names("table", "second").empty());
  auto cols =
      conn_->Query(ctx_, "SELECT count(*) FROM pragma_table_info('order')");
  // Only "id" and "key" remain: the columns added before the index step were rolled back too.
  EXPECT_EQ(AsInt(cols->rows[0][0]), 2);
}

TEST_F(SchemaTest, UpsertKeepsIdAndCreateTimeAndWritesLocalTimes) {
  ASSERT_TRUE(AutoMigrate(*conn_, ctx_, {Things()}));
  FakeClock clock(1'700'000'000'000);
  auto id = InsertRow(*conn_, ctx_, clock, "order",
                      {{"key", std::string("k")}, {"user", int64_t{1}}});
  ASSERT_TRUE(id);
  // Moves the clock so that the two stamps differ: 1,700,000,000,000 + 90,000 ms =
  // 1,700,000,090,000.
  clock.Advance(std::chrono::seconds(90));
  auto up = UpsertRow(*conn_, ctx_, clock, "order",
                      {{"key", std::string("k")}, {"user", int64_t{2}}},
                      {"key"}, {"user"});
  ASSERT_TRUE(up) << up.error().ToString();
  auto r = conn_->Query(ctx_, "SELECT * FROM \"order\"");
  ASSERT_EQ(r->rows.size(), 1u);
  // The same id shows that the existing row was updated, not deleted and inserted anew.
  EXPECT_EQ(r->At(0, "id"), Value(*id));
  EXPECT_EQ(r->At(0, "user"), Value(int64_t{2}));
  // The expected text is made by LocalTimeText as well, so the check holds in any time zone.
  EXPECT_EQ(r->At(0, "create_at"), Value(LocalTimeText(1'700'000'000'000)));
  EXPECT_EQ(r->At(0, "update_at"), Value(LocalTimeText(1'700'000'090'000)));
  // Ten characters of date, a space and eight of time.
  EXPECT_EQ(LocalTimeText(1'700'000'000'000).size(), 19u);

  // 100 seconds after the start in total, hence the stamp ending in 100'000 below.
  clock.Advance(std::chrono::seconds(10));
  auto n =
      UpdateRows(*conn_, ctx_, clock, "order", {{"type", std::string("t")}},
                 "\"key\" = ?", {std::string("k")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  r = conn_->Query(ctx_, "SELECT \"update_at\" FROM \"order\"");
  EXPECT_EQ(r->rows[0][0], Value(LocalTimeText(1'700'000'100'000)));
}

TEST(PageTest, RulesDefaultsAndOffsets) {
  // Size 0 is accepted and differs from a missing or null size, which gives 20. Numbers may arrive
  // as strings. The start is (page - 1) * size: page 3 of 20 starts at 40. In rejected cases the
  // zeros are fillers that nothing compares.
  const struct {
    const char* json;
    int64_t size, page, start;
    const char* message;  // nullptr when accepted
  } cases[] = {
      {"{}", 20, 1, 0, nullptr},
      {"{\"pageSize\":0}", 0, 1, 0, nullptr},
      {"{\"pageSize\":100,\"page\":2}", 100, 2, 100, nullptr},
      {"{\"pageSize\":20,\"page\":3}", 20, 3, 40, nullptr},
      {"{\"pageSize\":\"10\",\"page\":\"2\"}", 10, 2, 10, nullptr},
      {"{\"pageSize\":null}", 20, 1, 0, nullptr},
      {"{\"pageSize\":101}", 0, 0, 0, kPageSizeMessage},
      {"{\"pageSize\":-5}", 0, 0, 0, kPageSizeMessage},
      {"{\"pageSize\":\"abc\"}", 0, 0, 0, kPageSizeNumberMessage},
      {"{\"pageSize\":2.5}", 0, 0, 0, kPageSizeNumberMessage},
      {"{\"page\":0}", 0, 0, 0, kPageMessage},
      {"{\"page\":-1}", 0, 0, 0, kPageMessage},
      {"{\"page\":1.5}", 0, 0, 0, kPageMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = PageInputFromJson(Json::parse(c.json));
    if (c.message) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().code, Code::kValidationFailed);
      EXPECT_EQ(p.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(p) << p.error().ToString();
    EXPECT_EQ(p->Limit(), c.size);
    EXPECT_EQ(p->page, c.page);
    EXPECT_EQ(p->Start(), c.start);
  }
  // An empty token is left out of the JSON altogether instead of being written as "".
  EXPECT_FALSE(ToJson(PageOutput{5, ""}).contains("nextToken"));
  EXPECT_EQ(ToJson(PageOutput{5, "n"})["nextToken"], "n");
  EXPECT_FALSE(ToJson(PageInput{}).contains("nextToken"));
}

}  // namespace
}  // namespace vek::db
