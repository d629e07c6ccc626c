/*
 * Runs the device DAOs and the query builder against a real SQLite database with the migrated
 * device tables. The suite shares one database and connection, and each test starts by emptying
 * iot_device, fills it through AddDevice and reads it back through Uids or ReadDevice. The tests
 * cover the match between column records and schema, the rows each kind of condition selects, the
 * immutability of queries, and how NULL and unread columns are read.
 */
#include "internal/iot/dao/dao.h"

#include <gtest/gtest.h>

#include <set>

#include "common/db/like.h"
#include "common/db/schema.h"
#include "common/testing/schema_db.h"

namespace vek::iot::dao {
namespace {

// SchemaDb is created once for the suite, so rows outlive a test unless SetUp removes them. Only
// iot_device is cleared; a test that writes to another table has to clean it up itself.
class DaoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new ::vek::testing::SchemaDb(ddl::DeviceTables());
    conn_ = db_->conn();
  }
  static void TearDownTestSuite() {
    // The shared pointer is static and would otherwise keep the connection beyond the database
    // object deleted next.
    conn_.reset();
    delete db_;
  }
  void SetUp() override {
    ASSERT_TRUE(conn_->Exec(ctx_, "DELETE FROM iot_device"));
  }
  std::vector<std::string> Pragma(const std::string& what,
                                  std::string_view table, int column) {
    auto r = conn_->Query(ctx_,
                          "PRAGMA " + what + "(" + db::QuoteIdent(table) + ")");
    EXPECT_TRUE(r) << r.error().ToString();
    std::vector<std::string> out;
    for (const auto& row : r->rows) out.push_back(db::AsText(row[column]));
    return out;
  }
  // Each device gets type 4, the value the Max checks below count on.
  void AddDevice(const std::string& uid, const std::string& name) {
    ASSERT_TRUE(devices_.Ctx(ctx_).Upsert(
        {{"uid", uid}, {"name", name}, {"type", int64_t{4}}}, {"uid"}, {}));
  }
  // Returning a set makes the comparison independent of row order, as the queries carry no ORDER
  // BY.
  std::set<std::string> Uids(const Query& q) {
    auto r = q.Fields({"uid"}).All();
    EXPECT_TRUE(r) << r.error().ToString();
    std::set<std::string> out;
    for (const auto& d : ReadAll(*r, ReadDevice)) out.insert(d.uid);
    return out;
  }

  static ::vek::testing::SchemaDb* db_;
  static std::shared_ptr<db::Connection> conn_;
  Context ctx_;
  FakeClock clock_;
  // Declared after clock_, whose address the DAO keeps. conn_ is already set, because gtest builds
  // the fixture object for each test after SetUpTestSuite.
  DeviceDao devices_{conn_, clock_};
};
::vek::testing::SchemaDb* DaoTest::db_ = nullptr;
std::shared_ptr<db::Connection> DaoTest::conn_;

// The column-name records are the tables as migrated, column for column and
// in order; the named indexes exist.
TEST_F(DaoTest, ColumnRecordsMatchTheMigratedTables) {
  const struct {
    std::string_view table;
    std::vector<std::string> columns;
    std::set<std::string> indexes;
  } cases[] = {
      {ddl::kDeviceTable,
       Names(DeviceColumns{}.All()),
       {"device_uid_UK", "device_name_KEY", "device_number_KEY",
        "device_sid_KEY"}},
      {ddl::kDeviceShadowTable,
       Names(DeviceShadowColumns{}.All()),
       {"device_shadow_uid_name_UK"}},
      {ddl::kDeviceParamTable,
       Names(DeviceParamColumns{}.All()),
       {"device_param_uid_name_UK"}},
      {ddl::kDeviceStatusTable,
       Names(DeviceStatusColumns{}.All()),
       {"device_status_uid_source_UK", "device_status_reported_time_KEY"}},
      {ddl::kDeviceGroupTable,
       Names(DeviceGroupColumns{}.All()),
       {"device_group_uid_UK", "device_group_sid_KEY",
        "device_group_sid_group_KEY"}},
      {ddl::kDeviceLogTable,
       Names(DeviceLogColumns{}.All()),
       {"device_log_uid_KEY", "device_log_time_KEY"}},
      {ddl::kDeviceLinkTable,
       Names(DeviceLinkColumns{}.All()),
       {"device_link_from_to_uid_UK", "device_link_to_uid_KEY"}},
      {ddl::kDeviceFirmwareTable,
       Names(DeviceFirmwareColumns{}.All()),
       {"device_firmware_series_version_UK"}},
  };
  // Fails when a table is added to the schema without a case here.
  ASSERT_EQ(ddl::DeviceTables().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Column 1 is the name in both table_info and index_list. Columns are compared as a list, so
    // order counts; indexes are compared as a set.
    EXPECT_EQ(Pragma("table_info", c.table, 1), c.columns);
    std::vector<std::string> ix = Pragma("index_list", c.table, 1);
    std::set<std::string> named;
    for (const auto& n : ix) {
      // SQLite gives the indexes it creates itself names starting with "sqlite_"; only the
      // schema's own are compared.
      if (n.rfind("sqlite_", 0) != 0) named.insert(n);
    }
    EXPECT_EQ(named, c.indexes);
  }
  // The DAOs name their tables.
  EXPECT_EQ(DeviceShadowDao(conn_).Table(), "iot_device_shadow");
  EXPECT_EQ(DeviceFirmwareDao(conn_).Group(), "default");
}

// The names are chosen to tell an escaped wildcard from a live one: the prefix "50%" finds only
// "50% off", while the raw pattern "5%" also finds "500". The quote case shows that the value is
// bound as text, since as SQL it would match every row.
TEST_F(DaoTest, ConditionsBindValuesAndEmptyListsMatchNothing) {
  AddDevice("aa01", "A1");
  AddDevice("aa02", "50% off");
  AddDevice("bb03", "500");
  const DeviceColumns& c = devices_.C();
  Query all = devices_.Ctx(ctx_);
  const struct {
    const char* name;
    Cond cond;
    std::set<std::string> want;
  } cases[] = {
      {"none", Cond(), {"aa01", "aa02", "bb03"}},
      {"eq", Cond::Eq(c.Uid, std::string("aa01")), {"aa01"}},
      {"in empty", Cond::In(c.Uid, std::vector<std::string>{}), {}},
      {"in one", Cond::In(c.Uid, std::vector<std::string>{"bb03"}), {"bb03"}},
      {"in two",
       Cond::In(c.Uid, std::vector<std::string>{"aa01", "bb03", "zz"}),
       {"aa01", "bb03"}},
      {"like literal", Cond::Like(c.Name, db::LikePrefix("50%")), {"aa02"}},
      {"value with quote", Cond::Eq(c.Name, std::string("x' OR 1=1 --")), {}},
      {"or",
       Cond::Eq(c.Uid, std::string("aa01")).Or(Cond::Like(c.Name, "5%")),
       {"aa01", "aa02", "bb03"}},
      {"and not",
       Cond::Like(c.Uid, "aa%").And(Cond::Eq(c.Name, std::string("A1")).Not()),
       {"aa02"}},
      {"or with empty side",
       Cond::In(c.Uid, std::vector<std::string>{}).Or({}),
       {"aa01", "aa02", "bb03"}},
      {"not of nothing", Cond().Not(), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case extends the same `all`, which works only because Where leaves it unchanged.
    EXPECT_EQ(Uids(all.Where(tc.cond)), tc.want);
  }
}

// `narrowed` is made from `base` before either one runs, so a Where that changed its own query
// would show up as a missing "aa01" in `base`.
TEST_F(DaoTest, QueriesAreImmutableAndDeletesNeedACondition) {
  AddDevice("aa01", "A1");
  AddDevice("aa02", "A2");
  const DeviceColumns& c = devices_.C();
  Query base = devices_.Ctx(ctx_).Where(Cond::Like(c.Uid, "aa%"));
  Query narrowed = base.Where(Cond::Eq(c.Name, std::string("A2")));
  EXPECT_EQ(Uids(base), (std::set<std::string>{"aa01", "aa02"}));
  EXPECT_EQ(Uids(narrowed), (std::set<std::string>{"aa02"}));
  EXPECT_EQ(*base.Count(), 2);
  EXPECT_EQ(*devices_.Ctx(ctx_).Max(c.Type), 4);
  // No type is above 4, so MAX gives NULL, which is read as 0.
  EXPECT_EQ(*narrowed.Where(Cond::Gt(c.Type, int64_t{4})).Max(c.Type), 0);

  auto refused = devices_.Ctx(ctx_).Delete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kInvalidOperation);
  // An empty list is a real condition that matches nothing, so unlike the bare query above this
  // delete is accepted and removes 0 rows.
  EXPECT_EQ(*devices_.Ctx(ctx_)
                 .Where(Cond::In(c.Uid, std::vector<std::string>{}))
                 .Delete(),
            0);
  EXPECT_EQ(*base.Count(), 2);
  EXPECT_EQ(*narrowed.Delete(), 1);
  // A query holds no results: `base` runs again and sees that "aa02" is gone.
  EXPECT_EQ(Uids(base), (std::set<std::string>{"aa01"}));
}

TEST_F(DaoTest, RowsReadNullsAsZeroValuesExceptPower) {
  AddDevice("aa01", "A1");
  auto rows = devices_.Ctx(ctx_).All();
  ASSERT_TRUE(rows);
  ddl::Device d = ReadDevice(*rows, 0);
  EXPECT_EQ(d.uid, "aa01");
  EXPECT_TRUE(d.online);  // default true
  EXPECT_EQ(d.online_time, 0);
  // AddDevice does not set power, so the column is NULL and reads as no value, not as 0.
  EXPECT_FALSE(d.power.has_value());
  EXPECT_FALSE(d.need_restart);
  EXPECT_EQ(d.user_data, "");
  ASSERT_TRUE(devices_.Ctx(ctx_)
                  .Where(Cond::Eq(devices_.C().Uid, std::string("aa01")))
                  .Update({{"power", int64_t{0}}}));
  rows = devices_.Ctx(ctx_).Fields({"uid", "power"}).All();
  ASSERT_TRUE(rows);
  d = ReadDevice(*rows, 0);
  // Holds only if power has a value: an empty optional does not equal 0.
  EXPECT_EQ(d.power, 0);
  // The stored name is still "A1"; it is empty here because Fields left it out.
  EXPECT_EQ(d.name, "");  // not read
}

}  // namespace
}  // namespace vek::iot::dao
