/*
 * These tests drive sConfig over a schema database and a memory store. They compare three views of
 * a setting: the raw row read through the DAO, the decoded value sConfig returns, and whether the
 * memory store holds an entry. Failures are produced by faults injected into the connection for a
 * chosen statement. The fixture shares its DAO and cache with the object under test, so rows can
 * be planted and entries inspected without passing through it.
 */
#include "internal/system/logic/config.h"

#include <gtest/gtest.h>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::system {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest()
      : dao_(std::make_shared<dao::ConfigDao>(db_.conn(), clock_)),
        cache_(cache::AdapterMemory::Create(clock_, false)),
        config_(dao_, cache_) {}

  // The raw row, bypassing the decoding rule.
  std::optional<dao::ConfigRow> Row(const std::string& key) {
    auto rows = dao_->ByKeys(ctx_, {key});
    EXPECT_TRUE(rows);
    // The expectation has already recorded a failed read; returning nullopt here keeps the test
    // from dereferencing it.
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  void Store(const std::string& key, const std::string& value,
             const std::string& props) {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(dao_->UpsertAll(ctx_, {{key, value, props}}));
  }
  // Records of a cached read, by key.
  std::map<std::string, Json> Cached(const std::vector<std::string>& keys,
                                     Status* status = nullptr) {
    QueryConfigOutput out;
    Status s = config_.QueryCacheConfig(ctx_, {keys, ""}, out);
    // Without a status pointer the read has to succeed. With one, the caller judges the status and
    // still gets the records collected before a failure.
    if (status)
      *status = s;
    else
      EXPECT_TRUE(s) << s.error().ToString();
    std::map<std::string, Json> m;
    for (const auto& r : out.records) m[r.key] = r.value;
    return m;
  }
  bool InCache(const std::string& key) {
    // This asks the store itself, because a read through config_ would fill the entry being looked
    // for.
    return *cache_->Contains(ctx_, ConfigCacheKey(key));
  }

  // Members are built in this order: the clock and database must precede dao_, and dao_ and cache_
  // must precede config_, whose constructor takes both.
  FakeClock clock_;
  Context ctx_;
  ::vek::testing::SchemaDb db_{ddl::SystemTables()};
  std::shared_ptr<dao::ConfigDao> dao_;
  cache::Cache cache_;
  sConfig config_;
};

// Covers the branches of Add: object over object, stored plain text, stored list, and a key with
// no row.
TEST_F(ConfigTest, RegistrationMergesStoredObjectsOneLevelAndKeepsScalars) {
  Store("open.web", R"({"port":9090,"extra":1,"deep":{"x":1}})",
        R"({"name":"old"})");
  Store("open.str", "user text", "");
  Store("open.list", "[1,2]", "");
  const Json props = {{"name", "web config"}};
  AddConfigInput in;
  in.configs = {
      {"open.web",
       {{"port", 8080}, {"deep", {{"x", 2}, {"y", 3}}}, {"host", "h"}},
       props},
      {"open.str", {{"a", 1}}, props},
      {"open.list", {{"a", 1}}, props},
      {"open.new", {{"days", 7}}, nullptr},
  };
  ASSERT_TRUE(config_.Add(ctx_, in));

  auto web = Row("open.web");
  ASSERT_TRUE(web);
  // port keeps the stored 9090, host comes from the default, and extra is dropped because the
  // default lacks it. deep is the stored object whole, so the default's y does not appear.
  EXPECT_EQ(Json::parse(web->value),
            Json({{"port", 9090}, {"deep", {{"x", 1}}}, {"host", "h"}}));
  // Properties, unlike the value, are replaced by those of the registration.
  EXPECT_EQ(Json::parse(web->properties), props);
  EXPECT_EQ(Row("open.str"), (dao::ConfigRow{"open.str", "user text", ""}));
  EXPECT_EQ(Row("open.list"), (dao::ConfigRow{"open.list", "[1,2]", ""}));
  // Null properties are stored as the text null, not as empty text.
  EXPECT_EQ(Row("open.new"),
            (dao::ConfigRow{"open.new", R"({"days":7})", "null"}));
  EXPECT_FALSE(InCache("open.web"));

  // A registration whose only entry is a stored scalar writes nothing and
  // succeeds.
  in.configs = {{"open.str", {{"a", 1}}, props}};
  EXPECT_TRUE(config_.Add(ctx_, in));
  EXPECT_EQ(Row("open.str")->value, "user text");
}

// Add reads first and then writes all rows in one call, so a fault in either phase must leave the
// table unchanged.
TEST_F(ConfigTest, RegistrationWritesNothingWhenAStatementFails) {
  Store("open.web", R"({"port":9090})", "");
  AddConfigInput in;
  in.configs = {{"open.a", {{"a", 1}}, nullptr},
                {"open.web", {{"port", 1}}, nullptr}};

  db_.conn()->InjectFault({1, "SELECT", Code::kDbOperationError});
  Status read_failed = config_.Add(ctx_, in);
  ASSERT_FALSE(read_failed);
  // Add passes the DAO's code on, where DeleteConfig turns it into an internal error.
  EXPECT_EQ(read_failed.error().code, Code::kDbOperationError);

  // The second upsert of the one write fails: the first is rolled back.
  db_.conn()->InjectFault({2, "INSERT", Code::kDbOperationError});
  Status write_failed = config_.Add(ctx_, in);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().code, Code::kDbOperationError);
  // The fault is cleared before the rows are read back.
  db_.conn()->InjectFault({});
  EXPECT_FALSE(Row("open.a"));
  EXPECT_EQ(Row("open.web")->value, R"({"port":9090})");
}

TEST_F(ConfigTest, UpsertStoresTheStoredFormAndReadsBackDecoded) {
  // Each case gives the value written, the text expected in the row and the value read back. The
  // last can differ from the first: null is stored as empty text and returns as an empty string.
  const struct {
    Json written;
    const char* stored;
    Json read;
  } cases[] = {
      {"123", "123", 123},
      {nullptr, "", ""},
      {1e21, "1000000000000000000000", 1e21},
      {"text", "text", "text"},
      {Json({{"a", 1}}), R"({"a":1})", Json({{"a", 1}})},
      {false, "false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.dump());
    ASSERT_TRUE(config_.UpsetConfig(ctx_, {"open.v", c.written}));
    EXPECT_EQ(Row("open.v")->value, c.stored);
    auto loaded = config_.LoadConfig(ctx_, {"open.v"});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value, c.read);
    EXPECT_TRUE(loaded->properties.is_null());
  }
  // Upsert replaces only the value; a new row gets empty properties.
  Store("open.p", "1", R"({"name":"p"})");
  ASSERT_TRUE(config_.UpsetConfig(ctx_, {"open.p", 2}));
  EXPECT_EQ(Row("open.p"), (dao::ConfigRow{"open.p", "2", R"({"name":"p"})"}));
  EXPECT_EQ(Row("open.v")->properties, "");

  auto missing = config_.LoadConfig(ctx_, {"open.none"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->value.is_null());
}

TEST_F(ConfigTest, CachedReadPlaceholdersOnlyWhenNothingWasFound) {
  // The first read finds no row and returns no record, but leaves a placeholder. The second is
  // answered from it with one null record, although the key is asked for twice.
  EXPECT_TRUE(Cached({"open.none"}).empty());
  auto again = Cached({"open.none", "open.none"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again["open.none"].is_null());

  // An upsert replaces the placeholder with the value as the writer gave it.
  ASSERT_TRUE(config_.UpsetConfig(ctx_, {"open.none", "123"}));
  // It stays a string because the cache holds the written value, not one decoded from the row's
  // text.
  EXPECT_EQ(Cached({"open.none"})["open.none"], "123");

  // One stored and one absent key: only the stored one is cached.
  Store("open.here", R"({"a":1})", R"({"name":"x"})");
  auto mixed = Cached({"open.here", "open.gone"});
  EXPECT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed["open.here"], Json({{"a", 1}}));
  EXPECT_TRUE(InCache("open.here"));
  // One of the two missing keys had a row, so the other got no placeholder.
  EXPECT_FALSE(InCache("open.gone"));

  // An upsert of a key that is not cached leaves the cache alone.
  ASSERT_TRUE(config_.UpsetConfig(ctx_, {"open.gone", 5}));
  EXPECT_FALSE(InCache("open.gone"));
}

TEST_F(ConfigTest, CachedValueOutlivesDeleteAndFailuresAreInternalErrors) {
  Store("open.k", "7", "");
  EXPECT_EQ(Cached({"open.k"})["open.k"], 7);
  ASSERT_TRUE(config_.DeleteConfig(ctx_, {{"open.k"}}));
  EXPECT_FALSE(Row("open.k"));
  // The row is gone, yet the cached 7 still answers: DeleteConfig works on the table only.
  EXPECT_EQ(Cached({"open.k"})["open.k"], 7);

  db_.conn()->InjectFault({1, "DELETE", Code::kDbOperationError});
  Status del = config_.DeleteConfig(ctx_, {{"open.k"}});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code, Code::kInternalError);

  // A failed table read gives the cached records with code 50; nothing cached.
  db_.conn()->InjectFault({1, "SELECT", Code::kDbOperationError});
  Status s;
  // open.k comes from the cache before the table is asked for open.other, so its record is in the
  // output when the read fails.
  auto partial = Cached({"open.k", "open.other"}, &s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  EXPECT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial["open.k"], 7);
  EXPECT_FALSE(InCache("open.other"));
}

// Every write changes the generation, a read does not: readers that cache
// what the settings imply look again after a write.
TEST_F(ConfigTest, EveryWriteChangesTheGeneration) {
  uint64_t last = config_.Generation();
  // Each call compares with the previous call, so a check covers only what happened since the last
  // one.
  auto changed = [&] {
    const uint64_t now = config_.Generation();
    const bool moved = now != last;
    last = now;
    return moved;
  };
  ASSERT_TRUE(config_.Add(ctx_, {{{"k", Json{{"a", 1}}, Json::object()}}}));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(config_.UpsetConfig(ctx_, {"k", Json{{"a", 2}}}));
  EXPECT_TRUE(changed());
  QueryConfigOutput out;
  // Nothing has cached k yet, so this read goes to the table and fills the cache; even that leaves
  // the generation alone.
  ASSERT_TRUE(config_.QueryCacheConfig(ctx_, {{"k"}, ""}, out));
  EXPECT_FALSE(changed());
  ASSERT_TRUE(config_.DeleteConfig(ctx_, {{"k"}}));
  EXPECT_TRUE(changed());
}

TEST_F(ConfigTest, QueryByKeysPrefixOrAllComparesThePrefixExactly) {
  // The keys differ from the prefix open. by letter case or by the one character after open, so a
  // loose match would show up as an extra key.
  for (const char* k :
       {"open.a", "OPEN.b", "openXc", "open_d", "h5.e", "open.f"})
    Store(k, "1", "");
  // As a wildcard, the underscore in open_ would also match openXc, and open% would match nearly
  // all keys; both must be taken literally. The case with keys and a prefix shows that the prefix
  // is then ignored.
  const struct {
    std::vector<std::string> keys;
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "open.", {"open.a", "open.f"}},
      {{}, "open_", {"open_d"}},
      {{}, "open%", {}},
      {{"h5.e", "open.none"}, "open.", {"h5.e"}},
      {{}, "", {"open.a", "OPEN.b", "openXc", "open_d", "h5.e", "open.f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto out = config_.QueryConfig(ctx_, {c.keys, c.prefix});
    ASSERT_TRUE(out);
    std::vector<std::string> got;
    for (const auto& r : out->records) got.push_back(r.key);
    // Order counts too: the expected lists follow the order in which the rows were stored.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vek::system
