/*
 * Runs the location DAOs against real SQLite databases built from the tables of
 * ddl::LocationTables(). One test compares a new database with an older file brought up to date by
 * AutoMigrate, and the others share a fixture that holds a database and three DAOs on its
 * connection. They pin down what the SQL and the unique keys do together: which write replaces a
 * row, which fails, and which columns stay as they were. Several expectations name row ids, so the
 * order of the writes inside a test matters.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/db/schema.h"
#include "common/testing/schema_db.h"
#include "internal/location/dao/map_device_dao.h"
#include "internal/location/dao/map_feature_dao.h"
#include "internal/location/dao/map_location_backup_dao.h"
#include "internal/location/model/ddl/tables.h"

namespace vek::location::dao {
namespace {

// Returns a set, so the order of creation does not matter. The filter leaves out SQLite's internal
// objects, such as the sqlite_sequence table that AUTOINCREMENT brings. A failed query gives an
// empty set, which then fails the comparison with the expected names.
std::set<std::string> Names(db::Connection& conn, const Context& ctx,
                            const char* type) {
  auto r = conn.Query(ctx,
                      "SELECT name FROM sqlite_master WHERE type = ? AND name "
                      "NOT LIKE 'sqlite_%'",
                      {std::string(type)});
  std::set<std::string> out;
  if (r) {
    for (size_t i = 0; i < r->rows.size(); ++i) {
      out.insert(db::AsText(r->At(i, "name")));
    }
  }
  return out;
}

// Compared as a whole set, so an index added to or dropped from the schema has to be changed here
// too.
const std::set<std::string> kIndexes = {"map_device_map_id_KEY",
                                        "map_device_building_id_KEY",
                                        "map_device_uid_UK",
                                        "map_feature_map_id_KEY",
                                        "device_map_uid_KEY",
                                        "device_map_device_uid_UK",
                                        "map_location_backup_map_id_name_UK"};

TEST(LocationMigrationTest, FreshAndOlderDatabasesGetEveryTableAndIndex) {
  Context ctx;
  {
    testing::SchemaDb fresh(ddl::LocationTables());
    EXPECT_EQ(Names(*fresh.conn(), ctx, "table"),
              (std::set<std::string>{"map_device", "map_feature", "device_map",
                                     "map_location_backup"}));
    EXPECT_EQ(Names(*fresh.conn(), ctx, "index"), kIndexes);
  }
  // An older file: map_device without its later columns and keys, one row.
  testing::SchemaDb old;
  auto& conn = *old.conn();
  // This table lacks the building id and properties columns, and nothing keeps its device_uid
  // unique. The migration has to add those and the three other tables while keeping the row.
  ASSERT_TRUE(conn.Exec(ctx,
                        "CREATE TABLE map_device (id integer PRIMARY KEY "
                        "AUTOINCREMENT, map_id integer, device_uid text)"));
  ASSERT_TRUE(conn.Exec(
      ctx, "INSERT INTO map_device (map_id, device_uid) VALUES (3, 'A1')"));
  ASSERT_TRUE(db::AutoMigrate(conn, ctx, ddl::LocationTables()));
  EXPECT_EQ(Names(conn, ctx, "index"), kIndexes);
  MapDeviceDao dao(old.conn());
  auto rows = dao.ByMap(ctx, 3, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].device_uid, "A1");
  // The migrated table keeps one row per device.
  ASSERT_TRUE(dao.Upsert(ctx, {{0, 7, 2, "A1", "{\"k\":1}"}}));
  rows = dao.ByUids(ctx, {"A1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row was inserted as id 1 on map 3. Still having id 1 with map 7 and building 2 shows that
  // the upsert changed it in place, which needs the unique key the migration added.
  EXPECT_EQ((*rows)[0], (MapDeviceRow{1, 7, 2, "A1", "{\"k\":1}"}));
}

// gtest builds a new fixture for each test, so no rows carry over. db_ must stay declared before
// the DAOs, because their initialisers call db_.conn() and members are built in declaration order.
class LocationDaoTest : public ::testing::Test {
 protected:
  Context ctx_;
  testing::SchemaDb db_{ddl::LocationTables()};
  MapDeviceDao devices_{db_.conn()};
  MapFeatureDao features_{db_.conn()};
  MapLocationBackupDao backups_{db_.conn()};
};

TEST_F(LocationDaoTest, PlacementRowsAreOnePerDevice) {
  ASSERT_TRUE(devices_.Upsert(
      ctx_, {{0, 1, 1, "A", "{}"}, {0, 1, 1, "B", ""}, {0, 2, 1, "C", ""}}));
  // A device placed on another map moves; its row is not doubled, and the
  // later of two rows of one call wins.
  ASSERT_TRUE(devices_.Upsert(
      ctx_, {{0, 2, 1, "A", ""}, {0, 5, 3, "B", "x"}, {0, 2, 1, "B", "y"}}));
  auto all = devices_.ByPlace(ctx_, 0, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // A keeps id 1 and moves from map 1 to map 2. B keeps id 2 and ends with the second of its two
  // rows, map 2 and "y", not map 5 and "x". C is untouched as id 3.
  EXPECT_EQ((*all)[0], (MapDeviceRow{1, 2, 1, "A", ""}));
  EXPECT_EQ((*all)[1], (MapDeviceRow{2, 2, 1, "B", "y"}));
  // A plain insert of a second row for one device fails on the unique key.
  EXPECT_FALSE(db_.conn()->Exec(
      ctx_, "INSERT INTO map_device (map_id, device_uid) VALUES (9, 'C')"));

  // By now A, B and C all stand on building 1 and map 2. Hence map 2 alone and building 1 alone
  // both find 3, building 2 finds none, and of A and Z only A has a row.
  const struct {
    uint32_t building, map;
    std::vector<std::string> uids;
    size_t n;
  } cases[] = {
      {0, 2, {}, 3}, {1, 0, {}, 3}, {2, 0, {}, 0}, {1, 2, {"A", "Z"}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.uids));
    auto r = c.uids.empty()
                 ? devices_.ByPlace(ctx_, c.building, c.map)
                 : devices_.ByPlaceAndUids(ctx_, c.building, c.map, c.uids);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.n);
  }
  // The unknown uid Z is ignored and B goes, which leaves A and C. The empty list in the second
  // call then clears the whole map.
  ASSERT_TRUE(devices_.DeleteByMap(ctx_, 2, {"B", "Z"}));
  EXPECT_EQ(devices_.ByMap(ctx_, 2, {})->size(), 2u);
  ASSERT_TRUE(devices_.DeleteByMap(ctx_, 2, {}));
  EXPECT_TRUE(devices_.ByMap(ctx_, 2, {})->empty());
}

TEST_F(LocationDaoTest, FeaturesByTextIdAndPropertiesOnlyUpsert) {
  auto id = features_.Insert(ctx_, {0, 5, "map", "{\"a\":1}"});
  ASSERT_TRUE(id);
  // SQLite turns a text that looks like a number into one before comparing it with an integer
  // column. "abc" and "" stay text and match nothing, "99" has no row, and "1.5" is not cut down
  // to 1. Each is a successful read without a value, not an error.
  for (const char* text : {"abc", "", "99", "1.5"}) {
    SCOPED_TRACE(text);
    auto r = features_.ById(ctx_, text);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  auto found = features_.ById(ctx_, std::to_string(*id));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->properties, "{\"a\":1}");

  // An existing id keeps its map and type; a new id is inserted whole.
  ASSERT_TRUE(features_.UpsertProperties(
      ctx_, {{*id, 6, "area", "{\"b\":2}"}, {40, 6, "area", "{}"}}));
  auto rows = features_.Search(ctx_, {}, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The call passed map 6 and "area" for this id, yet only the properties changed.
  EXPECT_EQ((*rows)[0], (MapFeatureRow{*id, 5, "map", "{\"b\":2}"}));
  EXPECT_EQ((*rows)[1], (MapFeatureRow{40, 6, "area", "{}"}));
  EXPECT_EQ(*features_.FirstId(ctx_, 5, "map"), *id);
  // Map 6 has just the "area" row, so no id is found and the answer is 0.
  EXPECT_EQ(*features_.FirstId(ctx_, 6, "map"), 0);
}

TEST_F(LocationDaoTest, BackupsAreOnePerMapAndNameAndRenameWritesOneColumn) {
  auto a = backups_.Upsert(ctx_, {0, "", "", 5, "auto", "{\"v\":1}", ""});
  ASSERT_TRUE(a);
  auto again = backups_.Upsert(ctx_, {0, "", "", 5, "auto", "{\"v\":2}", ""});
  ASSERT_TRUE(again);
  // The same map and name hit the existing row, so its id comes back and the data is replaced;
  // below, the same name on map 6 makes a second row.
  EXPECT_EQ(*again, *a);
  auto other = backups_.Upsert(ctx_, {0, "", "", 6, "auto", "{}", ""});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *a);
  auto page = backups_.ByMap(ctx_, 5, "", 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->rows[0].data, "{\"v\":2}");

  MapLocationBackupUpdate rename;
  rename.name = "kept";
  // Only the name is set in the update, and the 1 is the count of rows changed. The data must
  // still be the second version.
  ASSERT_EQ(*backups_.Update(ctx_, *a, rename), 1);
  auto row = backups_.ById(ctx_, *a);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "kept");
  EXPECT_EQ((*row)->data, "{\"v\":2}");
  EXPECT_EQ((*row)->map_id, 5u);
  // Renaming onto a name the map already has is refused by the unique key.
  ASSERT_TRUE(backups_.Upsert(ctx_, {0, "", "", 5, "100%_x", "{}", ""}));
  rename.name = "100%_x";
  EXPECT_FALSE(backups_.Update(ctx_, *a, rename));
  // The name prefix is taken literally.
  EXPECT_EQ(backups_.ByMap(ctx_, 5, "100%", 0, 0)->total, 1);
  // As a LIKE wildcard the underscore would let "1_0" match "100%_x", so a total of 0 shows that
  // it is escaped.
  EXPECT_EQ(backups_.ByMap(ctx_, 5, "1_0", 0, 0)->total, 0);
  ASSERT_TRUE(backups_.Delete(ctx_, *a));
  EXPECT_FALSE(backups_.ById(ctx_, *a)->has_value());
}

}  // namespace
}  // namespace vek::location::dao
